// The GTK clipboard against a real X server, with xclip as the other program.
#include "platform/linux/clipboard.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/main_context.h"

namespace quillbox::platform::linux_os {
namespace {

// GTK's main thread for this process: a thread of its own running the default main context.
class GtkThread {
 public:
  static GtkThread& get() {
    static GtkThread* thread = new GtkThread();  // runs until the process ends
    return *thread;
  }
  bool ok() const { return ok_; }

  // Runs `fn` on the GTK thread and waits for it.
  template <class F>
  void run(F fn) {
    std::promise<void> done;
    queue_on_context(nullptr, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  GtkThread() {
    std::promise<bool> started;
    std::thread([&started] {
      const bool opened = gtk_init_check(nullptr, nullptr);
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      g_idle_add(
          [](gpointer p) -> gboolean {
            static_cast<std::promise<bool>*>(p)->set_value(true);
            return G_SOURCE_REMOVE;
          },
          &started);
      if (!opened) {
        started.set_value(false);
        return;
      }
      g_main_loop_run(loop);
    }).detach();
    ok_ = started.get_future().get();
  }
  bool ok_ = false;
};

struct Output {
  int status = -1;
  std::string text;
};

// Runs a shell command line and answers its exit status and standard output.
Output run(const std::string& command) {
  Output out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.text.append(buf.data(), n);
  const int status = pclose(p);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

class GtkClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GtkThread::get().ok()) << "no display";
    pasteboard_ = make_gtk_clipboard()->general_pasteboard();
    ASSERT_NE(pasteboard_, nullptr);
  }
  std::shared_ptr<Pasteboard> pasteboard_;
};

const std::string kText = "Gr\u00fc\u00dfe \u2026 \U0001F58B\nline two\t\"quoted\"";

TEST_F(GtkClipboardTest, WrittenTextIsReadBackHereAndByOtherPrograms) {
  ASSERT_TRUE(pasteboard_->write_text(kText).ok());
  EXPECT_EQ(pasteboard_->read_text(), kText);
  Output xclip = run("xclip -o -selection clipboard");
  EXPECT_EQ(xclip.status, 0);
  EXPECT_EQ(xclip.text, kText);
  // The empty text is a text too.
  ASSERT_TRUE(pasteboard_->write_text("").ok());
  EXPECT_EQ(pasteboard_->read_text(), std::optional<std::string>(""));
}

TEST_F(GtkClipboardTest, ReadsWhatAnotherProgramPutThere) {
  // xclip serves the text from the background until another program takes the clipboard; it
  // takes the clipboard only once it is there. (Its output goes elsewhere, or reading it here
  // would wait for it to end.)
  ASSERT_EQ(run("printf 'from xclip \\342\\200\\246' | "
                "xclip -i -selection clipboard >/dev/null 2>&1")
                .status,
            0);
  ASSERT_EQ(run("timeout 20 sh -c 'until xclip -o -selection clipboard 2>/dev/null | "
                "grep -q \"^from xclip\"; do sleep 0.01; done'")
                .status,
            0);
  EXPECT_EQ(pasteboard_->read_text(), "from xclip \u2026");
  ASSERT_TRUE(pasteboard_->write_text("mine").ok());
  EXPECT_EQ(run("xclip -o -selection clipboard").text, "mine");
}

TEST_F(GtkClipboardTest, ClearingLeavesNoTextForAnyone) {
  ASSERT_TRUE(pasteboard_->write_text(kText).ok());
  pasteboard_->clear_contents();
  EXPECT_EQ(pasteboard_->read_text(), std::nullopt);
  EXPECT_NE(run("xclip -o -selection clipboard 2>/dev/null").status, 0);
}

TEST_F(GtkClipboardTest, TextThatIsNotUtf8IsRefusedAndChangesNothing) {
  ASSERT_TRUE(pasteboard_->write_text("before").ok());
  Result<void> r = pasteboard_->write_text(std::string("bad \xff\xfe", 6));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the clipboard takes only UTF-8 text");
  EXPECT_EQ(pasteboard_->read_text(), "before");
}

TEST_F(GtkClipboardTest, CallsOnTheMainThreadRunThere) {
  std::optional<std::string> read;
  bool written = false;
  GtkThread::get().run([&] {
    written = pasteboard_->write_text("on the main thread").ok();
    read = pasteboard_->read_text();
  });
  EXPECT_TRUE(written);
  EXPECT_EQ(read, "on the main thread");
  EXPECT_EQ(run("xclip -o -selection clipboard").text, "on the main thread");
}

TEST_F(GtkClipboardTest, SeveralThreadsAtOnce) {
  constexpr size_t kThreads = 4;
  std::array<bool, kThreads> every_call_answered{};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i, &every_call_answered] {
      bool answered = true;
      for (int n = 0; n < 10; ++n) {
        const std::string text = "thread " + std::to_string(i) + " " + std::to_string(n);
        answered = pasteboard_->write_text(text).ok() && answered;
        answered = pasteboard_->read_text().has_value() && answered;
      }
      every_call_answered[i] = answered;
    });
  }
  for (std::thread& t : threads) t.join();
  for (bool answered : every_call_answered) EXPECT_TRUE(answered);
  std::optional<std::string> last = pasteboard_->read_text();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->rfind("thread ", 0), 0u) << *last;
}

// In a fresh process (a death-test child), before anything has opened the display.
TEST(GtkClipboardDeathTest, NotAvailableWithoutALoopOrWithoutADisplay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No loop runs the main context.
  EXPECT_EXIT(std::exit(make_gtk_clipboard()->general_pasteboard() == nullptr ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
  // A loop runs, but no display was opened.
  EXPECT_EXIT(
      {
        std::thread([] { g_main_loop_run(g_main_loop_new(nullptr, FALSE)); }).detach();
        // Until the loop owns the context.
        while (g_main_context_acquire(g_main_context_default())) {
          g_main_context_release(g_main_context_default());
          std::this_thread::yield();
        }
        std::exit(make_gtk_clipboard()->general_pasteboard() == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillbox::platform::linux_os
