#include "client/update_admission.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "app/data_folder.h"
#include "app/shared.h"
#include "client/line_protocol.h"

namespace korvane::client {

namespace {

constexpr auto invalidate_deadline = std::chrono::seconds(8);

}  // namespace

void invalidate_update_admission(app::App& app, app::SharedState& s) {
  // Nothing is removed from a stand-in folder that is not ours.
  if (auto data = app::data_folder_for_reading(app.platform.environment)) {
    std::error_code ec;
    std::filesystem::remove(*data / "desktop-update-admission.json", ec);
  }
  if (s.client_record.process)
    (void)client_request(app, s.client_record, "invalidate read", invalidate_deadline);
}

}  // namespace korvane::client
