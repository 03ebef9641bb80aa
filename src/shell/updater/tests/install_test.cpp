// Installing over an executable in a folder of the test's own: the file is replaced in one
// step, keeps its permissions, the previous program is kept beside it, and the program stays
// whole whenever the install fails, also when the new one is no program for this machine.
#include "shell/updater/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "shell/updater/tests/update_fixtures.h"

namespace quillbox::shell::update {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kLimit = 64 << 20;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dir_.path() / "quillbox";
    testing::write_file(target_, old_);
    ASSERT_EQ(::chmod(target_.c_str(), 0750), 0);
  }
  testing::TempDir dir_;
  fs::path target_;
  const std::string old_ = "old program " + testing::random_bytes(3000);
};

const std::vector<std::string> kInstalled{".quillbox.previous", "quillbox"};

TEST_F(Install, ReplacesTheExecutableInOneStep) {
  const std::string fresh = testing::elf_file(testing::random_bytes(300000));
  // A process that runs the old program keeps its file.
  const int running = ::open(target_.c_str(), O_RDONLY);
  ASSERT_GE(running, 0);
  struct stat before {};
  ASSERT_EQ(::stat(target_.c_str(), &before), 0);

  Result<ReplacedProgram> installed =
      install_executable(testing::update_archive(fresh), target_, kLimit);
  ASSERT_TRUE(installed.ok()) << installed.error().message;

  EXPECT_TRUE(testing::same_bytes(testing::read_file(target_), fresh));
  EXPECT_EQ(mode_of(target_), 0750u);
  EXPECT_EQ(testing::list_dir(dir_.path()), kInstalled);
  // The previous program is kept beside it, whole, and can be put back.
  EXPECT_EQ(installed->program, target_);
  EXPECT_EQ(installed->kept, dir_.path() / ".quillbox.previous");
  EXPECT_TRUE(testing::same_bytes(testing::read_file(installed->kept), old_));
  ASSERT_TRUE(restore_previous(*installed).ok());
  EXPECT_TRUE(testing::same_bytes(testing::read_file(target_), old_));
  EXPECT_EQ(mode_of(target_), 0750u);
  EXPECT_EQ(testing::list_dir(dir_.path()), std::vector<std::string>{"quillbox"});
  ASSERT_TRUE(install_executable(testing::update_archive(fresh), target_, kLimit).ok());
  struct stat after {};
  ASSERT_EQ(::stat(target_.c_str(), &after), 0);
  EXPECT_NE(after.st_ino,
            before.st_ino);  // a new file took the name; the old one was not rewritten
  // The kept program is the one this install replaced.
  EXPECT_TRUE(testing::same_bytes(testing::read_file(dir_.path() / ".quillbox.previous"), old_));
  std::string kept(old_.size(), '\0');
  EXPECT_EQ(::pread(running, kept.data(), kept.size(), 0), static_cast<ssize_t>(old_.size()));
  EXPECT_TRUE(testing::same_bytes(kept, old_));
  ::close(running);
}

TEST_F(Install, ReplacesTheFileALinkNames) {
  const fs::path link = dir_.path() / "link";
  fs::create_symlink(target_, link);
  const std::string fresh = testing::elf_file("new");
  Result<ReplacedProgram> installed =
      install_executable(testing::update_archive(fresh), link, kLimit);
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testing::read_file(target_), fresh);
  EXPECT_EQ(installed->kept, dir_.path() / ".quillbox.previous");
}

TEST_F(Install, NoProgramForThisMachineIsInstalled) {
  testing::TarEntry not_executable{"quillbox", testing::elf_file("new")};
  not_executable.mode = 0644;
  struct Case {
    const char* name;
    std::string archive;
    const char* error;
  } cases[] = {
      {"a text file", testing::update_archive("#!/bin/sh\necho 'Quillbox 2.0.0'\n"),
       "the new program cannot run on this machine: it is not an ELF executable"},
      {"another architecture", testing::update_archive(testing::elf_file("new", 183)),
       "built for another architecture (ELF machine 183"},
      {"no executable bits", testing::gzip(testing::tar({not_executable})),
       "it is not marked executable"},
  };
  for (const Case& c : cases) {
    Result<ReplacedProgram> installed = install_executable(c.archive, target_, kLimit);
    ASSERT_FALSE(installed.ok()) << c.name;
    EXPECT_NE(installed.error().message.find(c.error), std::string::npos)
        << c.name << ": " << installed.error().message;
    EXPECT_TRUE(testing::same_bytes(testing::read_file(target_), old_)) << c.name;
    EXPECT_EQ(testing::list_dir(dir_.path()), std::vector<std::string>{"quillbox"}) << c.name;
  }
}

TEST_F(Install, AFirstInstallKeepsNothing) {
  const fs::path fresh_target = dir_.path() / "new-folder-program";
  Result<ReplacedProgram> installed =
      install_executable(testing::elf_update_archive("new"), fresh_target, kLimit);
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_TRUE(installed->kept.empty());
  EXPECT_EQ(mode_of(fresh_target), 0755u);
}

TEST_F(Install, ARefusedArchiveLeavesTheProgramAsItWas) {
  Result<ReplacedProgram> installed = install_executable(
      testing::gzip(testing::tar({testing::TarEntry{"quillbox", testing::elf_file("new")},
                                  testing::TarEntry{"extra", "x"}})),
      target_, kLimit);
  ASSERT_FALSE(installed.ok());
  EXPECT_NE(installed.error().message.find("holds more than the executable"), std::string::npos);
  EXPECT_TRUE(testing::same_bytes(testing::read_file(target_), old_));
  EXPECT_EQ(testing::list_dir(dir_.path()), std::vector<std::string>{"quillbox"});
}

TEST_F(Install, ATargetThatCannotBeWrittenFailsWithTheSystemsText) {
  // Root may write anywhere the permission bits forbid, so the unwritable targets are ones no
  // permission makes writable: a path through a regular file, and a folder that does not exist.
  struct Case {
    fs::path target;
    int errnum;
  } cases[] = {
      {target_ / "quillbox", ENOTDIR},
      {dir_.path() / "missing" / "quillbox", ENOENT},
  };
  for (const Case& c : cases) {
    Result<ReplacedProgram> installed =
        install_executable(testing::elf_update_archive("new"), c.target, kLimit);
    ASSERT_FALSE(installed.ok()) << c.target;
    EXPECT_NE(installed.error().message.find(std::strerror(c.errnum)), std::string::npos)
        << installed.error().message;
    EXPECT_NE(installed.error().message.find(c.target.string()), std::string::npos);
  }
  EXPECT_TRUE(testing::same_bytes(testing::read_file(target_), old_));
  EXPECT_EQ(testing::list_dir(dir_.path()), std::vector<std::string>{"quillbox"});
}

TEST_F(Install, AWriteThatFailsMidwayLeavesTheProgramWhole) {
  // The file-size limit makes writes beyond it fail (EFBIG) for every user, root included.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Result<ReplacedProgram> installed = install_executable(
      testing::elf_update_archive(testing::random_bytes(400000)), target_, kLimit);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  ASSERT_FALSE(installed.ok());
  EXPECT_NE(installed.error().message.find(std::strerror(EFBIG)), std::string::npos)
      << installed.error().message;
  EXPECT_TRUE(testing::same_bytes(testing::read_file(target_), old_));
  EXPECT_EQ(mode_of(target_), 0750u);
  EXPECT_EQ(testing::list_dir(dir_.path()), std::vector<std::string>{"quillbox"});
}

TEST(RunningExecutable, AReplacedFileIsFoundAtItsPath) {
  testing::TempDir dir;
  const fs::path exe = dir.path() / "quillbox";
  EXPECT_EQ(*executable_from_link(exe.string()), exe);
  // The kernel's name for a file that was replaced or removed after the process started.
  const std::string replaced = exe.string() + " (deleted)";
  Result<fs::path> gone = executable_from_link(replaced);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "the running program's file is gone: " + exe.string());
  testing::write_file(exe, "the new program");
  Result<fs::path> found = executable_from_link(replaced);
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(*found, exe);
}

TEST(RunningExecutable, NamesThisTestProgram) {
  Result<fs::path> path = running_executable();
  ASSERT_TRUE(path.ok()) << path.error().message;
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "shell_updater_test");
}

}  // namespace
}  // namespace quillbox::shell::update
