// The heaviest work of the chat panel in a real web view, timed inside the page (not a test;
// prints numbers): tools/measure-page-work.sh runs it, with the JavaScript JIT and without, side
// by side. The panel (ui/chat.html, the web view's settings as the program has them: drawn on
// the CPU) runs against a scripted core in the page itself:
//   stream    a captured text, a shortcut chip pressed, and a 20,000-character answer streamed
//             token by token (5,000 deltas of 4 characters, each in a task of its own as
//             channel messages arrive); from the press to the finished version drawn
//   settings  the settings view shown (its language list: all 50 languages) and the main view
//             again, 50 times; the whole time, layout included
// Prints one line of JSON: {"stream_ms":…,"settings_ms":…}.
//   page_work_bench UI_DIR
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

// The scripted core and the driver, before the page's own scripts.
constexpr const char* kDriver = R"JS(
(() => {
  const listeners = {};
  let channels = 0;
  const settings = {
    appearance: 'light', currentApp: null, cursorIcon: 'nib', hiddenApps: [], language: 'en',
    needsPermission: false, onboarded: true, platform: 'linux', shortcut: 'Ctrl + Shift + Space',
    shortcuts: null, showBubble: true, signedIn: true, siteUrl: 'https://quillbox.example',
    theme: 'violet', trusted: true,
  };
  // One task a message, as channel messages from the core arrive.
  const tasks = new MessageChannel();
  let next = null;
  tasks.port1.onmessage = () => next();
  const later = (fn) => { next = fn; tasks.port2.postMessage(0); };
  let chatDone = false;
  const answers = {
    get_settings: () => structuredClone(settings),
    get_account: () => ({ email: 'a@b.c', accounts: false }),
    chat: (args) => new Promise((resolve) => {
      const channel = args.onEvent;
      let sent = 0;
      const step = () => {
        if (sent === 5000) { chatDone = true; resolve(null); return; }
        sent += 1;
        channel.onmessage({ type: 'delta', text: 'abc ' });
        later(step);
      };
      later(step);
    }),
  };
  window.Shell = {
    Channel: class { constructor() { this.id = ++channels; this.onmessage = null; } },
    invoke(command, args = {}) {
      const answer = answers[command];
      return Promise.resolve(answer ? answer(args) : null);
    },
    listen(event, handler) {
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => {});
    },
  };
  const emit = (event, payload) => (listeners[event] || []).forEach((h) => h({ event, payload }));
  // The next frame, or 50 ms when no frame comes.
  const frame = () => new Promise((r) => { requestAnimationFrame(() => r()); setTimeout(r, 50); });
  const until = async (test) => { while (!test()) await frame(); };
  const report = (value) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify(value));

  window.addEventListener('load', async () => {
    try {
      await until(() => listeners['assistant-open'] && document.querySelector('#chips button'));
      emit('assistant-open', { canReplace: true, mode: 'all', text: 'Some text to improve.', trusted: true });
      await frame();
      const t0 = performance.now();
      document.querySelector('#chips button').click();
      await until(() => chatDone && document.querySelector('#thread').textContent.length >= 19999);
      await frame();
      const stream = performance.now() - t0;

      const t1 = performance.now();
      const turn = () => new Promise((r) => later(r));
      const shows = async (id) => { while (document.getElementById(id).hidden) await turn(); };
      for (let i = 0; i < 50; i++) {
        emit('show-view', 'settings');
        await shows('settingsView');
        void document.body.offsetHeight;
        emit('show-view', 'main');
        await shows('mainView');
        void document.body.offsetHeight;
      }
      await frame();
      const settingsMs = performance.now() - t1;
      report({ stream_ms: stream, settings_ms: settingsMs, languages: document.querySelectorAll('#langSelect option').length - 1 });
    } catch (error) {
      report({ error: String(error) });
    }
  });
})();
)JS";

void on_report(WebKitUserContentManager* /*manager*/, WebKitJavascriptResult* result,
               gpointer /*data*/) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  std::printf("%s\n", text);
  std::fflush(stdout);
  g_free(text);
  gtk_main_quit();
}

// The files of UI_DIR under bench:/, served as the program's own scheme serves its pages, so that
// the page fetches its locale files as it does in the program.
const char* g_ui_dir = nullptr;

void serve(WebKitURISchemeRequest* request, gpointer /*data*/) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.find("..") != std::string::npos) path = "/missing";
  const std::string file = std::string(g_ui_dir) + path;
  gchar* bytes = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(file.c_str(), &bytes, &size, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* type = path.ends_with(".html")   ? "text/html"
                     : path.ends_with(".js")   ? "text/javascript"
                     : path.ends_with(".css")  ? "text/css"
                     : path.ends_with(".json") ? "application/json"
                                               : "application/octet-stream";
  GInputStream* stream =
      g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type);
  g_object_unref(stream);
}

gboolean give_up(gpointer /*data*/) {
  std::printf("{\"error\":\"timed out\"}\n");
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: page_work_bench UI_DIR\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  g_ui_dir = argv[1];
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kDriver, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_report), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bench");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings, g_getenv("QB_BENCH_CONSOLE") != nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 640);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings,
                                            "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench:///chat.html");
  g_timeout_add_seconds(150, give_up, nullptr);
  gtk_main();
  return 0;
}
