// Where the application keeps its files on Linux.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quillbox::shell {

// The configuration folder of the application `identifier`: $XDG_CONFIG_HOME/<identifier> when
// XDG_CONFIG_HOME is an absolute path (a relative one is ignored, as the XDG base directory
// rules say), else <home>/.config/<identifier>. `home` is $HOME when absolute, else
// the user database's home folder. The identifier must be a plain folder name.
Result<std::filesystem::path> resolve_config_dir(std::string_view identifier,
                                                 std::optional<std::string> xdg_config_home,
                                                 std::optional<std::string> home);

// The same, read from this process's environment and user record.
Result<std::filesystem::path> config_dir_for(std::string_view identifier);

// `text` with every character outside [A-Za-z0-9._-] replaced by "_": safe as a file name part.
std::string plain_file_name(std::string_view text);

// What decides where the application keeps its runtime files (the single-instance socket, the
// tray image): the environment's values, each absent when unset.
struct RuntimeEnvironment {
  std::optional<std::string> xdg_runtime_dir;
  std::optional<std::string> xdg_state_home;
  std::optional<std::string> xdg_cache_home;
  std::optional<std::string> home;
  std::optional<std::string> session_id;  // XDG_SESSION_ID
};
RuntimeEnvironment runtime_environment();  // this process's

// The longest path a Unix socket address holds (without its terminating zero).
inline constexpr size_t kMaxSocketPath = 107;

// A folder only this user can reach, for the runtime files of the application `identifier`,
// where a file named `file_name` has a path of at most kMaxSocketPath bytes (an empty name: any
// length). In order of preference:
//   $XDG_RUNTIME_DIR/<identifier>, when XDG_RUNTIME_DIR is an absolute path to a folder owned
//     by this user with no access for others;
//   <state>/<identifier>/<session> with <state> $XDG_STATE_HOME (else <home>/.local/state);
//   <cache>/<identifier>/<session> with <cache> $XDG_CACHE_HOME (else <home>/.cache);
// where <session> is "session-<XDG_SESSION_ID>" (characters outside [A-Za-z0-9._-] replaced by
// "_") when the session has an id, else "runtime". The first that fits is made: missing
// folders are created (the application's own with mode 0700), and an existing one of the
// application must be a real folder owned by this user (its mode is narrowed to 0700). An
// error when none fits or none can be made.
Result<std::filesystem::path> resolve_runtime_dir(const RuntimeEnvironment& env,
                                                  std::string_view identifier,
                                                  std::string_view file_name = {});

// Makes sure `dir` is a private folder of this user: created with mode 0700 when missing; an
// existing one must be a folder (not a link) owned by this user, and loses group and other
// access.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace quillbox::shell
