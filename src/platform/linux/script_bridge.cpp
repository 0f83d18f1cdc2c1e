/*
 * Carries calls between a page's script and the native shell as JSON text. The bridge script is
 * built around a token, and its `invoke` posts that token with a command name and arguments. The
 * parser turns such a message into a call once the token matches, so both sides must be given the
 * same one. The answer returns as an envelope that settles the promise `invoke` handed out. Events
 * go the other way, as generated script that calls the bridge's `__deliver`.
 */
#include "platform/linux/script_bridge.h"

#include <sys/random.h>

#include <array>
#include <cstdint>

namespace korvane::platform::linux_layer {

namespace {

// Runs before the page's own scripts, so it keeps its own copies of everything it uses; a page
// that later replaces JSON, Promise or the message handler does not reach the bridge. It uses
// nothing that a page's content security policy governs.
constexpr std::string_view bridge_source = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.korvane;
  if (!channel || Object.prototype.hasOwnProperty.call(window, '__KORVANE_BRIDGE__')) return;
  var post = channel.postMessage.bind(channel);
  var token = @TOKEN@;
  var stringify = JSON.stringify, parse = JSON.parse, PromiseCtor = Promise;
  var hasOwn = Object.prototype.hasOwnProperty;
  var listeners = Object.create(null);
  function text(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }
  function invoke(name, args) {
    return new PromiseCtor(function (resolve, reject) {
      var message;
      try {
        message = stringify({ token: token, name: String(name), args: args === undefined ? {} : args });
      } catch (e) {
        reject(text(e));
        return;
      }
      post(message).then(function (reply) {
        var answer;
        try { answer = parse(reply); } catch (e) { reject('malformed reply'); return; }
        if (answer && hasOwn.call(answer, 'error')) reject(String(answer.error));
        else resolve(answer ? answer.ok : null);
      }, function (e) { reject(text(e)); });
    });
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') return PromiseCtor.reject('listen needs a handler function');
    var name = String(event);
    var list = listeners[name] || (listeners[name] = []);
    var entry = { handler: handler };
    list.push(entry);
    return PromiseCtor.resolve(function unlisten() {
      var i = list.indexOf(entry);
      if (i >= 0) list.splice(i, 1);
    });
  }
  function deliver(event, payloadText) {
    var list = listeners[String(event)];
    if (!list) return;
    var payload = parse(payloadText);
    list.slice().forEach(function (entry) {
      try { entry.handler({ payload: payload }); } catch (e) { console.error(e); }
    });
  }
  var eventApi = { listen: listen };
  Object.defineProperty(eventApi, '__deliver', { value: deliver });
  var bridge = { core: Object.freeze({ invoke: invoke }), event: Object.freeze(eventApi) };
  Object.defineProperty(window, '__KORVANE_BRIDGE__', { value: Object.freeze(bridge) });
})();
)JS";

// Writes the high four bits first and keeps leading zeros, so 0x0a becomes "0a" and 16 bytes give
// 32 characters.
std::string to_hex(const std::array<uint8_t, 16>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

// Differences are gathered over the full length instead of stopping at the first one, so the time
// taken does not tell how much of a guess was right. Unequal lengths return at once.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

// The -1 keeps the text on one line, and the first `false` leaves non-ASCII characters as UTF-8.
std::string dump(const nlohmann::json& value) {
  // Invalid UTF-8 in a string must not throw out of the shell.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string make_bridge_token() {
  std::array<uint8_t, 16> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    // May deliver fewer bytes than asked, or -1 when a signal interrupts it. After 10 bytes, the
    // next call asks for the remaining 6 at offset 10.
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) filled += static_cast<size_t>(n);
  }
  return to_hex(bytes);
}

std::string bridge_script(std::string_view token) {
  std::string source(bridge_source);
  static constexpr std::string_view placeholder = "@TOKEN@";
  // The JSON dump brings its own quotes, so the placeholder stands bare in the script. It must be
  // present there: `replace` throws when `find` returns npos.
  source.replace(source.find(placeholder), placeholder.size(), dump(nlohmann::json(std::string(token))));
  return source;
}

std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view text, std::string_view token) {
  // With exceptions off, malformed text yields a discarded value instead of a throw.
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object())
    return std::unexpected(std::string(refused_message_error));
  auto t = message.find("token");
  // `is_string` has to come before `get_ref`, which throws on another type. A bad token gets the
  // same error as text that is no JSON object.
  if (t == message.end() || !t->is_string() || !same_text(t->get_ref<const std::string&>(), token))
    return std::unexpected(std::string(refused_message_error));
  auto name = message.find("name");
  if (name == message.end() || !name->is_string())
    return std::unexpected(std::string("the command name is missing"));
  BridgeCall call;
  call.name = name->get<std::string>();
  auto args = message.find("args");
  // `invoke('x', null)` arrives as null and counts as a call without arguments. Arrays and plain
  // values are refused below.
  if (args == message.end() || args->is_null()) {
    call.args = nlohmann::json::object();
  } else if (args->is_object()) {
    call.args = std::move(*args);
  } else {
    return std::unexpected("invalid args for command `" + call.name +
                           "`: expected an object of named arguments");
  }
  return call;
}

std::string reply_text(const Responder::Answer& answer) {
  nlohmann::json envelope = nlohmann::json::object();
  if (answer) {
    // A null result still resolves the promise, because `invoke` looks for the presence of
    // `error`, not at the value of `ok`.
    envelope["ok"] = *answer;
  } else {
    envelope["error"] = answer.error();
  }
  return dump(envelope);
}

// The payload is dumped twice, as `__deliver` parses text: {"n":1} becomes the literal
// "{\"n\":1}". The location is tested when the script runs, since the view may show another page
// by then.
std::string emit_script(std::string_view event, const nlohmann::json& payload) {
  return "(function () {\n"
         "  if (location.protocol !== 'korvane:' || location.host !== 'localhost') return;\n"
         "  var b = window.__KORVANE_BRIDGE__;\n"
         "  if (!b || !b.event || typeof b.event.__deliver !== 'function') return;\n"
         "  b.event.__deliver(" +
         dump(nlohmann::json(std::string(event))) + ", " + dump(nlohmann::json(dump(payload))) +
         ");\n"
         "})();\n";
}

}  // namespace korvane::platform::linux_layer
