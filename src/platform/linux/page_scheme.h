#pragma once
// The embedded pages' own origin: the custom scheme "korvane", host "localhost", answered by the
// application's page server.
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace korvane::platform::linux_layer {

inline constexpr const char* page_scheme = "korvane";
inline constexpr const char* page_host = "localhost";

// "korvane://localhost"
std::string page_origin();
// The origin followed by the path (a leading slash is added when missing).
std::string local_page_url(std::string_view path);

// The scheme, host and path of a URL as the engine reports it; none when it does not parse.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path;  // still percent-encoded; no query or fragment
};
std::optional<UrlParts> split_url(std::string_view url);
// True for an absolute URL the engine can be asked to load. Read leniently: a '%' that is no
// escape stays as it is in browsers (and in our URL parser), so it does not make a URL invalid.
bool is_loadable_url(std::string_view url);

// True for a page of the embedded pages' origin: scheme "korvane" and host exactly "localhost".
bool is_local_page_url(std::string_view url);

// Registers the scheme on the context as secure and local (pages of other schemes can neither
// link to it nor load from it) and answers its requests from the page server.
void register_page_scheme(WebKitWebContext* context, std::shared_ptr<const PageServer> server);

// The page server's answer for one request URL of the scheme: another host than "localhost"
// gets a 404 without reaching the server.
PageResponse answer_page_request(const PageServer& server, std::string_view url);

}  // namespace korvane::platform::linux_layer
