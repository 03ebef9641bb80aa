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

// A folder only this user can reach, for sockets: $XDG_RUNTIME_DIR when it is an absolute path
// to a folder owned by this user with no access for others, else /tmp/quillbox-runtime-<uid>,
// created with mode 0700 (an existing one must be a real folder owned by this user; its mode is
// narrowed to 0700).
Result<std::filesystem::path> runtime_dir();

// Makes sure `dir` is a private folder of this user: created with mode 0700 when missing; an
// existing one must be a folder (not a link) owned by this user, and loses group and other
// access.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace quillbox::shell
