#include "common/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillbox {
namespace {

using namespace std::string_literals;

struct UrlCase {
  std::string input;
  bool valid;
};

void expect_all(const std::vector<UrlCase>& cases) {
  for (const UrlCase& c : cases) {
    EXPECT_EQ(is_absolute_url(c.input), c.valid) << testing::PrintToString(c.input);
  }
}

TEST(AbsoluteUrl, Schemes) {
  expect_all({UrlCase{"a:", true}, UrlCase{"mailto:x", true}, UrlCase{"quillbox://", true},
              UrlCase{"quillbox://auth/done?x=1#y", true}, UrlCase{"javascript:alert(1)", true},
              UrlCase{"data:text/plain,hi", true}, UrlCase{"a+b-c.d9:x", true},
              UrlCase{"HTTPS://EXAMPLE.COM/", true}, UrlCase{"", false}, UrlCase{"   ", false},
              UrlCase{"example.com", false}, UrlCase{"//example.com", false},
              UrlCase{"/path", false}, UrlCase{"1http://x", false}, UrlCase{"ht tp://x", false},
              UrlCase{":x", false}, UrlCase{"+a:b", false}, UrlCase{"abc", false}});
}

TEST(AbsoluteUrl, Preprocessing) {
  expect_all({UrlCase{"  \t http://example.com \n ", true},
              UrlCase{"\x01\x1fhttp://example.com\x00\x1f"s, true},
              UrlCase{"ht\ntp://exa\tmple.c\rom", true}, UrlCase{"http://\t", false},
              UrlCase{"http://a\x01"
                      "b",
                      false},
              UrlCase{"http://a\xFF", false}, UrlCase{"a:\xC0\xAF", false}});
}

TEST(AbsoluteUrl, SpecialAuthority) {
  expect_all({UrlCase{"https://example.com", true},
              UrlCase{"http://example.com:8080/p?q#f", true},
              UrlCase{"http:example.com", true},
              UrlCase{"http:\\\\example.com\\path", true},
              UrlCase{"http:///example.com", true},
              UrlCase{"ws://h", true},
              UrlCase{"wss://h:1", true},
              UrlCase{"ftp://h", true},
              UrlCase{"http://user:pass@example.com", true},
              UrlCase{"http://a@b@c/", true},
              UrlCase{"http://a:b@c:1/", true},
              UrlCase{"http://example.com/pa th<>\"{}", true},
              UrlCase{"http://example.com/%zz", true},
              UrlCase{"http://example.com#frag ment", true},
              UrlCase{"http://ex_ample.com", true},
              UrlCase{"http://a..b", true},
              UrlCase{"http://-a-.com", true},
              UrlCase{"http://EXAMPLE.COM.", true},
              UrlCase{"http://.", true},
              UrlCase{"https://", false},
              UrlCase{"http:", false},
              UrlCase{"http://", false},
              UrlCase{"http:///", false},
              UrlCase{"http://?", false},
              UrlCase{"http://#", false},
              UrlCase{"http:\\\\", false},
              UrlCase{"http://user@", false},
              UrlCase{"http://@/x", false},
              UrlCase{"http://a@:80", false},
              UrlCase{"http://:80", false}});
}

TEST(AbsoluteUrl, DomainCodePoints) {
  expect_all(
      {UrlCase{"http://exa mple.com", false}, UrlCase{"http://exa%41mple.com", true},
       UrlCase{"http://%41", true}, UrlCase{"http://a%20b", false}, UrlCase{"http://a%25b", false},
       UrlCase{"http://a%zz", false}, UrlCase{"http://a%2Fb", false},
       UrlCase{"http://a%00b", false}, UrlCase{"http://a%ffb", false}, UrlCase{"http://a<b", false},
       UrlCase{"http://a>b", false}, UrlCase{"http://a^b", false}, UrlCase{"http://a|b", false},
       UrlCase{"http://a\x7f"
               "b",
               false},
       UrlCase{"http://a]b", false}, UrlCase{"http://a[b", false},
       UrlCase{"http://a]b[:1", false}});
}

TEST(AbsoluteUrl, Ports) {
  expect_all({UrlCase{"http://example.com:/", true}, UrlCase{"http://example.com:65535", true},
              UrlCase{"http://example.com:0000000000080", true}, UrlCase{"http://a:0", true},
              UrlCase{"http://a:b", false}, UrlCase{"http://a:65536", false},
              UrlCase{"http://a:1:2", false}, UrlCase{"http://a:-1", false},
              UrlCase{"http://a: 1", false}, UrlCase{"http://a:99999999999999999999", false},
              UrlCase{"foo://h:70000", false}, UrlCase{"foo://h:70", true}});
}

TEST(AbsoluteUrl, Ipv4) {
  expect_all(
      {UrlCase{"http://192.168.0.1", true}, UrlCase{"http://0x7f.1", true},
       UrlCase{"http://0177.0.0.1", true},  UrlCase{"http://4294967295", true},
       UrlCase{"http://1.2.3.4.", true},    UrlCase{"http://0x", true},
       UrlCase{"http://1.2.3", true},       UrlCase{"http://1.2.65535", true},
       UrlCase{"http://1.2.3.0x", true},    UrlCase{"http://0X00000000000000000000000001", true},
       UrlCase{"http://a.0x1g", true},      UrlCase{"http://a.1a", true},
       UrlCase{"http://www.0x.com", true},  UrlCase{"http://999999999999", false},
       UrlCase{"http://4294967296", false}, UrlCase{"http://256.0.0.1", false},
       UrlCase{"http://1.2.3.256", false},  UrlCase{"http://1.2.65536", false},
       UrlCase{"http://1.16777216", false}, UrlCase{"http://1.2.3.4.5", false},
       UrlCase{"http://1..2", false},       UrlCase{"http://08", false},
       UrlCase{"http://1.2.3.09", false},   UrlCase{"http://0x100000000", false},
       UrlCase{"http://a.1", false},        UrlCase{"http://example.123", false},
       UrlCase{"http://1.2.3.4..", true},   UrlCase{"foo://999999999999", true}});
}

TEST(AbsoluteUrl, Ipv6) {
  expect_all({UrlCase{"http://[::1]", true},
              UrlCase{"http://[::1]:80/", true},
              UrlCase{"http://[1:2:3:4:5:6:7:8]", true},
              UrlCase{"http://[::ffff:192.168.0.1]", true},
              UrlCase{"http://[1::]", true},
              UrlCase{"http://[::]", true},
              UrlCase{"http://[0:0:0:0:0:0:1.2.3.4]", true},
              UrlCase{"http://[ABCD::eF01]", true},
              UrlCase{"http://[::1", false},
              UrlCase{"http://[::1]x", false},
              UrlCase{"http://[:1]", false},
              UrlCase{"http://[1:2:3:4:5:6:7:8:9]", false},
              UrlCase{"http://[1::2::3]", false},
              UrlCase{"http://[1:2:3:4:5:6:7]", false},
              UrlCase{"http://[::1.2.3]", false},
              UrlCase{"http://[::1.2.3.4.5]", false},
              UrlCase{"http://[::01.2.3.4]", false},
              UrlCase{"http://[::256.0.0.1]", false},
              UrlCase{"http://[1:2:3:4:5:6:7:1.2.3.4]", false},
              UrlCase{"http://[12345::]", false},
              UrlCase{"http://[::1:]", false},
              UrlCase{"http://[]", false},
              UrlCase{"http://[g::1]", false},
              UrlCase{"http://[::1%25eth0]", false},
              UrlCase{"http://[::.1.2.3]", false},
              UrlCase{"http://[", false}});
}

TEST(AbsoluteUrl, NonSpecial) {
  expect_all({UrlCase{"foo://ex%zzample", true}, UrlCase{"foo://[::1]", true},
              UrlCase{"foo://h\xC3\xA9llo", true}, UrlCase{"foo:/path", true},
              UrlCase{"foo:a b", true}, UrlCase{"non-spec:/.//", true}, UrlCase{"foo://a.1", true},
              UrlCase{"foo://a b", false}, UrlCase{"foo://a\\b", false},
              UrlCase{"foo://a<b", false}, UrlCase{"foo://a^b", false}, UrlCase{"foo://:1", false},
              UrlCase{"foo://[::1", false}, UrlCase{"foo://[zz]", false},
              UrlCase{"foo://u@", false}});
}

TEST(AbsoluteUrl, File) {
  expect_all({UrlCase{"file:///x", true}, UrlCase{"file:", true},
              UrlCase{"file://localhost/x", true}, UrlCase{"file://C:/x", true},
              UrlCase{"file://c|/x", true}, UrlCase{"file://host/share", true},
              UrlCase{"file://[::1]/x", true}, UrlCase{"file:c:/x", true},
              UrlCase{"file:\\\\server\\share", true}, UrlCase{"FILE://h", true},
              UrlCase{"file://exa mple/x", false}, UrlCase{"file://a:80/", false},
              UrlCase{"file://user@host/", false}, UrlCase{"file://[::1", false},
              UrlCase{"file://999999999999/", false}, UrlCase{"file://a%2Fb/", false}});
}

TEST(AbsoluteUrl, InternationalHosts) {
  expect_all(
      {UrlCase{"http://m\xC3\xBCnchen.de", true}, UrlCase{"http://xn--mnchen-3ya.de", true},
       UrlCase{"http://XN--MNCHEN-3YA.DE", true},
       UrlCase{"http://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", true},
       UrlCase{"http://\xF0\x9F\x92\xA9.la", true}, UrlCase{"http://xn--ls8h.la", true},
       // Fullwidth letters and a fullwidth full stop map to ASCII.
       UrlCase{"http://\xEF\xBD\x85\xEF\xBD\x98.com", true},
       UrlCase{"http://a\xEF\xBC\x8E"
               "b",
               true},
       UrlCase{"http://a\xE3\x80\x82"
               "b",
               true},
       // Mapped results are checked like ASCII hosts: fullwidth digits give an IPv4 address.
       UrlCase{"http://\xEF\xBC\x91.\xEF\xBC\x92.\xEF\xBC\x93.\xEF\xBC\x94", true},
       UrlCase{"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96"
               "\xEF\xBC\x97\xEF\xBC\x98\xEF\xBC\x99\xEF\xBC\x90\xEF\xBC\x91\xEF\xBC\x92",
               false},
       // A fullwidth percent sign maps to '%', a forbidden domain code point.
       UrlCase{"http://\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.com", false},
       // Soft hyphen maps to nothing: an empty host.
       UrlCase{"http://\xC2\xAD/", false},
       // Joiners and bidirectional text are checked.
       UrlCase{"http://a\xE2\x80\x8D"
               "b.com",
               false},
       UrlCase{"http://a\xD7\x90.com", false}, UrlCase{"http://\xD7\x90\xD7\x91.com", true},
       UrlCase{"http://\xEF\xBF\xBD", false}});
}

struct PayloadCase {
  std::string json;
  std::vector<std::string> urls;  // expected when valid
  bool valid;
};

TEST(DeepLinkPayload, IsReadOnlyWhenEveryElementIsAUrl) {
  const std::vector<PayloadCase> cases = {
      PayloadCase{"[]", {}, true},
      PayloadCase{" \t[ \n] \r\n", {}, true},
      PayloadCase{R"(["quillbox://done"])", {"quillbox://done"}, true},
      PayloadCase{
          R"(["quillbox://a", "https://x.y/?q"])", {"quillbox://a", "https://x.y/?q"}, true},
      PayloadCase{R"(["quillbox:\/\/x\u0041\u00e9\ud83d\ude00"])",
                  {"quillbox://xA\xC3\xA9\xF0\x9F\x98\x80"},
                  true},
      PayloadCase{R"(["a:\"\\\b\f\n\r\t"])", {"a:\"\\\b\f\n\r\t"}, true},
      PayloadCase{"", {}, false},
      PayloadCase{"  ", {}, false},
      PayloadCase{"null", {}, false},
      PayloadCase{"{}", {}, false},
      PayloadCase{R"("quillbox://x")", {}, false},
      PayloadCase{"[1]", {}, false},
      PayloadCase{"[null]", {}, false},
      PayloadCase{R"([["a:"]])", {}, false},
      PayloadCase{R"(["not a url"])", {}, false},
      PayloadCase{R"(["quillbox://x", "https://"])", {}, false},
      PayloadCase{R"(["quillbox://x",])", {}, false},
      PayloadCase{R"([,"a:"])", {}, false},
      PayloadCase{R"(["a:" "b:"])", {}, false},
      PayloadCase{R"(["quillbox://x"] x)", {}, false},
      PayloadCase{R"(["quillbox://x"][])", {}, false},
      PayloadCase{R"(["quillbox://x")", {}, false},
      PayloadCase{R"(["quillbox://x)", {}, false},
      PayloadCase{"\xEF\xBB\xBF[]", {}, false},
      PayloadCase{R"(["a:\ud800"])", {}, false},
      PayloadCase{R"(["a:\udc00x"])", {}, false},
      PayloadCase{R"(["a:\ud800\u0041"])", {}, false},
      PayloadCase{R"(["a:\x"])", {}, false},
      PayloadCase{R"(["a:\u00g0"])", {}, false},
      PayloadCase{"[\"a:\tb\"]", {}, false},
      PayloadCase{"[\"a:\xFF\"]", {}, false},
      PayloadCase{"[\"a:\"]\f", {}, false},
      PayloadCase{"[\"a:\"]\0"s, {}, false}};
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.json));
    std::vector<std::string> urls = {"untouched"};
    EXPECT_EQ(read_deep_link_payload(c.json, &urls), c.valid);
    if (c.valid) {
      EXPECT_EQ(urls, c.urls);
    } else {
      EXPECT_EQ(urls, std::vector<std::string>{"untouched"});
    }
  }
}

TEST(DeepLinkPayload, AcceptsANullOutput) {
  EXPECT_TRUE(read_deep_link_payload(R"(["quillbox://x"])", nullptr));
  EXPECT_FALSE(read_deep_link_payload(R"(["x"])", nullptr));
}

}  // namespace
}  // namespace quillbox
