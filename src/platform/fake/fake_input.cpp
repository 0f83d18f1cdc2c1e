#include "platform/fake/fake_input.h"

#include <algorithm>

namespace korvane::platform::fake {

void FakeInput::apply(const InputEvent& event) {
  if (const auto* key = std::get_if<KeyInput>(&event)) {
    if (key->flags & key_flags::unicode) return;
    if (key->flags & key_flags::key_up)
      injected_keys_.erase(key->virtual_key);
    else
      injected_keys_.insert(key->virtual_key);
    return;
  }
  const auto& mouse = std::get<MouseInput>(event);
  for (const auto& b : button_flags) {
    if (mouse.flags & b.down) injected_buttons_ |= b.bit;
    if (mouse.flags & b.up) injected_buttons_ &= static_cast<uint8_t>(~b.bit);
  }
}

Result<size_t> FakeInput::send(std::span<const InputEvent> events) {
  auto held = lock();
  Batch batch{{events.begin(), events.end()}, 0, false};
  if (auto e = record(held, "send", std::to_string(events.size()) + " events")) {
    batches_.push_back(std::move(batch));
    return std::unexpected(*e);
  }
  size_t limit = events.size();
  if (!limits_.empty()) {
    limit = std::min(limit, limits_.front());
    limits_.pop_front();
  }
  if (secure_) {
    batch.discarded = true;
    batches_.push_back(std::move(batch));
    return size_t{0};
  }
  batch.accepted = limit;
  for (size_t i = 0; i < limit; ++i) apply(events[i]);
  if (limit > 0) last_input_ = tick_;
  batches_.push_back(std::move(batch));
  return limit;
}

Result<bool> FakeInput::key_down(uint16_t virtual_key) {
  auto held = lock();
  if (auto e = record(held, "key_down", std::to_string(virtual_key))) return std::unexpected(*e);
  return local_keys_.contains(virtual_key) || injected_keys_.contains(virtual_key);
}

Result<uint32_t> FakeInput::last_input_tick() {
  auto held = lock();
  if (auto e = record(held, "last_input_tick")) return std::unexpected(*e);
  if (!last_input_) return fail("last input time cannot be read");
  return *last_input_;
}

uint32_t FakeInput::tick_count() {
  auto held = lock();
  record(held, "tick_count");
  return tick_;
}

Result<Rect> FakeInput::virtual_desktop() {
  auto held = lock();
  if (auto e = record(held, "virtual_desktop")) return std::unexpected(*e);
  if (!virtual_desktop_) return fail("virtual desktop cannot be read");
  return *virtual_desktop_;
}

void FakeInput::set_tick(uint32_t tick) {
  auto held = lock();
  tick_ = tick;
}

void FakeInput::advance_tick(uint32_t ms) {
  auto held = lock();
  tick_ += ms;
}

void FakeInput::set_last_input_tick(std::optional<uint32_t> tick) {
  auto held = lock();
  last_input_ = tick;
}

void FakeInput::local_activity() {
  auto held = lock();
  last_input_ = tick_;
}

void FakeInput::set_local_key(uint16_t virtual_key, bool down) {
  auto held = lock();
  if (down)
    local_keys_.insert(virtual_key);
  else
    local_keys_.erase(virtual_key);
  last_input_ = tick_;
}

void FakeInput::set_virtual_desktop(std::optional<Rect> rect) {
  auto held = lock();
  virtual_desktop_ = rect;
}

void FakeInput::set_secure_desktop(bool secure) {
  auto held = lock();
  secure_ = secure;
}

void FakeInput::accept_at_most(size_t n, int sends) {
  auto held = lock();
  for (int i = 0; i < sends; ++i) limits_.push_back(n);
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

std::set<uint16_t> FakeInput::injected_keys_down() const {
  auto held = lock();
  return injected_keys_;
}

uint8_t FakeInput::injected_buttons_down() const {
  auto held = lock();
  return injected_buttons_;
}

}  // namespace korvane::platform::fake
