// The pure rules of the caret work: screen geometry, the hidden-application match and blankness.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "caret/geometry.h"
#include "caret/hidden_apps.h"
#include "caret/text.h"
#include "caret_fixture.h"
#include "platform/utf16.h"

namespace quillbox::caret {
namespace {

// --- screen geometry -------------------------------------------------------------------------

shell::Monitor monitor(int32_t x, int32_t y, uint32_t w, uint32_t h, double scale,
                       shell::PhysicalRect work = {}) {
  // A zero-width work area stands for "none given": the work area then equals the whole frame, as
  // for kSecond.
  if (work.size.width == 0) work = {{x, y}, {w, h}};
  return {"M", {x, y}, {w, h}, work, scale};
}

// One row of the screen table. The name becomes the test's suffix, so each name must be unique and
// a valid identifier. The point (x, y) is compared with each frame after dividing by the monitor's
// scale, and `expected` is the answer in those same divided units.
struct GeometryCase {
  std::string name;
  std::vector<shell::Monitor> monitors;
  MonitorArea area;
  double x;
  double y;
  MonitorRect expected;
};

class MonitorRectTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(MonitorRectTest, PicksTheScreenUnderThePoint) {
  const GeometryCase& c = GetParam();
  // A point counts as on a monitor only inside its half-open frame. When no frame holds it, the
  // first monitor in the list is answered, and with an empty list a fixed 1440x900 rect is
  // answered.
  EXPECT_EQ(monitor_rect_in(c.monitors, c.area, c.x, c.y), c.expected);
}

// In divided units this frame is 1440x900 and its work area starts 25 lower: 50 / 2.0 = 25 and
// 1750 / 2.0 = 875.
const shell::Monitor kRetina = monitor(0, 0, 2880, 1800, 2.0, {{0, 50}, {2880, 1750}});
// Starts at x 1440 with scale 1, exactly at kRetina's divided right edge, so the two screens touch
// without overlap.
const shell::Monitor kSecond = monitor(1440, 0, 1920, 1080, 1.0);

// The name generator returns each case's own name, so a failure names the screen case instead of
// an index.
INSTANTIATE_TEST_SUITE_P(
    Screens, MonitorRectTest,
    ::testing::Values(
        GeometryCase{"ScaledFrame", {kRetina}, MonitorArea::frame, 10, 10, {0, 0, 1440, 900, 1}},
        GeometryCase{
            "ScaledWorkArea", {kRetina}, MonitorArea::work_area, 10, 10, {0, 25, 1440, 875, 1}},
        GeometryCase{"RightEdgeBelongsToTheNext",
                     {kRetina, kSecond},
                     MonitorArea::frame,
                     1440,
                     10,
                     {1440, 0, 1920, 1080, 1}},
        GeometryCase{"LeftOfEverything",
                     {kSecond, kRetina},
                     MonitorArea::frame,
                     -5,
                     10,
                     {1440, 0, 1920, 1080, 1}},
        GeometryCase{"AboveEverything",
                     {kRetina, kSecond},
                     MonitorArea::frame,
                     1500,
                     -1,
                     {0, 0, 1440, 900, 1}},
        GeometryCase{"BottomEdgeIsNotOnTheMonitor",
                     {kSecond, kRetina},
                     MonitorArea::frame,
                     100,
                     900,
                     {1440, 0, 1920, 1080, 1}},
        GeometryCase{"TestUsesTheFrameNotTheWorkArea",
                     {kSecond, kRetina},
                     MonitorArea::work_area,
                     100,
                     10,
                     {0, 25, 1440, 875, 1}},
        GeometryCase{"NoMonitors", {}, MonitorArea::frame, 10, 10, {0, 0, 1440, 900, 1}}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) { return info.param.name; });

class MonitorRectAtTest : public testing::CaretTest {};

// Same lookup through the shell: the work area of the monitor under the point, then the fallback
// rect when the shell lists no monitors.
TEST_F(MonitorRectAtTest, AsksTheShellFromAnyThreadAndFallsBack) {
  desktop_->set_monitors({kSecond, kRetina});
  EXPECT_EQ(monitor_rect_at(app(), MonitorArea::work_area, 10, 10),
            (MonitorRect{0, 25, 1440, 875, 1}));
  desktop_->set_monitors({});
  EXPECT_EQ(monitor_rect_at(app(), MonitorArea::frame, 10, 10), kFallbackMonitorRect);

  desktop_->set_monitors({kSecond});
  // The handle is kept from before the stop. Once the event loop is gone, the query answers the
  // fallback even though (1500, 10) lies on kSecond.
  const shell::App handle = app();
  running_->stop();  // the event loop is gone
  EXPECT_EQ(monitor_rect_at(handle, MonitorArea::frame, 1500, 10), kFallbackMonitorRect);
}

// --- hidden applications ---------------------------------------------------------------------

struct MatchCase {
  std::string id;
  std::string bundle_id;
  bool matches;
};

// Bytes outside printable ASCII as \xNN, so every case has a plain name.
std::string escaped(std::string_view text) {
  // Hex digits for the \xNN form. Byte 0xC3, for example, prints as the high nibble C and then the
  // low nibble 3.
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Only 0x20 to 0x7E are copied as they are. Control bytes, DEL and every byte of a multi-byte
    // UTF-8 sequence are escaped.
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    }
  }
  return out;
}

// Prints a case in failure messages, so a pattern holding non-ASCII bytes still shows as readable
// text.
void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << "'" << escaped(c.id) << "' " << (c.matches ? "matches" : "does not match") << " '"
      << escaped(c.bundle_id) << "'";
}

class HiddenAppMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(HiddenAppMatchTest, Matches) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(hidden_app_matches(c.id, c.bundle_id), c.matches) << c.id << " / " << c.bundle_id;
}

// A final "*" makes a prefix match that includes everything before it, the dot too. That is why
// "com.jetbrains" alone fails. A pattern without a star must equal the id exactly, apart from
// case, and the empty pattern matches only the empty id.
INSTANTIATE_TEST_SUITE_P(
    Entries, HiddenAppMatchTest,
    ::testing::Values(
        MatchCase{"com.jetbrains.*", "com.jetbrains.intellij", true},
        MatchCase{"com.jetbrains.*", "COM.JetBrains.PyCharm", true},
        MatchCase{"com.jetbrains.*", "com.jetbrains", false},
        MatchCase{"com.jetbrains.*", "org.com.jetbrains.x", false},
        MatchCase{"com.apple.Terminal", "com.apple.Terminal", true},
        MatchCase{"com.apple.Terminal", "COM.APPLE.TERMINAL", true},
        MatchCase{"com.apple.Terminal", "com.apple.TerminalPlus", false},
        MatchCase{"com.apple.Terminal", "com.apple.Termina", false}, MatchCase{"*", "", true},
        MatchCase{"*", "anything", true}, MatchCase{"", "", true}, MatchCase{"", "x", false},
        // Patterns compare by the full Unicode lower-case mapping: "Ä" and "ä" are one letter,
        // and U+0130 lower-cases to "i" followed by U+0307.
        MatchCase{"\u00C4pp.*", "\u00E4PP.tool", true}, MatchCase{"i\u0307x*", "\u0130X.app", true},
        MatchCase{"ix*", "\u0130X.app", false},
        // Lower-casing is not case folding: "\u00DF" stays one letter.
        MatchCase{"ss*", "\u00DF.app", false}, MatchCase{"\u00DF*", "\u00DF.APP", true},
        // Exact ids compare ASCII letters only without regard to case.
        MatchCase{"\u00C4pp", "\u00E4pp", false}, MatchCase{"\u00C4PP", "\u00C4pp", true},
        // Only the one final "*" makes a pattern; one elsewhere is an ordinary character.
        MatchCase{"com.*.tool", "com.x.tool", false}, MatchCase{"com.*.tool", "com.*.tool", true},
        MatchCase{"com.a**", "com.a*b", true}, MatchCase{"com.a**", "com.ab", false}));

// A list hides an id when any one of its entries matches; the empty list hides nothing, not even
// the empty id.
TEST(HiddenAppListTest, AnyEntryHides) {
  const std::vector<HiddenApp> defaults = default_hidden_apps();
  EXPECT_TRUE(is_hidden_app(defaults, "com.JETBRAINS.goland"));
  EXPECT_TRUE(is_hidden_app(defaults, "com.apple.terminal"));
  EXPECT_FALSE(is_hidden_app(defaults, "com.example.editor"));
  EXPECT_FALSE(is_hidden_app({}, ""));
}

// On Linux the front application's identifier is its window class: the default entries hide
// the Linux builds of their applications as well.
TEST(HiddenAppListTest, DefaultEntriesHideTheirLinuxWindowClasses) {
  const std::vector<HiddenApp> defaults = default_hidden_apps();
  for (std::string_view window_class :
       {"Code", "code", "Code - Insiders", "Cursor", "dev.zed.Zed", "sublime_text",
        "jetbrains-idea", "JetBrains-PyCharm", "jetbrains-studio", "gnome-terminal-server", "XTerm",
        "kitty", "com.mitchellh.ghostty", "1Password", "Bitwarden", "KeePassXC", "Seahorse"}) {
    EXPECT_TRUE(is_hidden_app(defaults, window_class)) << window_class;
  }
  // Near misses: a bare "jetbrains" and "Codeword", which only begins with "Code", must not be
  // taken for the listed classes.
  for (std::string_view window_class :
       {"QuillboxTestApp", "Gedit", "FeatherPad", "Chromium", "jetbrains", "Codeword", ""}) {
    EXPECT_FALSE(is_hidden_app(defaults, window_class)) << window_class;
  }
  // The classes belong to their entries: without the entry they hide nothing.
  EXPECT_FALSE(is_hidden_app({{"com.bitwarden.desktop.x", "Not Bitwarden"}}, "Bitwarden"));
  // The class comparison ignores case: "bitwarden" is hidden by the entry whose class is
  // "Bitwarden".
  EXPECT_TRUE(is_hidden_app({{"com.bitwarden.desktop", "Bitwarden"}}, "bitwarden"));
  // An entry added with "Hide in this app" holds the window class itself.
  EXPECT_TRUE(is_hidden_app({{"QuillboxTestApp", "QuillboxTestApp"}}, "QuillboxTestApp"));
  // An id without known Linux builds has no window classes, so it can only match by its own id.
  EXPECT_TRUE(linux_window_classes("com.example.unknown").empty());
}

// --- blankness -------------------------------------------------------------------------------

struct BlankCase {
  std::string text;
  // Whether is_blank must answer true for `text`.
  bool blank;
};

void PrintTo(const BlankCase& c, std::ostream* os) {
  *os << "'" << escaped(c.text) << (c.blank ? "' blank" : "' not blank");
}

class BlankTest : public ::testing::TestWithParam<BlankCase> {};

// Both overloads must agree on every case: the UTF-8 text and the same text converted to UTF-16.
TEST_P(BlankTest, UsesUnicodeWhiteSpace) {
  EXPECT_EQ(is_blank(GetParam().text), GetParam().blank);
  // The caret loop tests the element's own UTF-16: the same answer.
  EXPECT_EQ(is_blank(platform::utf8_to_utf16(GetParam().text)), GetParam().blank);
}

TEST(BlankUtf16Test, ASurrogateIsNotWhiteSpace) {
  // A lone high surrogate and a valid surrogate pair both make the text non-blank, since no
  // White_Space character lies outside the Basic Multilingual Plane.
  EXPECT_FALSE(is_blank(std::u16string(u" \xD800 ")));
  EXPECT_FALSE(is_blank(std::u16string(u" \U0001F600 ")));
  EXPECT_TRUE(is_blank(std::u16string(u" \u3000\u2029 ")));
}

// U+200B and U+FEFF look empty but are not White_Space. A lone 0xFF byte and a lead byte 0xC2 cut
// off before its continuation byte are invalid UTF-8, so each counts as a non-blank character.
INSTANTIATE_TEST_SUITE_P(
    Texts, BlankTest,
    ::testing::Values(BlankCase{"", true}, BlankCase{" \t\n\r\v\f", true},
                      BlankCase{"\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000",
                                true},
                      BlankCase{"  a  ", false},
                      BlankCase{"\u200B", false},  // zero width space is not White_Space
                      BlankCase{"\uFEFF", false}, BlankCase{" \xFF ", false},
                      BlankCase{"\xC2", false}));

}  // namespace
}  // namespace quillbox::caret
