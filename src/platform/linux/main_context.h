// Handing a call to the thread that runs a GLib main context.
#pragma once

#include <glib.h>

#include <atomic>
#include <functional>
#include <utility>

namespace quillbox::platform::linux_os {

// Queues `fn` to run once on the thread that runs `context` (nullptr: the default context),
// from an idle source at default priority. `fn` is destroyed on that thread too, or with the
// context if its loop never runs again.
//
// GLib hands the call over under locks of its own, which ThreadSanitizer cannot see; the
// release store and the acquire loads on `posted` state the same hand-off in a form it does see.
inline void queue_on_context(GMainContext* context, std::function<void()> fn) {
  struct Call {
    std::function<void()> fn;
    std::atomic<bool> posted{false};
  };
  auto* call = new Call{std::move(fn)};
  call->posted.store(true, std::memory_order_release);
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        if (c->posted.load(std::memory_order_acquire)) c->fn();
        return G_SOURCE_REMOVE;
      },
      call,
      [](gpointer p) {
        auto* c = static_cast<Call*>(p);
        (void)c->posted.load(std::memory_order_acquire);
        delete c;
      });
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace quillbox::platform::linux_os
