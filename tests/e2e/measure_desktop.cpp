// Figures of the running program on a private desktop (not a test; prints numbers). Run it
// through the display launcher:
//   tests/support/with-display.sh build/<folder>/tests/e2e/measure_desktop [runs]
// Per run, from the moment the process is started:
//   tray      until the fake panel receives the tray item's registration
//   mapped    until the welcome window is on the screen
//   painted   until that window first shows the page (more than half of its pixels differ from
//             what the screen showed there before), polled every 5 ms
// Then, in a second start with the panel hidden (onboarded), after 30 s of idling: resident
// memory (VmRSS and Pss) of the program and of its web engine processes, and the CPU time they
// use over the following 60 s. Medians over the runs close the output.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace quillbox::e2e {
namespace {

struct Proc {
  pid_t pid = 0;
  std::string name;
};

std::string comm(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The fields of /proc/<pid>/stat after the command name.
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream in(text.substr(close + 2));
  std::string f;
  while (in >> f) out.push_back(f);
  return out;  // out[0] is the state (field 3), out[1] the parent (field 4), …
}

// The program and every process below it.
std::vector<Proc> tree(pid_t root) {
  std::vector<Proc> out{{root, comm(root)}};
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::vector<std::string> f = stat_fields(pid);
    if (f.size() > 1) all.emplace_back(pid, std::stoi(f[1]));
  }
  for (size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, parent] : all) {
      if (parent == out[i].pid) out.push_back({pid, comm(pid)});
    }
  }
  return out;
}

long status_kb(pid_t pid, const std::string& key, const std::string& file) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/" + file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

double cpu_seconds(pid_t pid) {
  std::vector<std::string> f = stat_fields(pid);
  if (f.size() < 13) return 0;
  const double ticks = std::stod(f[11]) + std::stod(f[12]);  // utime, stime
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

std::string load() { return run_command({"uptime"}).out; }

struct Figures {
  double tray_ms = -1, mapped_ms = -1, painted_ms = -1;
  double rss_program_mb = -1, pss_program_mb = -1, rss_web_mb = -1, pss_web_mb = -1;
  double cpu_program_s = -1, cpu_web_s = -1;
};

Figures measure_start(const XServer& x) {
  Figures f;
  Session session;
  Keyring keyring;
  StatusNotifierHost host;
  const Image before = x.grab_screen(0, 0, x.screen_width(), x.screen_height());
  Program program(session);
  std::optional<WindowInfo> chat;
  bool painted = false;
  poll_until(
      [&] {
        if (!chat) {
          chat = x.wait_window(program.pid(), is_chat_window, 0ms);
          if (chat) f.mapped_ms = ms_since(program.started(), Clock::now());
        }
        if (chat) {
          Image shot = x.grab_screen(chat->x, chat->y, chat->width, chat->height);
          size_t changed = 0;
          for (int yy = 0; yy < shot.height; ++yy) {
            for (int xx = 0; xx < shot.width; ++xx) {
              changed += (shot.at(xx, yy) & 0xffffffu) !=
                         (before.at(chat->x + xx, chat->y + yy) & 0xffffffu);
            }
          }
          if (changed * 2 > shot.argb.size()) {
            f.painted_ms = ms_since(program.started(), Clock::now());
            painted = true;
          }
        }
        return painted;
      },
      60s, 5ms);
  if (auto reg = host.wait_registration(1, 10s)) f.tray_ms = ms_since(program.started(), reg->at);
  return f;
}

void measure_idle(Figures& f) {
  Session session;
  Keyring keyring;
  StatusNotifierHost host;
  session.write_settings({{"onboarded", true}});
  Program program(session);
  host.wait_registration(1, 30s);
  std::this_thread::sleep_for(30s);
  std::vector<Proc> procs = tree(program.pid());
  f.rss_web_mb = f.pss_web_mb = 0;
  for (const Proc& p : procs) {
    const double rss = static_cast<double>(status_kb(p.pid, "VmRSS", "status")) / 1024.0;
    const double pss = static_cast<double>(status_kb(p.pid, "Pss", "smaps_rollup")) / 1024.0;
    std::printf("    %-22s pid %-7d VmRSS %7.1f MiB  Pss %7.1f MiB\n", p.name.c_str(), p.pid, rss,
                pss);
    if (p.pid == program.pid()) {
      f.rss_program_mb = rss;
      f.pss_program_mb = pss;
    } else {
      f.rss_web_mb += rss;
      f.pss_web_mb += pss;
    }
  }
  std::vector<double> start_cpu;
  for (const Proc& p : procs) start_cpu.push_back(cpu_seconds(p.pid));
  std::this_thread::sleep_for(60s);
  f.cpu_web_s = 0;
  for (size_t i = 0; i < procs.size(); ++i) {
    const double used = cpu_seconds(procs[i].pid) - start_cpu[i];
    if (procs[i].pid == program.pid()) {
      f.cpu_program_s = used;
    } else {
      f.cpu_web_s += used;
    }
  }
}

int run(int runs) {
  XServer x;
  if (!x.ok()) {
    std::fprintf(stderr, "no X server: run this through tests/support/with-display.sh\n");
    return 1;
  }
  std::printf("load before: %s", load().c_str());
  std::vector<Figures> all;
  for (int i = 0; i < runs; ++i) {
    Figures f = measure_start(x);
    std::printf("run %d: tray %.0f ms, welcome mapped %.0f ms, painted %.0f ms\n", i + 1, f.tray_ms,
                f.mapped_ms, f.painted_ms);
    std::fflush(stdout);
    measure_idle(f);
    std::printf(
        "run %d: after 30 s idle: program VmRSS %.1f MiB Pss %.1f MiB; web processes VmRSS %.1f "
        "MiB Pss %.1f MiB; CPU over 60 s: program %.3f s, web processes %.3f s\n",
        i + 1, f.rss_program_mb, f.pss_program_mb, f.rss_web_mb, f.pss_web_mb, f.cpu_program_s,
        f.cpu_web_s);
    std::fflush(stdout);
    all.push_back(f);
  }
  auto med = [&](double Figures::*field) {
    std::vector<double> v;
    for (const Figures& f : all) v.push_back(f.*field);
    return median(v);
  };
  std::printf("load after: %s", load().c_str());
  std::printf("medians of %d runs:\n", runs);
  std::printf("  tray registered      %8.0f ms\n", med(&Figures::tray_ms));
  std::printf("  welcome mapped       %8.0f ms\n", med(&Figures::mapped_ms));
  std::printf("  welcome first paint  %8.0f ms\n", med(&Figures::painted_ms));
  std::printf("  program VmRSS / Pss  %8.1f / %.1f MiB\n", med(&Figures::rss_program_mb),
              med(&Figures::pss_program_mb));
  std::printf("  web procs VmRSS / Pss%8.1f / %.1f MiB\n", med(&Figures::rss_web_mb),
              med(&Figures::pss_web_mb));
  std::printf("  idle CPU over 60 s   program %.3f s, web processes %.3f s\n",
              med(&Figures::cpu_program_s), med(&Figures::cpu_web_s));
  return 0;
}

}  // namespace
}  // namespace quillbox::e2e

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  return quillbox::e2e::run(runs);
}
