/*
 * Builds the compiled context on a dedicated pthread with an 8 MiB stack, then assembles the shell
 * builder and runs the built application. The thread gets a pointer to a ContextJob on the
 * caller's stack, and the caller joins before reading it. run_program needs the context only at
 * build, where its shell part goes to the builder.
 */
#include "main/entry.h"

#include <pthread.h>

#include <optional>
#include <utility>

#include "app/panic.h"
#include "commands/commands.h"
#include "main/setup.h"
#include "main/triggers.h"
#include "shell/shell.h"

namespace quillbox {

namespace {

// 8 × 1024 × 1024 bytes.
constexpr size_t kContextThreadStack = 8388608;  // 8 MiB

struct ContextJob {
  config::EmbeddedAssetTable assets;
  std::optional<config::AppContext> context;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->context.emplace(config::build_app_context(job->assets));
  return nullptr;
}

}  // namespace

config::AppContext build_context_on_own_thread(config::EmbeddedAssetTable assets) {
  // The job stays on this frame while the thread runs; the join below is what keeps that pointer
  // valid.
  ContextJob job{assets, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, kContextThreadStack) == 0 &&
              pthread_create(&thread, &attr, &build_context, &job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) panic("unable to create thread with 8MiB stack");
  // The context is read only after a successful join; an empty one means the thread never reached
  // emplace.
  if (pthread_join(thread, nullptr) != 0 || !job.context) {
    panic("the compiled context failed during its creation");
  }
  return std::move(*job.context);
}

int run_program(std::vector<std::string> args, std::unique_ptr<shell::Backend> backend) {
  shell::Builder builder = backend ? shell::Builder(std::move(backend)) : shell::Builder();
  shell::SingleInstanceOptions single_instance;
  single_instance.callback = on_second_instance;
  builder.single_instance(std::move(single_instance))
      .deep_link()
      .opener()
      .updater()
      .global_shortcut(on_global_shortcut);
  builder.command_handler(dispatch_command);
  builder.setup(setup);
  builder.args(std::move(args));

  config::AppContext context = build_context_on_own_thread(config::embedded_assets());

  Result<shell::BuiltApp> built = builder.build(std::move(context.shell));
  if (!built) panic("error while running Quillbox: " + built.error().message);
  return built.value().run();
}

}  // namespace quillbox
