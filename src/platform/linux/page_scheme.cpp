#include "platform/linux/page_scheme.h"

#include <exception>

#include "platform/linux/gobject_ptr.h"

namespace korvane::platform::linux_layer {

namespace {

PageResponse plain_response(int status, std::string text) {
  PageResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(text);
  return r;
}

// Wraps the shared pointer because the C callback gets a single raw pointer; it keeps the server
// alive as long as the scheme stays registered.
struct SchemeData {
  std::shared_ptr<const PageServer> server;
};

void finish_request(WebKitURISchemeRequest* request, const PageResponse& answer) {
  // g_bytes_new copies the body, so the engine can go on reading the stream after the answer is
  // gone.
  GBytesPtr bytes(g_bytes_new(answer.body.data(), answer.body.size()));
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response =
      adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  if (!answer.content_type.empty())
    webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The engine reads the type from the response, pages read it from the headers.
  if (!answer.content_type.empty() && !soup_message_headers_get_one(headers, "Content-Type"))
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  // The engine checks even same-origin requests on a custom scheme as cross-origin ones, so
  // without this fetch() and module scripts of the embedded pages fail. Only the own origin
  // is named, so no other origin may read these answers.
  if (!soup_message_headers_get_one(headers, "Access-Control-Allow-Origin"))
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", page_origin().c_str());
  // The response takes over the headers.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& server = *static_cast<SchemeData*>(data)->server;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A missing URI becomes an empty string, which does not parse and so ends as a 404.
  finish_request(request, answer_page_request(server, uri ? uri : ""));
}

}  // namespace

std::string page_origin() {
  return std::string(page_scheme) + "://" + page_host;
}

std::string local_page_url(std::string_view path) {
  std::string url = page_origin();
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

std::optional<UrlParts> split_url(std::string_view url) {
  std::string text(url);
  GErrorPtr error;
  GError* raw = nullptr;
  GUriPtr uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &raw));
  error.reset(raw);
  if (!uri) return std::nullopt;
  UrlParts parts;
  parts.scheme = g_uri_get_scheme(uri.get());
  // GLib returns null for a URL without an authority, such as "data:,x"; the host then stays
  // empty.
  if (const char* host = g_uri_get_host(uri.get())) parts.host = host;
  parts.path = g_uri_get_path(uri.get());
  return parts;
}

// Says nothing about whose page it is: a URL accepted here by the relaxed flag can still fail the
// strict parse in split_url(), and then counts as not local.
bool is_loadable_url(std::string_view url) {
  std::string text(url);
  GError* raw = nullptr;
  GUriPtr uri(g_uri_parse(text.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED), &raw));
  GErrorPtr error(raw);
  return static_cast<bool>(uri);
}

bool is_local_page_url(std::string_view url) {
  auto parts = split_url(url);
  return parts && parts->scheme == page_scheme && parts->host == page_host;
}

PageResponse answer_page_request(const PageServer& server, std::string_view url) {
  auto parts = split_url(url);
  if (!parts || parts->scheme != page_scheme || parts->host != page_host)
    return plain_response(404, "not found");
  if (!server) return plain_response(404, "not found");
  std::string path = parts->path.empty() ? std::string("/") : parts->path;
  // The caller is a C callback of WebKit, so an exception must not leave here; turning it into a
  // 500 also makes sure the request gets finished.
  try {
    return server(path);
  } catch (const std::exception& e) {
    return plain_response(500, e.what());
  } catch (...) {
    return plain_response(500, "page server failed");
  }
}

void register_page_scheme(WebKitWebContext* context, std::shared_ptr<const PageServer> server) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
  webkit_security_manager_register_uri_scheme_as_local(security, page_scheme);
  // Owned by the context from here on and freed by the destroy callback below. The shared pointer
  // must not be null, as each request dereferences it; an empty function inside it is answered
  // with a 404.
  auto* data = new SchemeData{std::move(server)};
  webkit_web_context_register_uri_scheme(context, page_scheme, on_scheme_request, data,
                                         [](gpointer p) { delete static_cast<SchemeData*>(p); });
}

}  // namespace korvane::platform::linux_layer
