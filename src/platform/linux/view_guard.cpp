#include "platform/linux/view_guard.h"

#include <cstdio>
#include <memory>
#include <string_view>

#include "platform/linux/process_control.h"
#include "platform/linux/window_policy.h"

namespace korvane::platform::linux_layer {

namespace {

constexpr const char* guard_key = "korvane-view-guard";
// How long after a user's click a download counts as one the user asked for.
constexpr auto download_gesture_window = std::chrono::seconds(5);

PermissionKind kind_of(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return PermissionKind::geolocation;
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return PermissionKind::notifications;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return PermissionKind::media;
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return PermissionKind::pointer_lock;
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return PermissionKind::clipboard;
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return PermissionKind::device_info;
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) return PermissionKind::website_data;
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) return PermissionKind::media_keys;
  return PermissionKind::other;
}

std::optional<std::string_view> content_disposition(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* value = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!value) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

void ViewGuard::attach(WebKitWebView* view, ViewGuardOptions options) {
  auto* guard = new ViewGuard(std::move(options));
  g_object_set_data_full(G_OBJECT(view), guard_key, guard,
                         [](gpointer p) { delete static_cast<ViewGuard*>(p); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), guard);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), guard);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), guard);
}

ViewGuard* ViewGuard::of(WebKitWebView* view) {
  return view ? static_cast<ViewGuard*>(g_object_get_data(G_OBJECT(view), guard_key)) : nullptr;
}

GObjectPtr<WebKitSettings> ViewGuard::settings() {
  auto settings = adopt(webkit_settings_new());
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  // The portal's players follow the chosen output by name: the engine keeps per-element output
  // selection (setSinkId) and the speakers in the device list behind features that are off by
  // default.
  std::unique_ptr<WebKitFeatureList, decltype(&webkit_feature_list_unref)> features(
      webkit_settings_get_all_features(), &webkit_feature_list_unref);
  for (gsize i = 0; features && i < webkit_feature_list_get_length(features.get()); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    if (id == "PerElementSpeakerSelection" || id == "ExposeSpeakers")
      webkit_settings_set_feature_enabled(settings.get(), feature, TRUE);
  }
  return settings;
}

void ViewGuard::download_refused(const std::string& url) {
  const bool asked = gesture_at_ && Clock::now() - *gesture_at_ < download_gesture_window;
  std::fprintf(stderr, "korvane: a download of window %s was refused%s\n",
               options_.label.empty() ? "(popup)" : options_.label.c_str(),
               asked && is_browser_url(url) ? "; it goes to the browser" : "");
  if (!asked || !is_browser_url(url) || !options_.open_in_browser) return;
  gesture_at_.reset();
  options_.open_in_browser(url);
}

gboolean ViewGuard::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<ViewGuard*>(data);
  bool refused = false;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      refused = self->decide_navigation(webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
      break;
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      // Without a gesture the window's new-window handler is not even asked.
      refused = !action || !webkit_navigation_action_is_user_gesture(action);
      if (!refused) self->gesture_at_ = Clock::now();
      break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      refused = self->decide_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
      break;
  }
  if (!refused) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

bool ViewGuard::decide_navigation(WebKitNavigationAction* action) {
  if (!action) return true;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const auto now = Clock::now();
  NavigationFacts facts;
  facts.url = uri ? uri : "";
  facts.local_window = options_.local;
  facts.user_gesture = webkit_navigation_action_is_user_gesture(action);
  facts.other_type = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER;
  facts.redirect = webkit_navigation_action_is_redirect(action);
  facts.just_dropped = dropped_at_ && now - *dropped_at_ < drop_navigation_window;
  if (facts.user_gesture) gesture_at_ = now;
  if (!refuse_navigation(facts)) return false;
  // A drop navigates once; the next navigation is the page's own again.
  if (facts.just_dropped) dropped_at_.reset();
  return true;
}

bool ViewGuard::decide_response(WebKitResponsePolicyDecision* decision) {
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  if (!is_download_answer(webkit_response_policy_decision_is_mime_type_supported(decision),
                          content_disposition(response)))
    return false;
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  download_refused(uri ? uri : "");
  return true;
}

gboolean ViewGuard::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                          gpointer data) {
  auto* self = static_cast<ViewGuard*>(data);
  PermissionFacts facts;
  facts.window_label = self->options_.label;
  facts.kind = kind_of(request);
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    facts.audio = webkit_user_media_permission_is_for_audio_device(media);
    facts.video = webkit_user_media_permission_is_for_video_device(media);
    facts.display = webkit_user_media_permission_is_for_display_device(media);
  }
  const char* uri = webkit_web_view_get_uri(view);
  facts.page_url = uri ? uri : "";
  facts.portal_origin = self->options_.portal_origin;
  if (grant_permission(facts)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean ViewGuard::on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  // Noted only: the page still gets the drop, and the engine its default handling.
  static_cast<ViewGuard*>(data)->dropped_at_ = Clock::now();
  return FALSE;
}

}  // namespace korvane::platform::linux_layer
