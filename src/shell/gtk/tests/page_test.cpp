// Pages in real web views: the transport both ways, the application scheme, the content
// security policy and the navigation rules.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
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

TEST(GtkPage, AnEventSentWhileThePageLoadsReachesItsListener) {
  TestApp& t = TestApp::get();
  // Created and sent to in one turn of the main loop: the page has not even started loading
  // when the event is sent, and its script sets up the listener only later.
  t.on_main([&](GtkBackend&) {
    Result<Window> made = t.app().create_window(window("early", "bridge.html", false));
    ASSERT_TRUE(made.ok());
    ASSERT_TRUE(t.app().emit_to("early", "ping", Json("sent before the page loaded")).ok());
  });
  std::optional<Json> got = t.wait_report("early", "ping");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["payload"], "sent before the page loaded");
  // The page's own load report came too, and the event was delivered once.
  EXPECT_TRUE(t.wait_report("early", "loaded").has_value());
  EXPECT_FALSE(t.wait_report("early", "ping", 500ms).has_value());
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

TEST(GtkPage, NothingIsWrittenToTheHomeFolder) {
  TestApp& t = TestApp::get();
  Json loaded = t.open_window(window("storage", "storage.html", false));
  EXPECT_EQ(loaded.value("kept", ""), "somewhere");  // storage works, in memory
  // Settle the page: a later round trip through it has been answered.
  t.open_window(window("storage-after", "bridge.html", false));
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  // The graphics driver (Mesa) keeps its shader cache in the user's cache folder, as it does
  // for every program that draws with OpenGL; that folder is its own, not the web view's.
  const std::filesystem::path cache = std::filesystem::path(home) / ".cache";
  const std::filesystem::path shaders = cache / "mesa_shader_cache";
  std::vector<std::string> written;
  auto it = std::filesystem::recursive_directory_iterator(home);
  for (; it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->path() == shaders) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path() != cache) written.push_back(it->path().string());
  }
  EXPECT_EQ(written, std::vector<std::string>{});
}

class GtkScheme : public ::testing::Test {
 protected:
  void SetUp() override { TestApp::get().open_window(window("scheme", "bridge.html", false)); }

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
  EXPECT_EQ(loaded.value("width", ""), "123px");  // the page's <style> element
  EXPECT_EQ(loaded.value("height", ""), "45px");  // a style attribute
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
  for (const char* other :
       {"quillbox-app://localhost", "quillbox-app://localhost:8080/chat.html",
        "quillbox-app://localhost.example/chat.html", "quillbox-app://localhost@example/chat.html",
        "quillbox-app://other/chat.html", "quillbox-apps://localhost/",
        "https://localhost/chat.html", "about:blank", "data:text/html,quillbox-app://localhost/"}) {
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

// What became of the downloads the web engine started.
struct Downloads {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> outcomes;  // "finished", "cancelled" or "failed: <message>"

  void add(std::string outcome) {
    std::lock_guard lock(mutex);
    outcomes.push_back(std::move(outcome));
    changed.notify_all();
  }
  static void started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    g_signal_connect(download, "failed", G_CALLBACK(failed), self);
    g_signal_connect(download, "finished", G_CALLBACK(finished), self);
  }
  static void failed(WebKitDownload*, GError* error, gpointer self) {
    const bool cancelled =
        g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
    static_cast<Downloads*>(self)->add(cancelled ? "cancelled"
                                                 : std::string("failed: ") + error->message);
  }
  static void finished(WebKitDownload*, gpointer self) {
    static_cast<Downloads*>(self)->add("finished");
  }
};

TEST(GtkPage, DownloadsAreRefused) {
  TestApp& t = TestApp::get();
  Listener server;  // never answers: a download that is not refused never ends
  t.open_window(window("download", "nav.html", false));
  static Downloads downloads;  // outlives the web engine's signals
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/file.bin";
  t.on_main([&](GtkBackend& b) {
    WebKitWebView* view = WEBKIT_WEB_VIEW(b.web_view_widget("download"));
    g_signal_connect(webkit_web_view_get_context(view), "download-started",
                     G_CALLBACK(Downloads::started), &downloads);
    // As the context menu's "Download Linked File" does.
    g_object_unref(webkit_web_view_download_uri(view, url.c_str()));
  });
  std::unique_lock lock(downloads.mutex);
  ASSERT_TRUE(downloads.changed.wait_for(lock, kWait, [] { return !downloads.outcomes.empty(); }));
  EXPECT_EQ(downloads.outcomes.front(), "cancelled");
}

}  // namespace
}  // namespace quillbox::shell::gtk::testing
