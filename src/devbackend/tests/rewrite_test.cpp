// The development backend's local rewrite and the choice of the text it rewrites.
#include <gtest/gtest.h>

#include "devbackend/dev_backend.h"

namespace quillbox::devbackend {
namespace {

using Json = nlohmann::json;

// Each case pins one rule of rewrite_text. Runs of spaces and tabs become one space and the ends
// are trimmed. More than one blank line becomes one. The first ASCII letter of each sentence, also
// after "(", is capitalised, but "x.y" is not split. A final period is added unless the text
// already ends in "!", "?" or a closing quote. Blank input gives "".
TEST(RewriteText, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"hello  world. this is   quillbox", "Hello world. This is quillbox."},
      {"  i think i'm\tready!  ", "I think I'm ready!"},
      {"first line\n\n\n\n  second line?\n\n", "First line\n\nSecond line?"},
      {"wait... what", "Wait... What."},
      {"x.y is in it", "X.y is in it."},
      {"(nope) ok", "(Nope) ok."},
      {"said \"hi\"", "Said \"hi\""},
      {"\xc3\xbc"
       "ber alles",
       "\xc3\xbc"
       "ber alles."},  // only ASCII letters change case
      {"", ""},
      {" \t\n \n", ""},
  };
  // Json(c.in).dump() prints the input as a JSON string literal, so tabs, newlines and non-ASCII
  // bytes show up escaped in a failure message.
  for (const Case& c : cases) EXPECT_EQ(rewrite_text(c.in), c.out) << Json(c.in).dump();
}

// The text is what lies between the first and last triple-quote fence, or what follows "Write this
// for me:", or a plain user message whole. An assistant reply counts only when a later user
// message follows it. It is nullopt for an empty array, no user message, non-string content or a
// non-array.
TEST(TextToRewrite, Cases) {
  struct Case {
    const char* messages;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {R"([{"role":"user","content":"Here is my text:\n\"\"\"\nhello there\n\"\"\"\n\nFix it."}])",
       "hello there"},
      {R"([{"role":"user","content":"Here is my text:\n\"\"\"\na\n\"\"\"\nb\n\"\"\"\n\nFix it."}])",
       "a\n\"\"\"\nb"},
      {R"([{"role":"user","content":"My text field is empty. Write this for me: a note"}])",
       "a note"},
      {R"([{"role":"user","content":"Here is my text:\n\"\"\"\nold\n\"\"\"\n\nFix it."},
           {"role":"assistant","content":"Old."},{"role":"user","content":"Shorter"}])",
       "Old."},
      {R"([{"role":"user","content":"just this"}])", "just this"},
      {R"([{"role":"user","content":"last"},{"role":"assistant","content":"after"}])", "last"},
      {R"([])", std::nullopt},
      {R"([{"role":"assistant","content":"x"}])", std::nullopt},
      {R"([{"role":"user","content":5}])", std::nullopt},
      {R"({"role":"user","content":"x"})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_to_rewrite(Json::parse(c.messages)), c.text) << c.messages;
  }
}

}  // namespace
}  // namespace quillbox::devbackend
