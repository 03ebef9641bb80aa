#include "shell/runtime.h"

#include <deque>
#include <thread>
#include <utility>

#include "shell/manual_clock.h"

namespace quillbox::shell {

// ---------------------------------------------------------------------------------------------
// Clocks

std::chrono::steady_clock::time_point SteadyClock::now() {
  return std::chrono::steady_clock::now();
}

bool SteadyClock::sleep_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  ++sleepers_;
  sleepers_changed_.notify_all();
  wake_.wait_until(lock, deadline, [&] { return interrupted_; });
  --sleepers_;
  return !interrupted_;
}

bool SteadyClock::wait_for_sleepers(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return sleepers_changed_.wait_for(lock, timeout, [&] { return sleepers_ >= count; });
}

void SteadyClock::interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  wake_.notify_all();
}

ManualClock::ManualClock()
    : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(24)) {}

std::chrono::steady_clock::time_point ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualClock::sleep_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const auto mine = deadlines_.insert(deadline);
  changed_.notify_all();
  changed_.wait(lock, [&] { return interrupted_ || now_ >= deadline; });
  deadlines_.erase(mine);
  changed_.notify_all();
  return !interrupted_;
}

void ManualClock::interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  changed_.notify_all();
}

void ManualClock::advance(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mutex_);
  now_ += d;
  changed_.notify_all();
  // A woken sleep needs only this mutex to return, so this wait always ends.
  changed_.wait(lock,
                [&] { return interrupted_ || deadlines_.empty() || *deadlines_.begin() > now_; });
}

size_t ManualClock::sleepers() {
  std::lock_guard lock(mutex_);
  return deadlines_.size();
}

bool ManualClock::wait_for_sleepers(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return deadlines_.size() >= count; });
}

// ---------------------------------------------------------------------------------------------
// Runtime

namespace {

struct Worker {
  std::condition_variable wake;
  std::function<void()> task;  // set by spawn() while the worker is idle
  // Set under the state's mutex. A worker ends detached unless shutdown() took it from the idle
  // list, in which case shutdown() joins it.
  std::thread thread;
  bool joined_by_shutdown = false;
};

}  // namespace

struct ThreadRuntime::State {
  std::chrono::milliseconds idle_keep;
  mutable std::mutex mutex;
  std::deque<std::shared_ptr<Worker>> idle;  // most recently idle at the back
  std::condition_variable workers_changed;   // a worker became idle or ended
  size_t threads = 0;
  bool shut_down = false;
  std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();

  std::shared_ptr<Clock> current_clock() {
    std::lock_guard lock(mutex);
    return clock;
  }
};

namespace {

void worker_main(std::shared_ptr<ThreadRuntime::State> state, std::shared_ptr<Worker> self,
                 std::function<void()> task) {
  std::unique_lock lock(state->mutex, std::defer_lock);
  for (;;) {
    task();
    task = nullptr;  // release what the task held before waiting for the next one
    lock.lock();
    if (state->shut_down) break;
    state->idle.push_back(self);
    state->workers_changed.notify_all();
    self->wake.wait_for(lock, state->idle_keep,
                        [&] { return self->task != nullptr || state->shut_down; });
    if (self->task) {
      // spawn() took us from the idle list and handed us a task.
      task = std::move(self->task);
      self->task = nullptr;
      lock.unlock();
      continue;
    }
    if (self->joined_by_shutdown) {
      // shutdown() took us from the idle list and waits for this thread to end, thread-local
      // clean-up included, so nothing of it is still running when the process exits.
      --state->threads;
      state->workers_changed.notify_all();
      return;
    }
    // Timed out: leave the idle list.
    for (auto it = state->idle.begin(); it != state->idle.end(); ++it) {
      if (*it == self) {
        state->idle.erase(it);
        break;
      }
    }
    break;
  }
  --state->threads;
  state->workers_changed.notify_all();
  self->thread.detach();
}

}  // namespace

ThreadRuntime::ThreadRuntime(std::chrono::milliseconds idle_keep)
    : state_(std::make_shared<State>()) {
  state_->idle_keep = idle_keep;
}

ThreadRuntime::~ThreadRuntime() { shutdown(); }

void ThreadRuntime::spawn(std::function<void()> task) {
  if (!task) return;
  std::unique_lock lock(state_->mutex);
  if (state_->shut_down) return;
  if (!state_->idle.empty()) {
    std::shared_ptr<Worker> worker = std::move(state_->idle.back());
    state_->idle.pop_back();
    worker->task = std::move(task);
    worker->wake.notify_one();
    return;
  }
  ++state_->threads;
  auto worker = std::make_shared<Worker>();
  // The thread is stored under the mutex, before the worker can read it. A thread that cannot
  // be started is a broken invariant of the process (std::system_error).
  worker->thread = std::thread(worker_main, state_, worker, std::move(task));
}

std::chrono::steady_clock::time_point ThreadRuntime::now() {
  return state_->current_clock()->now();
}

bool ThreadRuntime::sleep(std::chrono::steady_clock::duration d) {
  std::shared_ptr<Clock> clock = state_->current_clock();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shut_down) return false;
  }
  return clock->sleep_until(clock->now() + d);
}

void ThreadRuntime::set_clock(std::shared_ptr<Clock> clock) {
  if (!clock) return;
  std::lock_guard lock(state_->mutex);
  if (state_->shut_down) clock->interrupt();
  state_->clock = std::move(clock);
}

void ThreadRuntime::shutdown() {
  std::shared_ptr<Clock> clock;
  std::deque<std::shared_ptr<Worker>> idle;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->shut_down) return;
    state_->shut_down = true;
    idle.swap(state_->idle);
    for (auto& worker : idle) {
      worker->joined_by_shutdown = true;
      worker->wake.notify_one();
    }
    clock = state_->clock;
  }
  clock->interrupt();
  // Idle threads end at once; waiting for them keeps their thread-local clean-up (a TLS
  // library's per-thread state, for one) from racing with the end of the process. Threads still
  // running a task are not waited for: a task may block forever.
  for (auto& worker : idle) worker->thread.join();
}

size_t ThreadRuntime::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

size_t ThreadRuntime::idle_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

bool ThreadRuntime::wait_for_tasks(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->workers_changed.wait_for(
      lock, timeout, [&] { return state_->threads - state_->idle.size() <= count; });
}

}  // namespace quillbox::shell
