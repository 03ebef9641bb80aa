#include "platform/linux/clipboard.h"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/linux/main_context.h"

namespace quillbox::platform::linux_os {

namespace {

// How long a call from another thread waits for the main thread to carry it out.
constexpr std::chrono::seconds kAnswerTimeout{10};

// One call carried out on the main thread for a thread that waits for it.
struct Job {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;  // the caller stopped waiting: do nothing more
  bool available = false;
  std::optional<std::string> text;
  Result<void> result;

  void finish() {
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_all();
  }
  bool wanted() {
    std::lock_guard lock(mutex);
    return !abandoned;
  }
};

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

// Queues `fn` on the default main context. False when no loop runs that context (nobody
// would ever run `fn`).
bool post_to_main(std::function<void()> fn) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_acquire(context)) {
    g_main_context_release(context);
    return false;
  }
  queue_on_context(context, std::move(fn));
  return true;
}

// Runs `start` on the main thread and waits until the job is finished. `start` finishes the
// job itself, at once or from a later callback on the main thread. False when the main
// thread did not take it up in time.
bool run_on_main(const std::shared_ptr<Job>& job,
                 std::function<void(const std::shared_ptr<Job>&)> start) {
  const bool posted = post_to_main([job, start = std::move(start)] {
    if (job->wanted()) {
      start(job);
    } else {
      job->finish();
    }
  });
  if (!posted) return false;
  std::unique_lock lock(job->mutex);
  if (!job->done.wait_for(lock, kAnswerTimeout, [&] { return job->finished; })) {
    job->abandoned = true;
    return false;
  }
  return true;
}

GtkClipboard* general_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

// ---------------------------------------------------------------------------------------------
// The operations, on the main thread

// The text this program offers while it owns the clipboard.
std::string* g_offering = nullptr;
bool g_offering_released = false;

void give_text(GtkClipboard* /*clipboard*/, GtkSelectionData* selection, guint /*info*/,
               gpointer data) {
  const auto* text = static_cast<const std::string*>(data);
  gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
}

void release_text(GtkClipboard* /*clipboard*/, gpointer data) {
  auto* text = static_cast<std::string*>(data);
  if (text == g_offering) g_offering_released = true;
  delete text;
}

void give_nothing(GtkClipboard*, GtkSelectionData*, guint, gpointer) {}
void release_nothing(GtkClipboard*, gpointer) {}
int g_empty_offer = 0;  // stands for the offer of nothing

Result<void> write_now(std::string_view text) {
  GtkClipboard* clipboard = general_clipboard();
  if (clipboard == nullptr) return make_error("the clipboard is not available (no display)");
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return make_error("the clipboard takes only UTF-8 text");
  }
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);

  auto* offer = new std::string(text);
  g_offering = offer;
  g_offering_released = false;
  const gboolean owned = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count),
                                                     give_text, release_text, offer);
  if (!owned && !g_offering_released) delete offer;
  g_offering = nullptr;
  // Every text target may go to a clipboard manager when the program ends (the desktop backend
  // hands the clipboard on then).
  if (owned) gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  gtk_target_table_free(targets, count);
  if (!owned) return make_error("another program kept the clipboard");
  return ok();
}

void clear_now() {
  GtkClipboard* clipboard = general_clipboard();
  if (clipboard == nullptr) return;
  // Owning the clipboard with no targets: nobody, this program included, reads anything.
  // (GTK wants a table even when it holds no entry.)
  static const GtkTargetEntry kNoTargets[1] = {};
  gtk_clipboard_set_with_data(clipboard, kNoTargets, 0, give_nothing, release_nothing,
                              &g_empty_offer);
}

std::optional<std::string> read_now() {
  GtkClipboard* clipboard = general_clipboard();
  if (clipboard == nullptr) return std::nullopt;
  gchar* text = gtk_clipboard_wait_for_text(clipboard);  // runs the loop until answered
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  g_free(text);
  return out;
}

void text_received(GtkClipboard* /*clipboard*/, const gchar* text, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<Job>*>(data);
  std::shared_ptr<Job> job = std::move(*holder);
  delete holder;
  {
    std::lock_guard lock(job->mutex);
    if (text != nullptr) job->text = std::string(text);
  }
  job->finish();
}

// ---------------------------------------------------------------------------------------------

class GtkPasteboard final : public Pasteboard {
 public:
  std::optional<std::string> read_text() override {
    if (on_main_thread()) return read_now();
    auto job = std::make_shared<Job>();
    const bool answered = run_on_main(job, [](const std::shared_ptr<Job>& j) {
      GtkClipboard* clipboard = general_clipboard();
      if (clipboard == nullptr) {
        j->finish();
        return;
      }
      gtk_clipboard_request_text(clipboard, text_received, new std::shared_ptr<Job>(j));
    });
    if (!answered) return std::nullopt;
    std::lock_guard lock(job->mutex);
    return job->text;
  }

  void clear_contents() override {
    if (on_main_thread()) {
      clear_now();
      return;
    }
    auto job = std::make_shared<Job>();
    (void)run_on_main(job, [](const std::shared_ptr<Job>& j) {
      clear_now();
      j->finish();
    });
  }

  Result<void> write_text(std::string_view text) override {
    if (on_main_thread()) return write_now(text);
    auto job = std::make_shared<Job>();
    const std::string copy(text);
    const bool answered = run_on_main(job, [copy](const std::shared_ptr<Job>& j) {
      Result<void> r = write_now(copy);
      {
        std::lock_guard lock(j->mutex);
        j->result = std::move(r);
      }
      j->finish();
    });
    if (!answered) return make_error("the clipboard did not answer");
    std::lock_guard lock(job->mutex);
    return job->result;
  }
};

class GtkClipboardFacility final : public Clipboard {
 public:
  std::shared_ptr<Pasteboard> general_pasteboard() override {
    bool available = false;
    if (on_main_thread()) {
      available = general_clipboard() != nullptr;
    } else {
      auto job = std::make_shared<Job>();
      const bool answered = run_on_main(job, [](const std::shared_ptr<Job>& j) {
        {
          std::lock_guard lock(j->mutex);
          j->available = general_clipboard() != nullptr;
        }
        j->finish();
      });
      if (answered) {
        std::lock_guard lock(job->mutex);
        available = job->available;
      }
    }
    if (!available) return nullptr;
    return std::make_shared<GtkPasteboard>();
  }
};

}  // namespace

std::shared_ptr<Clipboard> make_gtk_clipboard() { return std::make_shared<GtkClipboardFacility>(); }

}  // namespace quillbox::platform::linux_os
