#include "context/app_context.h"

#include <sodium.h>

#include <korvane/deployment.h>

#include "context/asset_table.h"
#include "context/identity.h"
#include "context/page_server.h"

namespace korvane::context {
namespace {

std::string base64(std::string_view bytes) {
  // The encoded length counts the terminating NUL that sodium writes, so the buffer needs that
  // extra byte until the resize below: 3 input bytes take 5 bytes here and come out as 4
  // characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

ContextValues deployment_values() {
  return ContextValues{
      .version = app_version,
      .service_host = deployment::service_host,
      .signin_hosts = deployment::signin_hosts,
      .update_pubkey_file = deployment::update_pubkey_file,
  };
}

platform::WindowSpec settings_window_spec() {
  return platform::WindowSpec{
      .label = "settings",
      .content = platform::LocalPage{"/index.html"},
      .title = std::string(product_name),
      .inner_size = {520, 720},
      .min_inner_size = platform::LogicalSize{420, 560},
      .position = std::nullopt,  // centred
      .visible = false,          // shown by the setup hook unless --hidden
      .decorations = true,
      .resizable = true,
      .always_on_top = false,
      .skip_taskbar = false,
      .focused = true,
      .transparent = false,
      .shadow = true,
      .maximized = false,
      .fullscreen = false,
      .init_scripts = {},
      .frame_scripts = {},
      .handlers = {},
  };
}

UpdaterConfig updater_config(std::string_view service_host, std::string_view pubkey_file) {
  return UpdaterConfig{
      .endpoints = {"https://" + std::string(service_host) + "/download/desktop/latest.json"},
      .pubkey = base64(pubkey_file),
      .require_signed_version = true,
      .install_mode = "passive",
  };
}

std::expected<AppContext, std::string> build_app_context(const ContextValues& values) {
  auto version = parse_semantic_version(values.version);
  if (!version) return std::unexpected("version \"" + std::string(values.version) + "\": " + version.error());
  if (values.service_host.empty()) return std::unexpected(std::string("no service host"));
  // An array initialised with fewer than four hosts leaves the rest as empty views, so a forgotten
  // host is caught here too.
  for (std::string_view host : values.signin_hosts)
    if (host.empty()) return std::unexpected(std::string("empty sign-in host"));
  if (values.update_pubkey_file.empty()) return std::unexpected(std::string("no update public key"));

  AppContext c;
  c.product_name = product_name;
  c.version = values.version;
  c.semantic_version = std::move(*version);
  c.app_id = app_id;
  c.package_name = package_name;
  c.description = package_description;
  c.settings_window = settings_window_spec();
  c.bridge_labels = {"settings", "agent", "live"};
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.ico", "icons/icon.png"};
  c.updater = updater_config(values.service_host, values.update_pubkey_file);
  c.service_host = values.service_host;
  // Copied one by one because an array of views does not convert to an array of strings. Both
  // arrays have four entries, and the order must be kept since a host's position tells its role.
  for (size_t i = 0; i < c.signin_hosts.size(); ++i) c.signin_hosts[i] = values.signin_hosts[i];
  c.update_pubkey_file = values.update_pubkey_file;
  c.default_icon_png = default_icon_png();
  return c;
}

platform::ShellConfig shell_config(const AppContext& context) {
  return platform::ShellConfig{
      .app_id = context.app_id,
      .product_name = context.product_name,
      .windows = {context.settings_window},
      .page_server = [](std::string_view path) { return serve_page(path); },
      .bridge_labels = context.bridge_labels,
      .portal_origin = "https://" + context.service_host,
      .default_icon_png = context.default_icon_png,
  };
}

}  // namespace korvane::context
