// The update archive reader: what GNU tar writes is read; every other kind of entry, and every
// damaged stream, is refused with its own error.
#include "shell/updater/archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/updater/tests/update_fixtures.h"

namespace quillbox::shell::update {
namespace {

using testing::TarEntry;

// Records what extract_executable hands the sink: begun counts the begin calls, and announced and
// mode keep the arguments of the last one.
class Collect : public ExtractSink {
 public:
  Result<void> begin(uint64_t size, unsigned entry_mode) override {
    ++begun;
    announced = size;
    mode = entry_mode;
    return ok();
  }
  Result<void> write(std::string_view bytes) override {
    data.append(bytes);
    return ok();
  }
  int begun = 0;
  uint64_t announced = 0;
  unsigned mode = 0;
  std::string data;
};

// 1 MiB, well above every executable these tests extract except where a case passes its own
// smaller limit.
constexpr uint64_t kLimit = 1 << 20;

TEST(UpdateArchive, ReadsTheExecutable) {
  const std::string exe = testing::random_bytes(70001);  // not a whole number of blocks
  Collect sink;
  Result<void> read = extract_executable(testing::update_archive(exe), kLimit, sink);
  ASSERT_TRUE(read.ok()) << read.error().message;
  // Exactly one begin call shows the executable is announced once, before its bytes.
  EXPECT_EQ(sink.begun, 1);
  // The test expects the mode the fixture archive gives its entry to arrive in the sink unchanged.
  EXPECT_EQ(sink.mode, 0755u);
  EXPECT_EQ(sink.announced, exe.size());
  EXPECT_TRUE(testing::same_bytes(sink.data, exe));
}

// Runs the system tar, so the reader is checked against real output and not only against the
// test's own writer; both the bare and the ./ member name must be read.
TEST(UpdateArchive, ReadsWhatGnuTarWrites) {
  testing::TempDir dir;
  const std::string exe = testing::random_bytes(200000);
  testing::write_file(dir.path() / "quillbox", exe);
  const std::string folder = testing::sh_quote(dir.path().string());
  for (const char* member : {"quillbox", "./quillbox"}) {
    const auto out = dir.path() / "update.tar.gz";
    // The shell's exit status must be zero, or the archive was not written.
    ASSERT_EQ(testing::run("tar -czf " + testing::sh_quote(out.string()) + " -C " + folder + " " +
                           member),
              0);
    Collect sink;
    Result<void> read = extract_executable(testing::read_file(out), kLimit, sink);
    ASSERT_TRUE(read.ok()) << member << ": " << read.error().message;
    EXPECT_TRUE(testing::same_bytes(sink.data, exe)) << member;
  }
}

TEST(UpdateArchive, RefusesAnythingButTheOneExecutable) {
  const std::string exe =
      "\x7f"
      "ELF program";
  struct Case {
    const char* name;
    std::string archive;
    const char* error;
  };
  const std::string good_tar = testing::tar({TarEntry{"quillbox", exe}});
  std::string bad_checksum = good_tar;
  bad_checksum[0] = 'Q';  // the name changes, the stored checksum does not
  std::string data_after_end = good_tar;
  // A full 512-byte block of non-zero bytes after the end marker.
  data_after_end.append(std::string(512, 'x'));
  // Each case gives a name for messages, an archive and a text its error must contain; the tar
  // fixture's second argument sets how many zero blocks end the archive, so 0 and 1 both fall
  // short of the two-block end marker.
  const std::vector<Case> cases = {
      {"absolute path", testing::gzip(testing::tar({TarEntry{"/usr/bin/quillbox", exe}})),
       "has an entry with an absolute path: /usr/bin/quillbox"},
      {"dot-dot step", testing::gzip(testing::tar({TarEntry{"../quillbox", exe}})),
       "has an entry that leaves its folder: ../quillbox"},
      {"dot-dot in the prefix",
       testing::gzip(testing::tar({TarEntry{"quillbox", exe, '0', "", "a/.."}})),
       "leaves its folder: a/../quillbox"},
      {"symbolic link", testing::gzip(testing::tar({TarEntry{"quillbox", "", '2', "/bin/sh"}})),
       "has a link: quillbox"},
      {"hard link", testing::gzip(testing::tar({TarEntry{"quillbox", "", '1', "other"}})),
       "has a link: quillbox"},
      {"folder", testing::gzip(testing::tar({TarEntry{"quillbox/", "", '5'}})),
       "has a folder: quillbox/"},
      {"fifo", testing::gzip(testing::tar({TarEntry{"quillbox", "", '6'}})),
       "is not a regular file: quillbox"},
      {"pax header",
       testing::gzip(testing::tar(
           {TarEntry{"PaxHeader", "30 path=quillbox\n", 'x'}, TarEntry{"quillbox", exe}})),
       "uses extended headers"},
      {"second file",
       testing::gzip(testing::tar({TarEntry{"quillbox", exe}, TarEntry{"README", "hi"}})),
       "holds more than the executable: README"},
      {"another name", testing::gzip(testing::tar({TarEntry{"bin/quillbox", exe}})),
       "holds bin/quillbox, not the program's executable quillbox"},
      {"empty executable", testing::gzip(testing::tar({TarEntry{"quillbox", ""}})),
       "holds an empty executable"},
      {"no entry", testing::gzip(testing::tar({})), "holds no executable"},
      {"damaged header", testing::gzip(bad_checksum), "has a damaged entry header"},
      {"no end marker", testing::gzip(testing::tar({TarEntry{"quillbox", exe}}, 0)),
       "has no end-of-archive marker"},
      {"one zero block", testing::gzip(testing::tar({TarEntry{"quillbox", exe}}, 1)),
       "has no end-of-archive marker"},
      {"data after the end marker", testing::gzip(data_after_end),
       "has data after its end-of-archive marker"},
      {"not tar", testing::gzip(std::string(2048, 'a')), "is not a tar archive"},
      {"truncated tar", testing::gzip(good_tar.substr(0, 700)), "is truncated"},
      {"not gzip", good_tar, "is not a valid gzip stream"},
      {"truncated gzip", testing::gzip(good_tar).substr(0, testing::gzip(good_tar).size() - 12),
       "is truncated"},
      {"data after the gzip stream", testing::gzip(good_tar) + "trailer",
       "has data after its compressed stream"},
      {"empty", "", "is truncated"},
  };
  // A fresh sink per case, so nothing collected by one case reaches the next.
  for (const Case& c : cases) {
    Collect sink;
    Result<void> read = extract_executable(c.archive, kLimit, sink);
    // ASSERT ends the test at the first archive that is accepted, before the message checks would
    // run against an error it does not have.
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_NE(read.error().message.find(c.error), std::string::npos)
        << c.name << ": " << read.error().message;
    // rfind with start 0 checks a prefix: every refusal begins with the same words.
    EXPECT_EQ(read.error().message.rfind("the update archive ", 0), 0u) << c.name;
  }
}

// The executable is 5000 bytes against a limit of 4999, one byte over.
TEST(UpdateArchive, BoundsTheExecutableAndWhatTheStreamUnpacksTo) {
  Collect sink;
  Result<void> big =
      extract_executable(testing::update_archive(std::string(5000, 'a')), 4999, sink);
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message.find("larger than the limit"), std::string::npos);
  // No begin call: the size is refused from the header, before any bytes reach the sink.
  EXPECT_EQ(sink.begun, 0);

  // Zeros after the end marker compress to almost nothing; unpacking them stops at the bound.
  std::string padded = testing::tar({TarEntry{"quillbox", "x"}});
  // 3 << 20 is 3145728 zero bytes behind a one-byte executable, so only the padding can go beyond
  // a limit of 1000.
  padded.append(size_t{3} << 20, '\0');
  Collect padded_sink;
  Result<void> bomb = extract_executable(testing::gzip(padded), 1000, padded_sink);
  ASSERT_FALSE(bomb.ok());
  EXPECT_NE(bomb.error().message.find("unpacks to more than"), std::string::npos)
      << bomb.error().message;
}

// The sink's own message comes back unchanged, without the prefix the reader's own errors carry.
TEST(UpdateArchive, ASinkErrorEndsTheReading) {
  struct Refuse : Collect {
    Result<void> write(std::string_view) override { return make_error("disk full"); }
  } sink;
  Result<void> read = extract_executable(testing::update_archive("abc"), kLimit, sink);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "disk full");
}

TEST(UpdateArchive, TheCheckBeforeAnOfferReadsTheWholeArchiveAndItsProgram) {
  // A random body wrapped by the fixture as an ELF file, so that only the header fields changed
  // below decide each case.
  const std::string program = testing::elf_file(testing::random_bytes(70000));
  ASSERT_TRUE(check_archive(testing::update_archive(program), kLimit).ok());
  // A position-dependent executable is a program too.
  std::string fixed = program;
  fixed[16] = 2;  // e_type ET_EXEC
  EXPECT_TRUE(check_archive(testing::update_archive(fixed), kLimit).ok());

  TarEntry not_executable{"quillbox", program};
  // Without any execute bit the file is refused even though its header is right.
  not_executable.mode = 0644;
  std::string bits32 = program;
  bits32[4] = 1;  // ELFCLASS32
  std::string big_endian = program;
  big_endian[5] = 2;  // ELFDATA2MSB
  std::string relocatable = program;
  relocatable[16] = 1;  // ET_REL
  struct Case {
    const char* name;
    std::string archive;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a text file", testing::update_archive("#!/bin/sh\necho hello\n"),
       "cannot run on this machine: it is not an ELF executable"},
      {"another architecture", testing::update_archive(testing::elf_file("rest", 183)),
       "built for another architecture (ELF machine 183"},
      {"a 32-bit program", testing::update_archive(bits32), "it is not a 64-bit program"},
      {"big-endian", testing::update_archive(big_endian), "not a little-endian program"},
      {"an object file", testing::update_archive(relocatable), "not an executable program"},
      {"a header cut short", testing::update_archive(program.substr(0, 40)), "cut short"},
      {"not marked executable", testing::gzip(testing::tar({not_executable})),
       "it is not marked executable"},
      {"a link", testing::gzip(testing::tar({TarEntry{"quillbox", "", '2', "/bin/sh"}})),
       "has a link: quillbox"},
      {"a path out of the folder", testing::gzip(testing::tar({TarEntry{"../quillbox", program}})),
       "leaves its folder"},
      {"no program", testing::gzip(testing::tar({TarEntry{"README", "hi"}})),
       "not the program's executable"},
  };
  for (const Case& c : cases) {
    Result<void> checked = check_archive(c.archive, kLimit);
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_NE(checked.error().message.find(c.error), std::string::npos)
        << c.name << ": " << checked.error().message;
  }
  // A limit one byte below the program's size must refuse it in the check as well.
  Result<void> big = check_archive(testing::update_archive(program), program.size() - 1);
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message.find("larger than the limit"), std::string::npos);
}

}  // namespace
}  // namespace quillbox::shell::update
