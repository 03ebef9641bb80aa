// quillbox-dev-backend [--port N]: the development backend on 127.0.0.1 (default port 8787; 0
// picks a free one). Prints "quillbox-dev-backend listening on http://127.0.0.1:<port>" once it
// accepts connections, logs one line per request on stderr and stops on SIGINT, SIGTERM or
// SIGHUP (a second one while it stops ends it at once).
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "devbackend/dev_backend.h"
#include "shell/stop_signals.h"

namespace {

constexpr char kName[] = "quillbox-dev-backend";

int usage(FILE* out) {
  std::fprintf(out, "usage: %s [--port N]   (default 8787; 0 picks a free port)\n", kName);
  return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 8787;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage(stdout);
    if (arg != "--port" || i + 1 >= argc) return usage(stderr);
    const std::string_view value = argv[++i];
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (ec != std::errc() || end != value.data() + value.size()) {
      std::fprintf(stderr, "%s: --port wants a number from 0 to 65535, not \"%s\"\n", kName,
                   argv[i]);
      return 2;
    }
  }

  // Watched from the start, so that a signal before the server runs still stops it cleanly.
  const quillbox::Result<int> stop = quillbox::shell::watch_stop_signals();
  if (!stop) {
    std::fprintf(stderr, "%s: %s\n", kName, stop.error().message.c_str());
    return 1;
  }

  quillbox::devbackend::Options options;
  // Method, path and status only: the query holds link codes and the headers hold tokens.
  options.on_request = [](const quillbox::devbackend::Request& request, int status) {
    std::fprintf(stderr, "%s: %s %s %d\n", kName, request.method.c_str(), request.path.c_str(),
                 status);
  };
  auto backend = quillbox::devbackend::DevBackend::start(port, options);
  if (!backend) {
    std::fprintf(stderr, "%s: %s\n", kName, backend.error().message.c_str());
    return 1;
  }
  std::printf("%s listening on %s\n", kName, backend.value()->origin().c_str());
  std::fflush(stdout);

  pollfd stopped{*stop, POLLIN, 0};
  while (poll(&stopped, 1, -1) < 0 && errno == EINTR) {
  }
  backend.value()->stop();
  std::fprintf(stderr, "%s: stopped (%s)\n", kName,
               quillbox::shell::stop_signal_name(quillbox::shell::stop_signal_received()).c_str());
  return 0;
}
