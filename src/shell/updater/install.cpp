#include "shell/updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "shell/updater/archive.h"
#include "shell/updater/executable.h"

namespace quillbox::shell::update {

namespace {

namespace fs = std::filesystem;

std::string os_text(int err) { return std::strerror(err); }

// The file an install replaces: the target, or the file a link at the target leads to.
struct InstallTarget {
  fs::path file;
  mode_t mode = 0755;  // the permission bits the new program gets
  bool exists = false;
  uid_t owner = 0;
};

Result<InstallTarget> resolve_target(const fs::path& target) {
  InstallTarget out;
  out.file = target;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    out.exists = true;
    std::error_code ec;
    fs::path canonical = fs::canonical(target, ec);
    if (!ec) out.file = canonical;
    out.mode = st.st_mode & 0777;
    out.owner = st.st_uid;
  } else if (errno != ENOENT) {
    return make_error("cannot read " + target.string() + ": " + os_text(errno));
  }
  if (out.file.filename().empty()) return make_error("`" + target.string() + "` names no file");
  return out;
}

// The temporary name of a new program beside `file`, as mkstemp wants it.
std::string replacement_pattern(const fs::path& file) {
  return (file.parent_path() / ("." + file.filename().string() + ".update-XXXXXX")).string();
}

// Writes the executable to a new file beside the target. The file is removed again unless
// commit() succeeded.
class ReplacementFile : public ExtractSink {
 public:
  ReplacementFile(fs::path target, mode_t mode) : target_(std::move(target)), mode_(mode) {}
  ~ReplacementFile() override {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  Result<void> begin(uint64_t, unsigned mode) override {
    head_.begin(mode);
    std::string pattern = replacement_pattern(target_);
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) {
      return make_error("cannot write beside " + target_.string() + ": " + os_text(errno));
    }
    temp_ = pattern;
    return ok();
  }

  Result<void> write(std::string_view bytes) override {
    head_.take(bytes);
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return make_error("cannot write " + temp_ + ": " + os_text(errno));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
  }

  // Checks the new program, keeps the previous one (when there is one) and renames the new one
  // over the target.
  Result<ReplacedProgram> commit(bool keep_previous) {
    if (Result<void> runnable = head_.check(); !runnable) return runnable.error();
    if (::fchmod(fd_, mode_) != 0)
      return make_error("cannot set " + temp_ + "'s permissions: " + os_text(errno));
    if (::fsync(fd_) != 0) return make_error("cannot flush " + temp_ + ": " + os_text(errno));
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return make_error("cannot write " + temp_ + ": " + os_text(errno));
    ReplacedProgram replaced{target_, {}};
    if (keep_previous) {
      replaced.kept = kept_program_path(target_);
      if (::unlink(replaced.kept.c_str()) != 0 && errno != ENOENT) {
        return make_error("cannot remove " + replaced.kept.string() + ": " + os_text(errno));
      }
      if (::link(target_.c_str(), replaced.kept.c_str()) != 0) {
        return make_error("cannot keep the installed program as " + replaced.kept.string() + ": " +
                          os_text(errno));
      }
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      const int err = errno;
      if (keep_previous) ::unlink(replaced.kept.c_str());
      return make_error("cannot replace " + target_.string() + ": " + os_text(err));
    }
    temp_.clear();
    // The rename itself reaches the disk with the folder; a failure here changes nothing that
    // a restart would see.
    const int dir = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
    return replaced;
  }

 private:
  const fs::path target_;
  const mode_t mode_;
  int fd_ = -1;
  std::string temp_;
  ExecutableHead head_;
};

}  // namespace

Result<void> check_installable(const fs::path& target) {
  Result<InstallTarget> resolved = resolve_target(target);
  if (!resolved) return resolved.error();
  const fs::path folder = resolved->file.parent_path();
  std::string probe = replacement_pattern(resolved->file);
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return make_error("cannot write into " + folder.string() + ": " + os_text(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  // In a sticky folder only the owner of a file (or of the folder) may replace it.
  struct stat dir {};
  if (resolved->exists && ::stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 &&
      ::geteuid() != 0 && resolved->owner != ::geteuid() && dir.st_uid != ::geteuid()) {
    return make_error("cannot replace " + resolved->file.string() + ": " + os_text(EPERM));
  }
  return ok();
}

fs::path kept_program_path(const fs::path& program) {
  return program.parent_path() / ("." + program.filename().string() + ".previous");
}

Result<void> restore_previous(const ReplacedProgram& replaced) {
  if (replaced.kept.empty()) return ok();
  if (::rename(replaced.kept.c_str(), replaced.program.c_str()) != 0) {
    return make_error("cannot put the previous program back from " + replaced.kept.string() + ": " +
                      os_text(errno));
  }
  return ok();
}

Result<ReplacedProgram> install_executable(std::string_view archive, const fs::path& target,
                                           uint64_t max_size) {
  // Replace the file itself when the target is a link to it.
  Result<InstallTarget> resolved = resolve_target(target);
  if (!resolved) return resolved.error();
  ReplacementFile file(resolved->file, resolved->mode);
  if (Result<void> read = extract_executable(archive, max_size, file); !read) return read.error();
  return file.commit(resolved->exists);
}

Result<fs::path> executable_from_link(std::string_view link) {
  // Once the file a process started from has been replaced (by an earlier install, or a
  // package manager), its link names it with this suffix; the program's executable is the file
  // now at the original path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (!link.ends_with(kDeleted)) return fs::path(link);
  fs::path original(link.substr(0, link.size() - kDeleted.size()));
  std::error_code ec;
  if (!fs::is_regular_file(original, ec)) {
    return make_error("the running program's file is gone: " + original.string());
  }
  return original;
}

Result<fs::path> running_executable() {
  std::error_code ec;
  fs::path link = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("cannot find the running program: " + ec.message());
  return executable_from_link(link.string());
}

}  // namespace quillbox::shell::update
