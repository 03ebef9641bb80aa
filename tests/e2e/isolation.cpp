// Linked into every end-to-end test binary: each test ends with nothing of its own left, so that
// the next one, in the same process (a whole or shuffled run), starts as the first did. After a
// test this waits until no process the test started is left (those it started directly, and the
// ones these left behind: this process is their subreaper, so they become its children) and
// until the X server holds no window; what is still there at the deadline is named as a failure
// of that test, and the processes are ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Last: the X11 headers define macros (None, Status, …) that clash with ordinary names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long what a test started may take to end after the test (a web process notices the end
// of its program, the X server the end of a client).
constexpr auto kEndLimit = 20s;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// This process's children, running or ended and not yet waited for. The ended ones are waited
// for here, so only the running ones are answered.
std::vector<pid_t> running_children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::istringstream in(read_text(task.path() / "children"));
    for (pid_t pid = 0; in >> pid;) {
      if (waitpid(pid, nullptr, WNOHANG) != pid) out.push_back(pid);
    }
  }
  return out;
}

std::string describe_process(pid_t pid) {
  std::string line = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : line) {
    if (c == '\0') c = ' ';
  }
  return "pid " + std::to_string(pid) + " (" + line + ")";
}

// The top-level windows (the root's children), each described by its id, its process and name.
std::vector<std::string> windows(Display* display) {
  std::vector<std::string> out;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
    return out;
  }
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  for (unsigned int i = 0; i < count; ++i) {
    std::ostringstream text;
    text << "window 0x" << std::hex << children[i] << std::dec;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr) {
      if (items == 1 && format == 32) text << " of pid " << *reinterpret_cast<unsigned long*>(data);
      XFree(data);
    }
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(display, children[i], &hint) != 0) {
      text << " (" << (hint.res_class != nullptr ? hint.res_class : "") << ")";
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
    }
    out.push_back(text.str());
  }
  if (children != nullptr) XFree(children);
  return out;
}

class NothingLeftAfterATest : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo& /*test*/) override {
    Display* display = XOpenDisplay(nullptr);
    std::vector<pid_t> processes;
    std::vector<std::string> left_windows;
    const auto deadline = Clock::now() + kEndLimit;
    for (;;) {
      processes = running_children();
      left_windows.clear();
      if (display != nullptr) {
        XSync(display, False);
        left_windows = windows(display);
      }
      if ((processes.empty() && left_windows.empty()) || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    if (display != nullptr) XCloseDisplay(display);
    for (pid_t pid : processes) {
      ADD_FAILURE() << "the test left a process running: " << describe_process(pid);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (const std::string& window : left_windows) {
      ADD_FAILURE() << "the test left a " << window << " on the X server";
    }
  }
};

const bool kChecked = [] {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  testing::UnitTest::GetInstance()->listeners().Append(new NothingLeftAfterATest);
  return true;
}();

}  // namespace
