// Replace and Insert overwrite exactly what the panel showed: a capture through the
// Accessibility and the paste-back after it, in fields of their own and in paragraphs of a
// larger document (where Cmd+A selects every paragraph), with what the panel was told
// (canReplace), the keys sent, the field and the rest of the document afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "caret/capture.h"
#include "caret/paste.h"
#include "caret_fixture.h"

namespace quillbox::caret::testing {
namespace {

using platform::kVirtualKeyA;
using platform::kVirtualKeyV;

const std::vector<KeyPress> kPaste = {{kVirtualKeyV, true}, {kVirtualKeyV, false}};
const std::vector<KeyPress> kSelectAllPaste = {
    {kVirtualKeyA, true}, {kVirtualKeyA, false}, {kVirtualKeyV, true}, {kVirtualKeyV, false}};

sim::Field paragraph(std::u16string text, platform::ax::Range selection, sim::Document doc) {
  sim::Field field = text_area(std::move(text), selection);
  field.document = std::move(doc);
  return field;
}

struct ExactCase {
  std::string name;
  sim::Field field;
  // What the user or the application did to the field while the panel was open.
  std::function<void(sim::Field&)> meanwhile;
  // What the panel is told.
  std::string mode;
  std::string captured;
  bool can_replace = true;
  // After Replace with "answer" (when the panel offers it).
  std::vector<KeyPress> keys;
  std::u16string text;
  std::optional<sim::Document> document;
};

void PrintTo(const ExactCase& c, std::ostream* out) { *out << c.name; }

class ExactReplaceTest : public CaretTest, public ::testing::WithParamInterface<ExactCase> {};

TEST_P(ExactReplaceTest, OverwritesOnlyWhatThePanelShowed) {
  const ExactCase& c = GetParam();
  const sim::FieldId id = launch_editor(c.field);
  pass();
  ASSERT_TRUE(state().caret_active.load());
  sim_->set_pasteboard(text_content("previous"));

  open_assistant(app(), records_, *timing_);
  const std::vector<shell::Json> opened = events_->payloads("assistant-open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["mode"], c.mode);
  EXPECT_EQ(opened[0]["text"], c.captured);
  EXPECT_EQ(opened[0]["canReplace"], c.can_replace);
  EXPECT_TRUE(sim_->keys().empty()) << "read through the Accessibility, no keys";
  if (!c.can_replace) return;  // the panel offers Copy alone

  if (c.meanwhile) sim_->update_field(id, c.meanwhile);
  paste_replacement(app(), "answer", state().capture_mode.get(), records_, *timing_);
  std::vector<KeyPress> keys;
  for (const sim::KeyRecord& k : sim_->keys()) keys.push_back({k.key, k.down});
  EXPECT_EQ(keys, c.keys);
  const sim::Field after = sim_->field(id);
  EXPECT_EQ(after.text, c.text);
  EXPECT_EQ(after.document, c.document);
  // Pasted: the previous text is back; not pasted: the answer stays for the user to paste.
  const bool pasted = !keys.empty() && keys.back() == KeyPress{kVirtualKeyV, false};
  EXPECT_EQ(sim_->pasteboard(), text_content(pasted ? "previous" : "answer"));
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ExactReplaceTest,
    ::testing::Values(
        // A field of its own: Cmd+A selects what was shown, checked before Cmd+V.
        ExactCase{"WholeField",
                  text_area(u"old text", {3, 0}),
                  {},
                  "all",
                  "old text",
                  true,
                  kSelectAllPaste,
                  u"answer",
                  std::nullopt},
        // Changed since the capture: after Cmd+A the selection is not what the panel showed.
        ExactCase{"WholeFieldChangedMeanwhile",
                  text_area(u"old text", {3, 0}),
                  [](sim::Field& f) { f.text = u"old text and more"; },
                  "all",
                  "old text",
                  true,
                  {{kVirtualKeyA, true}, {kVirtualKeyA, false}},
                  u"old text and more",
                  std::nullopt},
        ExactCase{"Selection",
                  text_area(u"keep this part", {5, 4}),
                  {},
                  "selection",
                  "this",
                  true,
                  kPaste,
                  u"keep answer part",
                  std::nullopt},
        // The selection moved since the capture: the captured range is selected again.
        ExactCase{"SelectionMovedMeanwhile", text_area(u"keep this part", {5, 4}),
                  [](sim::Field& f) {
                    f.selection = {0, 4};
                  },
                  "selection", "this", true, kPaste, u"keep answer part", std::nullopt},
        // A paragraph of a document: its own range is selected, never Cmd+A.
        ExactCase{"ParagraphOfADocument",
                  paragraph(u"secnd paragraph typo", {5, 0}, {u"first paragraph here", u"", 0, 0}),
                  {},
                  "all",
                  "secnd paragraph typo",
                  true,
                  kPaste,
                  u"answer",
                  sim::Document{u"first paragraph here", u"", 0, 0}},
        // A selection that reaches into the paragraph before: the panel shows this
        // paragraph's part, and only that part is overwritten.
        ExactCase{"SelectionReachingIntoAnotherParagraph",
                  paragraph(u"secnd paragraph typo", {0, 5}, {u"first paragraph here", u"", 4, 0}),
                  {},
                  "selection",
                  "secnd",
                  true,
                  kPaste,
                  u"answer paragraph typo",
                  sim::Document{u"first paragraph here", u"", 0, 0}},
        // A paragraph whose range cannot be selected by itself: no Replace at all.
        ExactCase{"ParagraphWithoutASettableSelection",
                  with(paragraph(u"secnd paragraph typo", {5, 0}, {u"first paragraph", u"", 0, 0}),
                       [](sim::Field& f) { f.selection_settable = false; }),
                  {},
                  "all",
                  "secnd paragraph typo",
                  false,
                  {},
                  u"",
                  std::nullopt}),
    [](const ::testing::TestParamInfo<ExactCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quillbox::caret::testing
