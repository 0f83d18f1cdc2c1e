#pragma once
// The self-update facility: what the update flow asks of the service and of the system. It fetches
// a channel's manifest, downloads an offered installer into a private file, verifies its minisign
// signature against the compiled-in public key and starts it. The flow decides what to accept; the
// facility reports what the service offered. Error texts are for logs, never shown to the user.
//
// Every call may block on the network for up to its request timeout (30 s for a manifest, longer
// for an installer as long as bytes keep coming); call it from a task, never with the Shared lock.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::app {
struct App;
}

namespace korvane::update {

// What one manifest offers for this platform.
struct OfferedUpdate {
  std::string version;    // as the manifest writes it
  std::string url;        // the installer's download URL, as given
  std::string signature;  // as given: Base64 of the whole minisign signature file
  bool operator==(const OfferedUpdate&) const = default;
};

// An installer in the program's private update folder.
struct DownloadedInstaller {
  std::filesystem::path path;
};

class UpdateFacility {
 public:
  virtual ~UpdateFacility() = default;

  // The manifest at `manifest_url`: its offer, or nullopt when its version equals
  // `running_version` in every part (build metadata included), i.e. there is no update. An error
  // for any failure: the request, its status, a redirect, the size, the form, no entry for this
  // platform.
  virtual std::expected<std::optional<OfferedUpdate>, std::string> check(
      app::App& app, const std::string& manifest_url, std::string_view running_version) = 0;

  // Downloads the offer's installer into a new private file of the data folder.
  virtual std::expected<DownloadedInstaller, std::string> download(app::App& app,
                                                                   const OfferedUpdate& offer) = 0;

  // Verifies the installer against the application's public key and the offer's signature, the
  // signature's trusted comment naming `installer_name` as its file, then starts the installer
  // detached with the single argument "--passive". Nothing is started when the check fails.
  virtual std::expected<void, std::string> verify_and_launch(app::App& app,
                                                             const DownloadedInstaller& installer,
                                                             const OfferedUpdate& offer,
                                                             std::string_view installer_name) = 0;
};

}  // namespace korvane::update
