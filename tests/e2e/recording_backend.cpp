/*
 * Wraps the gtk backend so that every Backend call and every BackendHost report passes through
 * unchanged, while a Trace appends a JSON line for each one it observes. attach() places the
 * recorder between the inner backend and the shell. The inner backend reports to this object,
 * which traces each report and then hands it to the real host. attach() also swaps the context's
 * asset function for one that traces. create_window hooks the web view's own signals, and chat
 * page messages start the policy probe and the state watch. Both run JavaScript in the page
 * through asynchronous WebKit calls; each completion writes its result, and the watch's completion
 * starts the next call.
 */
#include "e2e/recording_backend.h"

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "shell/gtk/gtk_backend.h"

namespace quillbox::e2e {

namespace {

using Json = nlohmann::json;

// The body of an async function run in the chat page (it may await).
constexpr const char* kProbe = R"js(
const seen = [];
const onViolation = (e) => seen.push({directive: e.effectiveDirective, blocked: e.blockedURI});
document.addEventListener('securitypolicyviolation', onViolation);
window.__qbProbeInline = false;
const script = document.createElement('script');
script.textContent = 'window.__qbProbeInline = true;';
document.head.appendChild(script);
let evalRan = false;
try { evalRan = (0, eval)('1 + 1') === 2; } catch (e) { evalRan = false; }
const style = document.createElement('style');
style.textContent = '#qbProbeBox { width: 37px; }';
document.head.appendChild(style);
const box = document.createElement('div');
box.id = 'qbProbeBox';
box.style.height = '11px';
box.style.position = 'absolute';
document.body.appendChild(box);
const styleWidth = getComputedStyle(box).width;
const styleHeight = getComputedStyle(box).height;
box.remove();
style.remove();
script.remove();
await new Promise((resolve) => setTimeout(resolve, 300));
document.removeEventListener('securitypolicyviolation', onViolation);
return JSON.stringify({inlineScriptRan: window.__qbProbeInline === true, evalRan, styleWidth,
                       styleHeight, violations: seen});
)js";

// The body of an async function run in the chat page with the argument `last` (a text): answers
// the page's state as JSON text as soon as it differs from `last`. The state: the visible view
// (the id of the shown section less "View"), the element with the keyboard focus (its id, or
// its tag, classes and first words when it has none; empty for the document itself) and
// whether the document has the focus of its window.
constexpr const char* kStateWatch = R"js(
const describe = (node) => {
  if (!node || node === document.body || node === document.documentElement) return '';
  if (node.id) return node.id;
  const classes = [...node.classList].map((c) => '.' + c).join('');
  const words = (node.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 40);
  return node.tagName.toLowerCase() + classes + (words ? ':' + words : '');
};
const state = () => {
  const shown = [...document.querySelectorAll('section.view')].find((s) => !s.hidden);
  return JSON.stringify({
    view: shown ? shown.id.replace(/View$/, '') : '',
    focus: describe(document.activeElement),
    hasFocus: document.hasFocus(),
  });
};
if (state() !== last) return state();
return await new Promise((resolve) => {
  const events = ['focusin', 'focusout', 'focus', 'blur'];
  let observer = null;
  const check = () => {
    const now = state();
    if (now === last) return;
    observer.disconnect();
    for (const e of events) window.removeEventListener(e, later, true);
    resolve(now);
  };
  // Focus moves in two steps (out, then in): look once the event has been handled.
  const later = () => setTimeout(check, 0);
  observer = new MutationObserver(check);
  observer.observe(document.body, {subtree: true, attributes: true, attributeFilter: ['hidden']});
  for (const e of events) window.addEventListener(e, later, true);
});
)js";

// Appends one JSON object per line to a file, timed from construction. With an empty path, or a
// file that fails to open, every write does nothing. Copying is deleted because each copy would
// close the same FILE.
class Trace {
 public:
  explicit Trace(const std::string& path) : start_(std::chrono::steady_clock::now()) {
    // Append mode keeps lines already in the file. A failed fopen leaves file_ null, which write()
    // treats as tracing off.
    if (!path.empty()) file_ = std::fopen(path.c_str(), "a");
  }
  ~Trace() {
    if (file_ != nullptr) std::fclose(file_);
  }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  void write(const char* dir, const std::string& label, const Json* msg) {
    if (file_ == nullptr) return;
    // Milliseconds since this Trace was made; for example, a write 1500 ms after construction
    // records t=1500.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    // Monotonic time shared by every process of the machine, for the test's own clock.
    const auto mono = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    Json line = {{"t", ms}, {"mono_us", mono}, {"dir", dir}, {"label", label}};
    if (msg != nullptr) line["msg"] = *msg;
    // A dump with no indentation keeps the object on one line. The replace error handler turns
    // invalid UTF-8 from page text into replacement characters instead of throwing, so a malformed
    // message is still traced.
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    // The lock covers only the write and flush, so lines written from different threads never
    // interleave; the JSON is built outside it.
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), file_);
    // Flushed at once, so a reader outside the process sees each line as soon as it is written.
    std::fflush(file_);
  }

  // A message text as JSON (the text itself when it does not parse).
  void write_text(const char* dir, const std::string& label, std::string_view text) {
    // With allow_exceptions false, bad input yields a discarded value instead of throwing. For
    // example, the text hello is stored as the JSON string "hello", while {"a":1} is stored as an
    // object.
    Json msg = Json::parse(text, nullptr, false);
    if (msg.is_discarded()) msg = std::string(text);
    write(dir, label, &msg);
  }

 private:
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

// Public Backend for the shell, private BackendHost so that only the inner backend, given this in
// attach(), calls the on_* reports below.
class RecordingBackend final : public shell::Backend, private shell::BackendHost {
 public:
  explicit RecordingBackend(RecordingOptions options)
      : options_(std::move(options)),
        inner_(std::make_unique<shell::gtk::GtkBackend>()),
        trace_(options_.trace_path) {}
  ~RecordingBackend() override {
    // Cancelling makes a pending state-watch call complete with G_IO_ERROR_CANCELLED, which
    // state_changed handles without touching the destroyed recorder.
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }

  std::string_view name() const override { return inner_->name(); }
  bool ends_process() const override { return inner_->ends_process(); }
  void attach(shell::BackendHost* host, const shell::Context* context) override {
    host_ = host;
    // The same context, with each asset the pages ask for (through the app scheme) traced.
    context_ = *context;
    // The original asset function is captured by value, so the lambda can still call it after
    // context_.asset is overwritten.
    context_.asset = [this, asset = context->asset](std::string_view path) {
      const Json asked = {{"path", std::string(path)}};
      trace_.write("asset", "", &asked);
      // A context with no asset function counts as no answer, and is traced as bytes -1 like a
      // path it could not serve.
      std::optional<std::string> bytes = asset ? asset(path) : std::nullopt;
      const Json served = {{"path", std::string(path)},
                           {"bytes", bytes ? static_cast<int64_t>(bytes->size()) : -1}};
      trace_.write("served", "", &served);
      return bytes;
    };
    // Passing this as the host routes every report of the inner backend through the private on_*
    // overrides.
    inner_->attach(this, &context_);
  }
  void run() override { inner_->run(); }
  void quit() override { inner_->quit(); }
  bool post(std::function<void()> fn) override { return inner_->post(std::move(fn)); }
  bool restart_process() override { return inner_->restart_process(); }

  Result<void> create_window(const shell::WindowConfig& config) override {
    Result<void> made = inner_->create_window(config);
    // Only a window that was actually made gets watched, since watch_view needs its web view
    // widget.
    if (made) watch_view(config.label);
    return made;
  }
  Result<void> show_window(const std::string& label) override { return inner_->show_window(label); }
  Result<void> hide_window(const std::string& label) override { return inner_->hide_window(label); }
  Result<bool> is_window_visible(const std::string& label) override {
    return inner_->is_window_visible(label);
  }
  Result<void> focus_window(const std::string& label) override {
    return inner_->focus_window(label);
  }
  Result<void> set_window_size(const std::string& label, shell::LogicalSize size) override {
    return inner_->set_window_size(label, size);
  }
  Result<void> set_window_position(const std::string& label, shell::LogicalPosition pos) override {
    return inner_->set_window_position(label, pos);
  }
  Result<shell::PhysicalPosition> window_outer_position(const std::string& label) override {
    return inner_->window_outer_position(label);
  }
  Result<shell::PhysicalSize> window_outer_size(const std::string& label) override {
    return inner_->window_outer_size(label);
  }
  Result<double> window_scale_factor(const std::string& label) override {
    return inner_->window_scale_factor(label);
  }
  Result<void> center_window(const std::string& label) override {
    return inner_->center_window(label);
  }
  Result<void> start_dragging(const std::string& label) override {
    return inner_->start_dragging(label);
  }
  Result<void> toggle_maximize(const std::string& label) override {
    return inner_->toggle_maximize(label);
  }
  void deliver(const std::string& label, const std::string& message) override {
    // Traced before being handed on, so the to_page line comes before anything the page does in
    // answer.
    trace_.write_text("to_page", label, message);
    inner_->deliver(label, message);
  }

  Result<void> add_tray(const shell::TrayModel& tray) override { return inner_->add_tray(tray); }
  Result<void> update_tray_item(const std::string& tray_id,
                                const shell::MenuEntryModel& item) override {
    return inner_->update_tray_item(tray_id, item);
  }
  Result<void> register_shortcut(const shell::Shortcut& shortcut) override {
    return inner_->register_shortcut(shortcut);
  }
  Result<void> unregister_shortcut(const shell::Shortcut& shortcut) override {
    return inner_->unregister_shortcut(shortcut);
  }
  Result<std::vector<shell::Monitor>> monitors() override { return inner_->monitors(); }

 private:
  // BackendHost: what the gtk backend reports, passed on to the shell.
  Result<void> on_ready() override {
    trace_.write("ready", "", nullptr);
    return host_->on_ready();
  }
  void on_page_message(const std::string& label, std::string_view text) override {
    trace_.write_text("from_page", label, text);
    host_->on_page_message(label, text);
    // probed_ limits the probe to one run per recorder, on the chat page's first message, even
    // across later documents. It is set before the asynchronous call, so a message arriving
    // meanwhile starts no second probe.
    if (options_.csp_probe && !probed_ && label == "chat") {
      probed_ = true;
      run_probe(label);
    }
    // The page's script runs: watch its state (again, after a new document).
    if (options_.page_state && !watching_ && label == "chat") watch_state(label, "");
  }
  void on_page_load(const std::string& label) override {
    trace_.write("load", label, nullptr);
    host_->on_page_load(label);
  }
  void on_window_destroyed(const std::string& label) override { host_->on_window_destroyed(label); }
  void on_tray_menu_click(const std::string& tray_id, const std::string& item_id) override {
    host_->on_tray_menu_click(tray_id, item_id);
  }
  void on_shortcut(const shell::Shortcut& shortcut, shell::ShortcutState state) override {
    host_->on_shortcut(shortcut, state);
  }
  void on_stop_signal() override { host_->on_stop_signal(); }

  // The web view's own events: each step of its loads, a failed load and the end of its web
  // process, so that a page that never loads can be told from one whose script never ran.
  struct ViewWatch {
    // Raw back-pointer through which the static signal handlers reach trace_; label names the
    // window in each of their lines.
    RecordingBackend* self;
    std::string label;
  };

  void watch_view(const std::string& label) {
    GtkWidget* view = inner_->web_view_widget(label);
    if (view == nullptr) return;
    // Owned by the view: g_object_set_data_full deletes the watch when the view is finalized or
    // the key is set again. The three handlers below therefore share one allocation that lives as
    // long as the view.
    auto* watch = new ViewWatch{this, label};
    g_object_set_data_full(G_OBJECT(view), "qb-e2e-watch", watch,
                           [](gpointer p) { delete static_cast<ViewWatch*>(p); });
    g_signal_connect(view, "load-changed", G_CALLBACK(&view_load_changed), watch);
    g_signal_connect(view, "load-failed", G_CALLBACK(&view_load_failed), watch);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&view_process_ended), watch);
  }

  static void view_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* watch = static_cast<ViewWatch*>(data);
    // Indexed by WebKitLoadEvent, whose values run STARTED, REDIRECTED, COMMITTED, FINISHED from
    // 0; any value past FINISHED is traced as "?".
    static constexpr const char* kNames[] = {"started", "redirected", "committed", "finished"};
    const char* uri = webkit_web_view_get_uri(view);
    Json msg = {{"event", event <= WEBKIT_LOAD_FINISHED ? kNames[event] : "?"},
                {"uri", uri != nullptr ? uri : ""}};
    watch->self->trace_.write("web", watch->label, &msg);
  }

  static gboolean view_load_failed(WebKitWebView* /*view*/, WebKitLoadEvent /*event*/, gchar* uri,
                                   GError* error, gpointer data) {
    auto* watch = static_cast<ViewWatch*>(data);
    Json msg = {{"event", "failed"},
                {"uri", uri != nullptr ? uri : ""},
                {"error", error != nullptr ? error->message : ""}};
    watch->self->trace_.write("web", watch->label, &msg);
    // FALSE lets other handlers and WebKit's default handling of the failure run; the recorder
    // only observes.
    return FALSE;
  }

  static void view_process_ended(WebKitWebView* /*view*/, WebKitWebProcessTerminationReason reason,
                                 gpointer data) {
    auto* watch = static_cast<ViewWatch*>(data);
    // Indexed by the termination reason enum, in its order CRASHED, EXCEEDED_MEMORY_LIMIT,
    // TERMINATED_BY_API; any later value is "?".
    static constexpr const char* kReasons[] = {"crashed", "exceeded-memory-limit",
                                               "terminated-by-api"};
    Json msg = {
        {"event", "process-terminated"},
        {"reason", reason <= WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? kReasons[reason] : "?"}};
    watch->self->trace_.write("web", watch->label, &msg);
  }

  // Heap state for one probe call, handed to WebKit as user data and deleted in probe_done.
  struct ProbeCall {
    RecordingBackend* self;
    std::string label;
  };

  void run_probe(const std::string& label) {
    GtkWidget* view = inner_->web_view_widget(label);
    if (view == nullptr) return;
    // The probe takes no arguments and no cancellable. Because its body awaits, WebKit resolves
    // the returned promise before probe_done runs, so the result is the final JSON text.
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), kProbe, -1, nullptr,
                                                   nullptr, nullptr, nullptr, &probe_done,
                                                   new ProbeCall{this, label});
  }

  static void probe_done(GObject* source, GAsyncResult* result, gpointer data) {
    // The unique_ptr takes back the allocation made in run_probe, so it is freed on every return
    // path.
    std::unique_ptr<ProbeCall> call(static_cast<ProbeCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    Json msg;
    if (value == nullptr) {
      msg = {{"error", error != nullptr ? error->message : "unknown"}};
      g_clear_error(&error);
    } else {
      char* text = jsc_value_to_string(value);
      msg = Json::parse(text != nullptr ? text : "", nullptr, false);
      // The probe returns JSON.stringify output, so its text normally parses; anything else is
      // traced as an error carrying the raw text.
      if (msg.is_discarded()) msg = {{"error", text != nullptr ? text : ""}};
      g_free(text);
      g_object_unref(value);
    }
    call->self->trace_.write("probe", call->label, &msg);
  }

  // Same ownership as ProbeCall: allocated for each call in watch_state and freed in
  // state_changed.
  struct StateWatch {
    RecordingBackend* self;
    std::string label;
  };

  // Runs kStateWatch with the last state seen; the page answers once its state differs.
  // state_changed then calls this again with that answer, so at most one call is pending while
  // watching_ is true. The first call passes "" and answers at once, since the page's state is
  // always a non-empty JSON object text.
  void watch_state(const std::string& label, const std::string& last) {
    GtkWidget* view = inner_->web_view_widget(label);
    if (view == nullptr) return;
    // Set before the asynchronous call, so a chat message arriving while it is pending does not
    // start a second watch.
    watching_ = true;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    // Becomes the function's argument last, a JavaScript string, which the body compares with the
    // current state text.
    g_variant_dict_insert(&args, "last", "s", last.c_str());
    // g_variant_dict_end returns a floating GVariant that the call consumes. cancel_ ties the
    // pending call to the recorder's lifetime.
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(view), kStateWatch, -1, g_variant_dict_end(&args), nullptr, nullptr,
        cancel_, &state_changed, new StateWatch{this, label});
  }

  static void state_changed(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<StateWatch> watch(static_cast<StateWatch*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (value == nullptr) {
      // Cancelled: the recorder is gone. Otherwise the document went (a new one loads): the
      // next message of its page starts the watch again.
      const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      g_clear_error(&error);
      // Clearing watching_ lets the next chat message restart the watch. After cancellation the
      // recorder may already be destroyed, so self is left untouched.
      if (!cancelled) watch->self->watching_ = false;
      return;
    }
    char* text = jsc_value_to_string(value);
    const std::string now = text != nullptr ? text : "";
    g_free(text);
    g_object_unref(value);
    watch->self->trace_.write_text("state", watch->label, now);
    // Each answer becomes the next call's last. For example, after {"view":"main",…} is returned,
    // the page answers only when its state text differs, so every state line marks a real change.
    watch->self->watch_state(watch->label, now);
  }

  RecordingOptions options_;
  shell::Context context_;
  // Created with the recorder, then cancelled and released in the destructor.
  GCancellable* cancel_ = g_cancellable_new();
  // Declared after context_, so it is destroyed first and never outlives the context it was
  // attached with.
  std::unique_ptr<shell::gtk::GtkBackend> inner_;
  shell::BackendHost* host_ = nullptr;
  Trace trace_;
  bool probed_ = false;
  bool watching_ = false;
};

}  // namespace

// Hides the recorder type behind the shell's Backend interface; the options are moved into it.
std::unique_ptr<shell::Backend> make_recording_gtk_backend(RecordingOptions options) {
  return std::make_unique<RecordingBackend>(std::move(options));
}

}  // namespace quillbox::e2e
