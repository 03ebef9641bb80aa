// The desktop backend of the test build of the program, with a recorder around it.
//
// Every call goes to the real gtk backend unchanged; besides, the recorder writes one JSON
// line per page-bridge message to a trace file, so that a test outside the process can see
// what the pages asked for and what they were sent:
//   {"t": ms since start, "mono_us": steady clock, "dir": "from_page" | "to_page",
//    "label": "chat", "msg": {…}}
//   {"t": …, "dir": "ready", "label": ""}                 the loop is ready: setup begins
//   {"t": …, "dir": "load", "label": "chat"}              a new document began in the window
//   {"t": …, "dir": "web", "label": "chat", "msg": {"event": "started" | "redirected" |
//    "committed" | "finished" | "failed" | "process-terminated", …}}
//                                                         the web view's own load events
//   {"t": …, "dir": "asset" | "served", "label": "", "msg": {"path": "/chat.js", "bytes": n}}
//                                                         an asset asked for through the app
//                                                         scheme, and its answer (-1: none)
//   {"t": …, "dir": "probe", "label": "chat", "msg": {…}} the policy probe's findings (below)
//   {"t": …, "dir": "state", "label": "chat", "msg": {"view": "main", "focus": "ask",
//    "hasFocus": true}}                                   the chat page's state changed (below)
//
// The policy probe (on when `csp_probe` is set): once the chat page has sent its first message,
// the page is asked, from outside the page, to add an inline script element, to run eval and to
// add an inline style element; it then reports whether each ran or applied, and the policy
// violations the page saw.
//
// The state watch (on when `page_state` is set): from the chat page's first message on, a line
// each time the page's visible view, its focused element (an id, or tag, classes and first
// words) or whether the document has its window's focus changes. The watch runs in the page,
// woken by the page's own changes (no timer), and is started again after a new document.
#pragma once

#include <memory>
#include <string>

#include "shell/backend.h"

namespace quillbox::e2e {

struct RecordingOptions {
  std::string trace_path;  // empty: no trace
  bool csp_probe = false;
  bool page_state = false;  // "state" lines of the chat page (below)
};

std::unique_ptr<shell::Backend> make_recording_gtk_backend(RecordingOptions options);

}  // namespace quillbox::e2e
