/*
 * Table-driven tests of the glob syntax. Each match case parses a pattern, checks that it keeps
 * its text, and lists texts it must and must not match; a second table pairs malformed patterns
 * with a phrase the error must contain and checks that the message quotes the pattern.
 */
#include "config/glob_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillbox::config {
namespace {

struct MatchCase {
  std::string pattern;
  std::vector<std::string> matching;
  std::vector<std::string> not_matching;
};

TEST(GlobPattern, MatchesWholeLabels) {
  const std::vector<MatchCase> cases{
      {"chat", {"chat"}, {"cha", "chats", "Chat", "", "xchat"}},
      {"bubble", {"bubble"}, {"bubbl", "bubble2"}},
      {"*", {"", "chat", "a/b"}, {}},
      {"panel-*", {"panel-", "panel-1", "panel-main"}, {"panel", "apanel-1"}},
      {"*-x", {"a-x", "-x"}, {"a-xy", "ax"}},
      {"ch?t", {"chat", "chit"}, {"cht", "chaat"}},
      {"[bc]hat", {"bhat", "chat"}, {"ahat", "hat"}},
      {"win-[0-9]", {"win-0", "win-9"}, {"win-a", "win-10"}},
      {"[!c]hat", {"bhat", "xhat"}, {"chat", "hat"}},
      {"a\\*b", {"a*b"}, {"axb", "a\\*b"}},
      {"**", {"", "a", "a/b/c"}, {}},
      {"a/**/b", {"a/x/b", "a//b"}, {"a/b", "b/x/a"}},
      {"*a*a*", {"aa", "xaxax", "aaa"}, {"a", "xxx"}},
  };
  for (const MatchCase& c : cases) {
    auto glob = GlobPattern::parse(c.pattern);
    ASSERT_TRUE(glob.ok()) << c.pattern << ": " << glob.error().message;
    EXPECT_EQ(glob->text(), c.pattern);
    for (const std::string& text : c.matching) {
      EXPECT_TRUE(glob->matches(text)) << c.pattern << " should match \"" << text << "\"";
    }
    for (const std::string& text : c.not_matching) {
      EXPECT_FALSE(glob->matches(text)) << c.pattern << " should not match \"" << text << "\"";
    }
  }
}

TEST(GlobPattern, RefusesMalformedPatterns) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[abc", "unclosed character class"},
      {"chat[", "unclosed character class"},
      {"[]", "empty character class"},
      {"[!]", "empty character class"},
      {"[z-a]", "reversed range"},
      {"chat\\", "at the end"},
      {"a**b", "whole path component"},
      {"a/**b", "whole path component"},
      {"***", "more than two"},
      {"chat]", "without '['"},
  };
  for (const auto& [pattern, reason] : cases) {
    auto glob = GlobPattern::parse(pattern);
    ASSERT_FALSE(glob.ok()) << pattern << " was accepted";
    EXPECT_NE(glob.error().message.find(reason), std::string::npos)
        << pattern << ": " << glob.error().message;
    EXPECT_NE(glob.error().message.find("\"" + pattern + "\""), std::string::npos)
        << "the error names the pattern: " << glob.error().message;
  }
}

}  // namespace
}  // namespace quillbox::config
