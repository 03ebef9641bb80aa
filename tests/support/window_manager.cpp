#include "window_manager.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace quillbox::testing {

WindowManager::WindowManager(const std::string& name) {
  if (name == "openbox") args_ = {"openbox", "--sm-disable"};
  if (name == "matchbox") args_ = {"matchbox-window-manager", "-use_titlebar", "no"};
}

bool WindowManager::run(const std::function<bool()>& managing) {
  if (args_.empty()) return true;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<char*> argv;
    for (std::string& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ended = false;
    bool managed = false;
    while (!(ended = waitpid(pid_, nullptr, WNOHANG) == pid_) && !(managed = managing()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) return managed;
    pid_ = -1;
  }
  return false;
}

void WindowManager::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace quillbox::testing
