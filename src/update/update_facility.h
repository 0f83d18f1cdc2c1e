#pragma once
// The self-update facility: what the update flow asks of the service and of the system. It fetches
// a channel's manifest, downloads an offered installer into a private file, verifies its minisign
// signature against the compiled-in public key and runs it. The flow decides what to accept; the
// facility reports what the service offered. Error texts are for logs, never shown to the user.
//
// Every call may block: on the network up to its request timeout (30 s for a manifest, up to 30
// minutes for an installer), on the installer up to 15 minutes. Call it from a task, never with
// the Shared lock; a stop ends a network call at once.
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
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
  // The request ends early, as a failure, when `stop` is requested.
  virtual std::expected<std::optional<OfferedUpdate>, std::string> check(app::App& app,
                                                                         const std::string& manifest_url,
                                                                         std::string_view running_version,
                                                                         std::stop_token stop) = 0;

  // Downloads the offer's installer from `offer.url` into a new private file of the data folder.
  // A requested `stop` ends the transfer at once, as a failure that leaves no file.
  virtual std::expected<DownloadedInstaller, std::string> download(app::App& app, const OfferedUpdate& offer,
                                                                   std::stop_token stop) = 0;

  // Verifies the installer against the application's public key and the offer's signature, the
  // signature's trusted comment naming `installer_name` as its file. Starts nothing.
  virtual std::expected<void, std::string> verify(app::App& app, const DownloadedInstaller& installer,
                                                  const OfferedUpdate& offer,
                                                  std::string_view installer_name) = 0;

  // Verifies the installer as `verify` does, then runs it with the single argument "--passive":
  // the installer is started in a session of its own and waited for, up to 15 minutes; success
  // is its exit with 0. A passive installer has done its work when it exits, so the program may
  // restart into what it installed only then. Nothing is started when the check fails. When the
  // program quits meanwhile the wait ends at once, as a failure, and the installer is left to
  // finish on its own.
  virtual std::expected<void, std::string> verify_and_launch(app::App& app,
                                                             const DownloadedInstaller& installer,
                                                             const OfferedUpdate& offer,
                                                             std::string_view installer_name) = 0;
};

}  // namespace korvane::update
