#include "platform/linux/dbus_filter.h"

#include <map>
#include <mutex>
#include <utility>

namespace quillbox::platform::linux_os {

namespace {

// The handlers of the filters held, by the key their filter was given.
struct Handlers {
  std::mutex mutex;
  std::map<std::uintptr_t, ConnectionFilter::Handler> by_key;
  std::uintptr_t last_key = 0;
};

// Never destroyed: GDBus's worker may run a filter while the process exits.
Handlers& handlers() {
  static Handlers* const table = new Handlers;
  return *table;
}

GDBusMessage* run_handler(GDBusConnection* /*connection*/, GDBusMessage* message, gboolean incoming,
                          gpointer key) {
  Handlers& table = handlers();
  std::lock_guard lock(table.mutex);
  auto it = table.by_key.find(reinterpret_cast<std::uintptr_t>(key));
  if (it == table.by_key.end()) return message;  // a run that was on its way at the stop
  return it->second(message, incoming != FALSE);
}

}  // namespace

void ConnectionFilter::start(GDBusConnection* connection, Handler handler) {
  stop();
  Handlers& table = handlers();
  {
    std::lock_guard lock(table.mutex);
    key_ = ++table.last_key;
    table.by_key.emplace(key_, std::move(handler));
  }
  connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  filter_ = g_dbus_connection_add_filter(connection_, run_handler, reinterpret_cast<gpointer>(key_),
                                         nullptr);
}

void ConnectionFilter::stop() {
  if (connection_ == nullptr) return;
  Handler ended;  // destroyed after the lock, with what it holds
  {
    Handlers& table = handlers();
    std::lock_guard lock(table.mutex);
    auto it = table.by_key.find(key_);
    ended = std::move(it->second);
    table.by_key.erase(it);
  }
  g_dbus_connection_remove_filter(connection_, filter_);
  g_object_unref(connection_);
  connection_ = nullptr;
}

}  // namespace quillbox::platform::linux_os
