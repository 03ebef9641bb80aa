// Desktop applications from Debian driven for the program's own caret and text-exchange code,
// on the test's private display (tests/support/with-display.sh: Xvfb, a session bus, AT-SPI).
//
//   Desktop      the display made ready once per process: openbox, GTK's main loop (for the
//                clipboard), the real Linux platform (AT-SPI, XTest, EWMH, GTK clipboard) and
//                the session's accessibility switch on (Chromium reads it as it starts).
//   Program      the program's caret loop, capture and paste-back over that platform, in the
//                headless shell: passes until it tracks a field, a capture ("assistant-open")
//                and a Replace, exactly as the shipped program runs them.
//   AppSession   one application, started once for a table of fields, in its own process
//                group (what it starts ends with it); its window waited for.
//   PageServer   a page served on 127.0.0.1 by the test, whose script takes commands (set the
//                fields, place the selection) and reports its fields' contents, so that what a
//                browser holds is read from the page itself, not through AT-SPI.
//
// Everything waits on conditions, with bounds that only matter when the condition never comes.
// Keys that set up a field are sent with xdotool and the clipboard is read with xclip, programs
// of their own, independent of the code under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/platform.h"
#include "test_server.h"

namespace quillbox::testing::apps {

using namespace std::chrono_literals;

class Desktop {
 public:
  // The desktop of this process, made ready at first use; null when it cannot be.
  static Desktop* get();
  const std::shared_ptr<const platform::Platform>& platform() const { return platform_; }

 private:
  Desktop() = default;
  struct Parts;
  std::shared_ptr<Parts> parts_;
  std::shared_ptr<const platform::Platform> platform_;
};

// What one capture handed to the panel.
struct Opened {
  std::string mode;
  std::string text;
  bool can_replace = false;
};

class Program {
 public:
  explicit Program(std::shared_ptr<const platform::Platform> platform);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Caret-loop passes until the loop tracks a field of `pid`'s process tree that `ready` accepts
  // (given the process id of the tracked application); false when none came within `limit`.
  bool track(int32_t pid, std::chrono::milliseconds limit = 30s);
  // One run of opening the assistant: what the panel was told.
  std::optional<Opened> open();
  // Replace (or Insert) with `text`, as the panel's button does; returns when the paste-back
  // has ended (its previous clipboard text put back).
  void replace(const std::string& text);
  // The process id of the application whose field is tracked.
  std::optional<int32_t> tracked_pid();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class AppSession {
 public:
  // `piped`: the application is driven through its standard input and output (command()).
  AppSession(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
             bool piped = false);
  ~AppSession();
  AppSession(const AppSession&) = delete;
  AppSession& operator=(const AppSession&) = delete;

  int32_t pid() const;
  // Sends one line and answers the application's next line (piped sessions).
  std::optional<std::string> command(const std::string& line);
  // The application's next line of output (piped sessions).
  std::optional<std::string> next_line();
  // The application's window is the active one (its process, or a process it started).
  bool wait_front(std::chrono::milliseconds limit = 60s);
  // What is in front instead, for a failure's message.
  static std::string front_description();

 private:
  std::unique_ptr<ChildProcess> process_;
};

// Whether `pid` is `root` or a process it started (a few levels down).
bool descends_from(int32_t pid, int32_t root);

// Presses keys with xdotool in the active window ("ctrl+a", "shift+ctrl+Right", ...).
bool press(const std::vector<std::string>& keys);
// Types text with xdotool in the active window.
bool type_text(const std::string& text);
// The X clipboard's text as another program (xclip) reads it; none when it holds no text.
std::optional<std::string> clipboard_text();
// Makes `text` the clipboard's content (the program's own GTK clipboard owns it).
bool set_clipboard(const Desktop& desktop, const std::string& text);

// The text of the front application's focused element and its selection, read through the
// platform's Accessibility, as the caret loop would read them; for waiting until keys took
// effect.
struct FocusedText {
  std::string value;
  std::string selected;
};
std::optional<FocusedText> focused_text(const Desktop& desktop, int32_t pid);
// Waits until `done` accepts what the focused element of `pid`'s front application reads.
bool wait_focused(const Desktop& desktop, int32_t pid,
                  const std::function<bool(const FocusedText&)>& done,
                  std::chrono::milliseconds limit = 30s);

// A directory of the test's own, removed with it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class PageServer {
 public:
  // Serves `html` at "/" with the command script; the page asks for commands at "/command".
  explicit PageServer(const std::string& body);
  std::string url() const { return server_.origin() + "/"; }
  // Sends one command (a JSON object) to the page and waits for the state it reports after
  // carrying it out: a JSON object text.
  std::optional<std::string> command(const std::string& json,
                                     std::chrono::milliseconds limit = 30s);

 private:
  quillbox::test::TestServer server_;
};

}  // namespace quillbox::testing::apps
