// The shell's updater component on Linux: reads the release manifest, downloads the release
// archive and verifies its minisign signature against the compiled public key, and installs the
// executable it holds over the program's executable.
//
//   check     fetches the manifest (manifest.h) at the given address and answers an update
//             only when the release's version is greater than the running one by
//             semantic-version precedence (version.h); the archive address must be fetchable
//             (fetch.h) and the program's executable replaceable (install.h) for the update to
//             count: a release that could not be installed is never downloaded.
//   download  fetches the archive with "Accept: application/octet-stream", at most
//             `max_archive_bytes` in at most archive_time_limit() of that size, and answers its
//             bytes only once the signature verified (minisign.h); nothing of a failed download
//             is kept.
//             Then it reads the whole archive as an install would (archive.h): a release whose
//             archive could not be installed is refused before it is offered.
//   A release refused for what it is (its archive is larger than allowed, does not verify
//   against its signature, or could not be installed) is refused by every later check without
//   a download, as long as the manifest names the same release (version, archive address and
//   signature). A transfer that failed (no connection, a status that is not a success, a cut or
//   a timeout) is tried again at the next check.
//   install   unpacks the executable (archive.h) and renames it over the executable, keeping
//             the previous program beside it for the restart (install.h, start_watch.h).
//
// Each check reads the public key and the running version anew, so a missing or malformed key
// is an error of the check, before any request is made. The component's only state is the
// refused release and the program the last install replaced, each behind a lock; every
// operation may run on any thread, also at the same time as another.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/shell.h"
#include "shell/updater/manifest.h"

namespace quillbox::shell::update {

inline constexpr size_t kMaxArchiveBytes = size_t{512} << 20;       // 512 MiB
inline constexpr uint64_t kMaxExecutableBytes = uint64_t{1} << 30;  // 1 GiB unpacked

// The time an archive download may take follows its size bound: the largest archive must arrive
// at kMinArchiveRate bytes a second on average, after kArchiveTimeBase for the connection and
// the start of the reply. For 512 MiB that is 17 minutes and 34 seconds; a server that sends
// slowly cannot hold the download longer.
inline constexpr size_t kMinArchiveRate = size_t{512} << 10;  // 512 KiB/s
inline constexpr std::chrono::milliseconds kArchiveTimeBase{30000};

struct ReleaseUpdaterConfig {
  std::string pubkey;           // the base64 text of a minisign public-key file
  std::string current_version;  // the running program's version
  // The executable an install replaces. Empty: installs fail with `executable_error`.
  std::filesystem::path executable;
  std::string executable_error;
  std::string target = std::string(kPlatformTarget);
  size_t max_archive_bytes = kMaxArchiveBytes;
  uint64_t max_executable_bytes = kMaxExecutableBytes;
  size_t min_archive_rate = kMinArchiveRate;
  std::chrono::milliseconds archive_time_base = kArchiveTimeBase;
};

// The longest an archive download of `config` may take: archive_time_base plus the time
// max_archive_bytes take at min_archive_rate.
std::chrono::milliseconds archive_time_limit(const ReleaseUpdaterConfig& config);

class ReleaseUpdater : public UpdaterComponent {
 public:
  explicit ReleaseUpdater(ReleaseUpdaterConfig config) : config_(std::move(config)) {}
  Result<std::optional<UpdateInfo>> check(const std::string& manifest_url) override;
  Result<std::string> download(const UpdateInfo& update) override;
  Result<void> install(const std::string& archive) override;
  std::optional<ReplacedProgram> take_replaced_program() override;
  const ReleaseUpdaterConfig& config() const { return config_; }

 private:
  // Remembers the release as refused, and answers `why` as the error.
  Error refuse(const UpdateInfo& update, std::string why, const std::string& reason);

  // A release whose archive was refused, and why.
  struct Refused {
    std::string version;
    std::string url;
    std::string signature;
    std::string reason;
  };

  const ReleaseUpdaterConfig config_;
  std::mutex mutex_;
  std::optional<Refused> refused_;
  std::optional<ReplacedProgram> replaced_;
};

// The updater of an application built without the updater component: every operation fails.
class MissingUpdater : public UpdaterComponent {
 public:
  Result<std::optional<UpdateInfo>> check(const std::string& manifest_url) override;
  Result<std::string> download(const UpdateInfo& update) override;
  Result<void> install(const std::string& archive) override;
};

// The component the application holds: a ReleaseUpdater made from the context's "updater"
// settings ("pubkey") and version, installing over `options.install_target` or, when that is
// empty, the running program; a MissingUpdater when the component was not added.
std::unique_ptr<UpdaterComponent> make_updater_component(
    const Context& context, const std::optional<UpdaterOptions>& options);

}  // namespace quillbox::shell::update
