#include "commands/commands.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/account.h"
#include "api/api_error.h"
#include "api/chat.h"
#include "api/messages.h"
#include "app/app_state.h"
#include "commands/commands_args.h"
#include "commands/commands_settings.h"
#include "commands/commands_text.h"
#include "common/json_read.h"

namespace quillbox {

namespace {

using Json = nlohmann::json;
using commands::read_argument;
using commands::read_bool;
using commands::read_string;

constexpr std::string_view kNoState = "the application's shared state is not set up";

// The one answer of a call. A command's runner makes it on every path and the dispatcher sends
// it, so no call is answered twice and none is left without an answer.
class Answer {
 public:
  static Answer value(Json value = nullptr) { return Answer(Kind::resolve, std::move(value)); }
  // A synchronous command's failure: its text as a JSON string.
  static Answer failure(const Error& error) { return Answer(Kind::reject, error.message); }
  // A backend command's failure: the {code, message} object.
  static Answer api_failure(const api::ApiError& error) {
    return Answer(Kind::reject, api::serialize_api_error(error));
  }
  static Answer bad_argument(std::string_view key, const Error& problem) {
    Answer answer(Kind::bad_argument, problem.message);
    answer.key_ = std::string(key);
    return answer;
  }
  // Null, or the failure text.
  static Answer of(const Result<void>& result) {
    return result ? value() : failure(result.error());
  }
  static Answer of(const std::optional<api::ApiError>& error) {
    return error ? api_failure(*error) : value();
  }

  // Sends the answer; the answer is used up.
  void send(const shell::Invoke& call) && {
    switch (kind_) {
      case Kind::resolve:
        (void)call.resolve(std::move(value_));
        return;
      case Kind::reject:
        (void)call.reject(std::move(value_));
        return;
      case Kind::bad_argument:
        (void)call.reject_argument(key_, value_.get_ref<const std::string&>());
        return;
    }
  }

 private:
  enum class Kind { resolve, reject, bad_argument };
  Answer(Kind kind, Json value) : kind_(kind), value_(std::move(value)) {}

  Kind kind_;
  Json value_;
  std::string key_;
};

using Runner = Answer (*)(const shell::Invoke& call);
// The work of a task command, run in its task.
using Work = std::function<Answer()>;
// A task command whose first part must run on the dispatcher's thread: it gives back the work
// of the task (which may be no more than sending an answer it has already made).
using Starter = Work (*)(const shell::Invoke& call);

Work answer_with(Answer answer) {
  return [answer = std::move(answer)] { return answer; };
}

// Where a command runs: inside the dispatcher on the main thread (also the commands that hand
// their real work to a thread of their own and answer at once), or in a task of the shell's
// async runtime.
enum class Run { main, main_then_thread, task };

struct Command {
  std::string_view name;
  Run run;
  Runner runner;
  Starter starter = nullptr;  // task commands only; then runner is unused
};

std::shared_ptr<AppState> state_of(const shell::Invoke& call) { return app_state(call.app()); }

// --- settings and preferences ---

Answer run_get_settings(const shell::Invoke& call) {
  std::shared_ptr<AppState> state = state_of(call);
  if (!state) return Answer::failure(make_error(std::string(kNoState)));
  return Answer::value(commands::get_settings(*state));
}

Answer run_save_prefs(const shell::Invoke& call) {
  Result<Json> prefs = read_argument(call.args(), "prefs", commands::read_any);
  if (!prefs) return Answer::bad_argument("prefs", prefs.error());
  std::shared_ptr<AppState> state = state_of(call);
  if (!state) return Answer::failure(make_error(std::string(kNoState)));
  return Answer::of(commands::save_prefs(call.app(), *state, prefs.value()));
}

Answer run_set_tray_labels(const shell::Invoke& call) {
  Result<LabelMap> labels = read_argument(call.args(), "labels", commands::read_string_map);
  if (!labels) return Answer::bad_argument("labels", labels.error());
  std::shared_ptr<AppState> state = state_of(call);
  if (!state) return Answer::failure(make_error(std::string(kNoState)));
  commands::set_tray_labels(call.app(), *state, std::move(labels).value());
  return Answer::value();
}

Answer run_finish_onboarding(const shell::Invoke& call) {
  std::shared_ptr<AppState> state = state_of(call);
  if (!state) return Answer::failure(make_error(std::string(kNoState)));
  return Answer::of(commands::finish_onboarding(call.app(), *state));
}

Answer run_set_app_hidden(const shell::Invoke& call) {
  const Json& args = call.args();
  Result<std::string> id = read_argument(args, "id", read_string);
  if (!id) return Answer::bad_argument("id", id.error());
  Result<std::string> name = read_argument(args, "name", read_string);
  if (!name) return Answer::bad_argument("name", name.error());
  Result<bool> hidden = read_argument(args, "hidden", read_bool);
  if (!hidden) return Answer::bad_argument("hidden", hidden.error());
  std::shared_ptr<AppState> state = state_of(call);
  if (!state) return Answer::failure(make_error(std::string(kNoState)));
  return Answer::of(commands::set_app_hidden(*state, id.value(), name.value(), hidden.value()));
}

// --- text, windows and permission ---

Answer run_open_url(const shell::Invoke& call) {
  Result<std::string> url = read_argument(call.args(), "url", read_string);
  if (!url) return Answer::bad_argument("url", url.error());
  return Answer::of(commands::open_url(call.app(), url.value()));
}

Answer run_copy_text(const shell::Invoke& call) {
  Result<std::string> text = read_argument(call.args(), "text", read_string);
  if (!text) return Answer::bad_argument("text", text.error());
  std::shared_ptr<AppState> state = state_of(call);
  if (!state) return Answer::failure(make_error(std::string(kNoState)));
  return Answer::of(commands::copy_text(*state, text.value()));
}

Answer run_replace_text(const shell::Invoke& call) {
  Result<std::string> text = read_argument(call.args(), "text", read_string);
  if (!text) return Answer::bad_argument("text", text.error());
  std::shared_ptr<AppState> state = state_of(call);
  if (!state) return Answer::failure(make_error(std::string(kNoState)));
  commands::replace_text(call.app(), *state, std::move(text).value());
  return Answer::value();
}

Answer run_hide_chat(const shell::Invoke& call) {
  commands::hide_chat(call.app());
  return Answer::value();
}

Answer run_open_from_bubble(const shell::Invoke& call) {
  commands::open_from_bubble(call.app());
  return Answer::value();
}

Answer run_request_permission(const shell::Invoke& call) {
  commands::request_permission(call.app());
  return Answer::value();
}

Answer run_stop_chat(const shell::Invoke& call) {
  std::shared_ptr<AppState> state = state_of(call);
  if (!state) return Answer::failure(make_error(std::string(kNoState)));
  commands::stop_chat(*state);
  return Answer::value();
}

Answer run_cancel_sign_in(const shell::Invoke& call) {
  std::shared_ptr<AppState> state = state_of(call);
  if (!state) return Answer::failure(make_error(std::string(kNoState)));
  commands::cancel_sign_in(*state);
  return Answer::value();
}

// --- backend commands (run in tasks) ---

// Reads the arguments and takes the stream's generation on the dispatcher's thread, in the
// order the calls arrive, so that a newer chat always supersedes an older one and a stop_chat
// ends the chat sent before it, however the tasks are scheduled. The stream runs in the task.
Work start_chat(const shell::Invoke& call) {
  // A member given twice in a message is an error, so the reader is told which ones were.
  const std::vector<std::string> duplicates = pointers_under(call.duplicate_members(), "/messages");
  Result<std::vector<api::Message>> messages =
      read_argument(call.args(), "messages",
                    [&](const Json& value) { return api::read_messages(value, duplicates); });
  if (!messages) return answer_with(Answer::bad_argument("messages", messages.error()));
  Result<shell::Channel> channel = commands::read_channel_argument(call, "onEvent");
  if (!channel) return answer_with(Answer::bad_argument("onEvent", channel.error()));
  std::shared_ptr<AppState> state = state_of(call);
  if (!state) return answer_with(Answer::api_failure(api::trouble_error()));
  const uint64_t generation = api::begin_chat(*state);
  return [state = std::move(state), generation, messages = std::move(messages).value(),
          channel = std::move(channel).value()] {
    return Answer::of(api::chat(*state, generation, messages, channel));
  };
}

Answer run_get_account(const shell::Invoke& call) {
  std::shared_ptr<AppState> state = state_of(call);
  if (!state) return Answer::api_failure(api::trouble_error());
  api::ApiResult<Json> account = api::get_account(call.app(), *state);
  if (!account) return Answer::api_failure(account.error());
  return Answer::value(std::move(account).value());
}

Answer run_start_sign_in(const shell::Invoke& call) {
  Result<std::optional<std::string>> lang =
      commands::read_optional_string_argument(call.args(), "lang");
  if (!lang) return Answer::bad_argument("lang", lang.error());
  std::shared_ptr<AppState> state = state_of(call);
  if (!state) return Answer::api_failure(api::trouble_error());
  return Answer::of(api::start_sign_in(call.app(), *state, lang.value()));
}

Answer run_sign_out(const shell::Invoke& call) {
  // Never rejects: the token is forgotten whatever the backend says.
  if (std::shared_ptr<AppState> state = state_of(call)) api::sign_out(call.app(), *state);
  return Answer::value();
}

constexpr Command kCommands[] = {
    {"get_settings", Run::main, run_get_settings},
    {"save_prefs", Run::main, run_save_prefs},
    {"set_tray_labels", Run::main, run_set_tray_labels},
    {"finish_onboarding", Run::main, run_finish_onboarding},
    {"set_app_hidden", Run::main, run_set_app_hidden},
    {"open_url", Run::main, run_open_url},
    {"copy_text", Run::main, run_copy_text},
    {"replace_text", Run::main_then_thread, run_replace_text},
    {"hide_chat", Run::main, run_hide_chat},
    {"open_from_bubble", Run::main_then_thread, run_open_from_bubble},
    {"request_permission", Run::main, run_request_permission},
    {"stop_chat", Run::main, run_stop_chat},
    {"cancel_sign_in", Run::main, run_cancel_sign_in},
    {"chat", Run::task, nullptr, start_chat},
    {"get_account", Run::task, run_get_account},
    {"start_sign_in", Run::task, run_start_sign_in},
    {"sign_out", Run::task, run_sign_out},
};

const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// The answer of a body that threw (a broken invariant deep inside, an allocation that failed),
// called in its catch block: the page still gets an answer.
Answer thrown(const shell::Invoke& call) {
  try {
    throw;
  } catch (const std::exception& e) {
    return Answer::failure(make_error("command `" + call.command() + "` failed: " + e.what()));
  } catch (...) {
    return Answer::failure(make_error("command `" + call.command() + "` failed"));
  }
}

// Runs the body and sends its one answer.
template <class Body>
void run_and_answer(const shell::Invoke& call, Body&& body) {
  std::optional<Answer> answer;
  try {
    answer.emplace(body());
  } catch (...) {
    answer.emplace(thrown(call));
  }
  std::move(*answer).send(call);
}

// The first part of a task command, on the dispatcher's thread: the work of its task.
Work start_task(const shell::Invoke& call, const Command& command) {
  if (command.starter == nullptr) return [call, runner = command.runner] { return runner(call); };
  try {
    return command.starter(call);
  } catch (...) {
    return answer_with(thrown(call));
  }
}

}  // namespace

bool dispatch_command(shell::Invoke invoke) {
  const Command* command = find_command(invoke.command());
  if (command == nullptr) return false;
  if (command->run == Run::task) {
    shell::App app = invoke.app();
    Work work = start_task(invoke, *command);
    app.runtime().spawn(
        [call = std::move(invoke), work = std::move(work)] { run_and_answer(call, work); });
    return true;
  }
  run_and_answer(invoke, [&] { return command->runner(invoke); });
  return true;
}

}  // namespace quillbox
