/*
 * Checks `read_messages`, which turns a JSON array of message objects or two-element pairs into
 * `Message` values and stops at the first bad element with an exact error text. It also checks
 * `chat_request_body`, which writes messages back out as compact JSON.
 */
#include "api/messages.h"

#include <gtest/gtest.h>

namespace quillbox::api {
namespace {

using Json = nlohmann::json;

// Unknown keys such as "extra" are ignored, a pair is read as [role, content], and empty strings
// are accepted for both fields. An empty array yields an empty vector, not an error.
TEST(ReadMessages, AcceptsObjectsAndPairs) {
  auto read = read_messages(Json::parse(
      R"([{"role":"user","content":"Hi","extra":1},["assistant","Hello"],{"content":"","role":""}])"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read.value(), (std::vector<Message>{{"user", "Hi"}, {"assistant", "Hello"}, {"", ""}}));
  auto empty = read_messages(Json::array());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty.value().empty());
}

// Each case pins the exact error text, so any change of wording fails here. Too few pair elements
// and too many get different messages. A missing `role` is reported before a missing `content`.
// The last case shows that a bad later element fails the whole read even after a good one.
TEST(ReadMessages, NamesWhatIsWrong) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"role":"user"})", "invalid type: map, expected a sequence"},
      {R"("x")", "invalid type: string \"x\", expected a sequence"},
      {R"(null)", "invalid type: null, expected a sequence"},
      {R"([5])", "invalid type: integer `5`, expected struct Message"},
      {R"([true])", "invalid type: boolean `true`, expected struct Message"},
      {R"(["user"])", "invalid type: string \"user\", expected struct Message"},
      {R"([1.5])", "invalid type: floating point `1.5`, expected struct Message"},
      {R"([[]])", "invalid length 0, expected struct Message with 2 elements"},
      {R"([["user"]])", "invalid length 1, expected struct Message with 2 elements"},
      {R"([["user","Hi","x"]])", "invalid length 3, expected fewer elements in array"},
      {R"([["user",1]])", "invalid type: integer `1`, expected a string"},
      {R"([{"role":"user"}])", "missing field `content`"},
      {R"([{"content":"Hi"}])", "missing field `role`"},
      {R"([{}])", "missing field `role`"},
      {R"([{"role":null,"content":"Hi"}])", "invalid type: null, expected a string"},
      {R"([{"role":"user","content":"ok"},{"role":"user","content":[]}])",
       "invalid type: sequence, expected a string"},
  };
  for (const Case& c : cases) {
    auto read = read_messages(Json::parse(c.json));
    // ASSERT rather than EXPECT, so the next line never reads `error()` from a result that
    // succeeded.
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().message, c.error) << c.json;
  }
}

TEST(ChatRequestBody, IsCompactWithContentBeforeRole) {
  EXPECT_EQ(chat_request_body({}), R"({"messages":[]})");
  EXPECT_EQ(chat_request_body({{"user", "Hello"}, {"assistant", "say \"x\"\n\xC3\xA9"}}),
            R"({"messages":[{"content":"Hello","role":"user"},)"
            R"({"content":"say \"x\"\n)"
            "\xC3\xA9"
            R"(","role":"assistant"}]})");
}

}  // namespace
}  // namespace quillbox::api
