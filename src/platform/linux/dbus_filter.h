// A message filter on a GDBus connection that can be ended for good.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>

namespace quillbox::platform::linux_os {

// Runs `handler` on every message `connection` receives or sends, on GDBus's worker thread, as
// g_dbus_connection_add_filter does; the handler answers the message to go on with (the one it
// was given, or nullptr after unreferencing it, to take it).
//
// GDBus may still be running a filter when it is removed, and it hands a filter its data under
// locks of its own, which ThreadSanitizer cannot see. So the data GDBus carries is a key, not a
// pointer: the handler is looked up by it in a table whose lock is held while the handler runs.
// Its start thus comes before every run, and every run before `stop` returns; after that the
// handler never runs again and what it uses can go, on the thread that stopped it. A handler
// must not start or stop a filter itself, and no filter is started or stopped while holding a
// lock that a handler takes (the stop waits for the handler).
class ConnectionFilter {
 public:
  using Handler = std::function<GDBusMessage*(GDBusMessage* message, bool incoming)>;

  ConnectionFilter() = default;
  ConnectionFilter(const ConnectionFilter&) = delete;
  ConnectionFilter& operator=(const ConnectionFilter&) = delete;
  ~ConnectionFilter() { stop(); }

  // Filters `connection` with `handler`, ending the filter held before.
  void start(GDBusConnection* connection, Handler handler);
  // Ends the filter, if one is held; waits for a run of its handler in progress.
  void stop();

 private:
  GDBusConnection* connection_ = nullptr;  // a reference held while filtered
  guint filter_ = 0;
  std::uintptr_t key_ = 0;
};

}  // namespace quillbox::platform::linux_os
