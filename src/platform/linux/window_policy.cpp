#include "platform/linux/window_policy.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>

#include "platform/linux/page_scheme.h"
#include "util/url.h"

namespace korvane::platform::linux_layer {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

bool refuse_navigation(const NavigationFacts& facts) {
  if (facts.local_window && !is_local_page_url(facts.url)) return true;
  return facts.just_dropped && facts.other_type && !facts.user_gesture && !facts.redirect;
}

bool is_page_scheme_url(std::string_view url) {
  // The scheme alone, lower-cased: a data: URL need not parse as a whole.
  const std::string text(url);
  const char* peeked = g_uri_peek_scheme(text.c_str());  // interned: not to be freed
  if (!peeked) return false;
  const std::string_view scheme = peeked;
  return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" || scheme == "blob" ||
         scheme == page_scheme;
}

void RecentNavigations::add(std::string url, bool user_gesture) {
  if (navigations_.size() == limit) navigations_.pop_front();
  navigations_.emplace_back(std::move(url), user_gesture);
}

bool RecentNavigations::take(std::string_view url) {
  for (auto it = navigations_.rbegin(); it != navigations_.rend(); ++it) {
    if (it->first != url) continue;
    const bool gesture = it->second;
    navigations_.erase(std::next(it).base());
    return gesture;
  }
  return false;
}

bool is_download_answer(bool type_supported, std::optional<std::string_view> content_disposition) {
  if (!type_supported) return true;
  if (!content_disposition) return false;
  // "attachment", alone or with parameters; "inline" and unknown types are shown.
  const std::string value = lower(*content_disposition);
  const auto start = value.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  const auto end = value.find_first_of(" \t;", start);
  // The whole first word must match, so "attachments" fails. For " Attachment; filename=a", start
  // is 1 and end is 11, leaving exactly the ten letters.
  return value.compare(start, end == std::string::npos ? std::string::npos : end - start, "attachment") == 0;
}

bool grant_permission(const PermissionFacts& facts) {
  const std::string_view label = facts.window_label;
  if (label != "chat" && label != "ship" && !label.starts_with("viewer-")) return false;
  if (facts.portal_origin.empty()) return false;
  auto url = util::parse_url(facts.page_url);
  if (!url || url->origin() != facts.portal_origin) return false;
  const std::string path = url->path();
  if (path != "/portal" && !path.starts_with("/portal/")) return false;
  switch (facts.kind) {
    case PermissionKind::media:
      return facts.audio && !facts.video && !facts.display;
    case PermissionKind::device_info:
      return true;
    default:
      return false;
  }
}

bool CrashReloads::allow(Clock::time_point now) {
  while (!reloads_.empty() && now - reloads_.front() >= period_) reloads_.pop_front();
  // A refused call is not recorded, so it does not lengthen the wait. With reloads at 0, 10 and 20
  // s and the default limits, 50 s is refused and 60 s passes.
  if (reloads_.size() >= limit_) return false;
  reloads_.push_back(now);
  return true;
}

}  // namespace korvane::platform::linux_layer
