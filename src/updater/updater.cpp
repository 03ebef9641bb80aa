/*
 * Drives the tray's update entry from background and manual checks through to install and restart.
 * check_for_update claims the `checking` flag, shows the checking text, asks the updater component
 * for a newer release and downloads it. It then either stores the download in `pending` before
 * offering it, or shows a result. on_update_clicked takes the pending archive, installs it and
 * restarts, or starts a check when nothing is pending. Every entry change runs through
 * run_on_main_thread, status lines return to idle through a runtime task that sleeps first, and
 * install_update_hooks is what connects update_loop and the click to the core.
 */
#include "updater/updater.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "app/hooks.h"
#include "app/panic.h"
#include "app/tray_labels.h"
#include "common/url.h"
#include "config/brand.h"

namespace quillbox::updater {

namespace {

// One line to standard error, written whole.
void report(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Looked up on each call, so labels the page sends later are used the next time the idle text is
// shown.
std::string idle_label() { return translate_label(kUpdateIdleKey, kUpdateIdleDefault); }

}  // namespace

Updater::Updater() : Updater(std::string(config::DOWNLOAD_URL)) {}
Updater::Updater(std::string url) : manifest_url(std::move(url)) {}

Result<shell::MenuItem> update_menu_item(const shell::App& app) {
  Result<shell::MenuItem> item = app.menu_item("update", idle_label(), true);
  if (!item.ok()) return item;
  // Without a registered Updater the entry is still made, but no later call can change its text.
  if (std::shared_ptr<Updater> updater = app.state<Updater>()) {
    updater->menu_item.set(item.value());
  }
  return item;
}

void set_update_item(const shell::App& app, std::string text, bool enabled) {
  std::shared_ptr<Updater> updater = app.state<Updater>();
  if (!updater) return;
  // The handle is copied out of the guard here, so the guard is not held while the closure waits
  // for the main thread.
  std::optional<shell::MenuItem> item = updater->menu_item.get();
  if (!item) return;
  // The main thread runs one call at a time, so the pair is never split by another caller's.
  (void)app.run_on_main_thread([item = *item, text = std::move(text), enabled] {
    (void)item.set_text(text);
    (void)item.set_enabled(enabled);
  });
}

void show_update_status(const shell::App& app, std::string text) {
  set_update_item(app, std::move(text), false);
  // The task gets its own copy of the application handle because it runs on after this call
  // returns, for kStatusDuration.
  app.runtime().spawn([clone = app] { reset_update_label(clone); });
}

void reset_update_label(shell::App app) {
  // When the sleep answers false the task ends without touching the entry.
  if (!app.runtime().sleep(kStatusDuration)) return;
  show_idle_unless_busy(app);
}

void show_idle_unless_busy(const shell::App& app) {
  std::shared_ptr<Updater> updater = app.state<Updater>();
  if (!updater) return;
  std::optional<shell::MenuItem> item = updater->menu_item.get();
  if (!item) return;
  (void)app.run_on_main_thread([updater, item = *item] {
    const bool pending = updater->pending.lock()->has_value();
    if (pending || updater->checking.load()) return;
    (void)item.set_text(idle_label());
    (void)item.set_enabled(true);
  });
}

// Scans the translated text, not the output, so a version that itself contains "{version}" is not
// replaced again; e.g. "Restart to Update to {version}" with "2.1" gives "Restart to Update to
// 2.1", and text without the placeholder comes back whole.
std::string ready_label(std::string_view version) {
  const std::string text = translate_label(kUpdateReadyKey, kUpdateReadyDefault);
  std::string out;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(kVersionPlaceholder, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out.append(version);
    from = at + kVersionPlaceholder.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

void update_loop(shell::App app) {
  // The next wait starts only when check_for_update returns, so a slow download pushes every later
  // check back.
  if (!app.runtime().sleep(kFirstCheckDelay)) return;
  for (;;) {
    check_for_update(app, false);
    if (!app.runtime().sleep(kCheckInterval)) return;
  }
}

void check_now(shell::App app) { check_for_update(app, true); }

void check_for_update(const shell::App& app, bool manual) {
  std::shared_ptr<Updater> updater = app.state<Updater>();
  if (!updater) return;
  // An update waits for its click: nothing changes, not even the entry.
  if (updater->pending.lock()->has_value()) return;
  // Another check runs; its outcome is the one the entry shows.
  if (updater->checking.exchange(true)) return;

  // Only the caller that won the exchange gets here, so each check shows the checking text once.
  set_update_item(app, translate_label(kUpdateCheckingKey, kUpdateCheckingDefault), false);

  if (!is_absolute_url(updater->manifest_url)) panic("valid downloadUrl in brand.json");

  shell::UpdaterComponent& component = app.updater();
  std::optional<PendingUpdate> downloaded;
  std::optional<Error> failure;
  // Three outcomes: an error, an empty optional meaning no newer release (both `downloaded` and
  // `failure` stay empty, the up-to-date path), or a release, which alone is downloaded.
  Result<std::optional<shell::UpdateInfo>> found = component.check(updater->manifest_url);
  if (!found) {
    failure = found.error();
  } else if (found->has_value()) {
    Result<std::string> archive = component.download(**found);
    if (archive) {
      downloaded = PendingUpdate{std::move(**found), std::move(archive).value()};
    } else {
      failure = archive.error();
    }
  }

  // Cleared before any outcome is shown, so show_idle_unless_busy and the next check are no longer
  // held back by this one.
  updater->checking.store(false);

  if (failure) {
    report("Quillbox: update check failed: ", failure->message);
    // A manual check shows its result for kStatusDuration; a background one goes straight back to
    // the enabled idle text.
    if (manual) {
      show_update_status(app, translate_label(kUpdateCheckFailedKey, kUpdateCheckFailedDefault));
    } else {
      set_update_item(app, idle_label(), true);
    }
    return;
  }
  if (!downloaded) {
    if (manual) {
      show_update_status(app, translate_label(kUpdateUpToDateKey, kUpdateUpToDateDefault));
    } else {
      set_update_item(app, idle_label(), true);
    }
    return;
  }
  // Stored before the entry offers it: a click on "Restart to Update" always finds it (with the
  // entry enabled first, a click in between started another check instead of the install).
  const std::string ready = ready_label(downloaded->update.version);
  updater->pending.set(std::move(downloaded));
  set_update_item(app, ready, true);
}

void on_update_clicked(shell::App app) {
  std::shared_ptr<Updater> updater = app.state<Updater>();
  if (!updater) return;
  std::optional<PendingUpdate> taken;
  {
    // Taking the value under the lock empties `pending` in one step, so a second quick click finds
    // nothing and starts a check instead of installing the same archive twice.
    auto pending = updater->pending.lock();
    taken = std::exchange(*pending, std::nullopt);
  }
  if (!taken) {
    // Run as a runtime task, since the check downloads and this click runs on the main thread.
    app.runtime().spawn([clone = app] { check_now(clone); });
    return;
  }

  Result<void> installed = app.updater().install(taken->archive);
  taken.reset();  // the bytes are not needed any more, whatever happens next
  if (installed) {
    // Answers only when the program could not be started again.
    installed = app.restart();
    if (installed) return;
  }
  // Reached when either install or restart answered an error; `installed` holds whichever one
  // failed.
  report("Quillbox: could not install update: ", installed.error().message);
  show_update_status(app, translate_label(kUpdateFailedKey, kUpdateFailedDefault));
}

void install_update_hooks() {
  // Starts from the hooks already installed, so only these two entries are replaced.
  CoreHooks hooks = installed_hooks();
  hooks.update_clicked = &on_update_clicked;
  hooks.update_loop = &update_loop;
  install_hooks(hooks);
}

}  // namespace quillbox::updater
