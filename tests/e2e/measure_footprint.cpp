// Memory and start-up figures of programs side by side on one private desktop (not a test;
// prints numbers). tools/measure-footprint.sh runs it through the display launcher:
//   measure_footprint RUNS NAIVE PROGRAM...
// Each run starts every program once, one after the other in the order given (alternating, so
// that the machine's load falls on all alike), each in a fresh HOME, as a first start:
//   tray      start → the fake panel receives the tray item's registration (the programs)
//   mapped    start → the first window of the process is on the screen
//   distinct  after the windows are made and settled (a program's welcome panel shown once and
//             hidden with Escape, the naive program's two windows shown), the pages of memory
//             the whole process tree holds: every present page of every process, read from
//             /proc/PID/pagemap, a page shared between processes (libraries, shared memory)
//             counted once. Needs root (the page frame numbers are hidden from others).
// NAIVE is the two-window yardstick (tools/naive_two_windows.cpp): it has no tray. Medians of
// the runs close the output, with each figure's ratio to the first PROGRAM's and to NAIVE's.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "e2e/harness.h"

namespace quillbox::e2e {
namespace {

// Adds the page frame of every present page of the process to `frames`.
void add_frames(pid_t pid, std::unordered_set<uint64_t>& frames) {
  std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
  const int pagemap = open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY);
  if (pagemap < 0) return;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  std::string line;
  std::vector<uint64_t> entries;
  while (std::getline(maps, line)) {
    uint64_t start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) != 2) continue;
    if (line.find("[vsyscall]") != std::string::npos) continue;
    const uint64_t count = (end - start) / page;
    entries.resize(count);
    const ssize_t got = pread(pagemap, entries.data(), count * sizeof(uint64_t),
                              static_cast<off_t>(start / page * sizeof(uint64_t)));
    if (got <= 0) continue;
    for (size_t i = 0; i < static_cast<size_t>(got) / sizeof(uint64_t); ++i) {
      const uint64_t e = entries[i];
      if ((e >> 63) & 1) frames.insert(e & ((uint64_t{1} << 55) - 1));
    }
  }
  close(pagemap);
}

double distinct_mib(pid_t root) {
  std::unordered_set<uint64_t> frames;
  for (pid_t pid : process_tree(root)) add_frames(pid, frames);
  return static_cast<double>(frames.size()) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

double ms_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figures {
  double tray_ms = -1, mapped_ms = -1, distinct = -1;
};

// Waits until the process's tree has stopped growing in memory: the distinct figure changes by
// less than 0.5 MiB over a second (at most 20 s).
double settled_distinct(pid_t root) {
  double last = distinct_mib(root);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(1s);
    const double now = distinct_mib(root);
    if (std::abs(now - last) < 0.5) return now;
    last = now;
  }
  return last;
}

Figures measure_program(const XServer& x, const std::filesystem::path& path) {
  Figures f;
  Session session;
  Keyring keyring;
  StatusNotifierHost host;
  ProgramOptions options;
  options.executable = path;
  options.name = path.filename().string();
  Program program(session, options);
  std::optional<WindowInfo> panel = x.wait_window(program.pid(), is_chat_window, 60s);
  if (panel) f.mapped_ms = ms_since(program.started(), Clock::now());
  if (auto reg = host.wait_registration(1, 60s)) f.tray_ms = ms_since(program.started(), reg->at);
  if (!panel) return f;
  wait_settled([&] { return x.grab_window(panel->id); }, 20s);
  auto shown = [&] {
    for (const WindowInfo& w : x.windows_of(program.pid())) {
      if (w.viewable && is_chat_window(w)) return true;
    }
    return false;
  };
  poll_until(
      [&] {
        run_command({"xdotool", "key", "Escape"});
        return poll_until([&] { return !shown(); }, 1s, 20ms);
      },
      20s, 0ms);
  f.distinct = settled_distinct(program.pid());
  return f;
}

Figures measure_naive(const XServer& x, const std::filesystem::path& path) {
  Figures f;
  Session session;
  ProgramOptions options;
  options.executable = path;
  options.name = "naive";
  Program program(session, options);
  std::optional<WindowInfo> first = x.wait_window(
      program.pid(), [](const WindowInfo& w) { return w.width > 100; }, 60s);
  if (!first) return f;
  f.mapped_ms = ms_since(program.started(), Clock::now());
  poll_until([&] { return x.windows_of(program.pid()).size() >= 2; }, 30s);
  for (const WindowInfo& w : x.windows_of(program.pid())) {
    wait_settled([&] { return x.grab_window(w.id); }, 20s);
  }
  f.distinct = settled_distinct(program.pid());
  return f;
}

int run(int runs, const std::filesystem::path& naive, const std::vector<std::string>& programs) {
  XServer x;
  if (!x.ok()) {
    std::fprintf(stderr, "no X server: run this through tests/support/with-display.sh\n");
    return 1;
  }
  std::printf("load before: %s", run_command({"uptime"}).out.c_str());
  std::vector<std::string> names = programs;
  names.push_back(naive.string());
  std::vector<std::vector<Figures>> all(names.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t p = 0; p < names.size(); ++p) {
      const bool is_naive = p == programs.size();
      Figures f = is_naive ? measure_naive(x, names[p]) : measure_program(x, names[p]);
      std::printf("run %d %-40s tray %7.0f ms  mapped %7.0f ms  distinct %7.1f MiB\n", i + 1,
                  names[p].c_str(), f.tray_ms, f.mapped_ms, f.distinct);
      std::fflush(stdout);
      all[p].push_back(f);
    }
  }
  std::printf("load after: %s", run_command({"uptime"}).out.c_str());
  auto med = [&](size_t p, double Figures::*field) {
    std::vector<double> v;
    for (const Figures& f : all[p]) v.push_back(f.*field);
    return median(v);
  };
  const size_t first = 0, yard = programs.size();
  std::printf("\nmedians of %d alternating runs\n", runs);
  std::printf("%-40s %9s %7s %9s %7s %12s %9s\n", "program", "tray ms", "/first", "mapped ms",
              "/first", "distinct MiB", "/naive");
  for (size_t p = 0; p < names.size(); ++p) {
    const double tray = med(p, &Figures::tray_ms);
    const double mapped = med(p, &Figures::mapped_ms);
    const double distinct = med(p, &Figures::distinct);
    const double first_tray = med(first, &Figures::tray_ms);
    std::printf("%-40s %9.0f %7.2f %9.0f %7.2f %12.1f %9.3f\n", names[p].c_str(), tray,
                tray > 0 && first_tray > 0 ? tray / first_tray : -1, mapped,
                mapped / med(first, &Figures::mapped_ms), distinct,
                distinct / med(yard, &Figures::distinct));
  }
  return 0;
}

}  // namespace
}  // namespace quillbox::e2e

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: measure_footprint RUNS NAIVE PROGRAM...\n");
    return 2;
  }
  std::vector<std::string> programs(argv + 3, argv + argc);
  return quillbox::e2e::run(std::max(1, std::atoi(argv[1])), argv[2], programs);
}
