/*
 * Tests the settings module from the record of defaults through to the file on disk.
 * default_settings builds the record. parse_settings turns JSON text, in object form or positional
 * array form, into a Settings or an error, and serialize_settings writes a fixed pretty layout
 * that reads back equal. Text tests hand strings straight to the parser and compare the result
 * with a defaults record changed by a per-case lambda. File tests run in a fresh temporary folder
 * made in SetUp and removed in TearDown, and check how load_settings sorts each path into a
 * SettingsOrigin, how write_settings_file saves through a temporary file, and how
 * remove_interrupted_saves clears what a killed save left.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace quillbox {

// Failures show records as the file would hold them.
void PrintTo(const Settings& s, std::ostream* os) { *os << serialize_settings(s); }

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// ---------------------------------------------------------------------------------------------
// The record of defaults

TEST(DefaultSettings, HoldsTheDocumentedDefaults) {
  Settings s = default_settings();
  EXPECT_TRUE(s.show_bubble);
  EXPECT_FALSE(s.onboarded);
  EXPECT_EQ(s.device_id, "");
  EXPECT_EQ(s.appearance, "system");
  EXPECT_EQ(s.theme, "violet");
  EXPECT_EQ(s.cursor_icon, "nib");
  // Both optionals start absent, which is not the same as an empty list: the writer puts null for
  // absent and [] for empty.
  EXPECT_FALSE(s.shortcuts.has_value());
  EXPECT_FALSE(s.account_token.has_value());
  EXPECT_EQ(s.language, "");
  // The list is compared as a whole vector, so its order and its count of seventeen both matter;
  // ids that end in ".*" are compared here as plain text.
  const std::vector<HiddenApp> expected = {
      {"com.microsoft.VSCode", "Visual Studio Code"},
      {"com.microsoft.VSCodeInsiders", "VS Code Insiders"},
      {"com.todesktop.230313mzl4w4u92", "Cursor"},
      {"com.exafunction.windsurf", "Windsurf"},
      {"dev.zed.Zed", "Zed"},
      {"com.sublimetext.*", "Sublime Text"},
      {"com.apple.dt.Xcode", "Xcode"},
      {"com.jetbrains.*", "JetBrains IDEs"},
      {"com.google.android.studio", "Android Studio"},
      {"com.apple.Terminal", "Terminal"},
      {"com.googlecode.iterm2", "iTerm"},
      {"dev.warp.Warp-Stable", "Warp"},
      {"com.mitchellh.ghostty", "Ghostty"},
      {"com.1password.*", "1Password"},
      {"com.bitwarden.desktop", "Bitwarden"},
      {"com.apple.keychainaccess", "Keychain Access"},
      {"com.apple.Passwords", "Passwords"},
  };
  EXPECT_EQ(s.hidden_apps, expected);
}

// default_settings must build a new record on each call, so clearing or changing a returned copy
// cannot leak into the next call; 17 is the length of the list checked above.
TEST(DefaultSettings, IsAFreshCopyEachTime) {
  Settings a = default_settings();
  a.hidden_apps.clear();
  a.theme = "changed";
  EXPECT_EQ(default_settings().hidden_apps.size(), 17u);
  EXPECT_EQ(default_settings().theme, "violet");
}

// ---------------------------------------------------------------------------------------------
// Reading texts that are accepted

struct Accepted {
  const char* name;
  std::string text;
  // Applied to a default-constructed Settings, which holds the same values as default_settings, so
  // each case names only the fields it changes.
  std::function<void(Settings&)> expect;  // turns the defaults into the expected record
};

// Gives all ten fields by position, in the order the Settings aggregate declares them, and writes
// the hidden app and shortcut entries as arrays too (id, name and id, label, prompt).
std::string full_array_form() {
  return R"([false, true, "dev", [["a.b", "A"]], "dark", "ocean", "dot",)"
         R"( [["s", "L", "P"]], "tok", "de"])";
}

// Each text is parsed and compared with the defaults changed by the case's lambda; the cases cover
// both top-level forms, skipped keys and string decoding.
TEST(Reading, AcceptedTextsGiveTheExpectedRecord) {
  const std::vector<Accepted> cases = {
      Accepted{"OneKeyKeepsOtherDefaults", R"({"onboarded": true})",
               [](Settings& s) { s.onboarded = true; }},
      Accepted{"EmptyObject", "{}", [](Settings&) {}},
      Accepted{"EmptyArray", "[]", [](Settings&) {}},
      Accepted{"EmptyHiddenAppsStayEmpty", R"({"hidden_apps": []})",
               [](Settings& s) { s.hidden_apps.clear(); }},
      Accepted{"NullShortcuts", R"({"shortcuts": null})", [](Settings&) {}},
      Accepted{"EmptyShortcuts", R"({"shortcuts": []})",
               [](Settings& s) { s.shortcuts.emplace(); }},
      Accepted{"NullToken", R"({"account_token": null})", [](Settings&) {}},
      Accepted{"AllFieldsAnyOrder",
               R"({"language":"fr","account_token":"t","shortcuts":[{"prompt":"P","id":"i",)"
               R"("label":"L"}],"cursor_icon":"c","theme":"t2","appearance":"light",)"
               R"("hidden_apps":[{"name":"N","id":"I"}],"device_id":"d","onboarded":true,)"
               R"("show_bubble":false})",
               [](Settings& s) {
                 // The aggregate order is show_bubble, onboarded, device_id, hidden_apps,
                 // appearance, theme, cursor_icon, shortcuts, account_token, language; the text
                 // gives its keys in another order, so key order in an object does not matter.
                 s = Settings{false,   true, "d", {{"I", "N"}},
                              "light", "t2", "c", std::vector<ShortcutButton>{{"i", "L", "P"}},
                              "t",     "fr"};
               }},
      Accepted{"FullArrayForm", full_array_form(),
               [](Settings& s) {
                 s = Settings{false,  true,    "dev", {{"a.b", "A"}},
                              "dark", "ocean", "dot", std::vector<ShortcutButton>{{"s", "L", "P"}},
                              "tok",  "de"};
               }},
      Accepted{"ShortArrayFormDefaultsTheRest", R"([false, true, "x"])",
               [](Settings& s) {
                 // An array shorter than ten fills the fields from the front and leaves the rest
                 // at their defaults; here three elements set the first three fields.
                 s.show_bubble = false;
                 s.onboarded = true;
                 s.device_id = "x";
               }},
      Accepted{"ArrayFormTakesNullForOptionals",
               R"([true, false, "", [], "system", "violet", "nib", null, null])",
               [](Settings& s) { s.hidden_apps.clear(); }},
      Accepted{"EntryArraysAndObjectsMix",
               R"({"hidden_apps": [["a", "A"], {"id": "b", "name": "B"}]})",
               [](Settings& s) {
                 // Within one list, an entry may be a positional array or an object, and both give
                 // the same kind of entry.
                 s.hidden_apps = {{"a", "A"}, {"b", "B"}};
               }},
      Accepted{"EntryExtraKeysSkipped",
               R"({"hidden_apps": [{"x": [1, {"y": null}], "id": "a", "name": "A", "z": 2}],)"
               R"( "shortcuts": [{"id": "i", "label": "l", "prompt": "p", "icon": "★"}]})",
               [](Settings& s) {
                 // Keys an entry does not use are skipped whatever their value, such as the nested
                 // array under "x" and the shortcut's "icon".
                 s.hidden_apps = {{"a", "A"}};
                 s.shortcuts = std::vector<ShortcutButton>{{"i", "l", "p"}};
               }},
      Accepted{"UnknownKeyWithNestedValueSkipped",
               R"({"future": {"a": [1, -0, 2.5e+3, 1E-9, 0.5, -12, true, false, null, "s",)"
               R"( {}, []]}, "theme": "x"})",
               [](Settings& s) { s.theme = "x"; }},
      // A skipped value is any JSON value: what the reader asks of the texts and objects it
      // keeps does not reach inside one.
      Accepted{"RepeatedNamesInsideSkippedValue",
               R"({"onboarded": true, "device_id": "0123456789abcdef0123456789abcdef",)"
               R"( "theme": "rose", "future_option": {"mode": 1, "mode": 2}})",
               [](Settings& s) {
                 // The check for repeated names applies only at the levels the reader keeps, so
                 // "mode" twice inside an unknown key's value is accepted.
                 s.onboarded = true;
                 s.device_id = "0123456789abcdef0123456789abcdef";
                 s.theme = "rose";
               }},
      Accepted{"RepeatedNamesDeepInSkippedValue",
               R"({"x": [{"a": {"b": 1, "b": [{"c": 0, "c": 0}]}, "a": null}], "theme": "t"})",
               [](Settings& s) { s.theme = "t"; }},
      Accepted{"LoneSurrogatesInSkippedValue",
               R"({"x": "\udead", "y": ["\ud800", "a\udc00b", "\ud800\u0041", "\ud800\ud800",)"
               R"( {"\udfff": "\ud83d\ude00\ud83d"}], "onboarded": true})",
               [](Settings& s) { s.onboarded = true; }},
      Accepted{"LoneSurrogateInSkippedName", R"({"\udfff": 1, "\ud800": 2, "theme": "t"})",
               [](Settings& s) { s.theme = "t"; }},
      Accepted{"SkippedValueOfAnEntryKeyIsAnyValue",
               R"({"hidden_apps": [{"id": "a", "name": "A", "x": {"k": 1, "k": "\udead"}}]})",
               [](Settings& s) {
                 // Inside a kept entry, an unknown key's value is skipped the same way, repeats
                 // and unpaired surrogate escapes included.
                 s.hidden_apps = {{"a", "A"}};
               }},
      Accepted{"AnyTextForChoiceFields",
               R"({"appearance": "purple!", "theme": "", "cursor_icon": "✎", "language": "zz"})",
               [](Settings& s) {
                 // The choice fields take any text; nothing checks them against a fixed set, and
                 // an empty theme stays empty.
                 s.appearance = "purple!";
                 s.theme = "";
                 s.cursor_icon = "✎";
                 s.language = "zz";
               }},
      Accepted{"EscapesDecoded",
               R"({"device_id": "q\"b\\s\/b\bf\fn\nr\rt\tA\u0041e\u00e9z\u0000g\ud83d\ude00"})",
               [](Settings& s) {
                 s.device_id = "q\"b\\s/b\bf\fn\nr\rt\tAAe\xC3\xA9z\0g\xF0\x9F\x98\x80"s;
               }},
      Accepted{"UppercaseHexEscape", R"({"device_id": "\u00C9\uD83D\uDE00"})",
               [](Settings& s) { s.device_id = "\xC3\x89\xF0\x9F\x98\x80"; }},
      Accepted{"RawNonAsciiText", "{\"language\": \"\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80\"}",
               [](Settings& s) { s.language = "\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80"; }},
      Accepted{"DelRawInString", "{\"language\": \"a\x7F\"}",
               [](Settings& s) { s.language = "a\x7F"; }},
      Accepted{"WhiteSpaceAround", " \t\r\n{ \n\"onboarded\"\t:\rtrue\n}\r\n\t ",
               [](Settings& s) { s.onboarded = true; }}};
  // The trace names the case, and ASSERT stops at the first text the parser refuses, printing its
  // message.
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Settings> r = parse_settings(c.text);
    ASSERT_TRUE(r.ok()) << r.error().message;
    Settings expected;
    c.expect(expected);
    EXPECT_EQ(*r, expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading texts that are rejected

struct Rejected {
  const char* name;
  std::string text;
};

// Builds {"x": } around depth opening brackets and then depth closing ones; nested(2) gives {"x":
// [[]]}. The value sits one level below the outer object.
std::string nested(int depth) {
  return "{\"x\": " + std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']') + "}";
}

TEST(Reading, RejectedTextsGiveAReason) {
  // Each text must fail, whatever the reason; the groups show which rules the reader keeps. Only
  // space, tab, CR and LF count as white space, a leading byte order mark is refused, and the top
  // level must be an object or an array.
  const std::vector<Rejected> cases = {
      // Not an object or an array, or nothing at all.
      Rejected{"Empty", ""}, Rejected{"WhiteSpaceOnly", " \n\t\r "},
      Rejected{"ByteOrderMark", "\xEF\xBB\xBF{}"}, Rejected{"TopString", R"("x")"},
      Rejected{"TopNull", "null"}, Rejected{"TopNumber", "1"},
      Rejected{"FormFeedIsNotWhiteSpace", "\f{}"},
      Rejected{"NoBreakSpaceIsNotWhiteSpace", "\xC2\xA0{}"},
      // Trailing text.
      Rejected{"TextAfterValue", "{} x"}, Rejected{"TwoValues", "{}{}"},
      Rejected{"NulAfterValue", "{}\0"s},
      // Keys.
      Rejected{"SameKeyTwice", R"({"onboarded": true, "onboarded": true})"},
      Rejected{"SameKeyTwiceThroughEscape", R"({"theme": "a", "th\u0065me": "b"})"},
      Rejected{"UnknownKeyTwice", R"({"x": 1, "x": 1})"},
      Rejected{"UnknownKeyTwiceBesideRepeatsInsideIt", R"({"x": {"a": 1, "a": 2}, "x": 1})"},
      Rejected{"RepeatedKeyInEntry", R"({"hidden_apps": [{"id": "a", "name": "b", "id": "c"}]})"},
      Rejected{"RepeatedExtraKeyInEntry",
               R"({"hidden_apps": [{"id": "a", "name": "b", "q": 1, "q": 1}]})"},
      Rejected{"UnquotedKey", "{onboarded: true}"}, Rejected{"SingleQuotes", "{'theme': 'x'}"},
      Rejected{"MissingColon", R"({"theme" "x"})"}, Rejected{"MissingValue", R"({"x": })"},
      // Syntax.
      Rejected{"TrailingCommaInObject", R"({"onboarded": true,})"},
      Rejected{"TrailingCommaInArray", "[true,]"}, Rejected{"LoneComma", "{,}"},
      Rejected{"ArrayLeadingComma", "[,true]"}, Rejected{"BlockComment", "{/* c */}"},
      Rejected{"LineComment", "// c\n{}"}, Rejected{"Unterminated", R"({"onboarded": true)"},
      Rejected{"UnterminatedArray", "[true"}, Rejected{"UnterminatedString", R"({"theme": "x)"},
      Rejected{"TooDeep", nested(600)},
      // Types of the fields.
      Rejected{"NullForText", R"({"theme": null})"},
      Rejected{"NullForBool", R"({"onboarded": null})"},
      Rejected{"NumberForBool", R"({"onboarded": 1})"},
      Rejected{"StringForBool", R"({"show_bubble": "true"})"},
      Rejected{"NumberForText", R"({"device_id": 5})"},
      Rejected{"ArrayForText", R"({"language": []})"},
      Rejected{"ObjectForHiddenApps", R"({"hidden_apps": {}})"},
      Rejected{"NullForHiddenApps", R"({"hidden_apps": null})"},
      Rejected{"ObjectForShortcuts", R"({"shortcuts": {}})"},
      Rejected{"NumberForToken", R"({"account_token": 1})"},
      Rejected{"ArrayFormWrongType", R"([true, false, 3])"},
      Rejected{"ArrayFormNullForText", R"([true, false, null])"},
      Rejected{"ArrayFormElevenElements",
               R"([true, false, "", [], "system", "violet", "nib", null, null, "", 1])"},
      // Entries.
      Rejected{"EntryWithoutName", R"({"hidden_apps": [{"id": "a"}]})"},
      Rejected{"EntryNameNotString", R"({"hidden_apps": [{"id": "a", "name": 3}]})"},
      Rejected{"EntryArrayTooShort", R"({"hidden_apps": [["a"]]})"},
      Rejected{"EntryArrayTooLong", R"({"hidden_apps": [["a", "b", "c"]]})"},
      Rejected{"EntryArrayNotStrings", R"({"hidden_apps": [["a", 1]]})"},
      Rejected{"EntryString", R"({"hidden_apps": ["a"]})"},
      Rejected{"ShortcutWithoutPrompt", R"({"shortcuts": [{"id": "i", "label": "l"}]})"},
      Rejected{"ShortcutArrayOfTwo", R"({"shortcuts": [["i", "l"]]})"},
      Rejected{"ShortcutEntryNull", R"({"shortcuts": [null]})"},
      // Numbers in skipped values.
      Rejected{"LeadingZero", R"({"x": 01})"}, Rejected{"BareDot", R"({"x": 1.})"},
      Rejected{"DotFirst", R"({"x": .5})"}, Rejected{"LoneMinus", R"({"x": -})"},
      Rejected{"PlusSign", R"({"x": +1})"}, Rejected{"EmptyExponent", R"({"x": 1e})"},
      Rejected{"SignedEmptyExponent", R"({"x": 1e+})"}, Rejected{"NaN", R"({"x": NaN})"},
      Rejected{"Infinity", R"({"x": Infinity})"}, Rejected{"HexNumber", R"({"x": 0x1})"},
      // Literals.
      Rejected{"ShortLiteral", R"({"x": tru})"}, Rejected{"CapitalLiteral", R"({"x": True})"},
      Rejected{"LiteralRunOn", R"({"x": nulll})"},
      // Strings.
      Rejected{"BadEscape", R"({"theme": "\x41"})"},
      Rejected{"ShortUnicodeEscape", R"({"theme": "\u12"})"},
      Rejected{"NonHexUnicodeEscape", R"({"theme": "\u12g4"})"},
      Rejected{"LoneHighSurrogate", R"({"theme": "\ud800"})"},
      Rejected{"LoneLowSurrogate", R"({"theme": "\udc00"})"},
      Rejected{"HighSurrogateThenLetter", R"({"theme": "\ud800\u0041"})"},
      Rejected{"HighSurrogateThenHigh", R"({"theme": "\ud800\ud800"})"},
      Rejected{"LoneSurrogateInEntryText", R"({"hidden_apps": [{"id": "\ud800", "name": "A"}]})"},
      Rejected{"LoneSurrogateInEntryArray", R"({"shortcuts": [["i", "l", "p\udc00"]]})"},
      Rejected{"LoneSurrogateInArrayForm", R"([true, false, "\udc00"])"},
      Rejected{"LoneSurrogateInToken", R"({"account_token": "t\ud83d"})"},
      // A skipped value must still be JSON.
      Rejected{"SkippedValueMissingMemberValue", R"({"x": {"a": 1, "a": }})"},
      Rejected{"SkippedValueBadEscapeAfterLoneSurrogate", R"({"x": "\ud800\u12"})"},
      Rejected{"SkippedValueNonHexEscape", R"({"x": "\uZZZZ"})"},
      Rejected{"SkippedValueTrailingComma", R"({"x": {"a": 1, "a": 2,}})"},
      Rejected{"RawTabInString", "{\"theme\": \"a\tb\"}"},
      Rejected{"RawLineFeedInString", "{\"theme\": \"a\nb\"}"},
      // UTF-8.
      Rejected{"InvalidByte", "{\"theme\": \"\xFF\"}"},
      Rejected{"Overlong", "{\"theme\": \"\xC0\xAF\"}"},
      Rejected{"OverlongThreeBytes", "{\"theme\": \"\xE0\x80\xAF\"}"},
      Rejected{"EncodedSurrogate", "{\"theme\": \"\xED\xA0\x80\"}"},
      Rejected{"AboveUnicode", "{\"theme\": \"\xF4\x90\x80\x80\"}"},
      Rejected{"TruncatedSequence", "{\"theme\": \"\xE6\x97\"}"},
      Rejected{"InvalidByteOutsideStrings", "{}\xFF"}};
  // There is no SCOPED_TRACE in this loop, so the case name goes into the ASSERT message, and
  // PrintToString shows control and non-ASCII bytes as escapes.
  for (const Rejected& c : cases) {
    Result<Settings> r = parse_settings(c.text);
    ASSERT_FALSE(r.ok()) << c.name << " accepted: " << testing::PrintToString(c.text);
    // Each refusal must also carry a message, which load_settings can pass on.
    EXPECT_FALSE(r.error().message.empty());
  }
}

// Together with TooDeep at 600, this puts the nesting limit at some depth from 500 up to 599.
TEST(Reading, AcceptsNestingUpToTheLimit) { EXPECT_TRUE(parse_settings(nested(500)).ok()); }

// ---------------------------------------------------------------------------------------------
// Writing

Settings sample_record() {
  // A record with no default values left: 32-character device id, two hidden apps, one shortcut,
  // and a token holding "/" to show that slashes are written unescaped.
  Settings s;
  s.show_bubble = false;
  s.onboarded = true;
  s.device_id = "0123456789abcdef0123456789abcdef";
  s.hidden_apps = {{"com.apple.Terminal", "Terminal"}, {"com.jetbrains.*", "JetBrains IDEs"}};
  s.appearance = "dark";
  s.theme = "ocean";
  s.cursor_icon = "dot";
  s.shortcuts = std::vector<ShortcutButton>{{"fix", "Fix grammar", "Fix the grammar."}};
  s.account_token = "tok/en";
  s.language = "de";
  return s;
}

// The layout is fixed: two-space indent, fields in declaration order, entries written as objects,
// and no newline after the closing brace.
TEST(Writing, LaysOutARecordByteForByte) {
  const std::string expected =
      "{\n"
      "  \"show_bubble\": false,\n"
      "  \"onboarded\": true,\n"
      "  \"device_id\": \"0123456789abcdef0123456789abcdef\",\n"
      "  \"hidden_apps\": [\n"
      "    {\n"
      "      \"id\": \"com.apple.Terminal\",\n"
      "      \"name\": \"Terminal\"\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"com.jetbrains.*\",\n"
      "      \"name\": \"JetBrains IDEs\"\n"
      "    }\n"
      "  ],\n"
      "  \"appearance\": \"dark\",\n"
      "  \"theme\": \"ocean\",\n"
      "  \"cursor_icon\": \"dot\",\n"
      "  \"shortcuts\": [\n"
      "    {\n"
      "      \"id\": \"fix\",\n"
      "      \"label\": \"Fix grammar\",\n"
      "      \"prompt\": \"Fix the grammar.\"\n"
      "    }\n"
      "  ],\n"
      "  \"account_token\": \"tok/en\",\n"
      "  \"language\": \"de\"\n"
      "}";
  EXPECT_EQ(serialize_settings(sample_record()), expected);
}

// A default-constructed Settings holds the defaults; an empty list is written as [] on its key's
// line, and an absent token as null.
TEST(Writing, LaysOutEmptyListsAndAbsentValues) {
  Settings s;
  s.hidden_apps.clear();
  s.shortcuts.emplace();
  const std::string expected =
      "{\n"
      "  \"show_bubble\": true,\n"
      "  \"onboarded\": false,\n"
      "  \"device_id\": \"\",\n"
      "  \"hidden_apps\": [],\n"
      "  \"appearance\": \"system\",\n"
      "  \"theme\": \"violet\",\n"
      "  \"cursor_icon\": \"nib\",\n"
      "  \"shortcuts\": [],\n"
      "  \"account_token\": null,\n"
      "  \"language\": \"\"\n"
      "}";
  EXPECT_EQ(serialize_settings(s), expected);
  // With shortcuts absent rather than empty, the same line holds null.
  s.shortcuts.reset();
  EXPECT_NE(serialize_settings(s).find("\n  \"shortcuts\": null,\n"), std::string::npos);
}

struct Escape {
  std::string text;
  std::string written;
};

TEST(Writing, EscapesStringsAsJsonRequires) {
  const std::vector<Escape> cases = {
      {"plain", "\"plain\""},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"a/b", R"("a/b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0"s, R"("\u0000")"},
      {"\x01\x1f\x0b", R"("\u0001\u001f\u000b")"},
      {"\x1a", R"("\u001a")"},
      {"\x7f", "\"\x7f\""},
      {" ", "\" \""},
      {"\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80\""},
  };
  for (const Escape& c : cases) {
    Settings s;
    s.language = c.text;
    std::string out = serialize_settings(s);
    // The language line is the last field, so the match must end in "\n}". On failure, rfind from
    // size minus 3 skips the final newline and prints from the newline before the language line.
    EXPECT_NE(out.find("\n  \"language\": " + c.written + "\n}"), std::string::npos)
        << "for " << c.written << " got " << out.substr(out.rfind('\n', out.size() - 3));
  }
}

TEST(Writing, WrittenRecordsReadBackEqual) {
  Settings tricky = sample_record();
  // The s suffix keeps the bytes after the leading NUL; this record also carries an entry with
  // empty id and name, and an absent token.
  tricky.device_id = "\0\x01\x1f\"\\/\b\f\n\r\t\x7f\xE2\x80\xA6 end"s;
  tricky.hidden_apps.push_back({"", ""});
  tricky.account_token.reset();
  Settings defaults;
  Settings empty_lists;
  empty_lists.hidden_apps.clear();
  empty_lists.shortcuts.emplace();
  // Round trip: reading the written text must give the same record, and writing that again must
  // give the same bytes.
  for (const Settings& s : {sample_record(), tricky, defaults, empty_lists}) {
    std::string once = serialize_settings(s);
    Result<Settings> back = parse_settings(once);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, s);
    EXPECT_EQ(serialize_settings(*back), once);
    // The text ends with the brace, not a newline.
    EXPECT_EQ(once.back(), '}');
  }
}

// ---------------------------------------------------------------------------------------------
// The file

class SettingsFile : public testing::Test {
 protected:
  // mkdtemp fills in the six X's in place, so it needs the string's writable buffer; if it fails,
  // ASSERT stops the test before dir_ is used.
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "qb-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    path_ = dir_ / "settings.json";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  static void put(const fs::path& p, const std::string& bytes) {
    // Binary mode writes the bytes exactly, with no newline translation, and trunc drops whatever
    // the file held before.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
    ASSERT_TRUE(f.good());
  }
  static std::string get(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Sorted names let a listing be compared with a fixed vector, whatever order the folder yields.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Uses EXPECT because gtest's ASSERT needs a void function; the mask keeps the permission and
  // special bits and drops the file type.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  // A new temporary folder for each test; path_ is settings.json inside it.
  fs::path dir_;
  fs::path path_;
};

// Loading a path that does not exist gives the defaults and writes nothing, not even a folder.
TEST_F(SettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
  LoadedSettings l = load_settings(path_);
  EXPECT_EQ(l.origin, SettingsOrigin::kMissing);
  EXPECT_EQ(l.settings, default_settings());
  EXPECT_TRUE(l.set_aside_path.empty());
  EXPECT_TRUE(names().empty());
}

TEST_F(SettingsFile, MissingFolderGivesDefaults) {
  LoadedSettings l = load_settings(dir_ / "no" / "such" / "settings.json");
  EXPECT_EQ(l.origin, SettingsOrigin::kMissing);
  EXPECT_EQ(l.settings, default_settings());
}

// The save must create the two missing folders. Listing the whole tree after two saves shows that
// only the folders and the file remain, with no temporary file.
TEST_F(SettingsFile, WriteThenLoadGivesTheRecordAndLeavesNoTemporaryFile) {
  fs::path nested = dir_ / "a" / "b" / "settings.json";
  ASSERT_TRUE(write_settings_file(nested, sample_record()).ok());
  EXPECT_EQ(get(nested), serialize_settings(sample_record()));
  LoadedSettings l = load_settings(nested);
  EXPECT_EQ(l.origin, SettingsOrigin::kFile);
  EXPECT_EQ(l.settings, sample_record());
  // A second save of the unchanged record writes the same bytes and nothing else.
  ASSERT_TRUE(write_settings_file(nested, l.settings).ok());
  EXPECT_EQ(get(nested), serialize_settings(sample_record()));
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(dir_)) left.push_back(e.path().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{(dir_ / "a").string(), (dir_ / "a" / "b").string(),
                                            nested.string()}));
}

// An array-form file loads as a normal file, and the next save writes it back in object form.
TEST_F(SettingsFile, EmptyArrayFileIsRewrittenInObjectForm) {
  put(path_, "[]");
  LoadedSettings l = load_settings(path_);
  EXPECT_EQ(l.origin, SettingsOrigin::kFile);
  EXPECT_EQ(l.settings, default_settings());
  ASSERT_TRUE(write_settings_file(path_, l.settings).ok());
  EXPECT_EQ(get(path_), serialize_settings(default_settings()));
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
}

// The record holds no place for unknown keys, so a save that rewrites the file drops them.
TEST_F(SettingsFile, UnknownKeyIsGoneAfterTheNextSave) {
  put(path_, R"({"extra": {"deep": [1, 2]}, "onboarded": true})");
  LoadedSettings l = load_settings(path_);
  ASSERT_EQ(l.origin, SettingsOrigin::kFile);
  ASSERT_TRUE(write_settings_file(path_, l.settings).ok());
  EXPECT_EQ(get(path_).find("extra"), std::string::npos);
  EXPECT_TRUE(load_settings(path_).settings.onboarded);
}

// Loading never rewrites an accepted file: its bytes, skipped values included, stay exactly as
// they were put.
TEST_F(SettingsFile, FileWithRepeatsAndLoneSurrogatesInSkippedValuesKeepsItsRecord) {
  const std::string text =
      R"({"onboarded": true, "device_id": "0123456789abcdef0123456789abcdef", "theme": "rose",)"
      R"( "future_option": {"mode": 1, "mode": 2}, "x": "\udead"})";
  put(path_, text);
  LoadedSettings l = load_settings(path_);
  ASSERT_EQ(l.origin, SettingsOrigin::kFile) << l.problem;
  EXPECT_TRUE(l.settings.onboarded);
  EXPECT_EQ(l.settings.device_id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(l.settings.theme, "rose");
  EXPECT_TRUE(l.set_aside_path.empty());
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(get(path_), text);
}

TEST_F(SettingsFile, RejectedFilesAreSetAsideWithoutOverwritingEarlierOnes) {
  // An earlier set-aside file and a gap in the numbering: both stay as they are.
  put(dir_ / "settings.json.rejected", "first");
  put(dir_ / "settings.json.rejected-2", "second");
  // Three refusals of different kinds: null for a text field, a byte order mark, and a lone comma.
  const std::vector<std::string> contents = {"{\"theme\": null}", "\xEF\xBB\xBF{}", "{,}"};
  const std::vector<std::string> expected_names = {
      "settings.json.rejected-3", "settings.json.rejected-4", "settings.json.rejected-5"};
  // Each load moves the bad file away, so path_ no longer exists; the save then writes defaults
  // before the next bad text is put. With .rejected and .rejected-2 taken, the names given are -3,
  // -4 and -5.
  for (size_t i = 0; i < contents.size(); ++i) {
    put(path_, contents[i]);
    LoadedSettings l = load_settings(path_);
    EXPECT_EQ(l.origin, SettingsOrigin::kRejected);
    EXPECT_FALSE(l.problem.empty());
    EXPECT_EQ(l.settings, default_settings());
    EXPECT_EQ(l.set_aside_path, dir_ / expected_names[i]);
    EXPECT_FALSE(fs::exists(path_));
    ASSERT_TRUE(write_settings_file(path_, l.settings).ok());
  }
  // Files set aside earlier are never overwritten or changed by later set-asides.
  EXPECT_EQ(get(dir_ / "settings.json.rejected"), "first");
  EXPECT_EQ(get(dir_ / "settings.json.rejected-2"), "second");
  for (size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(get(dir_ / expected_names[i]), contents[i]);
  }
  EXPECT_EQ(get(path_), serialize_settings(default_settings()));
}

// Each entry at the settings path that cannot be read as a regular file is moved to p.rejected,
// and load returns the defaults. The save that follows then creates a new file and leaves the
// moved entry as it was.
TEST_F(SettingsFile, UnreadableEntriesGiveDefaultsAndAreNeverDestroyed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::function<void(const fs::path&)> check_kept;  // on the set-aside entry
  };
  const std::vector<Case> cases = {
      {"folder",
       [](const fs::path& p) {
         // A folder is moved as a whole, its contents included.
         fs::create_directory(p);
         put(p / "inside", "kept");
       },
       [](const fs::path& p) { EXPECT_EQ(get(p / "inside"), "kept"); }},
      {"link loop",
       [](const fs::path& p) {
         // p points to p.loop and p.loop points back to p; the check later finds a symlink at the
         // set-aside name, so the link itself was moved.
         fs::create_symlink(p.filename().string() + ".loop", p);
         fs::create_symlink(p.filename(), p.string() + ".loop");
       },
       [](const fs::path& p) { EXPECT_TRUE(fs::is_symlink(p)); }},
      {"too large",
       [](const fs::path& p) {
         put(p, "{}");
         // resize_file pads with zero bytes, making the file one byte over the limit.
         fs::resize_file(p, kMaxSettingsFileSize + 1);
       },
       [](const fs::path& p) { EXPECT_EQ(fs::file_size(p), kMaxSettingsFileSize + 1); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const fs::path& p) { EXPECT_TRUE(fs::is_fifo(p)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir_ / (std::string(c.name) + ".json");
    c.make(p);
    LoadedSettings l = load_settings(p);
    EXPECT_EQ(l.origin, SettingsOrigin::kUnreadable);
    EXPECT_FALSE(l.problem.empty());
    EXPECT_EQ(l.settings, default_settings());
    ASSERT_EQ(l.set_aside_path, p.string() + ".rejected");
    c.check_kept(l.set_aside_path);
    // The save creates a new regular file at p; the second check_kept shows it did not touch the
    // moved entry.
    ASSERT_TRUE(write_settings_file(p, sample_record()).ok());
    EXPECT_EQ(get(p), serialize_settings(sample_record()));
    c.check_kept(l.set_aside_path);
  }
}

// The size limit is inclusive: a file of exactly kMaxSettingsFileSize bytes is read. Its zero
// bytes are not JSON, so it is rejected and set aside whole.
TEST_F(SettingsFile, FileAtTheSizeLimitIsRead) {
  // Read, and then rejected for its contents (zero bytes), not for its size.
  put(path_, "");
  fs::resize_file(path_, kMaxSettingsFileSize);
  LoadedSettings l = load_settings(path_);
  EXPECT_EQ(l.origin, SettingsOrigin::kRejected);
  EXPECT_EQ(fs::file_size(l.set_aside_path), kMaxSettingsFileSize);
}

// The symlink stays in place and the save replaces the target's contents. The listing shows no
// temporary file left beside the link.
TEST_F(SettingsFile, SymlinkedFileIsReadAndWrittenThrough) {
  fs::create_directory(dir_ / "real");
  fs::path target = dir_ / "real" / "mine.json";
  put(target, R"({"theme": "ocean"})");
  fs::create_symlink("real/mine.json", path_);
  LoadedSettings l = load_settings(path_);
  ASSERT_EQ(l.origin, SettingsOrigin::kFile);
  EXPECT_EQ(l.settings.theme, "ocean");
  ASSERT_TRUE(write_settings_file(path_, sample_record()).ok());
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(get(target), serialize_settings(sample_record()));
  EXPECT_EQ(names(), (std::vector<std::string>{"real", "settings.json"}));
}

// A link to a file that does not exist loads as kMissing, and the save creates the target through
// the link.
TEST_F(SettingsFile, DanglingSymlinkCountsAsMissingAndIsWrittenThrough) {
  fs::path target = dir_ / "target.json";
  fs::create_symlink("target.json", path_);
  EXPECT_EQ(load_settings(path_).origin, SettingsOrigin::kMissing);
  ASSERT_TRUE(write_settings_file(path_, default_settings()).ok());
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(get(target), serialize_settings(default_settings()));
}

TEST_F(SettingsFile, RejectedFileThatCannotBeSetAsideIsNeverReplaced) {
  // The set-aside name would be longer than a file name may be; the save's own temporary name
  // is short, so only the guard keeps the save from replacing the rejected file.
  std::string name(250, 'n');
  fs::path p = dir_ / (name + ".json");
  put(p, "not json");
  LoadedSettings l = load_settings(p);
  EXPECT_EQ(l.origin, SettingsOrigin::kRejected);
  EXPECT_TRUE(l.set_aside_path.empty());
  Result<void> w = write_settings_file(p, default_settings());
  ASSERT_FALSE(w.ok());
  // The save reports the system's text for ENAMETOOLONG, and the rejected file keeps its bytes.
  EXPECT_EQ(w.error().message, std::strerror(ENAMETOOLONG));
  EXPECT_EQ(get(p), "not json");
  EXPECT_EQ(names(), std::vector<std::string>{p.filename().string()});
  // Once the user moves it away themselves, saves work again.
  fs::rename(p, dir_ / "moved");
  // Once nothing is left at p, the save goes through and the moved file keeps its contents.
  ASSERT_TRUE(write_settings_file(p, default_settings()).ok());
  EXPECT_EQ(get(dir_ / "moved"), "not json");
  EXPECT_EQ(get(p), serialize_settings(default_settings()));
}

// Each failing save reports the strerror text of its cause and leaves what was there before. A
// plain file as the parent gives ENOTDIR, even where folders below it would have to be made; a
// folder at the path gives EISDIR; and a record whose text is not valid UTF-8 gives EILSEQ.
TEST_F(SettingsFile, FailuresReportTheSystemsTextAndKeepTheOldFile) {
  put(dir_ / "plain", "x");
  fs::create_directory(path_);
  put(dir_ / "old.json", "old");
  Settings bad_text;
  bad_text.language = "\xFF";
  struct Case {
    fs::path path;
    const Settings* record;
    int err;
  };
  const Settings good = sample_record();
  const std::vector<Case> cases = {
      {dir_ / "plain" / "settings.json", &good, ENOTDIR},
      {dir_ / "plain" / "deeper" / "settings.json", &good, ENOTDIR},
      {path_, &good, EISDIR},
      {dir_ / "old.json", &bad_text, EILSEQ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    Result<void> w = write_settings_file(c.path, *c.record);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message, std::strerror(c.err));
  }
  // Nothing was created or replaced: the plain file and old.json keep their bytes, the folder at
  // path_ stays empty, and no temporary file remains.
  EXPECT_EQ(get(dir_ / "plain"), "x");
  EXPECT_EQ(get(dir_ / "old.json"), "old");
  EXPECT_TRUE(fs::is_empty(path_));
  EXPECT_EQ(names(), (std::vector<std::string>{"old.json", "plain", "settings.json"}));
}

TEST_F(SettingsFile, OnlyTheOwnerCanReachTheFolderAndTheFileUnderTheUsualMask) {
  // With a 022 umask, new folders would be 0755 and new files 0644, so the 0700 and 0600 results
  // below come from write_settings_file itself, not from the mask.
  const mode_t before = ::umask(022);
  const fs::path p = dir_ / "config" / "app" / "settings.json";
  Result<void> first = write_settings_file(p, default_settings());
  // A file that others could read, as an earlier version wrote it.
  const fs::path old = dir_ / "old" / "settings.json";
  fs::create_directories(old.parent_path());
  put(old, "{}");
  ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
  Result<void> second = write_settings_file(old, sample_record());
  ::umask(before);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(mode_of(dir_ / "config"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "config" / "app"), 0700u);
  EXPECT_EQ(mode_of(p), 0600u);
  // A file that was already there is narrowed to 0600 by the save, while a folder that was already
  // there keeps 0755.
  EXPECT_EQ(mode_of(old), 0600u);
  // A folder that was there already is left as it is.
  EXPECT_EQ(mode_of(old.parent_path()), 0755u);
}

TEST_F(SettingsFile, ARejectedFileSetAsideKeepsOnlyItsOwnerAsReader) {
  // A file others could read, as an earlier version wrote it, and rejected for its contents.
  put(path_, "{\"device_id\": 7,}");
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  LoadedSettings l = load_settings(path_);
  ASSERT_EQ(l.origin, SettingsOrigin::kRejected);
  ASSERT_EQ(l.set_aside_path, dir_ / "settings.json.rejected");
  EXPECT_EQ(get(l.set_aside_path), "{\"device_id\": 7,}");
  // The set-aside copy keeps the bytes but is narrowed to owner read and write.
  EXPECT_EQ(mode_of(l.set_aside_path), 0600u);
}

// The temporary files a save left in `dir`.
std::vector<std::string> save_leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.starts_with(".quillbox-save-")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Splits the time into whole seconds and leftover nanoseconds, so 1.5 s gives tv_sec 1 and tv_nsec
// 500000000, and sets both the access and modification times. AT_SYMLINK_NOFOLLOW changes a
// symlink's own time, not its target's.
void set_mtime(const fs::path& p, std::chrono::system_clock::time_point when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns.count() % 1000000000);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST_F(SettingsFile, LeftoversOfAKilledSaverAreRemovedAtTheNextStart) {
  // A large record keeps each save's temporary file around long enough to be caught.
  Settings big = sample_record();
  // Twenty thousand extra entries make each save slow enough for a kill to land while its
  // temporary file exists.
  for (int i = 0; i < 20000; ++i) big.hidden_apps.push_back({"app." + std::to_string(i), "App"});
  ASSERT_TRUE(write_settings_file(path_, big).ok());

  // Kill a child in the middle of its saves until one has left its temporary file behind.
  std::vector<std::string> left;
  // Up to 200 tries. Each child saves forever and never returns to the test body; the parent polls
  // until a temporary file shows up or 10 seconds pass, then kills and reaps the child. The file
  // can vanish between the poll and the kill, so the loop repeats while nothing is left.
  for (int attempt = 0; attempt < 200 && left.empty(); ++attempt) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      while (true) (void)write_settings_file(path_, big);
    }
    // steady_clock gives a deadline that wall-clock changes cannot move.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (save_leftovers(dir_).empty() && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    left = save_leftovers(dir_);
  }
  ASSERT_FALSE(left.empty()) << "no save was ever cut short";

  // What the next start must leave alone: a save of its own (changed after it started) and
  // names or kinds that are not such a temporary file.
  const auto started = std::chrono::system_clock::now();
  // Leftovers are dated 5 seconds before the start, so they count as saves from an earlier run.
  for (const std::string& name : left) set_mtime(dir_ / name, started - std::chrono::seconds(5));
  // Names that must survive: a wrong suffix, a non-numeric field, a single number, an empty field,
  // no leading dot, then a folder and a symlink with the right name shape, and a file changed
  // after the start.
  const std::vector<std::string> kept = {".quillbox-save-1-2.tmp.bak", ".quillbox-save-x-1.tmp",
                                         ".quillbox-save-12.tmp",      ".quillbox-save--1.tmp",
                                         "quillbox-save-1-2.tmp",      ".quillbox-save-3-4.tmp",
                                         ".quillbox-save-5-6.tmp",     ".quillbox-save-7-8.tmp"};
  for (size_t i = 0; i < 5; ++i) put(dir_ / kept[i], "x");
  fs::create_directory(dir_ / kept[5]);
  fs::create_symlink("settings.json", dir_ / kept[6]);
  put(dir_ / kept[7], "a save of the running program");
  // The first seven are dated an hour back, so only their name or kind keeps them; the last is
  // dated after the start and stands for a save of the running program.
  for (size_t i = 0; i < 7; ++i) set_mtime(dir_ / kept[i], started - std::chrono::hours(1));
  set_mtime(dir_ / kept[7], started + std::chrono::milliseconds(1));

  // The return value counts the files removed, which here must be every leftover of the killed
  // children.
  EXPECT_EQ(remove_interrupted_saves(dir_, started), left.size());
  std::vector<std::string> expected = {".quillbox-save--1.tmp",  ".quillbox-save-1-2.tmp.bak",
                                       ".quillbox-save-12.tmp",  ".quillbox-save-3-4.tmp",
                                       ".quillbox-save-5-6.tmp", ".quillbox-save-7-8.tmp",
                                       ".quillbox-save-x-1.tmp"};
  EXPECT_EQ(save_leftovers(dir_), expected);
  // The name without the leading dot is not listed by save_leftovers, so its survival is checked
  // on its own.
  EXPECT_TRUE(fs::exists(dir_ / "quillbox-save-1-2.tmp"));
  // The record itself was always whole: the old one or the new one.
  LoadedSettings l = load_settings(path_);
  EXPECT_EQ(l.origin, SettingsOrigin::kFile) << l.problem;
  EXPECT_EQ(l.settings, big);
}

TEST_F(SettingsFile, RemovingLeftoversOfAMissingFolderRemovesNothing) {
  // A folder that does not exist removes nothing and yields 0.
  EXPECT_EQ(remove_interrupted_saves(dir_ / "missing", std::chrono::system_clock::now()), 0u);
}

}  // namespace
}  // namespace quillbox
