// quillbox_e2e: the program as the end-to-end tests run it. Never installed or shipped.
//
// The same start as the shipped program (main/program.h), with these test settings from the
// environment:
//   QB_E2E_API_BASE   "http://127.0.0.1:<port>": the backend requests go to the test's server
//   QB_E2E_UNTRUSTED  "1": Accessibility, the workspace and the keyboard are the unavailable
//                     ones (linux_platform.h), so the program runs as an untrusted program does;
//                     without it they are the desktop's (AT-SPI, EWMH, XTest)
//   QB_E2E_SIM_FIELD  "1": Accessibility and the workspace are a simulated desktop's, with a
//                     focused text field in a front application (sim_field.h), so the caret
//                     thread tracks a caret and shows the bubble
//   QB_E2E_TRACE      a file that receives the page-bridge trace (recording_backend.h)
//   QB_E2E_CSP_PROBE  "1": the chat page is probed for the policy's refusals
//   QB_E2E_PAGE_STATE "1": the trace follows the chat page's view and focus
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/testing.h"
#include "e2e/recording_backend.h"
#include "e2e/sim_field.h"
#include "main/program.h"
#include "platform/linux/linux_platform.h"
#include "platform/sim/desktop.h"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Keeps the simulated desktop's facilities and replaces the program's Accessibility and
// workspace with them.
void use_simulated_field(quillbox::platform::Platform& platform) {
  namespace sim = quillbox::platform::sim;
  namespace f = quillbox::e2e::sim_field;
  sim::Options options;
  options.own_pid = static_cast<int32_t>(::getpid());
  options.trusted = true;
  auto desktop = std::make_shared<sim::Desktop>(options);
  const int32_t editor = options.own_pid + 1;
  sim::Application app;
  app.pid = editor;
  app.bundle_id = f::kBundleId;
  app.name = f::kAppName;
  desktop->launch(app);
  sim::Field field;
  field.text = f::kText;
  field.selection = {f::kTextLength, 0};
  field.position = {f::kX, f::kY};
  field.size = {f::kWidth, f::kHeight};
  field.layout = {f::kGlyphWidth, f::kLineHeight, f::kInsetX, f::kInsetY};
  desktop->add_field(editor, field);
  desktop->set_front(editor);
  quillbox::platform::Platform simulated = desktop->platform();  // keeps the desktop alive
  platform.accessibility = simulated.accessibility;
  platform.workspace = simulated.workspace;
}

}  // namespace

int main(int argc, char** argv) {
  quillbox::platform::Platform platform = quillbox::desktop_platform();

  const std::string api_base = env("QB_E2E_API_BASE");
  if (!api_base.empty()) {
    if (api_base.rfind("http://127.0.0.1:", 0) != 0) {
      std::fprintf(stderr, "quillbox_e2e: QB_E2E_API_BASE must be http://127.0.0.1:<port>\n");
      return 2;
    }
    quillbox::api::testing::set_api_base(api_base);
  }
  if (env("QB_E2E_UNTRUSTED") == "1") {
    namespace os = quillbox::platform::linux_os;
    platform.accessibility = os::make_unavailable_accessibility();
    platform.workspace = os::make_unavailable_workspace();
    platform.keyboard = os::make_unavailable_keyboard();
  }
  if (env("QB_E2E_SIM_FIELD") == "1") use_simulated_field(platform);

  quillbox::e2e::RecordingOptions recording;
  recording.trace_path = env("QB_E2E_TRACE");
  recording.csp_probe = env("QB_E2E_CSP_PROBE") == "1";
  recording.page_state = env("QB_E2E_PAGE_STATE") == "1";
  return quillbox::run_desktop_program(std::vector<std::string>(argv, argv + argc),
                                       std::move(platform),
                                       quillbox::e2e::make_recording_gtk_backend(recording));
}
