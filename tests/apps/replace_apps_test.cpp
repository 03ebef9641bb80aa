// Capture and Replace in the applications people write in, from Debian: for each field of a
// table, the program's caret loop tracks it, the capture hands the panel its text, and Replace
// writes the rewrite over exactly that text: every other paragraph and field is as it was, and
// the user's clipboard is back. Each application is started once for its table.
//
// What an application holds afterwards is read from the application itself, not through the
// code under test: a page reports its fields to the test's server, Writer's own copy of the whole
// document is read from the clipboard, the GTK editor answers its widgets' text.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app_session.h"
#include "poll_until.h"
#include "shell/shell.h"

namespace quillbox::testing::apps {
namespace {

using shell::Json;

constexpr const char* kUsersClipboard = "what the user had copied";

bool installed(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    if (access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// What the panel is to be told, and the rewrite that Replace writes.
struct Expected {
  std::string mode;
  std::string captured;
  bool can_replace = true;
  std::string rewrite;
};

// Captures, checks what the panel was told, replaces (when the panel offers it) and checks that
// the user's clipboard is back.
void capture_and_replace(Program& program, int32_t pid, const Expected& e) {
  ASSERT_TRUE(program.track(pid, 60s))
      << "the caret loop tracked no field of the application (process " << pid
      << "): " << AppSession::front_description() << ", the loop's target is in process "
      << program.tracked_pid().value_or(0);
  const std::optional<Opened> opened = program.open();
  ASSERT_TRUE(opened.has_value()) << "no assistant-open";
  EXPECT_EQ(opened->mode, e.mode);
  EXPECT_EQ(opened->text, e.captured);
  EXPECT_EQ(opened->can_replace, e.can_replace);
  if (!opened->can_replace || !e.can_replace) return;
  ASSERT_TRUE(set_clipboard(*Desktop::get(), kUsersClipboard));
  program.replace(e.rewrite);
  EXPECT_TRUE(poll_until([] { return clipboard_text() == kUsersClipboard; }, 10s, 50ms))
      << "the clipboard holds " << clipboard_text().value_or("no text");
}

// --- browsers: an editable section of two paragraphs, as webmail composers build it, beside a
// text area ---------------------------------------------------------------------------------

const std::vector<std::string> kParagraphs = {"first paragraph here", "secnd paragraph typo"};
constexpr const char* kOther = "other field";

struct PageCase {
  std::string name;
  // Where the selection is placed: [start, end) of that paragraph, or of the text area's text
  // (paragraph -1).
  int paragraph = 0;
  int start = 0;
  int end = 0;
  Expected expected;
  // The section's paragraphs afterwards (its innerText for a section rewritten whole), and the
  // text area's text.
  std::vector<std::string> paragraphs;
  std::string text;
  std::string other = kOther;
};

const std::vector<PageCase> kPageCases = {
    {"CaretInTheSecondParagraph",
     1,
     5,
     5,
     {"all", "first paragraph here\n\nsecnd paragraph typo", true, "one paragraph now"},
     {},
     "one paragraph now"},
    {"WordOfTheSecondParagraph",
     1,
     0,
     5,
     {"selection", "secnd", true, "second"},
     {"first paragraph here", "second paragraph typo"},
     ""},
    // A text area beside the section: a field of its own, the section left as it was.
    {"CaretInTheTextArea",
     -1,
     3,
     3,
     {"all", kOther, true, "another field"},
     kParagraphs,
     "",
     "another field"},
};

std::string page_command(const PageCase& c) {
  return Json{{"paragraphs", kParagraphs}, {"other", kOther}, {"paragraph", c.paragraph},
              {"start", c.start},          {"end", c.end},    {"report", true}}
      .dump();
}

void run_page_table(AppSession& browser, PageServer& page) {
  Desktop* desktop = Desktop::get();
  ASSERT_TRUE(browser.wait_front())
      << "the browser's window never came to the front: " << AppSession::front_description();
  for (const PageCase& c : kPageCases) {
    SCOPED_TRACE(c.name);
    // Whatever the section reads, it reads something new once the browser has laid the page's
    // change out.
    const std::string before = focused_text(*desktop, browser.pid()).value_or(FocusedText{}).value;
    ASSERT_TRUE(page.command(page_command(c)).has_value()) << "the page took no command";
    ASSERT_TRUE(wait_focused(*desktop, browser.pid(), [&](const FocusedText& f) {
      return !f.value.empty() && f.value != before;
    })) << "the section never had the focus";
    Program program(desktop->platform());
    capture_and_replace(program, browser.pid(), c.expected);
    if (::testing::Test::HasFatalFailure()) return;

    std::optional<std::string> state;
    ASSERT_TRUE(poll_until(
        [&] {
          state = page.command(R"({"report":true})");
          if (!state) return false;
          const Json s = Json::parse(*state);
          if (s["other"] != c.other) return false;
          if (!c.paragraphs.empty()) return s["paragraphs"] == c.paragraphs;
          std::string text = s["text"];
          while (!text.empty() && text.back() == '\n') text.pop_back();
          return text == c.text;
        },
        10s, 100ms))
        << "the page holds " << state.value_or("nothing");
  }
}

std::vector<std::string> firefox(const ScratchDir& dir, const std::string& url) {
  std::filesystem::create_directories(dir.path() / "profile");
  std::ofstream(dir.path() / "profile" / "user.js")
      << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
         "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
         "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
         "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
         "user_pref(\"app.update.enabled\", false);\n";
  return {"firefox-esr", "--no-remote", "--profile", (dir.path() / "profile").string(), url};
}

std::vector<std::string> chromium(const ScratchDir& dir, const std::string& url) {
  std::vector<std::string> args = {"chromium", "--no-first-run", "--no-default-browser-check",
                                   "--password-store=basic", "--disable-gpu"};
  if (geteuid() == 0) args.emplace_back("--no-sandbox");  // Chromium refuses root otherwise
  args.push_back("--user-data-dir=" + (dir.path() / "profile").string());
  args.push_back(url);
  return args;
}

const std::string kPageBody =
    "<div id=editable contenteditable=true style='width:400px;border:1px solid'></div>"
    "<textarea id=other cols=30 rows=3></textarea>";

TEST(ReplaceInApplications, FirefoxEditableSection) {
  if (!installed("firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed";
  Desktop* desktop = Desktop::get();
  ASSERT_NE(desktop, nullptr) << "the desktop could not be made ready";
  PageServer page(kPageBody);
  const ScratchDir dir("qb-apps-firefox");
  AppSession browser(firefox(dir, page.url()), {});
  run_page_table(browser, page);
}

TEST(ReplaceInApplications, ChromiumEditableSection) {
  if (!installed("chromium")) GTEST_SKIP() << "chromium is not installed";
  Desktop* desktop = Desktop::get();
  ASSERT_NE(desktop, nullptr) << "the desktop could not be made ready";
  PageServer page(kPageBody);
  const ScratchDir dir("qb-apps-chromium");
  AppSession browser(chromium(dir, page.url()), {});
  run_page_table(browser, page);
}

// --- LibreOffice Writer: a document of two paragraphs, each its own accessible ---------------

struct WriterCase {
  std::string name;
  std::vector<std::string> keys;  // from the start of the document
  std::string focused;            // the paragraph that has the caret then
  std::string selected;
  Expected expected;
  std::string document;  // Writer's own copy of the whole document afterwards
};

const std::vector<WriterCase> kWriterCases = {
    {"CaretInTheSecondParagraph",
     {"ctrl+End"},
     "secnd paragraph typo",
     "",
     {"all", "secnd paragraph typo", true, "second paragraph fixed"},
     "first paragraph here\nsecond paragraph fixed"},
    {"WordOfTheFirstParagraph",
     {"shift+ctrl+Right"},
     "first paragraph here",
     "first ",
     {"selection", "first ", true, "First "},
     "First paragraph here\nsecnd paragraph typo"},
    // From "here" in the first paragraph to the first word of the second: the second paragraph
    // has the caret and shows its part alone, and only that part is written over.
    {"SelectionFromTheFirstParagraphIntoTheSecond",
     {"ctrl+Right", "ctrl+Right", "shift+End", "shift+Right", "shift+ctrl+Right"},
     "secnd paragraph typo",
     "secnd ",
     {"selection", "secnd ", true, "second "},
     "first paragraph here\nsecond paragraph typo"},
};

TEST(ReplaceInApplications, WriterParagraphs) {
  if (!installed("soffice")) GTEST_SKIP() << "libreoffice-writer is not installed";
  Desktop* desktop = Desktop::get();
  ASSERT_NE(desktop, nullptr) << "the desktop could not be made ready";
  const ScratchDir dir("qb-apps-writer");
  const std::filesystem::path user = dir.path() / "profile" / "user";
  std::filesystem::create_directories(user);
  std::ofstream(user / "registrymodifications.xcu") << R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
</oor:items>
)";
  const std::filesystem::path document = dir.path() / "two-paragraphs.fodt";
  std::ofstream(document) << R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">
<office:body><office:text><text:p>first paragraph here</text:p><text:p>secnd paragraph typo</text:p></office:text></office:body></office:document>
)";
  AppSession writer({"soffice", "-env:UserInstallation=file://" + (dir.path() / "profile").string(),
                     "--norestore", "--nologo", "--nodefault", "--writer", document.string()},
                    {{"SAL_USE_VCLPLUGIN", "gtk3"}});
  ASSERT_TRUE(writer.wait_front(120s))
      << "Writer's window never came to the front: " << AppSession::front_description()
      << "; Writer is process " << writer.pid();
  // Writer marks a container of the document focused too, and the focus of its paragraph may be
  // told before this program listens: the caret moved to another paragraph and back tells it
  // again (Writer's focus follows the caret from paragraph to paragraph).
  auto nudged = std::chrono::steady_clock::now();
  ASSERT_TRUE(poll_until(
      [&] {
        const std::optional<FocusedText> f = focused_text(*desktop, writer.pid());
        if (f && f->value == "first paragraph here") return true;
        if (std::chrono::steady_clock::now() - nudged > 10s) {
          nudged = std::chrono::steady_clock::now();
          (void)press({"ctrl+End", "ctrl+Home"});
        }
        return false;
      },
      120s, 100ms))
      << "Writer's first paragraph never had the focus; the focused element reads \""
      << focused_text(*desktop, writer.pid()).value_or(FocusedText{"(none)", ""}).value << "\"";

  const std::string original = "first paragraph here\nsecnd paragraph typo";
  for (const WriterCase& c : kWriterCases) {
    SCOPED_TRACE(c.name);
    // The document as it was, the caret at its start, then the case's keys.
    ASSERT_TRUE(set_clipboard(*desktop, original));
    ASSERT_TRUE(press({"ctrl+a", "ctrl+v", "ctrl+Home"}));
    ASSERT_TRUE(press(c.keys));
    ASSERT_TRUE(wait_focused(
        *desktop, writer.pid(),
        [&](const FocusedText& f) { return f.value == c.focused && f.selected == c.selected; }))
        << "the keys did not put the caret where the case needs it; the focused element reads \""
        << focused_text(*desktop, writer.pid()).value_or(FocusedText{"(none)", ""}).value << "\"";
    Program program(desktop->platform());
    capture_and_replace(program, writer.pid(), c.expected);
    if (::testing::Test::HasFatalFailure()) return;

    std::optional<std::string> copied;
    EXPECT_TRUE(poll_until(
        [&] {
          if (!press({"ctrl+a", "ctrl+c"})) return false;
          copied = clipboard_text();
          return copied == c.document;
        },
        15s, 200ms))
        << "Writer's document reads " << copied.value_or("no text");
  }
}

// --- the GTK 3 test editor: a text view beside an entry, fields of their own ---------------

struct GtkCase {
  std::string name;
  std::string setup;  // the view's selection: a command of the test editor
  Expected expected;
  std::string view;  // the view's text afterwards
};

const std::vector<GtkCase> kGtkCases = {
    {"CaretInTheView",
     "caret view 3",
     {"all", "hello gtk view", true, "rewritten view"},
     "rewritten view"},
    {"WordOfTheView", "select view 6 9", {"selection", "gtk", true, "GTK"}, "hello GTK view"},
};

TEST(ReplaceInApplications, GtkEditorView) {
  Desktop* desktop = Desktop::get();
  ASSERT_NE(desktop, nullptr) << "the desktop could not be made ready";
  AppSession editor({QB_DESKTOP_TEST_APP, "120", "90"}, {}, true);
  const std::optional<std::string> ready = editor.next_line();
  ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << "the editor did not start";
  for (const GtkCase& c : kGtkCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(editor.command("set entry the entry's own text"), "ok");
    ASSERT_EQ(editor.command("set view hello gtk view"), "ok");
    ASSERT_EQ(editor.command("focus view"), "ok");
    ASSERT_EQ(editor.command(c.setup), "ok");
    ASSERT_EQ(editor.command("settle"), "ok");
    ASSERT_TRUE(editor.wait_front()) << AppSession::front_description();
    Program program(desktop->platform());
    capture_and_replace(program, editor.pid(), c.expected);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(
        poll_until([&] { return editor.command("text view") == "text " + c.view; }, 10s, 100ms))
        << "the view reads " << editor.command("text view").value_or("nothing");
    EXPECT_EQ(editor.command("text entry"), "text the entry's own text");
  }
}

}  // namespace
}  // namespace quillbox::testing::apps
