#include "shell/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quillbox::shell {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool is_absolute(const std::optional<std::string>& p) { return p && !p->empty() && (*p)[0] == '/'; }

std::optional<std::string> home_from_passwd() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

Result<std::filesystem::path> resolve_config_dir(std::string_view identifier,
                                                 std::optional<std::string> xdg_config_home,
                                                 std::optional<std::string> home) {
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string_view::npos ||
      identifier.find('\0') != std::string_view::npos) {
    return make_error("the application identifier \"" + std::string(identifier) +
                      "\" cannot name a folder");
  }
  if (is_absolute(xdg_config_home)) {
    return std::filesystem::path(*xdg_config_home) / std::string(identifier);
  }
  if (is_absolute(home)) {
    return std::filesystem::path(*home) / ".config" / std::string(identifier);
  }
  return make_error("no configuration folder: XDG_CONFIG_HOME and HOME are not absolute paths");
}

Result<std::filesystem::path> config_dir_for(std::string_view identifier) {
  std::optional<std::string> home = env("HOME");
  if (!is_absolute(home)) home = home_from_passwd();
  return resolve_config_dir(identifier, env("XDG_CONFIG_HOME"), home);
}

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    return make_error("cannot read " + dir.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return make_error(dir.string() + " is not a folder");
  if (st.st_uid != getuid()) {
    return make_error(dir.string() + " belongs to another user (uid " + std::to_string(st.st_uid) +
                      ")");
  }
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    return make_error("cannot make " + dir.string() + " private: " + std::strerror(errno));
  }
  return ok();
}

Result<std::filesystem::path> runtime_dir() {
  std::optional<std::string> xdg = env("XDG_RUNTIME_DIR");
  if (is_absolute(xdg)) {
    struct stat st {};
    if (stat(xdg->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
        (st.st_mode & 077) == 0) {
      return std::filesystem::path(*xdg);
    }
  }
  std::filesystem::path dir = "/tmp/quillbox-runtime-" + std::to_string(getuid());
  Result<void> made = ensure_private_dir(dir);
  if (!made) return made.error();
  return dir;
}

}  // namespace quillbox::shell
