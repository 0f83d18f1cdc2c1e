#include "update/https_update_facility.h"

#include <utility>

#include "app/app.h"
#include "context/app_context.h"
#include "platform/processes.h"
#include "update/installer_files.h"
#include "update/minisign.h"
#include "update/update_manifest.h"

namespace korvane::update {

std::expected<std::optional<OfferedUpdate>, std::string> HttpsUpdateFacility::check(
    app::App&, const std::string& manifest_url, std::string_view running_version) {
  auto text = https_get(manifest_url, limits_.manifest);
  if (!text) return std::unexpected("the manifest request failed: " + describe(text.error()));
  return read_manifest(*text, running_version);
}

std::expected<DownloadedInstaller, std::string> HttpsUpdateFacility::download(app::App& app,
                                                                              const OfferedUpdate& offer) {
  auto folder = updates_folder(app.platform.environment, true);
  if (!folder) return std::unexpected(folder.error());
  auto file = InstallerDownload::begin(*folder, download_name(offer.url));
  if (!file) return std::unexpected(file.error());
  auto fetched = https_download(offer.url, file->fd(), limits_.installer);
  if (!fetched) return std::unexpected("the installer download failed: " + describe(fetched.error()));
  auto path = file->finish();
  if (!path) return std::unexpected(path.error());
  return DownloadedInstaller{std::move(*path)};
}

std::expected<void, std::string> HttpsUpdateFacility::verify_and_launch(app::App& app,
                                                                        const DownloadedInstaller& installer,
                                                                        const OfferedUpdate& offer,
                                                                        std::string_view installer_name) {
  auto key = parse_minisign_key(app.context.updater.pubkey);
  if (!key) return std::unexpected(describe(key.error()));
  auto signature = parse_minisign_signature(offer.signature);
  if (!signature) return std::unexpected(describe(signature.error()));
  auto folder = updates_folder(app.platform.environment, false);
  if (!folder) return std::unexpected(folder.error());
  // The file is checked through the descriptor it is opened with, then started by its path. Nothing
  // can swap it in between: it sits in the private update folder, which only this user may change.
  {
    auto file = InstallerFile::open(*folder, installer.path);
    if (!file) return std::unexpected(file.error());
    if (auto verified = verify_minisign(*key, *signature, file->fd(), installer_name); !verified)
      return std::unexpected(describe(verified.error()));
    if (auto executable = file->make_executable(); !executable) return executable;
  }
  auto launched = app.platform.processes.launch_detached(installer.path, {"--passive"});
  if (!launched) return std::unexpected("the installer did not start: " + launched.error().message);
  return {};
}

}  // namespace korvane::update
