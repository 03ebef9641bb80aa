/*
 * Implements the updater component in three steps: check reads the manifest and decides whether a
 * newer release can be installed, download fetches and verifies its archive, and install replaces
 * the executable. download's verdicts feed back into check through refused_: a release refused for
 * its content is remembered by version, address and signature, and check rejects that same release
 * without downloading it again. install records the replaced program, and take_replaced_program
 * hands it out once. Both records are guarded by mutex_. make_updater_component builds the
 * configuration from the context's settings and chooses the executable that installs will replace.
 */
#include "shell/updater/release_updater.h"

#include <algorithm>
#include <utility>

#include "shell/updater/archive.h"
#include "shell/updater/fetch.h"
#include "shell/updater/install.h"
#include "shell/updater/minisign.h"
#include "shell/updater/version.h"

namespace quillbox::shell::update {

namespace {

FetchLimits manifest_limits() {
  FetchLimits limits;
  // A 1 MiB body limit and a 30-second overall limit for the manifest; too_large is the exact
  // error text that fetch reports when the body limit is exceeded.
  limits.max_body_bytes = size_t{1} << 20;
  limits.total_timeout = std::chrono::seconds(30);
  limits.too_large = "the update manifest is larger than 1 MiB";
  return limits;
}

// The overall time limit grows with the archive size limit, and the low-speed rule ends a transfer
// that stays below 1024 bytes a second for 60 seconds.
FetchLimits archive_limits(const ReleaseUpdaterConfig& config) {
  FetchLimits limits;
  limits.max_body_bytes = config.max_archive_bytes;
  limits.total_timeout = archive_time_limit(config);
  // A transfer that stalls ends long before that.
  limits.low_speed_bytes = 1024;
  limits.low_speed_time = std::chrono::seconds(60);
  limits.too_large =
      "the update archive is larger than " + std::to_string(config.max_archive_bytes) + " bytes";
  return limits;
}

// Only 2xx counts as success; redirects or any other status leave the transfer failed.
bool is_success(long status) { return status >= 200 && status < 300; }

Error missing() { return make_error("the application was built without the updater component"); }

}  // namespace

std::chrono::milliseconds archive_time_limit(const ReleaseUpdaterConfig& config) {
  // A rate of zero is raised to 1 so the division below cannot divide by zero.
  const size_t rate = std::max<size_t>(config.min_archive_rate, 1);
  // Rounded up to the millisecond.
  const auto transfer = std::chrono::milliseconds(
      (static_cast<uint64_t>(config.max_archive_bytes) * 1000 + rate - 1) / rate);
  return config.archive_time_base + transfer;
}

// Only one refusal is kept: refusing a second release replaces the first, so the first one is
// offered again at its next check.
Error ReleaseUpdater::refuse(const UpdateInfo& update, std::string why, const std::string& reason) {
  std::lock_guard lock(mutex_);
  refused_ = Refused{update.version, update.url, update.signature, reason};
  return make_error(std::move(why));
}

Result<std::optional<UpdateInfo>> ReleaseUpdater::check(const std::string& manifest_url) {
  // Both the key and the running version are parsed on every check, so an empty pubkey setting
  // fails here with "it is empty" before any request is made.
  Result<PublicKey> key = parse_public_key(config_.pubkey);
  if (!key) return key.error();
  Result<ReleaseVersion> running = parse_release_version(config_.current_version);
  if (!running) return make_error("the running version: " + running.error().message);

  Result<FetchReply> reply = fetch(manifest_url, "application/json", manifest_limits());
  if (!reply) return reply.error();
  if (!is_success(reply->status)) {
    return make_error("Manifest request failed with status: " + std::to_string(reply->status));
  }
  Result<Manifest> manifest = parse_manifest(reply->body);
  if (!manifest) return manifest.error();
  // A manifest version equal to or older than the running one is a normal "no update" answer, not
  // an error.
  if (!(manifest->version > *running)) return std::optional<UpdateInfo>();

  Result<ReleaseArchive> archive = archive_for(*manifest, config_.target);
  if (!archive) return archive.error();
  // The archive address is checked against the fetch rules here, so an address that could never be
  // fetched is not offered.
  if (Result<void> allowed = check_fetch_url(archive->url); !allowed) {
    return make_error("the update manifest's archive: " + allowed.error().message);
  }
  {
    // A refusal matches only when version, address and signature are all unchanged; a new
    // signature or address for the same version is offered again.
    std::lock_guard lock(mutex_);
    if (refused_ && refused_->version == manifest->version.text && refused_->url == archive->url &&
        refused_->signature == archive->signature) {
      return make_error("release " + refused_->version + " was refused (" + refused_->reason +
                        "); it is not offered again until the manifest changes");
    }
  }
  // Nothing is downloaded that could not be installed.
  const Result<void> installable =
      config_.executable.empty()
          ? Result<void>(make_error(config_.executable_error.empty() ? "no executable to replace"
                                                                     : config_.executable_error))
          : check_installable(config_.executable);
  // The installability check runs before the update is offered, so a release that could not
  // replace the executable is never downloaded.
  if (!installable) {
    return make_error("release " + manifest->version.text +
                      " cannot be installed here: " + installable.error().message);
  }
  UpdateInfo info;
  info.version = manifest->version.text;
  info.current_version = config_.current_version;
  info.notes = manifest->notes;
  info.pub_date = manifest->pub_date;
  info.url = archive->url;
  info.signature = archive->signature;
  return std::optional<UpdateInfo>(std::move(info));
}

Result<std::string> ReleaseUpdater::download(const UpdateInfo& update) {
  Result<PublicKey> key = parse_public_key(config_.pubkey);
  if (!key) return key.error();
  const FetchLimits limits = archive_limits(config_);
  Result<FetchReply> reply = fetch(update.url, "application/octet-stream", limits);
  // The error text is compared with limits.too_large to tell an oversized archive, which is
  // refused as a release, from a transfer failure, which is retried at the next check.
  if (!reply) {
    // Too large is what the release is; any other failure is the transfer's.
    if (reply.error().message == limits.too_large) {
      return refuse(update, reply.error().message, reply.error().message);
    }
    return reply.error();
  }
  if (!is_success(reply->status)) {
    return make_error("Download request failed with status: " + std::to_string(reply->status));
  }
  // The signature is checked against the announced version before the archive is unpacked, so
  // check_archive reads only bytes that already verified.
  if (Result<void> verified = verify_signature(reply->body, update.signature, *key, update.version);
      !verified) {
    return refuse(update, verified.error().message, verified.error().message);
  }
  // A release whose archive fails the full archive check is refused the same way as one that does
  // not verify, and the release version is prefixed to the returned message.
  if (Result<void> installable = check_archive(reply->body, config_.max_executable_bytes);
      !installable) {
    return refuse(
        update,
        "release " + update.version + " cannot be installed: " + installable.error().message,
        installable.error().message);
  }
  return std::move(reply->body);
}

Result<void> ReleaseUpdater::install(const std::string& archive) {
  if (config_.executable.empty()) {
    return make_error(config_.executable_error.empty() ? "no executable to replace"
                                                       : config_.executable_error);
  }
  // On failure nothing is recorded, so an earlier replaced_ stays as it was.
  Result<ReplacedProgram> replaced =
      install_executable(archive, config_.executable, config_.max_executable_bytes);
  if (!replaced) return replaced.error();
  std::lock_guard lock(mutex_);
  // A later successful install overwrites the record of the program that an earlier install
  // replaced.
  replaced_ = std::move(replaced).value();
  return ok();
}

std::optional<ReplacedProgram> ReleaseUpdater::take_replaced_program() {
  std::lock_guard lock(mutex_);
  // The record is taken out, so a second call returns nothing until another install succeeds.
  return std::exchange(replaced_, std::nullopt);
}

Result<std::optional<UpdateInfo>> MissingUpdater::check(const std::string&) { return missing(); }
Result<std::string> MissingUpdater::download(const UpdateInfo&) { return missing(); }
Result<void> MissingUpdater::install(const std::string&) { return missing(); }

std::unique_ptr<UpdaterComponent> make_updater_component(
    const Context& context, const std::optional<UpdaterOptions>& options) {
  // Without options the component is the stub whose every operation fails with the "built without
  // the updater" error.
  if (!options) return std::make_unique<MissingUpdater>();
  ReleaseUpdaterConfig config;
  const Json& settings = context.component_settings;
  // The key is read from settings.updater.pubkey only when each level has the expected type; any
  // other shape leaves pubkey empty.
  if (settings.is_object()) {
    auto updater = settings.find("updater");
    if (updater != settings.end() && updater->is_object()) {
      auto pubkey = updater->find("pubkey");
      if (pubkey != updater->end() && pubkey->is_string())
        config.pubkey = pubkey->get<std::string>();
    }
  }
  config.current_version = context.version;
  // An explicit install target wins; otherwise the running executable is used, and if that cannot
  // be found, its error is stored and later returned by check and install.
  if (!options->install_target.empty()) {
    config.executable = options->install_target;
  } else if (Result<std::filesystem::path> running = running_executable()) {
    config.executable = *running;
  } else {
    config.executable_error = running.error().message;
  }
  return std::make_unique<ReleaseUpdater>(std::move(config));
}

}  // namespace quillbox::shell::update
