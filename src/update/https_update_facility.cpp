#include "update/https_update_facility.h"

#include <algorithm>
#include <utility>

#include "app/app.h"
#include "app/task_runtime.h"
#include "context/app_context.h"
#include "platform/processes.h"
#include "update/installer_files.h"
#include "update/minisign.h"
#include "update/update_manifest.h"
#include "util/test_hooks.h"

namespace korvane::update {

namespace {

using std::chrono::milliseconds;

// Checks the installer, opened once, and hands the open file to `then` (which may make it
// executable) while it is still open.
template <class Then>
std::expected<void, std::string> with_verified(app::App& app, const DownloadedInstaller& installer,
                                               const OfferedUpdate& offer, std::string_view installer_name,
                                               Then then) {
  auto key = parse_minisign_key(app.context.updater.pubkey);
  if (!key) return std::unexpected(describe(key.error()));
  auto signature = parse_minisign_signature(offer.signature);
  if (!signature) return std::unexpected(describe(signature.error()));
  auto folder = updates_folder(app.platform.environment, false);
  if (!folder) return std::unexpected(folder.error());
  auto file = InstallerFile::open(*folder, installer.path);
  if (!file) return std::unexpected(file.error());
  if (auto verified = verify_minisign(*key, *signature, file->fd(), installer_name); !verified)
    return std::unexpected(describe(verified.error()));
  return then(*file);
}

#if KORVANE_TEST_HOOKS
void cap(milliseconds& wait, milliseconds bound) {
  wait = std::min(wait, bound);
}
void cap(std::optional<milliseconds>& wait, milliseconds bound) {
  wait = wait ? std::min(*wait, bound) : bound;
}
#endif

}  // namespace

FacilityLimits facility_limits() {
  FacilityLimits limits;
#if KORVANE_TEST_HOOKS
  if (auto bound = util::test_hooks::update_wait_cap()) {
    for (HttpsLimits* http : {&limits.manifest, &limits.installer}) {
      cap(http->connect_timeout, *bound);
      cap(http->total_timeout, *bound);
      if (http->stall_timeout) cap(http->stall_timeout, *bound);
    }
    cap(limits.installer_run, *bound);
  }
#endif
  return limits;
}

std::expected<std::optional<OfferedUpdate>, std::string> HttpsUpdateFacility::check(
    app::App&, const std::string& manifest_url, std::string_view running_version, std::stop_token stop) {
  auto text = https_get(manifest_url, limits_.manifest, std::move(stop));
  if (!text) return std::unexpected("the manifest request failed: " + describe(text.error()));
  return read_manifest(*text, running_version);
}

std::expected<DownloadedInstaller, std::string> HttpsUpdateFacility::download(app::App& app,
                                                                              const OfferedUpdate& offer,
                                                                              std::stop_token stop) {
  auto folder = updates_folder(app.platform.environment, true);
  if (!folder) return std::unexpected(folder.error());
  auto file = InstallerDownload::begin(*folder, download_name(offer.url));
  if (!file) return std::unexpected(file.error());
  auto fetched = https_download(offer.url, file->fd(), limits_.installer, std::move(stop));
  if (!fetched) return std::unexpected("the installer download failed: " + describe(fetched.error()));
  auto path = file->finish();
  if (!path) return std::unexpected(path.error());
  return DownloadedInstaller{std::move(*path)};
}

std::expected<void, std::string> HttpsUpdateFacility::verify(app::App& app,
                                                             const DownloadedInstaller& installer,
                                                             const OfferedUpdate& offer,
                                                             std::string_view installer_name) {
  return with_verified(app, installer, offer, installer_name,
                       [](InstallerFile&) -> std::expected<void, std::string> { return {}; });
}

std::expected<void, std::string> HttpsUpdateFacility::verify_and_launch(app::App& app,
                                                                        const DownloadedInstaller& installer,
                                                                        const OfferedUpdate& offer,
                                                                        std::string_view installer_name) {
  // The file is checked through the descriptor it is opened with, then started by its path. Nothing
  // can swap it in between: it sits in the private update folder, which only this user may change.
  if (auto checked = with_verified(app, installer, offer, installer_name,
                                   [](InstallerFile& file) { return file.make_executable(); });
      !checked)
    return checked;
  auto launched = app.platform.processes.launch_detached(installer.path, {"--passive"});
  if (!launched) return std::unexpected("the installer did not start: " + launched.error().message);
  // The wait holds a thread of the blocking pool, not the task's worker, and no lock. On quitting
  // it ends at once, and at the deadline it gives up; either way the installer runs on, since one
  // cut short could leave a half-installed program.
  auto& process = **launched;
  auto ended = app.tasks.wait(
      app.tasks.spawn_blocking([&process, run = limits_.installer_run, stop = app.quit.get_token()] {
        return process.wait(run, stop);
      }));
  if (!ended) return std::unexpected("waiting for the installer: " + ended.error().message);
  if (!*ended) {
    if (app.quitting()) return std::unexpected(std::string("the program quits; the installer runs on"));
    return std::unexpected(std::string("the installer did not end in time"));
  }
  if (**ended != 0)
    return std::unexpected("the installer failed with exit status " + std::to_string(**ended));
  return {};
}

}  // namespace korvane::update
