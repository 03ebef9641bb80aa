/*
 * Starts detached pthreads that run a heap-held std::function, and keeps a process-wide count of
 * those not yet finished. start_detached raises the count before pthread_create and lowers it
 * again if creation fails; run_body lowers it only after the body and its captures are destroyed.
 */
#include "app/thread.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "app/panic.h"

namespace quillbox {

namespace {

std::atomic<std::size_t> g_running{0};

void* run_body(void* arg) {
  {
    // The unique_ptr takes ownership, so the function and its captures are destroyed at the end of
    // this block, before the count drops.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
  }
  g_running.fetch_sub(1);
  return nullptr;
}

}  // namespace

Result<void> start_detached(std::function<void()> body, std::size_t stack_size) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return make_error(std::strerror(rc));
  }
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  // Any failing attribute step skips thread creation and returns that step's error text.
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto heap_body = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  if (rc == 0) {
    // Incremented before creation, so the count already includes the thread when the call returns,
    // and the thread cannot decrement first.
    g_running.fetch_add(1);
    rc = pthread_create(&thread, &attr, &run_body, heap_body.get());
    if (rc != 0) g_running.fetch_sub(1);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return make_error(std::strerror(rc));
  }
  // Released only on success; on every failure path heap_body still owns the body and frees it.
  heap_body.release();  // owned by the thread now
  return ok();
}

void spawn_detached(std::function<void()> body) {
  if (!start_detached(std::move(body))) {
    panic("failed to spawn thread");
  }
}

std::size_t running_detached_threads() { return g_running.load(); }

}  // namespace quillbox
