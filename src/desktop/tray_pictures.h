#pragma once
// The four tray pictures: one ship, with a status dot whose colour follows the view's state.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/tray.h"

namespace korvane::desktop {

enum class TrayDot : uint8_t { grey, green, blue, red };

// green: "ok"; blue: "paused", "limited"; red: "trouble", "other_client"; grey: anything else.
TrayDot dot_for_state(std::string_view state);

// The compiled-in PNG of a picture (generated from icons/tray-*.png at build time).
std::span<const unsigned char> tray_picture_png(TrayDot dot);

// Decodes a PNG into straight 8-bit RGBA; the error says why it could not.
std::expected<platform::RgbaImage, std::string> decode_png_rgba(std::span<const unsigned char> png);

}  // namespace korvane::desktop
