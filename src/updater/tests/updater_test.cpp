// The update entry, the checks, the download and the install, driven through the headless
// shell against a manifest and archive served on 127.0.0.1, with the runtime's sleeps on a
// manual clock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "updater/tests/updater_fixture.h"

namespace quillbox::updater::testing {
namespace {

namespace fixtures = quillbox::shell::update::testing;

// ---------------------------------------------------------------------------------------------
// The entry and its labels

TEST_F(UpdaterTest, TheEntryStartsIdle) {
  // With the defaults, start() installs over "quillbox" in the test's folder, checks the test
  // server's /latest.json and puts the runtime's sleeps on the manual clock. No check runs until
  // one is called, so the entry is idle and enabled, no check is flagged and nothing is pending.
  start();
  EXPECT_EQ(entry(), kIdle);
  EXPECT_EQ(updater().menu_item.get()->id(), "update");
  EXPECT_FALSE(updater().checking.load());
  EXPECT_FALSE(has_pending());
}

// With no translation set, ready_label falls back to the English default. The cases below cover
// several placeholders, none, the placeholder alone, an unclosed brace (kept as written) and an
// empty translation (shown empty, not replaced by the default).
TEST_F(UpdaterTest, EveryVersionPlaceholderIsReplaced) {
  EXPECT_EQ(ready_label("2.0.0"), "Restart to Update to 2.0.0");
  struct Case {
    const char* translated;
    const char* shown;
  } cases[] = {
      {"Neu starten für {version} ({version})", "Neu starten für 2.0.0 (2.0.0)"},
      {"Neu starten", "Neu starten"},
      {"{version}", "2.0.0"},
      {"{version", "{version"},
      {"", ""},
  };
  // SetUp and TearDown both clear TRAY_LABELS, so the labels set in this loop cannot reach another
  // test.
  for (const Case& c : cases) {
    TRAY_LABELS.set({{"updateReady", c.translated}});
    EXPECT_EQ(ready_label("2.0.0"), c.shown) << c.translated;
  }
}

// With menu_item emptied, neither set_update_item nor show_idle_unless_busy has an entry to
// change. The tray still showing kIdle afterwards proves neither call reached it.
TEST_F(UpdaterTest, SetUpdateItemWithoutAnEntryChangesNothing) {
  start();
  std::optional<shell::MenuItem> kept = updater().menu_item.get();
  updater().menu_item.set(std::nullopt);
  set_update_item(app(), "changed", false);
  show_idle_unless_busy(app());
  // The item is put back so the updater holds its entry again for the rest of the test and for
  // teardown.
  updater().menu_item.set(kept);
  EXPECT_EQ(entry(), kIdle);
}

// entry() reads the tray's drawn item, so a torn update would show as text from one caller with
// the enabled state of the other.
TEST_F(UpdaterTest, ConcurrentCallersNeverMixTextAndEnabledState) {
  start();
  // Two threads set opposite pairs at the same moment, many times; whichever comes last, the
  // entry shows one caller's text with that caller's state.
  for (int round = 0; round < 200; ++round) {
    // A fresh counter each round; each thread spins until both have arrived, so the two
    // set_update_item calls start as close together as the scheduler allows.
    std::atomic<int> ready{0};
    auto caller = [&](const char* text, bool enabled) {
      ++ready;
      while (ready.load() < 2) {
      }
      set_update_item(app(), text, enabled);
    };
    std::thread a(caller, "A", true);
    std::thread b(caller, "B", false);
    a.join();
    b.join();
    const Entry now = entry();
    // ASSERT stops at the first mixed round, and the streamed message names that round.
    ASSERT_TRUE(now == (Entry{"A", true}) || now == (Entry{"B", false}))
        << "round " << round << ": " << now;
  }
}

// show_update_status shows the text disabled and spawns a reset that sleeps on the manual clock.
// Advancing 4999 ms of the 5000 leaves the reset asleep; the last 1 ms wakes it.
TEST_F(UpdaterTest, AStatusLineReturnsToIdleAfterFiveSeconds) {
  start();
  show_update_status(app(), "Status");
  EXPECT_EQ(entry(), (Entry{"Status", false}));
  advance_when_sleeping(1, 4999ms);
  EXPECT_EQ(clock_->sleepers(), 1u);  // the reset still waits
  EXPECT_EQ(entry(), (Entry{"Status", false}));
  clock_->advance(1ms);
  EXPECT_TRUE(wait_entry(kIdle)) << entry();
}

// Changing TRAY_LABELS alone redraws nothing; show_idle_unless_busy applies the new labels, and
// only to an idle entry.
TEST_F(UpdaterTest, NewLabelsRelabelTheIdleEntryButNotABusyOne) {
  start();
  const LabelMap german = {{"updateIdle", "Nach Updates suchen…"},
                           {"updateChecking", "Suche nach Updates…"},
                           {"updateReady", "Neu starten für {version}"}};
  // Idle: the new language at once.
  TRAY_LABELS.set(german);
  show_idle_unless_busy(app());
  EXPECT_EQ(entry(), (Entry{"Nach Updates suchen…", true}));

  // A check that runs keeps its label.
  TRAY_LABELS.set({});
  // held_reply sends the manifest's head at once and holds its body until the gate opens;
  // CheckThread opens the gate in finish() or its destructor.
  Gate gate;
  server_.on("GET", "/latest.json", held_reply(manifest("2.0.0", good_signature()), gate));
  server_.on("GET", "/quillbox.tar.gz", Reply(200).body(archive_));
  CheckThread check(app(), false, gate);
  ASSERT_TRUE(server_.wait_for_requests(1, 5000ms));
  ASSERT_TRUE(wait_entry(kChecking)) << entry();
  TRAY_LABELS.set(german);
  show_idle_unless_busy(app());
  EXPECT_EQ(entry(), kChecking);

  // Ready: the ready text stays in the language it was made in, until the updater sets it.
  TRAY_LABELS.set({});
  // finish() opens the gate and joins, so the check, and with it the download, has completed when
  // the entry is read.
  check.finish();
  ASSERT_EQ(entry(), ready("2.0.0"));
  TRAY_LABELS.set(german);
  show_idle_unless_busy(app());
  EXPECT_EQ(entry(), ready("2.0.0"));
}

// ---------------------------------------------------------------------------------------------
// Checks

TEST_F(UpdaterTest, ABackgroundCheckWithNoNewerReleaseStaysIdleAndSilent) {
  // The held manifest keeps the check in progress long enough to observe the checking entry and
  // the checking flag from this thread.
  Gate gate;
  server_.on("GET", "/latest.json", held_reply(manifest("0.1.2", "c2ln"), gate));
  start();
  ::testing::internal::CaptureStderr();
  CheckThread check(app(), false, gate);
  ASSERT_TRUE(server_.wait_for_requests(1, 5000ms));
  EXPECT_TRUE(wait_entry(kChecking)) << entry();
  EXPECT_TRUE(updater().checking.load());
  check.finish();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(entry(), kIdle);
  EXPECT_FALSE(updater().checking.load());
  EXPECT_FALSE(has_pending());
  // No status line, so no reset task: one would sleep on the clock, which does not move.
  EXPECT_TRUE(running_->settle());
  EXPECT_EQ(clock_->sleepers(), 0u);
}

// A manual check with no newer release shows kUpToDate and spawns one reset; 4 s leaves it asleep
// and the fifth second wakes it.
TEST_F(UpdaterTest, AManualCheckWithNoNewerReleaseSaysUpToDateForFiveSeconds) {
  serve_no_update();
  start();
  ::testing::internal::CaptureStderr();
  check_for_update(app(), true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(entry(), kUpToDate);
  advance_when_sleeping(1, 4s);
  EXPECT_EQ(clock_->sleepers(), 1u);  // the reset still waits
  EXPECT_EQ(entry(), kUpToDate);
  clock_->advance(1s);
  EXPECT_TRUE(wait_entry(kIdle)) << entry();
}

// A background check that finds 2.0.0 downloads it at once: exactly two requests, the manifest and
// then the archive, the second asking for application/octet-stream.
TEST_F(UpdaterTest, ANewerReleaseIsDownloadedAndOffered) {
  serve_release();
  start();
  ::testing::internal::CaptureStderr();
  check_for_update(app(), false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(entry(), ready("2.0.0"));
  EXPECT_FALSE(updater().checking.load());
  EXPECT_TRUE(same_bytes(pending_archive(), archive_));
  EXPECT_EQ(updater().pending.lock()->value().update.version, "2.0.0");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path(), "/latest.json");
  EXPECT_EQ(requests[1].path(), "/quillbox.tar.gz");
  EXPECT_EQ(requests[1].header("Accept"), "application/octet-stream");
}

// The signature is valid for the archive, yet no archive request is made: the manifest's version
// is compared first, and a version equal to the running one is up to date.
TEST_F(UpdaterTest, AManifestOfTheRunningVersionIsNoUpdate) {
  server_.on("GET", "/latest.json", Reply::json(200, manifest("0.1.2", good_signature())));
  server_.on("GET", "/quillbox.tar.gz", Reply(200).body(archive_));
  start();
  check_for_update(app(), true);
  EXPECT_EQ(entry(), kUpToDate);
  EXPECT_FALSE(has_pending());
  EXPECT_EQ(requests_for("/quillbox.tar.gz"), 0u);
}

TEST_F(UpdaterTest, EveryFailedDownloadIsOneLineAndNothingPending) {
  // Flipping the low bit of one byte keeps the archive's size but breaks its signature.
  std::string tampered = archive_;
  tampered[100] ^= 1;
  const std::string good = good_signature();
  struct Case {
    const char* name;
    std::string signature;
    Reply archive;
    const char* error;
  };
  // A fresh TestKey signs "another key", so that signature does not come from the public key the
  // updater was given in the component settings.
  const std::vector<Case> cases = {
      {"tampered archive", good, Reply(200).body(tampered),
       "the update signature does not match the downloaded archive"},
      {"another key", TestKey().signature(archive_), Reply(200).body(archive_),
       "the update was signed with another key"},
      {"wrong trusted-comment version",
       key_.signature(archive_, TestKey::Form::Prehashed, "timestamp:1\tversion:1.0.0"),
       Reply(200).body(archive_),
       "the update archive is signed as version 1.0.0, but the manifest announces 2.0.0"},
      {"truncated signature", good.substr(0, 120), Reply(200).body(archive_),
       "the update signature is not valid"},
      {"download not found", good, Reply(404), "Download request failed with status: 404"},
  };
  start();
  for (bool manual : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (manual ? ", manual" : ", background"));
      // Each iteration enqueues one manifest reply and one archive reply, so every case is
      // answered with its own signature and archive.
      server_.enqueue("GET", "/latest.json", Reply::json(200, manifest("2.0.0", c.signature)));
      server_.enqueue("GET", "/quillbox.tar.gz", c.archive);
      ::testing::internal::CaptureStderr();
      check_for_update(app(), manual);
      const std::string err = ::testing::internal::GetCapturedStderr();
      // rfind(..., 0) == 0 checks that the message starts with the prefix. Together with the
      // newline count and the last character, this proves each failure is exactly one line.
      EXPECT_EQ(err.rfind("Quillbox: update check failed: ", 0), 0u) << err;
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_EQ(err.back(), '\n');
      EXPECT_FALSE(has_pending());
      EXPECT_FALSE(updater().checking.load());
      if (manual) {
        EXPECT_EQ(entry(), kCheckFailed);
        // Only a manual check shows kCheckFailed and spawns a reset; a background failure leaves
        // the entry idle with no reset task.
        advance_when_sleeping(1, kStatusDuration);
        EXPECT_TRUE(wait_entry(kIdle)) << entry();
        // Waiting until the woken reset has ended keeps the next case's advance_when_sleeping(1,
        // ...) from counting this case's sleeper.
        ASSERT_TRUE(desktop_->wait_until([&] { return clock_->sleepers() == 0; }));
      } else {
        EXPECT_EQ(entry(), kIdle);
        EXPECT_TRUE(running_->settle());
        EXPECT_EQ(clock_->sleepers(), 0u);
      }
    }
  }
}

// The archive is signed correctly with key_ and the right version, so it fails only the check that
// its program is an ELF executable.
TEST_F(UpdaterTest, AnArchiveThatCannotBeInstalledIsAFailedCheckAndNotOfferedAgain) {
  // Properly signed, but its program is a text file.
  const std::string text = fixtures::update_archive("#!/bin/sh\necho 'Quillbox 2.0.0'\n");
  server_.on("GET", "/latest.json",
             Reply::json(200, manifest("2.0.0", key_.signature(text, TestKey::Form::Prehashed,
                                                               "timestamp:1\tversion:2.0.0"))));
  server_.on("GET", "/quillbox.tar.gz", Reply(200).body(text));
  start();
  ::testing::internal::CaptureStderr();
  check_for_update(app(), true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Quillbox: update check failed: release 2.0.0 cannot be installed: the new program "
            "cannot run on this machine: it is not an ELF executable\n");
  EXPECT_EQ(entry(), kCheckFailed);
  EXPECT_FALSE(has_pending());
  advance_when_sleeping(1, kStatusDuration);
  ASSERT_TRUE(wait_entry(kIdle)) << entry();
  ASSERT_TRUE(desktop_->wait_until([&] { return clock_->sleepers() == 0; }));

  // The next check reads the same manifest: refused again without a download.
  ::testing::internal::CaptureStderr();
  // The refusal is remembered: the same manifest costs a manifest request but no second download,
  // giving the 2 and 1 counted below.
  check_for_update(app(), false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Quillbox: update check failed: release 2.0.0 was refused (", 0), 0u) << err;
  EXPECT_EQ(entry(), kIdle);
  EXPECT_FALSE(has_pending());
  EXPECT_EQ(requests_for("/latest.json"), 2u);
  EXPECT_EQ(requests_for("/quillbox.tar.gz"), 1u);

  // A new manifest with a release that installs is offered.
  serve_release();
  check_for_update(app(), false);
  EXPECT_EQ(entry(), ready("2.0.0"));
  EXPECT_TRUE(same_bytes(pending_archive(), archive_));
}

TEST_F(UpdaterTest, AManualCheckWithNoServerSaysItCouldNotCheck) {
  // ClosedPort gives an origin on which nothing accepts connections, so the manifest request
  // itself fails.
  quillbox::test::ClosedPort closed;
  start(std::nullopt, closed.origin() + "/latest.json");
  ::testing::internal::CaptureStderr();
  check_for_update(app(), true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Quillbox: update check failed: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(entry(), kCheckFailed);
}

TEST_F(UpdaterTest, ACheckWhileAnotherRunsChangesNothing) {
  Gate gate;
  server_.on("GET", "/latest.json", held_reply(manifest("0.1.2", "c2ln"), gate));
  start();
  CheckThread first(app(), false, gate);
  ASSERT_TRUE(server_.wait_for_requests(1, 5000ms));
  ASSERT_TRUE(wait_entry(kChecking));

  ::testing::internal::CaptureStderr();
  // Because the first check is still in progress, this manual check shows no status and spawns no
  // reset, which settle and the zero sleeper count confirm.
  check_for_update(app(), true);  // returns at once: no status line of its own
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(entry(), kChecking);
  EXPECT_TRUE(running_->settle());
  EXPECT_EQ(clock_->sleepers(), 0u);

  first.finish();
  EXPECT_EQ(entry(), kIdle);  // the background check's outcome
  // One request in all: the second check never reached the server.
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(UpdaterTest, ACheckWhileAnUpdateIsPendingChangesNothing) {
  serve_release();
  start();
  check_for_update(app(), false);
  ASSERT_EQ(entry(), ready("2.0.0"));
  // Neither a manual nor a background check fetches anything while 2.0.0 is pending; the two
  // requests are the first check's manifest and archive.
  check_for_update(app(), true);
  check_for_update(app(), false);
  EXPECT_EQ(entry(), ready("2.0.0"));
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_TRUE(same_bytes(pending_archive(), archive_));
  EXPECT_TRUE(running_->settle());
  EXPECT_EQ(clock_->sleepers(), 0u);
}

// The status reset is already sleeping when the check starts. When it wakes, it must leave a
// running check's entry alone.
TEST_F(UpdaterTest, AStatusLineDoesNotOverwriteACheckThatRunsAtItsEnd) {
  Gate gate;
  server_.on("GET", "/latest.json", held_reply(manifest("0.1.2", "c2ln"), gate));
  start();
  show_update_status(app(), "Status");
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 5000ms));
  CheckThread check(app(), false, gate);
  ASSERT_TRUE(server_.wait_for_requests(1, 5000ms));
  ASSERT_TRUE(wait_entry(kChecking));
  clock_->advance(kStatusDuration);
  // settle returns once the woken reset has run to its end, so the kChecking read next is the
  // reset's final effect.
  ASSERT_TRUE(running_->settle());  // the woken reset has run to its end
  EXPECT_EQ(entry(), kChecking);
  check.finish();
  EXPECT_EQ(entry(), kIdle);
}

TEST_F(UpdaterTest, AManifestAddressThatIsNotAUrlIsABrokenBuild) {
  // The threadsafe style runs the death statement in a freshly started test binary, which avoids
  // forking a process that already runs the server's and the runtime's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        start(std::nullopt, "not a url");
        check_for_update(app(), true);
      },
      "valid downloadUrl in brand.json");
}

// ---------------------------------------------------------------------------------------------
// The background loop

TEST_F(UpdaterTest, TheLoopChecksAfterThirtySecondsThenSixHoursAfterEachCheckEnds) {
  // Only the first manifest reply is enqueued and held; every later manifest request falls through
  // to serve_no_update's reply.
  Gate first_reply;
  server_.enqueue("GET", "/latest.json", held_reply(manifest("0.1.2", "c2ln"), first_reply));
  serve_no_update();
  start();
  app().runtime().spawn([clone = app()] { update_loop(clone); });

  // The loop's first sleep is 30 s: after 29 s it still sleeps and no request has been made; the
  // last second starts the check.
  advance_when_sleeping(1, 29s);
  EXPECT_EQ(clock_->sleepers(), 1u);  // still asleep one second before the first check
  EXPECT_EQ(server_.request_count(), 0u);
  clock_->advance(1s);
  ASSERT_TRUE(server_.wait_for_requests(1, 5000ms));
  ASSERT_TRUE(wait_entry(kChecking));
  // The check takes six hours; the next one is counted from its end.
  clock_->advance(kCheckInterval);
  first_reply.open();
  ASSERT_TRUE(wait_entry(kIdle));
  // The second sleep begins when the first check ends: after the interval minus 1 s, there is
  // still one request; the final second makes the second.
  advance_when_sleeping(1, kCheckInterval - 1s);
  EXPECT_EQ(clock_->sleepers(), 1u);
  EXPECT_EQ(server_.request_count(), 1u);
  clock_->advance(1s);
  EXPECT_TRUE(server_.wait_for_requests(2, 5000ms));
  EXPECT_TRUE(clock_->wait_for_sleepers(1, 5000ms));
}

TEST_F(UpdaterTest, AfterADownloadTheNextBackgroundCheckChangesNothing) {
  serve_release();
  start();
  app().runtime().spawn([clone = app()] { update_loop(clone); });
  // The first check, after kFirstCheckDelay, downloads 2.0.0; the second check, an interval later,
  // finds it pending and makes no request, leaving the count at 2.
  advance_when_sleeping(1, kFirstCheckDelay);
  ASSERT_TRUE(wait_entry(ready("2.0.0"))) << entry();
  advance_when_sleeping(1, kCheckInterval);
  // The second check returns at once: the loop, woken when the advance returned, sleeps again
  // without a request.
  EXPECT_TRUE(clock_->wait_for_sleepers(1, 5000ms));
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(entry(), ready("2.0.0"));
  EXPECT_TRUE(same_bytes(pending_archive(), archive_));
}

// ---------------------------------------------------------------------------------------------
// The click

TEST_F(UpdaterTest, AClickWithNothingPendingStartsAManualCheck) {
  serve_no_update();
  start();
  // With nothing pending, the click runs a manual check, which shows kUpToDate and makes its
  // single manifest request.
  ASSERT_TRUE(desktop_->click_tray_item("main", "update"));
  EXPECT_TRUE(wait_entry(kUpToDate)) << entry();
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(UpdaterTest, AClickOnTheReadyEntryInstallsAndRestarts) {
  // A copy of this program in the test's folder stands for the installed one.
  fs::copy_file(*shell::update::running_executable(), dir_.path() / "quillbox");
  ASSERT_EQ(::chmod((dir_.path() / "quillbox").c_str(), 0755), 0);
  serve_release();
  start();
  check_for_update(app(), false);
  ASSERT_EQ(entry(), ready("2.0.0"));

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(desktop_->click_tray_item("main", "update"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The click installed the downloaded executable with the target's mode, left the old file beside
  // it, asked the desktop for one restart and ended the loop; the pending update is consumed.
  EXPECT_TRUE(same_bytes(fixtures::read_file(target_), executable_));
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The previous program stays beside it until the restarted program has started.
  EXPECT_EQ(fixtures::list_dir(dir_.path()),
            (std::vector<std::string>{".quillbox.previous", "quillbox"}));
  EXPECT_EQ(desktop_->restart_requests(), 1);
  EXPECT_TRUE(desktop_->wait_until([&] { return desktop_->loop_ended(); }));
  EXPECT_FALSE(has_pending());
}

TEST_F(UpdaterTest, AProgramThatCannotBeReplacedIsNotDownloaded) {
  // A path through a regular file can be written by nobody, root included.
  fixtures::write_file(dir_.path() / "file", "not a folder");
  const struct {
    fs::path target;
    std::string error;
  } cases[] = {
      {dir_.path() / "file" / "quillbox", "cannot read " +
                                              (dir_.path() / "file" / "quillbox").string() + ": " +
                                              std::strerror(ENOTDIR)},
      {dir_.path() / "gone" / "quillbox",
       "cannot write into " + (dir_.path() / "gone").string() + ": " + std::strerror(ENOENT)},
  };
  serve_release();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    // Each case starts its own application with its own target, and stops it before the next,
    // because start() replaces running_.
    start(c.target);
    ::testing::internal::CaptureStderr();
    check_for_update(app(), true);
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "Quillbox: update check failed: release 2.0.0 cannot be installed here: " + c.error + "\n");
    EXPECT_EQ(entry(), kCheckFailed);
    EXPECT_FALSE(has_pending());
    running_->stop();
    running_.reset();
  }
  // The target is tested after the manifest is read and before any download: two manifest requests
  // and no archive request.
  EXPECT_EQ(requests_for("/latest.json"), 2u);
  EXPECT_EQ(requests_for("/quillbox.tar.gz"), 0u);
}

TEST_F(UpdaterTest, AFailedInstallShowsItsStatusAndTheNextClickDownloadsAgain) {
  // The program is replaceable when the update is checked and downloaded, and no longer when it
  // is clicked: its folder has become a regular file, which nobody can write into, root included.
  const fs::path folder = dir_.path() / "bin";
  fs::create_directory(folder);
  serve_release();
  start(folder / "quillbox");
  check_for_update(app(), false);
  ASSERT_EQ(entry(), ready("2.0.0"));
  // Turning the folder into a file after the download leaves the pending update in place but makes
  // reading the target fail at install time.
  fs::remove(folder);
  fixtures::write_file(folder, "not a folder");

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(desktop_->click_tray_item("main", "update"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Quillbox: could not install update: cannot read " + target_.string() + ": " +
                     std::strerror(ENOTDIR) + "\n");
  EXPECT_EQ(entry(), kInstallFailed);
  // A failed install drops the pending update, requests no restart and leaves the file that stood
  // in for the folder untouched.
  EXPECT_FALSE(has_pending());
  EXPECT_EQ(desktop_->restart_requests(), 0);
  EXPECT_EQ(fixtures::read_file(folder), "not a folder");

  advance_when_sleeping(1, kStatusDuration);
  ASSERT_TRUE(wait_entry(kIdle)) << entry();
  // With the folder restored and nothing pending, the click starts a fresh check that downloads
  // again, giving two manifest and two archive requests.
  fs::remove(folder);
  fs::create_directory(folder);
  ASSERT_TRUE(desktop_->click_tray_item("main", "update"));
  EXPECT_TRUE(wait_entry(ready("2.0.0"))) << entry();
  // The update is stored before the entry offers it.
  EXPECT_TRUE(has_pending());
  EXPECT_EQ(requests_for("/latest.json"), 2u);
  EXPECT_EQ(requests_for("/quillbox.tar.gz"), 2u);
  EXPECT_TRUE(same_bytes(pending_archive(), archive_));
}

}  // namespace
}  // namespace quillbox::updater::testing
