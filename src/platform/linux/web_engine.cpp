#include "platform/linux/web_engine.h"

#include "platform/linux/page_scheme.h"
#include "platform/linux/view_guard.h"

#if KORVANE_TEST_HOOKS
#include "platform/linux/loopback_proxy.h"
#include "util/log.h"
#endif

namespace korvane::platform::linux_layer {

namespace {

#if KORVANE_TEST_HOOKS
constexpr util::Logger log("web-engine");

// Every connection of the context goes through the proxy, which reaches only the mapped hosts.
// Loopback addresses stay direct: they never leave the machine, and tests serve pages there.
std::unique_ptr<LoopbackProxy> route_through_test_proxy(WebKitWebsiteDataManager* data) {
  auto mappings = util::test_hooks::connect_to();
  if (mappings.empty()) return nullptr;
  auto proxy = LoopbackProxy::start(std::move(mappings));
  if (!proxy) {
    log.warning(proxy.error().message);
    return nullptr;
  }
  const char* const direct[] = {"localhost", "127.0.0.0/8", "::1", nullptr};
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new((*proxy)->uri().c_str(), direct);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
  return std::move(*proxy);
}
#endif

constexpr double memory_poll_interval_s = 120;

// A download that escaped the cancel in "download-started" still picks no file.
gboolean refuse_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

}  // namespace

// Page data (cookies, storage) persists per application, as a browser profile does.
WebEngine::WebEngine(const std::string& app_id, PageServer page_server) {
  const std::string folder = app_id.empty() ? std::string("korvane") : app_id;
  GCharPtr data_dir(g_build_filename(g_get_user_data_dir(), folder.c_str(), nullptr));
  GCharPtr cache_dir(g_build_filename(g_get_user_cache_dir(), folder.c_str(), nullptr));
  auto data = adopt(webkit_website_data_manager_new("base-data-directory", data_dir.get(),
                                                    "base-cache-directory", cache_dir.get(), nullptr));
#if KORVANE_TEST_HOOKS
  proxy_ = route_through_test_proxy(data.get());
#endif
  // The engine measures each web process's memory by reading its whole memory map, by default
  // every 30 s: tens of milliseconds each time, the largest part of what an idle page costs. Our
  // windows hold a few small pages; a measurement every two minutes still catches one that grows.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, memory_poll_interval_s);
  context_ =
      adopt(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                            "memory-pressure-settings", pressure, nullptr)));
  webkit_memory_pressure_settings_free(pressure);
  // Portal pages are remote content: their web processes run in the sandbox.
  webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
  register_page_scheme(context_.get(), std::make_shared<const PageServer>(std::move(page_server)));
  g_signal_connect(context_.get(), "download-started", G_CALLBACK(on_download_started), nullptr);
}

WebEngine::~WebEngine() {
  g_signal_handlers_disconnect_by_func(context_.get(), reinterpret_cast<gpointer>(on_download_started),
                                       nullptr);
}

void WebEngine::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(refuse_destination), nullptr);
  webkit_download_set_allow_overwrite(download, FALSE);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string url = uri ? uri : "";
  WebKitWebView* view = webkit_download_get_web_view(download);
  webkit_download_cancel(download);
  if (ViewGuard* guard = ViewGuard::of(view)) guard->download_refused(url);
}

}  // namespace korvane::platform::linux_layer
