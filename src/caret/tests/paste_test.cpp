// The paste-back: the keys it sends for each capture mode, their timing, what the pasteboard
// holds during and after it, a target that does not come to the front, and the turns that keep
// a capture and a paste-back from using the pasteboard at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "caret/capture.h"
#include "caret/paste.h"
#include "caret_fixture.h"
#include "poll_until.h"

namespace quillbox::caret::testing {
namespace {

using platform::kVirtualKeyA;
using platform::kVirtualKeyV;
using sim::PasteboardContent;

using quillbox::testing::poll_until;

// Fixture for the paste-back tests. track launches the editor with one field and runs a pass, so a
// focus target is recorded, then shows the chat panel the paste-back is expected to hide.
// command_keys checks how each sent key was posted and reduces it to key/down pairs, and field_
// keeps the tracked field's id.
class PasteTest : public CaretTest {
 protected:
  void track(sim::Field field) {
    field_ = launch_editor(std::move(field));
    pass();
    ASSERT_TRUE(records_.focus_target.get().has_value());
    ASSERT_TRUE(app().get_window("chat")->show());
    // Clearing here leaves sleeps() holding only the paste-back's own waits, not those spent
    // launching and passing.
    timing_->clear_sleeps();
  }

  void paste(std::string text, CaptureMode mode) {
    paste_replacement(app(), std::move(text), mode, records_, *timing_);
  }

  // Uses EXPECT, not ASSERT, so every key is checked and still returned. Each key must carry the
  // Command flag, go through the HID tap, and arrive while kEditorPid is frontmost.
  std::vector<KeyPress> command_keys() {
    std::vector<KeyPress> out;
    for (const sim::KeyRecord& k : sim_->keys()) {
      EXPECT_EQ(k.flags, platform::kEventFlagCommand);
      EXPECT_EQ(k.tap, platform::EventTap::hid);
      EXPECT_EQ(k.front_pid, kEditorPid);
      out.push_back({k.key, k.down});
    }
    return out;
  }

  // Stays 0 in tests that never call track; those tests never read it.
  sim::FieldId field_ = 0;
};

// One capture mode's paste-back: the field's text and selection as {location, length}, the exact
// keys expected, and the field text expected afterwards.
struct ModeCase {
  std::string name;
  CaptureMode mode;
  std::u16string text;
  platform::ax::Range selection;
  std::vector<KeyPress> keys;
  std::u16string after;
};

class PasteModeTest : public PasteTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(PasteModeTest, SendsTheModesKeysAndPutsThePreviousTextBackAfter700ms) {
  const ModeCase& c = GetParam();
  track(text_field(c.text, c.selection));
  sim_->set_pasteboard(text_content("previous"));
  // Records each sleep with the pasteboard content at its start. The last entry must be the 700 ms
  // wait with the answer still on the pasteboard.
  std::vector<std::pair<Duration, PasteboardContent>> seen;  // at the start of each sleep
  timing_->set_on_sleep([&](Duration d) { seen.emplace_back(d, sim_->pasteboard()); });
  const TimePoint start = timing_->now();

  // The pasteboard holds "previous" beforehand, so the paste-back must save it and put it back
  // when it is done.
  paste("answer", c.mode);

  EXPECT_FALSE(window("chat").visible);
  EXPECT_EQ(command_keys(), c.keys);
  EXPECT_EQ(sim_->field(field_).text, c.after);

  // Key down 60 ms after the activation request, up 15 ms later, the next key 75 ms after that.
  const auto keys = sim_->keys();
  ASSERT_EQ(keys.size(), c.keys.size());
  // The first key goes out 60 ms after start, with no activation wait because the editor is
  // already in front after track.
  EXPECT_EQ(keys.front().time - start, 60ms);
  for (size_t i = 1; i < keys.size(); ++i) {
    // From the sleeps in KeyEventsThatCannotBeMadeKeepTheirDelays: every key is followed by 15 ms,
    // and every down/up pair by another 60 ms, so an up comes 75 ms before the next down. In All
    // mode that gives A down at 60, A up at 75, V down at 150 and V up at 165 ms.
    EXPECT_EQ(keys[i].time - keys[i - 1].time, keys[i - 1].down ? 15ms : 75ms) << i;
  }

  // The answer is on the pasteboard through the 700 ms after the keys; then the old text.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, 700ms);
  EXPECT_EQ(seen.back().second, text_content("answer"));
  // After the last key up comes its 15 ms, the pair's 60 ms and the 700 ms hold, 775 ms in all,
  // before the previous text returns.
  EXPECT_EQ(timing_->now() - keys.back().time, 15ms + 60ms + 700ms);
  EXPECT_EQ(sim_->pasteboard(), text_content("previous"));
}

// None inserts at the caret, so {1, 0} in "ab" gives "a" + "answer" + "b". Selection overwrites
// the 4 characters from 5, "this". Only All sends Cmd+A first.
INSTANTIATE_TEST_SUITE_P(Modes, PasteModeTest,
                         ::testing::Values(ModeCase{"All",
                                                    CaptureMode::All,
                                                    u"old text",
                                                    {8, 0},
                                                    {{kVirtualKeyA, true},
                                                     {kVirtualKeyA, false},
                                                     {kVirtualKeyV, true},
                                                     {kVirtualKeyV, false}},
                                                    u"answer"},
                                           ModeCase{"Selection",
                                                    CaptureMode::Selection,
                                                    u"keep this part",
                                                    {5, 4},
                                                    {{kVirtualKeyV, true}, {kVirtualKeyV, false}},
                                                    u"keep answer part"},
                                           ModeCase{"None",
                                                    CaptureMode::None,
                                                    u"ab",
                                                    {1, 0},
                                                    {{kVirtualKeyV, true}, {kVirtualKeyV, false}},
                                                    u"aanswerb"}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           return info.param.name;
                         });

// The pasteboard was never given content, so nothing is restored and the answer stays on it.
TEST_F(PasteTest, AnswerStaysWhenThePasteboardHeldNoText) {
  track(text_field(u"ab", {2, 0}));
  paste("answer", CaptureMode::None);
  EXPECT_EQ(sim_->field(field_).text, u"abanswer");
  EXPECT_EQ(sim_->pasteboard(), text_content("answer"));
}

// Without track no focus target exists, so the paste-back returns at once. The panel is still
// hidden and the answer is still left on the pasteboard.
TEST_F(PasteTest, WithoutATargetThePanelHidesAndNoKeysAreSent) {
  sim_->set_pasteboard(text_content("previous"));
  ASSERT_TRUE(app().get_window("chat")->show());
  paste("answer", CaptureMode::None);
  EXPECT_FALSE(window("chat").visible);
  EXPECT_TRUE(sim_->keys().empty());
  EXPECT_TRUE(timing_->sleeps().empty());  // answered false at once
  EXPECT_EQ(sim_->pasteboard(), text_content("answer"));
}

// arrange changes the desktop after track, so the recorded target exists but cannot receive keys.
struct AbsentTargetCase {
  std::string name;
  std::function<void(sim::Desktop&)> arrange;
};

class AbsentTargetTest : public PasteTest,
                         public ::testing::WithParamInterface<AbsentTargetCase> {};

// The target is checked 30 times with 20 ms between checks, which is 29 sleeps and about 580 ms.
// After that no keys are sent, and the answer is left for the user to paste.
TEST_P(AbsentTargetTest, GivesUpAfterThirtyChecks) {
  track(text_field(u"ab", {2, 0}));
  sim_->set_pasteboard(text_content("previous"));
  GetParam().arrange(*sim_);
  paste("answer", CaptureMode::None);
  EXPECT_TRUE(sim_->keys().empty());
  EXPECT_EQ(timing_->sleeps(), std::vector<Duration>(29, 20ms));
  EXPECT_EQ(sim_->pasteboard(), text_content("answer"));
  EXPECT_FALSE(window("chat").visible);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, AbsentTargetTest,
    ::testing::Values(
        AbsentTargetCase{"Quit", [](sim::Desktop& d) { d.quit(42); }},
        AbsentTargetCase{
            "NeverFrontmost",
            [](sim::Desktop& d) {
              // Another app, pid 43, takes the front, and the editor, pid 42, is set never to
              // activate, so every check sees the wrong front app.
              d.launch({43, "com.example.other", "Other", sim::Activation::immediate(), false, {}});
              d.set_front(43);
              d.set_activation(42, sim::Activation::never());
            }},
        // In front, but drawn where no key from here arrives (a Wayland client).
        AbsentTargetCase{"NotOnThisScreen",
                         [](sim::Desktop& d) {
                           // The editor is relaunched under the same pid with its last launch
                           // argument false, then brought to the front. The check must fail even
                           // though pid 42 is frontmost.
                           d.quit(42);
                           d.launch({42,
                                     "com.example.editor",
                                     "Editor",
                                     sim::Activation::immediate(),
                                     false,
                                     {},
                                     false});
                           d.set_front(42);
                         }}),
    [](const ::testing::TestParamInfo<AbsentTargetCase>& info) { return info.param.name; });

TEST_F(PasteTest, SlowActivationIsWaitedFor) {
  track(text_field(u"ab", {2, 0}));
  sim_->launch({43, "com.example.other", "Other", sim::Activation::immediate(), false, {}});
  sim_->set_front(43);
  // The editor only comes to the front 100 ms after it is asked to, so the paste-back must keep
  // checking past the first miss.
  sim_->set_activation(kEditorPid, sim::Activation::after(100ms));
  const TimePoint start = timing_->now();
  paste("answer", CaptureMode::None);
  // Checks at 0, 20, …, 100 ms (the sixth matches), then 60 ms.
  ASSERT_FALSE(sim_->keys().empty());
  EXPECT_EQ(sim_->keys().front().time - start, 160ms);
  EXPECT_EQ(sim_->field(field_).text, u"abanswer");
}

TEST_F(PasteTest, WithoutAnEventSourceNothingIsTypedButTheTextComesBack) {
  track(text_field(u"ab", {2, 0}));
  sim_->set_pasteboard(text_content("previous"));
  sim_->set_event_source_fails(true);
  paste("answer", CaptureMode::All);
  EXPECT_TRUE(sim_->keys().empty());
  // With no event source, the key delays are skipped. The 60 ms wait and the 700 ms hold still
  // run, so the previous text still comes back.
  EXPECT_EQ(timing_->sleeps(), (std::vector<Duration>{60ms, 700ms}));
  EXPECT_EQ(sim_->pasteboard(), text_content("previous"));
}

TEST_F(PasteTest, KeyEventsThatCannotBeMadeKeepTheirDelays) {
  track(text_field(u"ab", {2, 0}));
  sim_->set_key_event_fails(true);
  paste("answer", CaptureMode::None);
  EXPECT_TRUE(sim_->keys().empty());
  // Each key event fails on its own, yet the schedule stays as if it were sent: 60, V down 15, V
  // up 15, then 60 and 700.
  EXPECT_EQ(timing_->sleeps(), (std::vector<Duration>{60ms, 15ms, 15ms, 60ms, 700ms}));
}

TEST_F(PasteTest, UnavailablePasteboardChangesNothing) {
  track(text_field(u"ab", {2, 0}));
  sim_->set_pasteboard_available(false);
  paste("answer", CaptureMode::None);
  // Nothing is written when the pasteboard is unavailable. The panel stays open and no keys are
  // sent.
  EXPECT_TRUE(window("chat").visible);
  EXPECT_TRUE(sim_->keys().empty());
}

TEST_F(PasteTest, FailedWriteLeavesThePanelAndThePasteboard) {
  track(text_field(u"ab", {2, 0}));
  sim_->set_pasteboard(text_content("previous"));
  // The write is refused, so the paste-back stops before hiding the panel or typing anything.
  sim_->set_pasteboard_write_error("refused");
  paste("answer", CaptureMode::None);
  EXPECT_TRUE(window("chat").visible);
  EXPECT_TRUE(sim_->keys().empty());
  EXPECT_EQ(sim_->pasteboard(), text_content("previous"));
  EXPECT_EQ(sim_->field(field_).text, u"ab");
}

// --- turns -----------------------------------------------------------------------------------

TEST(TurnQueueTest, GrantsTurnsInTheOrderTheyWereAskedFor) {
  TurnQueue queue;
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  {
    // Taken first and held to the end of this block, so all four threads queue behind it. Dropping
    // it at the closing brace starts granting their turns.
    const TurnQueue::Turn held = queue.take();
    for (int i = 1; i <= 4; ++i) {
      threads.emplace_back([&, i] {
        // Blocks until every earlier turn has been destroyed. This thread's turn ends when the
        // lambda returns, after its number is recorded.
        const TurnQueue::Turn turn = queue.take();
        std::lock_guard lock(mutex);
        order.push_back(i);
      });
      // Thread i has asked before thread i + 1 starts.
      EXPECT_TRUE(
          poll_until([&] { return queue.outstanding() == static_cast<uint64_t>(i) + 1; }, 5s));
    }
  }
  // Joined only after the held turn is gone; joining inside the block would never return.
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  // Every turn has been destroyed, so none is held or waiting.
  EXPECT_EQ(queue.outstanding(), 0u);
}

TEST_F(PasteTest, PasteBackWaitsUntilACaptureHasPutTheClipboardBack) {
  // A field that offers no text to the Accessibility reads, so the capture copies with keys.
  track(with(text_field(u"pick word here", {5, 4}), [](sim::Field& f) { f.has_value = false; }));
  // "previous" is what the capture must put back and what the paste-back must restore in its turn.
  sim_->set_pasteboard(text_content("previous"));

  // (Failures below are EXPECTs, so the threads are always released and joined.)
  // The capture stops in the 150 ms after its Cmd+C, while the copied word is on the pasteboard.
  std::mutex mutex;
  std::condition_variable changed;
  bool capture_waiting = false;
  bool release = false;
  std::thread::id capture_thread;
  // Runs on every sleep, but blocks only the capture thread's kCopyDelay sleep, and only until
  // release is set. The release check lets later sleeps pass through.
  timing_->set_on_sleep([&](Duration d) {
    std::unique_lock lock(mutex);
    if (std::this_thread::get_id() != capture_thread || d != kCopyDelay || release) return;
    capture_waiting = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });

  std::thread capture([&] {
    {
      std::lock_guard lock(mutex);
      // Stored under the mutex before open_assistant starts, so the hook can recognise the
      // capture's own sleeps.
      capture_thread = std::this_thread::get_id();
    }
    open_assistant(app(), records_, *timing_);
  });
  {
    std::unique_lock lock(mutex);
    // Waits up to 5 s for the capture to reach its post-copy delay.
    EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return capture_waiting; }));
  }
  EXPECT_EQ(sim_->pasteboard(), text_content("word"));

  std::thread paste_back([&] { paste("answer", CaptureMode::Selection); });
  // Two turns are outstanding: the capture holds one and the paste-back is waiting for the other.
  EXPECT_TRUE(poll_until([&] { return records_.exchange.outstanding() == 2; }, 5s));
  EXPECT_EQ(sim_->pasteboard(), text_content("word"));  // the paste-back has not touched it
  {
    std::lock_guard lock(mutex);
    // Set under the mutex so the hook's wait predicate sees it.
    release = true;
  }
  changed.notify_all();
  capture.join();
  paste_back.join();

  // The capture saw the copied word, even though the paste-back was already waiting.
  EXPECT_EQ(events_->payloads("assistant-open").at(0)["text"], "word");
  EXPECT_EQ(sim_->field(field_).text, u"pick answer here");
  // The paste-back saved the text the capture had put back, and put it back in turn.
  EXPECT_EQ(sim_->pasteboard(), text_content("previous"));
}

}  // namespace
}  // namespace quillbox::caret::testing
