/*
 * Works out the user's configuration and runtime folders from XDG variables, HOME and the user
 * database, and makes folders private to this user. config_dir_for and runtime_environment read
 * the process environment and fall back to getpwuid_r for the home folder. They then pass plain
 * values to the resolve functions, which read no environment variables themselves.
 */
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

// A value counts only when present, non-empty and starting with '/'; a relative XDG variable is
// treated as unset.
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
  // The identifier becomes one path component, so a slash, a NUL, "." or ".." would name some
  // other place.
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
  // An unset, empty or relative HOME falls back to the user database entry.
  if (!is_absolute(home)) home = home_from_passwd();
  return resolve_config_dir(identifier, env("XDG_CONFIG_HOME"), home);
}

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
  // EEXIST is accepted because the checks below decide whether an existing entry will do.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  // lstat rather than stat, so a symbolic link at this path is seen as a link and refused by
  // S_ISDIR.
  if (lstat(dir.c_str(), &st) != 0) {
    return make_error("cannot read " + dir.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return make_error(dir.string() + " is not a folder");
  if (st.st_uid != getuid()) {
    return make_error(dir.string() + " belongs to another user (uid " + std::to_string(st.st_uid) +
                      ")");
  }
  // chmod runs only when group or other bits are set: a 0750 folder becomes 0700, and a 0700 one
  // is left untouched.
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    return make_error("cannot make " + dir.string() + " private: " + std::strerror(errno));
  }
  return ok();
}

std::string plain_file_name(std::string_view text) {
  std::string name;
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    // Each byte is judged alone, so a two-byte UTF-8 character such as "é" becomes "__".
    name.push_back(plain ? c : '_');
  }
  return name;
}

RuntimeEnvironment runtime_environment() {
  RuntimeEnvironment e;
  e.xdg_runtime_dir = env("XDG_RUNTIME_DIR");
  e.xdg_state_home = env("XDG_STATE_HOME");
  e.xdg_cache_home = env("XDG_CACHE_HOME");
  e.home = env("HOME");
  if (!is_absolute(e.home)) e.home = home_from_passwd();
  e.session_id = env("XDG_SESSION_ID");
  return e;
}

namespace {

bool fits(const std::filesystem::path& dir, std::string_view file_name) {
  // The +1 counts the separator. A 100-byte folder fits a 6-byte name (107 bytes) but not a 7-byte
  // one.
  return file_name.empty() || dir.native().size() + 1 + file_name.size() <= kMaxSocketPath;
}

bool private_folder_of_user(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
         (st.st_mode & 077) == 0;
}

std::string session_folder(const std::optional<std::string>& session_id) {
  if (!session_id || session_id->empty()) return "runtime";
  // The id is cut to 64 bytes before cleaning, so the folder name stays bounded whatever the
  // environment holds.
  return "session-" + plain_file_name(std::string_view(*session_id).substr(0, 64));
}

}  // namespace

Result<std::filesystem::path> resolve_runtime_dir(const RuntimeEnvironment& e,
                                                  std::string_view identifier,
                                                  std::string_view file_name) {
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string_view::npos ||
      identifier.find('\0') != std::string_view::npos) {
    return make_error("the application identifier \"" + std::string(identifier) +
                      "\" cannot name a folder");
  }
  const std::string app(identifier);
  // The runtime folder itself is never created here. It is used only when it already belongs to
  // this user and is closed to others.
  if (is_absolute(e.xdg_runtime_dir) && private_folder_of_user(*e.xdg_runtime_dir)) {
    const std::filesystem::path dir = std::filesystem::path(*e.xdg_runtime_dir) / app;
    if (fits(dir, file_name)) {
      Result<void> made = ensure_private_dir(dir);
      // When the path is too long or the folder cannot be made, the search goes on to the state
      // and cache folders.
      if (made) return dir;
    }
  }
  std::vector<std::filesystem::path> bases;
  if (is_absolute(e.xdg_state_home)) {
    bases.emplace_back(*e.xdg_state_home);
  } else if (is_absolute(e.home)) {
    bases.push_back(std::filesystem::path(*e.home) / ".local" / "state");
  }
  if (is_absolute(e.xdg_cache_home)) {
    bases.emplace_back(*e.xdg_cache_home);
  } else if (is_absolute(e.home)) {
    bases.push_back(std::filesystem::path(*e.home) / ".cache");
  }
  const std::string session = session_folder(e.session_id);
  std::string why = "no private runtime folder, and neither a state nor a cache folder";
  for (const std::filesystem::path& base : bases) {
    const std::filesystem::path dir = base / app / session;
    if (!fits(dir, file_name)) {
      why = dir.string() + "/" + std::string(file_name) + " is too long for a socket path";
      continue;
    }
    std::error_code ec;
    // The error is ignored. A base that cannot be created makes ensure_private_dir below fail, and
    // that call gives the reason.
    std::filesystem::create_directories(base, ec);  // the user's own folder, as the user keeps it
    Result<void> made = ensure_private_dir(base / app);
    if (made) made = ensure_private_dir(dir);
    if (made) return dir;
    // Each failure replaces the one before, so the final error names the last candidate tried.
    why = made.error().message;
  }
  return make_error(why);
}

}  // namespace quillbox::shell
