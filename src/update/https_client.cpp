#include "update/https_client.h"

#include <cerrno>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>

#include <curl/curl.h>

#include "util/test_hooks.h"

#if KORVANE_TEST_HOOKS
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

#include <unistd.h>

namespace korvane::update {

namespace {

using Clock = std::chrono::steady_clock;

bool curl_ready() {
  // Once, before the first handle; libcurl's global set-up is not safe to race.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct EasyDelete {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using Easy = std::unique_ptr<CURL, EasyDelete>;

struct MultiDelete {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Multi = std::unique_ptr<CURLM, MultiDelete>;

struct SlistDelete {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDelete>;

// What the callbacks of one request share with it.
struct Transfer {
  CURL* curl = nullptr;
  const HttpsLimits& limits;
  std::function<bool(const char*, size_t)> sink;  // false: the bytes could not be stored
  uint64_t received = 0;
  bool status_refused = false;
  bool too_large = false;
  bool sink_failed = false;
  bool stalled = false;
  bool cancelled = false;
  curl_off_t last_count = 0;
  Clock::time_point last_byte = Clock::now();
};

long response_status(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  // The body of an error page is not stored anywhere.
  if (response_status(t.curl) != 200) {
    t.status_refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // A server may send more than its Content-Length announced, or none at all.
  if (length > t.limits.max_bytes - t.received) {
    t.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t.sink(data, length)) {
    t.sink_failed = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t.received += length;
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t now_count, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (now_count != t.last_count) {
    t.last_count = now_count;
    t.last_byte = now;
    return 0;
  }
  if (t.limits.stall_timeout && now - t.last_byte >= *t.limits.stall_timeout) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

#if KORVANE_TEST_HOOKS
struct BioDelete {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Delete {
  void operator()(X509* cert) const { X509_free(cert); }
};

// Adds the test roots to the store that already holds the system's, so both are trusted.
CURLcode add_test_roots(CURL*, void* ssl_ctx, void*) {
  auto file = util::test_hooks::ca_file();
  if (!file) return CURLE_OK;
  std::unique_ptr<BIO, BioDelete> bio(BIO_new_file(file->c_str(), "r"));
  if (!bio) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  int added = 0;
  while (std::unique_ptr<X509, X509Delete> cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) return CURLE_SSL_CACERT_BADFILE;
    ++added;
  }
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

Slist test_connect_to() {
  Slist list;
  for (const auto& entry : util::test_hooks::connect_to()) {
    const std::string line = entry.host + ":" + std::to_string(entry.port) + ":" + entry.to_host + ":" +
                             std::to_string(entry.to_port);
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) break;
    (void)list.release();
    list.reset(grown);
  }
  return list;
}
#endif

// The scheme, compared without regard to case as URL parsing does; libcurl's protocol list refuses
// any other scheme again.
bool is_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
    if (c != scheme[i]) return false;
  }
  return true;
}

HttpsErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpsErrorKind::not_https;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return HttpsErrorKind::certificate;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return HttpsErrorKind::connection;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpsErrorKind::too_large;
    case CURLE_PARTIAL_FILE:
      return HttpsErrorKind::truncated;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpsErrorKind::timeout;
    default:
      return HttpsErrorKind::other;
  }
}

// Runs the transfer of `c` to its end, or until `stop` is requested. The easy interface could be
// stopped only from the progress callback, which libcurl calls about once a second on a silent
// connection; the multi interface's poll is woken at once by the stop.
CURLcode run_transfer(CURL* c, Transfer& t, std::stop_token stop) {
  Multi multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  {
    // curl_multi_wakeup may be called from any thread.
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    for (;;) {
      if (stop.stop_requested()) {
        t.cancelled = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
          if (message->msg == CURLMSG_DONE) result = message->data.result;
        break;
      }
      // libcurl shortens the wait to its own next timer (timeouts, the progress callback).
      if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), c);
  return result;
}

std::expected<uint64_t, HttpsError> perform(const std::string& url, const HttpsLimits& limits,
                                            std::function<bool(const char*, size_t)> sink,
                                            std::stop_token stop) {
  if (!is_https_url(url))
    return std::unexpected(HttpsError{HttpsErrorKind::not_https, 0, "not an https URL"});
  if (!curl_ready()) return std::unexpected(HttpsError{HttpsErrorKind::other, 0, "libcurl did not start"});
  Easy easy(curl_easy_init());
  if (!easy) return std::unexpected(HttpsError{HttpsErrorKind::other, 0, "no libcurl handle"});
  CURL* c = easy.get();
  Transfer t{.curl = c, .limits = limits, .sink = std::move(sink)};
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  if (limits.total_timeout)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout->count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
#if KORVANE_TEST_HOOKS
  Slist connect_to = test_connect_to();
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_test_roots);
#endif

  const CURLcode code = run_transfer(c, t, stop);
  const long status = response_status(c);
  auto fail = [&](HttpsErrorKind kind, std::string message) {
    return std::unexpected(HttpsError{kind, status, std::move(message)});
  };
  if (t.cancelled) return fail(HttpsErrorKind::cancelled, "stopped");
  // A refused status wins over what it made libcurl stop with (a long error page, say).
  if (status >= 300 && status < 400) return fail(HttpsErrorKind::redirect, "redirects are not followed");
  if (status != 0 && status != 200) return fail(HttpsErrorKind::status, "the answer is no success");
  if (t.too_large) return fail(HttpsErrorKind::too_large, "the body is over the bound");
  if (t.sink_failed) return fail(HttpsErrorKind::local, "the body could not be stored");
  if (t.stalled) return fail(HttpsErrorKind::timeout, "no byte came for too long");
  if (code != CURLE_OK) return fail(kind_of(code), error_text[0] ? error_text : curl_easy_strerror(code));
  if (status != 200) return fail(HttpsErrorKind::status, "no status");
  return t.received;
}

}  // namespace

std::string describe(const HttpsError& error) {
  static constexpr const char* names[] = {"not https", "connection", "certificate", "redirect",
                                          "status",    "too large",  "truncated",   "timeout",
                                          "local",     "cancelled",  "other"};
  static_assert(std::size(names) == static_cast<size_t>(HttpsErrorKind::other) + 1);
  std::string text = names[static_cast<size_t>(error.kind)];
  if (error.status != 0) text += " (status " + std::to_string(error.status) + ")";
  if (!error.message.empty()) text += ": " + error.message;
  return text;
}

HttpsLimits manifest_limits() {
  using namespace std::chrono_literals;
  return {
      .max_bytes = 64 * 1024, .connect_timeout = 30s, .total_timeout = 30s, .stall_timeout = std::nullopt};
}

HttpsLimits installer_limits() {
  using namespace std::chrono_literals;
  return {.max_bytes = size_t{512} * 1024 * 1024,
          .connect_timeout = 30s,
          .total_timeout = 30min,
          .stall_timeout = 30s};
}

std::expected<std::string, HttpsError> https_get(const std::string& url, const HttpsLimits& limits,
                                                 std::stop_token stop) {
  std::string body;
  auto done = perform(
      url, limits,
      [&body](const char* data, size_t length) {
        body.append(data, length);
        return true;
      },
      std::move(stop));
  if (!done) return std::unexpected(std::move(done.error()));
  return body;
}

std::expected<uint64_t, HttpsError> https_download(const std::string& url, int fd, const HttpsLimits& limits,
                                                   std::stop_token stop) {
  return perform(
      url, limits,
      [fd](const char* data, size_t length) {
        while (length > 0) {
          const ssize_t n = ::write(fd, data, length);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return false;
          data += n;
          length -= static_cast<size_t>(n);
        }
        return true;
      },
      std::move(stop));
}

}  // namespace korvane::update
