/*
 * Keeps the local user's keys and the injected ones in two sets and judges new input against both.
 * send() feeds its events one by one to apply(), which updates the injected keys, buttons and
 * pointer or refuses, and the first refusal ends the batch. type() appends to `typed_` under the
 * same reaches_user() test. The idle clock stands apart: only advance() moves `now_`, and injected
 * input leaves `last_local_` alone. The private helpers reaches_user(), down_now(),
 * held_modifiers() and apply() expect the lock to be held already.
 */
#include "platform/fake/fake_input.h"

#include <algorithm>
#include <utility>

namespace korvane::platform::fake {

namespace {

// The generic modifier codes are down when either side is; held in their generic form, they are
// the left keys, as a system holds them.
bool held_in(const std::set<uint16_t>& keys, uint16_t code) {
  if (keys.contains(code)) return true;
  switch (code) {
    case key_code::shift:
      return keys.contains(key_code::left_shift) || keys.contains(key_code::right_shift);
    case key_code::ctrl:
      return keys.contains(key_code::left_ctrl) || keys.contains(key_code::right_ctrl);
    case key_code::alt:
      return keys.contains(key_code::left_alt) || keys.contains(key_code::right_alt);
    // The right keys have no such case: with only the generic shift in the set, left_shift is down
    // and right_shift is not.
    case key_code::left_shift:
      return keys.contains(key_code::shift);
    case key_code::left_ctrl:
      return keys.contains(key_code::ctrl);
    case key_code::left_alt:
      return keys.contains(key_code::alt);
    default:
      return false;
  }
}

// What nothing types safely, as a real system leaves it out: DEL, backspace and the other control
// characters but Tab, line feed, carriage return and Escape; surrogates and values beyond Unicode.
bool left_out(char32_t c) {
  if (c == 0x09 || c == 0x0A || c == 0x0D || c == 0x1B) return false;
  return c < 0x20 || (c >= 0x7F && c < 0xA0) || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF;
}

}  // namespace

bool FakeInput::reaches_user() const {
  // The screen is asked afresh on each call, so its state may change between two events of one
  // batch.
  return !secure_ && (!screen_ || screen_->input_state() == InputState::reaches_user);
}

bool FakeInput::down_now(uint16_t code) const {
  return held_in(local_keys_, code) || held_in(injected_keys_, code);
}

HeldModifiers FakeInput::held_modifiers() const {
  return {down_now(key_code::ctrl), down_now(key_code::alt),
          down_now(key_code::left_win) || down_now(key_code::right_win)};
}

bool FakeInput::apply(const InputEvent& event) {
  if (const auto* key = std::get_if<KeyInput>(&event)) {
    // A release succeeds even when the key was not down or input does not reach the user, so it
    // never ends a batch.
    if (!key->down) {
      injected_keys_.erase(key->code);
      return true;
    }
    // Codes 1 to 254 can be pressed. held_modifiers() looks at both key sets, so a modifier the
    // local user holds can make an injected press complete a refused combination.
    if (!reaches_user() || key->code == 0 || key->code > 254 ||
        completes_refused(key->code, held_modifiers()))
      return false;
    injected_keys_.insert(key->code);
    return true;
  }
  if (const auto* pointer = std::get_if<PointerInput>(&event)) {
    // A move counts as a press here; an event that only releases goes out whatever the screen
    // says.
    const bool presses = pointer->press != 0 || pointer->move_to.has_value();
    const bool goes = !presses || reaches_user();
    if (goes && pointer->move_to) pointer_ = pointer->move_to;
    // Presses are added before releases are taken out, so a button named in both masks ends up
    // released.
    if (goes) injected_buttons_ |= static_cast<uint8_t>(pointer->press & button::all);
    // The releases of an event that does not go out still do.
    injected_buttons_ &= static_cast<uint8_t>(~pointer->release);
    return goes;
  }
  return reaches_user();  // a wheel turn acts like a press
}

Result<size_t> FakeInput::send(std::span<const InputEvent> events) {
  auto held = lock();
  // The batch is kept whole, with the events that are not accepted, and is stored with `accepted`
  // 0 when the call itself fails.
  Batch batch{{events.begin(), events.end()}, 0, typed_.size()};
  if (auto e = record(held, "send", std::to_string(events.size()) + " events")) {
    batches_.push_back(std::move(batch));
    return std::unexpected(*e);
  }
  size_t limit = events.size();
  // Each call that gets this far uses up one limit, even if a refused press stops it earlier. A
  // limit above the batch size changes nothing.
  if (!send_limits_.empty()) {
    limit = std::min(limit, send_limits_.front());
    send_limits_.pop_front();
  }
  while (batch.accepted < limit && apply(events[batch.accepted])) ++batch.accepted;
  const size_t sent = batch.accepted;
  batches_.push_back(std::move(batch));
  return sent;
}

Result<size_t> FakeInput::type(std::u32string_view text) {
  auto done = type_characters(text);
  std::function<void(size_t)> handler;
  {
    auto held = lock();
    // The handler is copied under the lock and run after its release, so it can call back into
    // this object, for example advance(). It runs for a result of 0 too, but not for an error.
    handler = on_type_;
  }
  if (handler && done) handler(*done);
  return done;
}

Result<size_t> FakeInput::type_characters(std::u32string_view text) {
  auto held = lock();
  if (auto e = record(held, "type", std::to_string(text.size()) + " characters")) return std::unexpected(*e);
  // Returning here leaves `type_limits_` untouched, so the limit waits for a call whose input
  // reaches the user.
  if (!reaches_user()) return size_t{0};
  size_t limit = text.size();
  if (!type_limits_.empty()) {
    limit = std::min(limit, type_limits_.front());
    type_limits_.pop_front();
  }
  // Read once for the whole text, as the lock keeps the key sets from changing during the loop.
  const HeldModifiers mods = held_modifiers();
  const bool shortcut_keys_down = mods.ctrl || mods.alt || mods.win;
  for (size_t i = 0; i < limit; ++i) {
    const char32_t c = text[i];
    // Skipped characters still count as done: five characters with one DEL among them return 5 and
    // add four to `typed_`. With ctrl down the same call returns 5 and adds none.
    if (shortcut_keys_down || left_out(c)) continue;
    typed_.push_back(c);
  }
  return limit;
}

Result<bool> FakeInput::key_down(uint16_t code) {
  auto held = lock();
  if (auto e = record(held, "key_down", std::to_string(code))) return std::unexpected(*e);
  return down_now(code);
}

void FakeInput::release_all() {
  auto held = lock();
  record(held, "release_all");
  injected_keys_.clear();
  injected_buttons_ = 0;
}

void FakeInput::watch_local_input(bool on) {
  auto held = lock();
  record(held, "watch_local_input", on ? "on" : "off");
  watching_ = on;
}

Result<std::chrono::milliseconds> FakeInput::idle_for() {
  auto held = lock();
  if (auto e = record(held, "idle_for")) return std::unexpected(*e);
  if (!watching_) return fail("local input is not followed");
  if (idle_unknown_) return fail("the local devices' use cannot be told");
  // With the starting values this is 1,000,000 ms, a user long idle. After local_activity() and
  // advance(250ms) it is 250 ms.
  return now_ - last_local_;
}

void FakeInput::advance(std::chrono::milliseconds ms) {
  auto held = lock();
  now_ += ms;
}

void FakeInput::local_activity() {
  auto held = lock();
  last_local_ = now_;
}

void FakeInput::set_local_key(uint16_t code, bool down) {
  auto held = lock();
  if (down)
    local_keys_.insert(code);
  else
    local_keys_.erase(code);
  // Letting a key go is activity as much as pressing it.
  last_local_ = now_;
}

void FakeInput::set_idle_unknown(bool unknown) {
  auto held = lock();
  idle_unknown_ = unknown;
}

void FakeInput::follow_screen(Screen& screen) {
  auto held = lock();
  screen_ = &screen;
}

void FakeInput::set_secure_desktop(bool secure) {
  auto held = lock();
  secure_ = secure;
}

void FakeInput::accept_at_most(size_t n, int sends) {
  auto held = lock();
  // Limits queue up behind earlier ones: accept_at_most(2, 3) and then accept_at_most(5) hold
  // three sends to 2 events and the fourth to 5.
  for (int i = 0; i < sends; ++i) send_limits_.push_back(n);
}

void FakeInput::type_at_most(size_t n, int calls) {
  auto held = lock();
  for (int i = 0; i < calls; ++i) type_limits_.push_back(n);
}

void FakeInput::on_type(std::function<void(size_t)> handler) {
  auto held = lock();
  on_type_ = std::move(handler);
}

std::vector<FakeInput::Batch> FakeInput::batches() const {
  auto held = lock();
  return batches_;
}

std::vector<InputEvent> FakeInput::accepted_events() const {
  auto held = lock();
  std::vector<InputEvent> out;
  for (const auto& b : batches_)
    out.insert(out.end(), b.events.begin(), b.events.begin() + static_cast<std::ptrdiff_t>(b.accepted));
  return out;
}

std::u32string FakeInput::typed() const {
  auto held = lock();
  return typed_;
}

std::set<uint16_t> FakeInput::injected_keys_down() const {
  auto held = lock();
  return injected_keys_;
}

uint8_t FakeInput::injected_buttons_down() const {
  auto held = lock();
  return injected_buttons_;
}

std::optional<PhysicalPosition> FakeInput::pointer() const {
  auto held = lock();
  return pointer_;
}

bool FakeInput::watching() const {
  auto held = lock();
  return watching_;
}

}  // namespace korvane::platform::fake
