#pragma once
// The self-update facility over HTTPS: manifests and installers from the service, installers kept
// in the private update folder, minisign signatures checked against the application context's
// key, and the installer run with "--passive" to its end. Holds no connection and no state
// between calls; building one touches no network.
#include <chrono>

#include "update/https_client.h"
#include "update/update_facility.h"

namespace korvane::update {

struct FacilityLimits {
  HttpsLimits manifest = manifest_limits();
  HttpsLimits installer = installer_limits();
  // How long a passive installer may run before its install counts as failed.
  std::chrono::milliseconds installer_run = std::chrono::minutes(15);
};

// The facility's settings; in a build with the test hooks each wait is bounded by
// KORVANE_TEST_UPDATE_WAIT_MS when that is set.
FacilityLimits facility_limits();

class HttpsUpdateFacility final : public UpdateFacility {
 public:
  HttpsUpdateFacility() : limits_(facility_limits()) {}
  // Other waits and bounds than the facility's settings: for tests of the slow and large cases.
  explicit HttpsUpdateFacility(FacilityLimits limits) : limits_(limits) {}

  std::expected<std::optional<OfferedUpdate>, std::string> check(app::App& app,
                                                                 const std::string& manifest_url,
                                                                 std::string_view running_version,
                                                                 std::stop_token stop) override;
  std::expected<DownloadedInstaller, std::string> download(app::App& app, const OfferedUpdate& offer,
                                                           std::stop_token stop) override;
  std::expected<void, std::string> verify(app::App& app, const DownloadedInstaller& installer,
                                          const OfferedUpdate& offer,
                                          std::string_view installer_name) override;
  std::expected<void, std::string> verify_and_launch(app::App& app, const DownloadedInstaller& installer,
                                                     const OfferedUpdate& offer,
                                                     std::string_view installer_name) override;

 private:
  FacilityLimits limits_;
};

}  // namespace korvane::update
