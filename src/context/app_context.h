#pragma once
// The application context: everything fixed when the program is built. Start-up builds it once,
// before the window shell exists; it is read-only afterwards.
#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "context/semantic_version.h"
#include "platform/shell.h"

namespace korvane::context {

// The self-update settings the program is built with; the update facility checks signatures
// with `pubkey`.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = true;
  std::string install_mode;
};

struct AppContext {
  std::string product_name;
  std::string version;  // the text, as the state snapshot shows it
  SemanticVersion semantic_version;
  std::string app_id;
  std::string package_name;
  std::string description;
  platform::WindowSpec settings_window;    // the one window the shell creates itself, hidden
  std::vector<std::string> bridge_labels;  // windows whose local pages get the IPC bridge
  std::vector<std::string> icons;          // the build's icon list
  UpdaterConfig updater;
  // Deployment values.
  std::string service_host;
  std::array<std::string, 4> signin_hosts;  // the service's own auth host, then three providers
  std::string update_pubkey_file;           // minisign public key file text
  std::string default_icon_png;             // every window's default icon
};

// What a build varies; deployment_values() gives this build's.
struct ContextValues {
  std::string_view version;
  std::string_view service_host;
  std::array<std::string_view, 4> signin_hosts;
  std::string_view update_pubkey_file;
};
ContextValues deployment_values();

// The error names what is wrong: a version that is no semantic version, an empty host or key.
std::expected<AppContext, std::string> build_app_context(const ContextValues& values);
inline std::expected<AppContext, std::string> build_app_context() {
  return build_app_context(deployment_values());
}

platform::WindowSpec settings_window_spec();
// endpoints: https://<host>/download/desktop/latest.json; pubkey: Base64 of the key file text.
UpdaterConfig updater_config(std::string_view service_host, std::string_view pubkey_file);

// What the shell is built with: identity, the settings window, the page server, the bridge
// labels and the default icon.
platform::ShellConfig shell_config(const AppContext& context);

}  // namespace korvane::context
