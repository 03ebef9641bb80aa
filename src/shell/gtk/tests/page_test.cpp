// Pages in real web views: the transport both ways, the application scheme, the content
// security policy and the navigation rules.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "shell/gtk/app_scheme.h"
#include "shell/gtk/tests/gtk_test_app.h"

namespace quillbox::shell::gtk::testing {
namespace {

TEST(GtkPage, InvokeReachesTheCommandHandlerAndTheReplyReachesThePage) {
  TestApp& t = TestApp::get();
  // The page invokes "echo" at load and reports what its promise resolved with.
  Json loaded = t.open_window(window("invoke", "bridge.html"));
  EXPECT_EQ(loaded.value("path", ""), "/bridge.html");
  ASSERT_TRUE(loaded.contains("echo")) << loaded.dump();
  EXPECT_EQ(loaded["echo"], Json({{"text", "h\u00e9llo \u2026"}, {"n", 7}}));
}

TEST(GtkPage, EventsReachOnlyTheirWindowsPage) {
  TestApp& t = TestApp::get();
  t.open_window(window("events-a", "bridge.html", false));
  t.open_window(window("events-b", "bridge.html", false));
  const Json payload = {{"line", "zwei \"Zeilen\"\n</script>\u2028"}, {"n", 3}};
  ASSERT_TRUE(t.app().emit_to("events-a", "ping", payload).ok());
  std::optional<Json> got = t.wait_report("events-a", "ping");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["payload"], payload);

  ASSERT_TRUE(t.app().emit("ping", Json("to all")).ok());
  std::optional<Json> a = t.wait_report("events-a", "ping");
  std::optional<Json> b = t.wait_report("events-b", "ping");
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["payload"], "to all");
  // Window b's first event is the one to every window.
  EXPECT_EQ((*b)["payload"], "to all");
}

TEST(GtkPage, ChannelMessagesArriveInOrder) {
  TestApp& t = TestApp::get();
  t.open_window(window("channel", "bridge.html", false));
  constexpr int kCount = 300;
  ASSERT_TRUE(t.app().emit_to("channel", "stream", Json({{"count", kCount}})).ok());
  std::optional<Json> got = t.wait_report("channel", "stream");
  ASSERT_TRUE(got.has_value());
  Json expected = Json::array();
  for (int i = 0; i < kCount; ++i) expected.push_back(i);
  EXPECT_EQ((*got)["got"], expected);
}

class GtkScheme : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestApp::get().open_window(window("scheme", "bridge.html", false)); }

  static Json fetch(const std::string& path) {
    TestApp& t = TestApp::get();
    EXPECT_TRUE(t.app().emit_to("scheme", "fetch", Json({{"path", path}})).ok());
    std::optional<Json> got = t.wait_report("scheme", "fetch");
    EXPECT_TRUE(got.has_value()) << path;
    return got.value_or(Json::object());
  }
};

TEST_F(GtkScheme, ServesAssetsWithTheirTypeAndThePolicy) {
  Json json = fetch("/data.json");
  EXPECT_EQ(json.value("status", 0), 200);
  EXPECT_EQ(json.value("body", ""), R"({"answer": 42})");
  EXPECT_EQ(json.value("type", ""), "application/json; charset=utf-8");
  EXPECT_EQ(json.value("policy", ""), TestApp::policy());

  Json svg = fetch("picture.svg");  // relative to the page
  EXPECT_EQ(svg.value("status", 0), 200);
  EXPECT_EQ(svg.value("type", ""), "image/svg+xml");
}

TEST_F(GtkScheme, PathsTheTableLacksAre404) {
  for (const char* path : {"/missing.json", "/", "/DATA.JSON", "/data.json/", "/%2Fdata.json"}) {
    Json got = fetch(path);
    EXPECT_EQ(got.value("status", 0), 404) << path << ": " << got.dump();
  }
  // An escaped path that decodes to a path of the table is that file.
  EXPECT_EQ(fetch("/dat%61.json").value("status", 0), 200);
}

TEST(GtkPage, PolicyRefusesInlineScriptsAndAllowsInlineStyles) {
  TestApp& t = TestApp::get();
  Json loaded = t.open_window(window("csp", "csp.html", false));
  EXPECT_EQ(loaded.value("path", ""), "/csp.html");
  EXPECT_FALSE(loaded.value("inlineScriptRan", true));
  EXPECT_EQ(loaded.value("width", ""), "123px");   // the page's <style> element
  EXPECT_EQ(loaded.value("height", ""), "45px");   // a style attribute
}

// A TCP listener on 127.0.0.1 that counts the requests sent to it. The web engine may open a
// connection to a link's server while it asks whether to follow the link (a preconnect); only
// a connection that carries bytes is a request.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    for (int c : accepted_) close(c);
    close(fd_);
  }
  int port() const { return port_; }
  int requests() {
    for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;) accepted_.push_back(c);
    int n = 0;
    for (int c : accepted_) {
      char byte = 0;
      if (recv(c, &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0) ++n;
    }
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

TEST(GtkAppScheme, OnlyTheApplicationsOriginIsTheApplication) {
  EXPECT_EQ(app_url("chat.html"), "quillbox-app://localhost/chat.html");
  EXPECT_EQ(app_url("/locales/de-CH.json"), "quillbox-app://localhost/locales/de-CH.json");
  EXPECT_TRUE(is_app_url("quillbox-app://localhost/chat.html"));
  EXPECT_TRUE(is_app_url("quillbox-app://localhost/"));
  for (const char* other : {"quillbox-app://localhost", "quillbox-app://localhost:8080/chat.html",
                            "quillbox-app://localhost.example/chat.html",
                            "quillbox-app://localhost@example/chat.html",
                            "quillbox-app://other/chat.html", "quillbox-apps://localhost/",
                            "https://localhost/chat.html", "about:blank",
                            "data:text/html,quillbox-app://localhost/"}) {
    EXPECT_FALSE(is_app_url(other)) << other;
  }
}

// The refusal itself is decided by is_app_url() above. Here: a refused link leaves the page in
// place, sends the other server no request, and opens no window.
TEST(GtkPage, NavigationAwayFromTheApplicationIsRefused) {
  TestApp& t = TestApp::get();
  Listener server;
  const std::string away = "http://127.0.0.1:" + std::to_string(server.port()) + "/away";
  Json first = t.open_window(window("nav", "nav.html", false));
  ASSERT_TRUE(first.contains("doc"));

  // A link to another origin: the page stays, and nothing is asked of the other origin.
  ASSERT_TRUE(t.app().emit_to("nav", "click-link", Json({{"url", away}})).ok());
  std::optional<Json> clicked = t.wait_report("nav", "clicked");
  ASSERT_TRUE(clicked.has_value());
  ASSERT_TRUE(t.app().emit_to("nav", "ping", nullptr).ok());
  std::optional<Json> pong = t.wait_report("nav", "pong");
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ((*pong)["doc"], first["doc"]);

  // A new window for another origin is not made.
  ASSERT_TRUE(t.app().emit_to("nav", "open-window", Json({{"url", away}})).ok());
  std::optional<Json> opened = t.wait_report("nav", "opened");
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->value("isNull", false));

  // The same link mechanism does navigate within the application.
  ASSERT_TRUE(t.app().emit_to("nav", "click-link", Json({{"url", "second.html"}})).ok());
  std::optional<Json> second = t.wait_report("nav", "loaded");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->value("path", ""), "/second.html");
  EXPECT_NE((*second)["doc"], first["doc"]);

  EXPECT_EQ(server.requests(), 0);
}

}  // namespace
}  // namespace quillbox::shell::gtk::testing
