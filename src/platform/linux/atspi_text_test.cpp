// The text of an accessible as its user sees it: embedded objects expanded into their text,
// joined as the web engines' own copy joins them, and offsets mapped back to the accessible that
// holds them. A small tree of accessibles made here; no bus needed.
#include "platform/linux/atspi_text.h"

#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quillbox::platform::linux_os::atspi {
namespace {

struct Node {
  std::string text;  // UTF-8; U+FFFC for each child
  uint32_t role = ATSPI_ROLE_PARAGRAPH;
  bool has_text = true;
  std::vector<std::string> children;  // paths
};

Node node(std::string text, uint32_t role = ATSPI_ROLE_PARAGRAPH,
          std::vector<std::string> children = {}) {
  return Node{std::move(text), role, true, std::move(children)};
}
Node without_text(uint32_t role) { return Node{"", role, false, {}}; }

// A tree of accessibles by path; the root is "/root".
class Tree {
 public:
  explicit Tree(std::map<std::string, Node> nodes) : nodes_(std::move(nodes)) {}

  TextReader reader() {
    return {[this](const ObjectRef& o, std::shared_ptr<const TextSnapshot>& out) {
              const Node& n = nodes_.at(o.path);
              if (!n.has_text) return AxError::attribute_unsupported;
              out = make_snapshot(n.text);
              return AxError::success;
            },
            [this](const ObjectRef& o, uint32_t& role) {
              role = nodes_.at(o.path).role;
              return AxError::success;
            },
            [this](const ObjectRef& o, const std::shared_ptr<const TextSnapshot>&,
                   std::vector<std::optional<ObjectRef>>& out) {
              for (const std::string& child : nodes_.at(o.path).children) {
                out.push_back(ObjectRef{":1.1", child});
              }
              return AxError::success;
            }};
  }

  ExpandedText expand() {
    ExpandedText out;
    EXPECT_EQ(expand_text(reader(), {":1.1", "/root"}, make_snapshot(nodes_.at("/root").text), out),
              AxError::success);
    return out;
  }

 private:
  std::map<std::string, Node> nodes_;
};

const std::string kObject = "\xEF\xBF\xBC";  // U+FFFC in UTF-8

struct ExpandCase {
  std::string name;
  std::map<std::string, Node> tree;
  std::u16string text;
  bool complete = true;
  bool only_objects = false;
};

void PrintTo(const ExpandCase& c, std::ostream* out) { *out << c.name; }

class ExpandTest : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandTest, ShowsTheTextAsTheUserSeesIt) {
  const ExpandCase& c = GetParam();
  Tree tree(c.tree);
  const ExpandedText text = tree.expand();
  EXPECT_EQ(text.text, c.text);
  EXPECT_EQ(text.complete, c.complete);
  EXPECT_EQ(text.only_objects(), c.only_objects);
}

INSTANTIATE_TEST_SUITE_P(
    Sections, ExpandTest,
    ::testing::Values(
        ExpandCase{"PlainText",
                   {{"/root", node("no objects here", ATSPI_ROLE_ENTRY)}},
                   u"no objects here",
                   true,
                   false},
        // Two paragraphs: a blank line between them, as Firefox and Chromium copy them.
        ExpandCase{"TwoParagraphs",
                   {{"/root", node(kObject + kObject, ATSPI_ROLE_SECTION, {"/p1", "/p2"})},
                    {"/p1", node("first paragraph here")},
                    {"/p2", node("secnd paragraph typo")}},
                   u"first paragraph here\n\nsecnd paragraph typo",
                   true,
                   false},
        // Other blocks: one line feed.
        ExpandCase{"Blocks",
                   {{"/root", node(kObject + kObject, ATSPI_ROLE_SECTION, {"/h", "/d"})},
                    {"/h", node("title", ATSPI_ROLE_HEADING)},
                    {"/d", node("body", ATSPI_ROLE_SECTION)}},
                   u"title\nbody",
                   true,
                   false},
        // An inline object inside a paragraph's text, a paragraph within a paragraph's
        // children: nothing added around the inline one.
        ExpandCase{"InlineLink",
                   {{"/root", node(kObject, ATSPI_ROLE_SECTION, {"/p"})},
                    {"/p", node("see " + kObject + " now", ATSPI_ROLE_PARAGRAPH, {"/a"})},
                    {"/a", node("the link", ATSPI_ROLE_LINK)}},
                   u"see the link now",
                   true,
                   false},
        // An image has no text: its character stays, and the text is not complete.
        ExpandCase{"ImageAmongText",
                   {{"/root", node("a " + kObject + " b", ATSPI_ROLE_SECTION, {"/img"})},
                    {"/img", without_text(ATSPI_ROLE_IMAGE)}},
                   u"a \uFFFC b",
                   false,
                   false},
        // Nothing but objects without text: nothing readable at all.
        ExpandCase{"OnlyImages",
                   {{"/root", node(kObject + " " + kObject, ATSPI_ROLE_SECTION, {"/i", "/j"})},
                    {"/i", without_text(ATSPI_ROLE_IMAGE)},
                    {"/j", without_text(ATSPI_ROLE_IMAGE)}},
                   u"\uFFFC \uFFFC",
                   false,
                   true}),
    [](const ::testing::TestParamInfo<ExpandCase>& info) { return info.param.name; });

// Offsets of the expanded text map back to the paragraph and character that hold them, in
// UTF-16 units (a character outside the Basic Multilingual Plane takes two).
TEST(ExpandedTextTest, MapsOffsetsToTheParagraphThatHoldsThem) {
  Tree tree({{"/root", node(kObject + kObject, ATSPI_ROLE_SECTION, {"/p1", "/p2"})},
             {"/p1", node("ab")},
             {"/p2", node("\xF0\x9F\x98\x80x")}});  // U+1F600 then "x"
  const ExpandedText text = tree.expand();
  ASSERT_EQ(text.text, u"ab\n\n\U0001F600x");

  const TextRun* first = text.run_at(1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->object->path, "/p1");
  // The end of the first paragraph belongs to it; the joint to no paragraph.
  ASSERT_NE(text.run_at(2), nullptr);
  EXPECT_EQ(text.run_at(2)->object->path, "/p1");
  EXPECT_EQ(text.run_at(3), nullptr);

  const TextRun* second = text.run_at(6);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->object->path, "/p2");
  EXPECT_EQ(ExpandedText::character_in(*second, 6), 1);  // "x" is the second character
  EXPECT_EQ(ExpandedText::unit_in(*second, 1), 6);
  EXPECT_EQ(ExpandedText::unit_in(*second, 2), 7);
  EXPECT_EQ(ExpandedText::character_in(*second, 4), 0);
}

}  // namespace
}  // namespace quillbox::platform::linux_os::atspi
