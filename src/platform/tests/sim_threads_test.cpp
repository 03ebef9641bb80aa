// The simulated desktop used from many threads at once, as the caret thread, capture runs and
// paste-backs use it while the test changes the desktop. Meant to run under ThreadSanitizer
// too (-DQB_SANITIZE=thread).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/tests/sim_fixture.h"

namespace quillbox::platform::sim::testing {
namespace {

// Six threads of 200 rounds each; the final counts below are products of these two numbers.
constexpr int kThreads = 6;
constexpr int kRounds = 200;

TEST_F(SimTest, ConcurrentReadersKeysAndChangesStayConsistent) {
  // A second application with process id 43 also gets a copy of the field, so even-numbered
  // threads question kPid and odd-numbered ones process 43.
  desktop_.launch({43, "com.example.other", "Other", Activation::immediate(), false, {}});
  Field f;
  f.text = u"The quick brown fox\njumps over the lazy dog";
  f.text_markers = true;
  const FieldId id = add(f);
  desktop_.add_field(43, f);
  // Looked up once before the threads start. Every thread calls the same function to take the end
  // marker of a selected marker range.
  const auto end_marker = ax().lookup_end_marker_function();
  ASSERT_TRUE(end_marker);

  std::vector<std::thread> threads;
  // Atomic because all six threads bump it; a round that counts a focus failure skips the rest of
  // that round.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Platform p = desktop_.platform();
      for (int i = 0; i < kRounds; ++i) {
        const ax::Ref app = p.accessibility->create_application(t % 2 == 0 ? kPid : 43);
        p.accessibility->set_messaging_timeout(app, 0.25f);
        ax::Ref element;
        if (p.accessibility->copy_attribute_value(app, ax::attr::focused_ui_element, element) !=
            ax::AxError::success) {
          ++failures;
          continue;
        }
        ax::Ref text;
        p.accessibility->copy_attribute_value(element, ax::attr::value, text);
        // A value must come back as a UTF-16 string even while the main thread keeps appending to
        // the field's text.
        if (!ax::string_utf16(text)) ++failures;
        // Ranges start at 0 to 9 with length 1, so they stay inside the text whatever the appends
        // do.
        const ax::Ref range = p.accessibility->create_value(ax::Range{i % 10, 1});
        ax::Ref rect;
        p.accessibility->copy_parameterized_attribute_value(element, ax::attr::bounds_for_range,
                                                            range, rect);
        ax::Ref markers;
        if (p.accessibility->copy_attribute_value(element, ax::attr::selected_text_marker_range,
                                                  markers) == ax::AxError::success) {
          const ax::Ref end = end_marker(markers);
          ax::Ref line;
          p.accessibility->copy_parameterized_attribute_value(
              element, ax::attr::right_line_text_marker_range_for_text_marker, end, line);
        }
        auto source = p.keyboard->create_event_source(EventSourceState::hid_system);
        // A down and an up event each round: 6 threads × 200 rounds × 2 = 2400 keys, the count
        // checked after the join.
        for (bool down : {true, false}) {
          auto event = p.keyboard->create_keyboard_event(source, kVirtualKeyA, down);
          event->set_flags(kEventFlagCommand);
          p.keyboard->post(EventTap::hid, event);
        }
        if (auto board = p.clipboard->general_pasteboard()) {
          (void)board->write_text("round");
          (void)board->read_text();
        }
        if (auto front = p.workspace->frontmost_application()) {
          (void)front->localized_name();
          (void)front->is_active();
        }
        (void)p.credentials->store_token("token");
        (void)p.credentials->read_token();
      }
    });
  }
  // Meanwhile the desktop changes under the program.
  for (int i = 0; i < kRounds; ++i) {
    // Each round appends one unit and moves the selection among starts 0 to 6, so the text ends
    // 200 units longer than it began.
    desktop_.update_field(id, [i](Field& field) {
      field.text += u'x';
      field.selection = {i % 7, 2};
    });
    // Alternates the front application between the two processes while the threads ask which one
    // is in front.
    desktop_.set_front(i % 2 == 0 ? kPid : 43);
    desktop_.set_pasteboard({PasteboardContent::Kind::text, "changed"});
    desktop_.set_trusted(true);
    (void)desktop_.outstanding_values();
    (void)desktop_.keys().size();
  }
  // All threads finish before any count is checked, so the totals are final.
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(desktop_.keys().size(), static_cast<size_t>(kThreads * kRounds * 2));
  EXPECT_EQ(desktop_.outstanding_event_objects(), 0);
  // One value request per round that got a focused element: 6 × 200 = 1200. A round that stopped
  // earlier is counted in failures instead.
  EXPECT_EQ(desktop_.attribute_requests(ax::attr::value), kThreads * kRounds);
  EXPECT_EQ(desktop_.field(id).text.size(), f.text.size() + kRounds);
}

}  // namespace
}  // namespace quillbox::platform::sim::testing
