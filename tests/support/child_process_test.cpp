// Programs run as child processes: lines read within their bound, bounds that pass, exit and
// signal statuses, the streams and the environment they are given, and an end that leaves no
// process of the child's group behind.
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quillbox::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> sh(const std::string& script) { return {"sh", "-c", script}; }

// Pipes for all three streams; a group of its own, so that what the shell starts ends with the
// test.
ChildOptions piped() {
  ChildOptions options;
  options.in = Stream::pipe();
  options.out = Stream::pipe();
  options.err = Stream::pipe();
  options.own_group = true;
  return options;
}

// The processes of group `group` that have not ended (zombies left out).
std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> out;
  for (const ProcessEntry& p : processes()) {
    if (p.group == group && p.state != 'Z') out.push_back(p.pid);
  }
  return out;
}

TEST(ChildProcess, ReadsLinesAsTheyCome) {
  ChildProcess child(sh("echo one; sleep 0.2; printf 'two\\nthree'"), piped());
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.read_line(), "one");
  EXPECT_EQ(child.read_line(), "two");
  // The output ends without a line feed: no line, and the rest is still there to read.
  EXPECT_EQ(child.read_line(), std::nullopt);
  EXPECT_EQ(child.read_all(), "three");
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(ChildProcess, AReadOrAWaitEndsAtItsBoundWhenNothingComes) {
  ChildProcess child(sh("sleep 60; echo late"), piped());
  ASSERT_TRUE(child.started());
  // Each ends at its bound, not held until the child writes or ends.
  Clock::time_point start = Clock::now();
  EXPECT_EQ(child.read_line(300ms), std::nullopt);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 30s);
  start = Clock::now();
  EXPECT_EQ(child.wait_exit(300ms), std::nullopt);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_TRUE(child.running());
}

struct Ending {
  const char* name;
  const char* script;
  int signal;  // sent by the test once the child has said it runs; 0: none
  int status;
  int end_signal;  // 0: none
};

void PrintTo(const Ending& e, std::ostream* out) { *out << e.name; }

class Endings : public ::testing::TestWithParam<Ending> {};

TEST_P(Endings, GiveTheExitStatusOr128PlusTheSignal) {
  const Ending& e = GetParam();
  ChildProcess child(sh(e.script), piped());
  ASSERT_TRUE(child.started());
  if (e.signal != 0) {
    ASSERT_EQ(child.read_line(), "running");
    ASSERT_TRUE(child.signal(e.signal));
  }
  EXPECT_EQ(child.wait_exit(), e.status);
  EXPECT_FALSE(child.running());
  EXPECT_EQ(child.wait_exit(0ms), e.status);  // asked again, the same
  EXPECT_EQ(child.end_signal(),
            e.end_signal != 0 ? std::optional<int>(e.end_signal) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    ChildProcess, Endings,
    ::testing::Values(Ending{"exits_zero", "true", 0, 0, 0},
                      Ending{"exits_three", "exit 3", 0, 3, 0},
                      // A status above 128 is no signal.
                      Ending{"exits_130", "exit 130", 0, 130, 0},
                      Ending{"ends_itself_by_a_signal", "kill -TERM $$", 0, 128 + SIGTERM, SIGTERM},
                      Ending{"killed", "echo running; sleep 60", SIGKILL, 128 + SIGKILL, SIGKILL},
                      Ending{"terminated", "echo running; sleep 60", SIGTERM, 128 + SIGTERM,
                             SIGTERM}),
    [](const ::testing::TestParamInfo<Ending>& info) { return info.param.name; });

TEST(ChildProcess, AProgramThatIsNotThereDoesNotStart) {
  ChildProcess child({"/nonexistent/program"}, piped());
  EXPECT_FALSE(child.started());
  EXPECT_EQ(child.wait_exit(0ms), std::nullopt);
  EXPECT_FALSE(child.running());
  EXPECT_FALSE(child.write("x"));
  EXPECT_EQ(child.read_line(0ms), std::nullopt);
}

TEST(ChildProcess, ArgumentsArePassedAsTheyAreAndTheProgramIsFoundInPath) {
  const std::string odd = "a b;$(x) 'q'";
  ChildProcess child({"printf", "%s|", odd, ""}, piped());
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.read_all(), odd + "||");
}

TEST(ChildProcess, TakesItsInputFromTheTestAndItsEnd) {
  ChildProcess child({"cat"}, piped());
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.write("hello\n"));
  EXPECT_EQ(child.read_line(), "hello");
  ASSERT_TRUE(child.write("more"));
  child.close_input();
  EXPECT_EQ(child.read_all(), "more");
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(ChildProcess, AWriteToAChildThatEndedFailsWithoutEndingTheTest) {
  ChildProcess child(sh("exec 0<&-; echo closed; sleep 60"), piped());
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.read_line(), "closed");
  EXPECT_FALSE(child.write("nobody reads this\n"));
}

TEST(ChildProcess, KeepsItsOutputAndErrorApart) {
  ChildProcess child(sh("echo out; echo err >&2; echo out2"), piped());
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_EQ(child.read_all(ChildProcess::Pipe::err), "err\n");
  EXPECT_EQ(child.read_all(ChildProcess::Pipe::out), "out\nout2\n");
}

TEST(ChildProcess, EndsEvenWhenItWritesMoreThanAPipeHolds) {
  // Its output is read while the test waits for its end: the child never blocks on a full pipe.
  ChildProcess child({"head", "-c", "1000000", "/dev/zero"}, piped());
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_EQ(child.read_all().size(), 1000000u);
}

TEST(ChildProcess, OutputHandedToAChildOfItsOwnDoesNotHoldUpAReadOfWhatIsThere) {
  // The shell ends at once; the sleep it started keeps the output pipe open.
  ChildProcess child(sh("echo before; sleep 60 & echo after"), piped());
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait_exit(), 0);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(child.read_all(ChildProcess::Pipe::out, 0ms), "before\nafter\n");
  EXPECT_LT(Clock::now() - start, 30s);
}

TEST(ChildProcess, StreamsGoToNullOrToFiles) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "qb-child";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::ofstream(dir / "input") << "from a file\n";
  std::ofstream(dir / "log") << "kept\n";
  std::ofstream(dir / "out") << "emptied first\n";
  ChildOptions options;
  options.in = Stream::file(dir / "input");
  options.out = Stream::file(dir / "out");
  options.err = Stream::file(dir / "log", true);
  {
    ChildProcess child(sh("cat; echo err >&2"), options);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait_exit(), 0);
  }
  EXPECT_EQ(read(dir / "out"), "from a file\n");
  EXPECT_EQ(read(dir / "log"), "kept\nerr\n");

  options.in = Stream::null();
  options.out = Stream::pipe();
  options.err = Stream::null();
  ChildProcess quiet(sh("cat; echo err >&2; echo done"), options);
  ASSERT_TRUE(quiet.started());
  EXPECT_EQ(quiet.read_all(), "done\n");  // nothing read from /dev/null, nothing of stderr
  std::filesystem::remove_all(dir);
}

TEST(ChildProcess, ItsEnvironmentIsTheTestsWithEntriesSetAndRemoved) {
  ASSERT_EQ(setenv("QB_CHILD_KEPT", "kept", 1), 0);
  ASSERT_EQ(setenv("QB_CHILD_REMOVED", "there", 1), 0);
  ASSERT_EQ(setenv("QB_CHILD_REPLACED", "old", 1), 0);
  ChildOptions options = piped();
  options.env = {{"QB_CHILD_REMOVED", std::nullopt},
                 {"QB_CHILD_REPLACED", "new"},
                 {"QB_CHILD_ADDED", "added"}};
  ChildProcess child(
      sh("echo \"$QB_CHILD_KEPT|${QB_CHILD_REMOVED-unset}|$QB_CHILD_REPLACED|$QB_CHILD_ADDED\""),
      options);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.read_line(), "kept|unset|new|added");
  for (const char* name : {"QB_CHILD_KEPT", "QB_CHILD_REMOVED", "QB_CHILD_REPLACED"}) {
    unsetenv(name);
  }
}

TEST(ChildProcess, HasNothingOpenButItsStandardStreams) {
  // A descriptor of the test's that would be inherited.
  const int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  ChildProcess child(sh("ls /proc/self/fd"), piped());
  close(leak);
  ASSERT_TRUE(child.started());
  // 0, 1, 2 and the folder ls reads the list from.
  std::vector<std::string> fds;
  for (std::optional<std::string> line; (line = child.read_line());) fds.push_back(*line);
  ASSERT_EQ(fds.size(), 4u) << ::testing::PrintToString(fds);
  EXPECT_EQ(std::vector<std::string>(fds.begin(), fds.begin() + 3),
            (std::vector<std::string>{"0", "1", "2"}));
}

struct Group {
  const char* name;
  const char* script;  // says "running" once its members run
  std::chrono::milliseconds grace;
};

void PrintTo(const Group& g, std::ostream* out) { *out << g.name; }

class Groups : public ::testing::TestWithParam<Group> {};

TEST_P(Groups, EndWithTheChildLeavingNoProcessBehind) {
  const Group& g = GetParam();
  pid_t group = 0;
  {
    ChildProcess child(sh(g.script), piped());
    ASSERT_TRUE(child.started());
    group = child.pid();
    ASSERT_EQ(getpgid(child.pid()), child.pid());
    ASSERT_EQ(child.read_line(), "running");
    EXPECT_GE(live_members(group).size(), 1u);
    child.stop(g.grace);
  }
  EXPECT_EQ(live_members(group), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    ChildProcess, Groups,
    ::testing::Values(
        // The shell and two programs it started, all ending at SIGTERM.
        Group{"running", "sleep 60 & sleep 60 & echo running; wait", 10000ms},
        // The shell has ended; what it started runs on in the group.
        Group{"leader_ended", "sleep 60 & sleep 60 & echo running", 10000ms},
        // Nothing of it ends at SIGTERM: SIGKILL after the grace.
        Group{"deaf_to_sigterm", "trap '' TERM; sleep 60 & echo running; wait", 300ms}),
    [](const ::testing::TestParamInfo<Group>& info) { return info.param.name; });

TEST(ChildProcess, TheDestructorEndsTheGroup) {
  pid_t group = 0;
  {
    ChildProcess child(sh("sleep 60 & echo running; wait"), piped());
    ASSERT_TRUE(child.started());
    group = child.pid();
    ASSERT_EQ(child.read_line(), "running");
  }
  EXPECT_EQ(live_members(group), std::vector<pid_t>{});
}

TEST(ChildProcess, WithoutAGroupOfItsOwnOnlyTheChildIsEnded) {
  ChildOptions options = piped();
  options.own_group = false;
  pid_t started = 0;
  {
    ChildProcess child(sh("sleep 60 & echo $!; wait"), options);
    ASSERT_TRUE(child.started());
    const std::optional<std::string> line = child.read_line();
    ASSERT_TRUE(line);
    started = std::stoi(*line);
  }
  // The program the shell started is in the test's group and was not signalled.
  EXPECT_EQ(kill(started, 0), 0);
  kill(started, SIGKILL);
}

}  // namespace
}  // namespace quillbox::testing
