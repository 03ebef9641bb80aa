// A program on the gtk backend that the lifecycle tests run as a child process:
//   lifecycle_probe <folder> quit     puts a text on the clipboard and quits
//   lifecycle_probe <folder> signal   puts a text on the clipboard, shows a tray icon, writes the
//                                     path of its image to <folder>/ready and runs until a
//                                     signal ends it
//   lifecycle_probe <folder> restart  puts a text on the clipboard, opens a page (so that web
//                                     processes run), writes the pids of its children to
//                                     <folder>/children-before and restarts; the restarted
//                                     program writes its children to <folder>/children-after
//                                     and its open descriptors to <folder>/fds-after, first
//                                     thing, and ends with status 0.
// The clipboard text is "<mode> text of the old program".
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/clipboard.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/shell.h"

namespace {

namespace fs = std::filesystem;
using namespace quillbox;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The processes whose parent is this one, one "<pid> <state> <name>" a line.
std::string children() {
  std::string out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == static_cast<long>(getpid())) {
      const size_t open = stat.find('(');
      const std::string name = open < close ? stat.substr(open + 1, close - open - 1) : "";
      out += entry.path().filename().string() + " " + state + " " + name + "\n";
    }
  }
  return out;
}

// The descriptors open now, beyond the standard three, one "<fd> <target>" a line.
std::string descriptors() {
  std::string out;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    names.push_back(entry.path().filename().string());
  }
  for (const std::string& name : names) {
    const int fd = std::atoi(name.c_str());
    if (fd <= 2) continue;
    std::error_code link_ec;
    const fs::path target = fs::read_symlink("/proc/self/fd/" + name, link_ec);
    if (link_ec) continue;  // the directory listing's own descriptor, closed meanwhile
    if (target.string().rfind("/proc/", 0) == 0) continue;
    out += name + " " + target.string() + "\n";
  }
  return out;
}

shell::Context probe_context() {
  shell::Context c;
  c.product_name = "Quillbox";
  c.version = "0.1.2";
  c.identifier = "com.quillbox.desktop.lifecycle";
  c.content_security_policy = "default-src 'self'";
  c.asset = [](std::string_view path) -> std::optional<std::string> {
    if (path == "/page.html") {
      return std::string(
          "<!doctype html><html><head><meta charset=\"utf-8\">"
          "<script src=\"page.js\"></script></head><body>page</body></html>");
    }
    if (path == "/page.js") return std::string("Shell.invoke('loaded');");
    return std::nullopt;
  };
  c.page_scripts = {read_file(QB_SHELL_PAGE_SCRIPT)};
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lifecycle_probe <folder> quit|restart\n");
    return 2;
  }
  const fs::path folder = argv[1];
  const std::string mode = argv[2];
  const fs::path marker = folder / "restarted";
  if (fs::exists(marker)) {
    write_file(folder / "fds-after", descriptors());
    write_file(folder / "children-after", children());
    return 0;
  }

  std::shared_ptr<platform::Clipboard> clipboard = platform::linux_os::make_gtk_clipboard();
  auto owned_backend = std::make_unique<shell::gtk::GtkBackend>();
  shell::gtk::GtkBackend* backend = owned_backend.get();
  shell::Builder builder(std::move(owned_backend));
  builder.args(std::vector<std::string>(argv, argv + argc));
  builder.command_handler([folder, marker](shell::Invoke call) {
    if (call.command() != "loaded") return false;
    call.resolve(nullptr);
    write_file(folder / "children-before", children());
    write_file(marker, "");
    Result<void> restarted = call.app().restart();
    std::fprintf(stderr, "restart failed: %s\n", restarted.error().message.c_str());
    std::exit(3);
  });
  builder.setup([clipboard, mode, backend, folder](shell::App app) -> Result<void> {
    std::shared_ptr<platform::Pasteboard> board = clipboard->general_pasteboard();
    if (!board) return make_error("no clipboard");
    Result<void> written = board->write_text(mode + " text of the old program");
    if (!written) return written;
    if (mode == "quit") {
      app.exit(0);
      return ok();
    }
    if (mode == "signal") {
      shell::TrayIconConfig tray;
      tray.id = "main";
      tray.icon = {1, 1, std::string(4, '\xff')};
      tray.tooltip = "Quillbox";
      Result<void> added =
          app.add_tray_icon(std::move(tray), [](shell::App, const std::string&) {});
      if (!added) return added;
      write_file(folder / "ready", backend->tray_icon_path("main").value_or(""));
      return ok();
    }
    shell::WindowConfig page;
    page.label = "page";
    page.url = "page.html";
    page.inner_size = {200, 100};
    Result<shell::Window> made = app.create_window(page);
    if (!made) return made.error();
    return ok();
  });
  Result<shell::BuiltApp> built = builder.build(probe_context());
  if (!built) {
    std::fprintf(stderr, "not built: %s\n", built.error().message.c_str());
    return 2;
  }
  return built->run();
}
