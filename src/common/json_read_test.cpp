// The bounded JSON reader: the same values as the library's parse, a bound on nesting, and the
// members that occur twice.
#include "common/json_read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillbox {
namespace {

using Json = nlohmann::json;

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReadJson, GivesTheLibrarysValue) {
  for (const char* text : {R"({"a":[1,-2,3.5,"x",true,null,{"b":{}}],"c":"\u00e9"})", "7", "\"s\"",
                           "[]", R"({"k":1,"k":2})", " [ 1 , { \"z\" : [ ] } ] "}) {
    std::optional<Json> read = read_json(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, Json::parse(text)) << text;
  }
}

TEST(ReadJson, RefusesWhatIsNotJson) {
  // A byte-order mark is a stray character, at the start as anywhere else.
  for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "1 2", "\"\xff\"", "nul", "\xEF\xBB\xBF{}",
                           "\xEF\xBB\xBF[1]", "\xEF\xBB\xBF\"s\"", " \xEF\xBB\xBF{}"}) {
    EXPECT_FALSE(read_json(text)) << text;
  }
}

TEST(ReadJson, BoundsTheNesting) {
  EXPECT_TRUE(read_json(nested(kMaxJsonDepth)));
  EXPECT_FALSE(read_json(nested(kMaxJsonDepth + 1)));
  EXPECT_FALSE(read_json(nested(200000)));  // refused without overflowing the stack
  EXPECT_TRUE(read_json(R"({"a":{"b":[1]}})", 3));
  EXPECT_FALSE(read_json(R"({"a":{"b":[1]}})", 2));
  EXPECT_EQ(json_depth(Json::parse(R"({"a":{"b":[1]}})")), 3u);
  EXPECT_EQ(json_depth(Json(1)), 0u);
}

TEST(ReadJson, NamesTheMembersThatOccurTwice) {
  std::vector<std::string> duplicates;
  std::optional<Json> read = read_json(
      R"({"args":{"messages":[{"role":"a","content":"b"},{"role":"u","role":"v","c/~":1,"c/~":2}]},)"
      R"("args2":1,"args2":2})",
      kMaxJsonDepth, &duplicates);
  ASSERT_TRUE(read);
  EXPECT_EQ(duplicates, (std::vector<std::string>{"/args/messages/1/role", "/args/messages/1/c~1~0",
                                                  "/args2"}));
  EXPECT_EQ((*read)["args"]["messages"][1]["role"], "v");  // the last one, as the library
  EXPECT_EQ(pointers_under(duplicates, "/args"),
            (std::vector<std::string>{"/messages/1/role", "/messages/1/c~1~0"}));
  EXPECT_TRUE(read_json(R"({"a":1,"b":{"a":2}})", kMaxJsonDepth, &duplicates));
  EXPECT_TRUE(duplicates.empty());
}

}  // namespace
}  // namespace quillbox
