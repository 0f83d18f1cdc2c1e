#include "live/capture.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "live/input_desktop.h"
#include "util/log.h"

namespace korvane::live {

namespace {

constexpr util::Logger log("capture");

bool usable_size(int64_t w, int64_t h) {
  return w > 0 && h > 0 && w * h <= max_screen_pixels;
}

// The requested screen while it exists, else the first primary one, else the first; counted from 1.
uint32_t choose_screen(const std::optional<uint32_t>& requested, const std::vector<ScreenMonitor>& monitors) {
  if (requested && *requested != 0 && *requested <= monitors.size()) return *requested;
  auto primary = std::ranges::find_if(monitors, &ScreenMonitor::primary);
  if (primary != monitors.end()) return static_cast<uint32_t>(primary - monitors.begin()) + 1;
  return 1;
}

// Black ignores the fourth byte. Eight bytes at a time; the scan ends at the first pair of pixels
// that is not black, so only a really black screen costs a full pass.
bool all_black(const platform::Picture& picture) {
  constexpr uint64_t colour_bytes =
      std::endian::native == std::endian::little ? 0x00FFFFFF00FFFFFFull : 0xFFFFFF00FFFFFF00ull;
  const size_t row_bytes = static_cast<size_t>(picture.width) * 4;
  for (int32_t y = 0; y < picture.height; ++y) {
    const uint8_t* row = picture.row(y).data();
    size_t i = 0;
    for (; i + 8 <= row_bytes; i += 8) {
      uint64_t two;
      std::memcpy(&two, row + i, 8);
      if (two & colour_bytes) return false;
    }
    if (i < row_bytes && (row[i] | row[i + 1] | row[i + 2])) return false;
  }
  return true;
}

void store_screen(HostState& state, std::vector<ScreenMonitor> monitors, uint32_t chosen) {
  const ScreenMonitor& m = monitors[chosen - 1];
  state.chosen_rect = {m.x, m.y, m.w, m.h};
  state.chosen = chosen;
  state.monitors = std::move(monitors);
}

const uint8_t* row_start(const platform::Picture& picture, size_t y) {
  return picture.pixels.data() + y * static_cast<size_t>(picture.stride);
}

uint8_t blend(uint8_t cursor, uint8_t alpha, uint8_t under) {
  const unsigned value = cursor + (under * (255u - alpha) + 127u) / 255u;
  return static_cast<uint8_t>(std::min(value, 255u));
}

// The pixels of a picture that the cursor covers, cut to the picture; none when it is off it.
std::optional<ScreenRect> cursor_area(const platform::Picture& picture, const platform::CursorImage& cursor,
                                      int32_t origin_x, int32_t origin_y) {
  if (cursor.width <= 0 || cursor.height <= 0) return std::nullopt;
  const int64_t left = int64_t{cursor.position.x} - origin_x - cursor.hot_x;
  const int64_t top = int64_t{cursor.position.y} - origin_y - cursor.hot_y;
  const int64_t x0 = std::max<int64_t>(left, 0);
  const int64_t x1 = std::min<int64_t>(left + cursor.width, picture.width);
  const int64_t y0 = std::max<int64_t>(top, 0);
  const int64_t y1 = std::min<int64_t>(top + cursor.height, picture.height);
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  return ScreenRect{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
                    static_cast<int32_t>(y1 - y0)};
}

// Which tiles of a w x h picture are marked, one flag a tile, row after row.
struct TileMask {
  size_t columns = 0;
  size_t rows = 0;
  std::vector<uint8_t> marked;

  TileMask(int32_t w, int32_t h)
      : columns((static_cast<size_t>(w) + tile_size - 1) / tile_size),
        rows((static_cast<size_t>(h) + tile_size - 1) / tile_size),
        marked(columns * rows) {}

  // Marks every tile the rectangle (picture pixels) touches; what lies outside the picture is cut off.
  void mark(int64_t x, int64_t y, int64_t w, int64_t h) {
    const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    const int64_t x1 = std::min<int64_t>(x + w, static_cast<int64_t>(columns * tile_size));
    const int64_t y1 = std::min<int64_t>(y + h, static_cast<int64_t>(rows * tile_size));
    if (x0 >= x1 || y0 >= y1) return;
    for (auto r = static_cast<size_t>(y0) / tile_size; r <= static_cast<size_t>(y1 - 1) / tile_size; ++r)
      for (auto c = static_cast<size_t>(x0) / tile_size; c <= static_cast<size_t>(x1 - 1) / tile_size; ++c)
        marked[r * columns + c] = 1;
  }
  void mark(const ScreenRect& r) { mark(r.x, r.y, r.w, r.h); }
  bool any_in_row(size_t row) const {
    return std::ranges::any_of(std::span(marked).subspan(row * columns, columns),
                               [](uint8_t m) { return m != 0; });
  }
  size_t count() const { return static_cast<size_t>(std::ranges::count(marked, uint8_t{1})); }

  // Runs of marked tiles within each tile row, cut to the picture, top row first.
  std::vector<ScreenRect> runs(int32_t w, int32_t h) const {
    std::vector<ScreenRect> out;
    for (size_t r = 0; r < rows; ++r) {
      const auto y = static_cast<int32_t>(r * tile_size);
      const int32_t th = std::min<int32_t>(static_cast<int32_t>(tile_size), h - y);
      for (size_t c = 0; c < columns;) {
        if (!marked[r * columns + c]) {
          ++c;
          continue;
        }
        const size_t first = c;
        while (c < columns && marked[r * columns + c]) ++c;
        const auto x = static_cast<int32_t>(first * tile_size);
        out.push_back({x, y, std::min<int32_t>(static_cast<int32_t>((c - first) * tile_size), w - x), th});
      }
    }
    return out;
  }
};

// Past this share of the tiles, one copy of the whole area costs less than the base's copy and
// the parts taken again.
constexpr size_t regrab_most_tiles_in = 2;  // one half

// The base with the marked tiles of `area` taken again. In place, `storage` already shows the
// base outside the marked tiles and is not overwritten with it.
platform::GrabResult build_on(platform::Screen& screen, const ScreenRect& area, const platform::Picture& base,
                              const TileMask& parts, std::vector<uint8_t> storage, bool in_place) {
  platform::Picture built{area.w, area.h, area.w * 4, std::move(storage)};
  if (!in_place) {
    built.pixels.resize(static_cast<size_t>(built.stride) * static_cast<size_t>(built.height));
    const auto row_bytes = static_cast<size_t>(area.w) * 4;
    for (int32_t y = 0; y < area.h; ++y)
      std::memcpy(built.pixels.data() + static_cast<size_t>(y) * row_bytes, base.row(y).data(), row_bytes);
  }
  std::vector<platform::Rect> taken;
  for (const auto& r : parts.runs(area.w, area.h)) taken.push_back({r.x, r.y, r.w, r.h});
  if (!taken.empty()) {
    if (auto refreshed = screen.regrab({area.x, area.y, area.w, area.h}, taken, built); !refreshed)
      return std::unexpected(refreshed.error());
  }
  return built;
}

}  // namespace

bool picture_is_well_formed(const platform::Picture& picture) {
  if (picture.width < 0 || picture.height < 0 || int64_t{picture.stride} < int64_t{picture.width} * 4)
    return false;
  if (picture.height == 0) return true;
  const auto rows_before_last = static_cast<size_t>(picture.stride) * static_cast<size_t>(picture.height - 1);
  return picture.pixels.size() >= rows_before_last + static_cast<size_t>(picture.width) * 4;
}

std::vector<ScreenMonitor> list_monitors(platform::Screen& screen) {
  auto all = screen.monitors();
  if (!all) {
    util::trace_ignored(log, all, "listing monitors");
    return {};
  }
  std::vector<ScreenMonitor> kept;
  for (const auto& m : *all)
    if (usable_size(m.bounds.width, m.bounds.height))
      kept.push_back({m.bounds.x, m.bounds.y, m.bounds.width, m.bounds.height, m.primary});
  std::ranges::stable_sort(kept, [](const ScreenMonitor& a, const ScreenMonitor& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  });
  if (kept.size() > max_monitors) kept.resize(max_monitors);
  return kept;
}

void select_screen(HostState& state, platform::Screen& screen, uint32_t n) {
  if (n == 0) return;
  if (n <= list_monitors(screen).size()) state.requested = n;
}

std::string_view capture_error_word(CaptureError error) {
  switch (error) {
    case CaptureError::unsupported_screen_size:
      return "unsupported_screen_size";
    case CaptureError::secure_screen:
      return "secure_screen";
    case CaptureError::no_screen:
      return "no_screen";
    case CaptureError::capture_failed:
      return "capture_failed";
    case CaptureError::blank:
      return "blank";
  }
  return "capture_failed";
}

ScreenWord capture_screen_word(CaptureError error) {
  switch (error) {
    case CaptureError::secure_screen:
      return ScreenWord::locked;
    case CaptureError::blank:
      return ScreenWord::blank;
    default:
      return ScreenWord::ok;
  }
}

std::expected<platform::Picture, CaptureError> capture_screen(
    HostState& state, platform::Screen& screen, std::vector<uint8_t> storage, const platform::Picture* base,
    const std::vector<ScreenRect>* storage_differs) {
  // Whatever the outcome, the next capture builds only on a picture this one gives.
  const std::optional<HostState::GrabBase> last = std::exchange(state.grab_base, std::nullopt);
  state.may_differ.reset();
  auto monitors = list_monitors(screen);
  if (monitors.empty()) return std::unexpected(CaptureError::unsupported_screen_size);
  const uint32_t chosen = choose_screen(state.requested, monitors);
  if (input_desktop_word(screen.input_state()) != DesktopWord::ok)
    return std::unexpected(CaptureError::secure_screen);
  const ScreenMonitor m = monitors[chosen - 1];
  if (!usable_size(m.w, m.h)) return std::unexpected(CaptureError::unsupported_screen_size);
  const ScreenRect area{m.x, m.y, m.w, m.h};

  // Asked just before the copy, so that the next answer starts from here. Without a base nothing
  // is asked: the next answer then starts earlier and holds more than it must, never less.
  const auto changes = base ? screen.changed_areas() : std::nullopt;
  std::optional<TileMask> parts;
  bool in_place = false;
  if (base && last && last->area == area && changes && base->width == m.w && base->height == m.h &&
      picture_is_well_formed(*base)) {
    parts.emplace(m.w, m.h);
    for (const auto& c : *changes) parts->mark(int64_t{c.x} - m.x, int64_t{c.y} - m.y, c.width, c.height);
    // The cursor was drawn into the base: what lies under it is taken again.
    if (last->cursor) parts->mark(*last->cursor);
    in_place = storage_differs && base->stride == int64_t{m.w} * 4 && storage.size() == base->pixels.size();
    if (in_place)
      for (const auto& r : *storage_differs) parts->mark(r);
    if (parts->count() * regrab_most_tiles_in > parts->marked.size()) parts.reset();
  }

  platform::GrabResult grabbed = parts ? build_on(screen, area, *base, *parts, std::move(storage), in_place)
                                       : screen.grab({m.x, m.y, m.w, m.h}, std::move(storage));
  if (!grabbed) {
    log.debug("grab failed: " + grabbed.error().detail.message);
    return std::unexpected(grabbed.error().kind == platform::GrabFailure::no_screen
                               ? CaptureError::no_screen
                               : CaptureError::capture_failed);
  }
  platform::Picture picture = std::move(*grabbed);
  // A platform that hands back another size or a short buffer has failed the copy.
  if (picture.width != m.w || picture.height != m.h || !picture_is_well_formed(picture))
    return std::unexpected(CaptureError::capture_failed);

  // The cursor comes only after the test, so a black screen with a pointer on it stays blank.
  if (all_black(picture)) {
    store_screen(state, std::move(monitors), chosen);
    return std::unexpected(CaptureError::blank);
  }
  auto cursor = screen.cursor();
  std::optional<ScreenRect> drawn;
  if (!cursor) {
    util::trace_ignored(log, cursor, "reading the cursor");
  } else if (*cursor) {
    draw_cursor(picture, **cursor, m.x, m.y);
    drawn = cursor_area(picture, **cursor, m.x, m.y);
  }
  store_screen(state, std::move(monitors), chosen);
  state.grab_base = HostState::GrabBase{area, drawn};
  if (parts) {
    if (drawn) parts->mark(*drawn);
    state.may_differ = parts->runs(m.w, m.h);
  }
  return picture;
}

std::expected<platform::Picture, CaptureError> KeptPictures::capture(HostState& state,
                                                                     platform::Screen& screen, bool whole) {
  const std::optional<std::vector<ScreenRect>> differs = std::exchange(spare_differs, std::nullopt);
  return capture_screen(state, screen, std::exchange(spare, {}), whole || !last ? nullptr : &*last,
                        differs ? &*differs : nullptr);
}

void KeptPictures::keep(platform::Picture picture, const std::vector<Rect>* changed) {
  spare_differs.reset();
  spare.clear();
  if (last) {
    spare = std::move(last->pixels);
    if (changed) {
      spare_differs.emplace();
      for (const auto& r : *changed)
        spare_differs->push_back({static_cast<int32_t>(r.x), static_cast<int32_t>(r.y),
                                  static_cast<int32_t>(r.w), static_cast<int32_t>(r.h)});
    }
  }
  last = std::move(picture);
}

void KeptPictures::give_back(platform::Picture picture) {
  spare = std::move(picture.pixels);
  spare_differs.emplace();
}

void draw_cursor(platform::Picture& picture, const platform::CursorImage& cursor, int32_t origin_x,
                 int32_t origin_y) {
  if (cursor.width <= 0 || cursor.height <= 0 ||
      cursor.pixels.size() < static_cast<size_t>(cursor.width) * static_cast<size_t>(cursor.height) * 4)
    return;
  const auto covered = cursor_area(picture, cursor, origin_x, origin_y);
  if (!covered) return;
  const int64_t left = int64_t{cursor.position.x} - origin_x - cursor.hot_x;
  const int64_t top = int64_t{cursor.position.y} - origin_y - cursor.hot_y;
  const int64_t x0 = covered->x, x1 = int64_t{covered->x} + covered->w;
  const int64_t y0 = covered->y, y1 = int64_t{covered->y} + covered->h;
  for (int64_t y = y0; y < y1; ++y) {
    const uint8_t* from = cursor.pixels.data() + ((y - top) * cursor.width + (x0 - left)) * 4;
    uint8_t* to = picture.pixels.data() + y * picture.stride + x0 * 4;
    for (int64_t x = x0; x < x1; ++x, from += 4, to += 4) {
      const uint8_t alpha = from[3];
      for (int k = 0; k < 3; ++k) to[k] = blend(from[k], alpha, to[k]);
    }
  }
}

std::vector<Rect> changed_rects(const platform::Picture& now, const platform::Picture& before,
                                const std::vector<ScreenRect>* only) {
  if (now.width <= 0 || now.height <= 0) return {};
  const Rect whole{0, 0, static_cast<uint32_t>(now.width), static_cast<uint32_t>(now.height)};
  if (now.width != before.width || now.height != before.height || !picture_is_well_formed(now) ||
      !picture_is_well_formed(before))
    return {whole};

  const size_t w = whole.w;
  const size_t h = whole.h;
  const size_t row_bytes = w * 4;
  const size_t tiles = (w + tile_size - 1) / tile_size;
  // Unpadded pictures compare a whole tile row in one call: an unchanged picture costs one pass.
  const bool packed =
      static_cast<size_t>(now.stride) == row_bytes && static_cast<size_t>(before.stride) == row_bytes;
  std::vector<Rect> rects;
  std::vector<uint8_t> changed(tiles);
  std::vector<uint8_t> done(tiles);
  std::optional<TileMask> mask;
  if (only) {
    mask.emplace(now.width, now.height);
    for (const auto& r : *only) mask->mark(r);
  }

  for (size_t y0 = 0; y0 < h; y0 += tile_size) {
    const size_t th = std::min<size_t>(tile_size, h - y0);
    const size_t tile_row = y0 / tile_size;
    if (mask && !mask->any_in_row(tile_row)) continue;
    if (!mask && packed && std::memcmp(row_start(now, y0), row_start(before, y0), th * row_bytes) == 0)
      continue;

    // Row by row across the tile row, each tile dropping out once it differs: the same tiles as
    // comparing tile by tile, with one call for every row that did not change. Tiles left out
    // start as unchanged ones that are done with.
    std::ranges::fill(changed, uint8_t{0});
    std::ranges::fill(done, uint8_t{0});
    size_t open_tiles = tiles;
    if (mask)
      for (size_t t = 0; t < tiles; ++t)
        if (!mask->marked[tile_row * mask->columns + t]) {
          done[t] = 1;
          --open_tiles;
        }
    for (size_t r = y0; r < y0 + th && open_tiles > 0; ++r) {
      const uint8_t* a = row_start(now, r);
      const uint8_t* b = row_start(before, r);
      if (!mask && std::memcmp(a, b, row_bytes) == 0) continue;
      for (size_t t = 0; t < tiles; ++t) {
        if (done[t]) continue;
        const size_t x = t * tile_size;
        const size_t tw = std::min<size_t>(tile_size, w - x);
        if (std::memcmp(a + x * 4, b + x * 4, tw * 4) != 0) {
          changed[t] = done[t] = 1;
          --open_tiles;
        }
      }
    }

    const auto row_y = static_cast<uint32_t>(y0);
    const auto row_h = static_cast<uint32_t>(th);
    std::optional<Rect> open;
    for (size_t t = 0; t < tiles; ++t) {
      const auto x = static_cast<uint32_t>(t * tile_size);
      const auto tw = static_cast<uint32_t>(std::min<size_t>(tile_size, w - x));
      if (!changed[t]) {
        if (open) rects.push_back(*open);
        open.reset();
      } else if (open) {
        open->w += tw;
      } else {
        open = Rect{x, row_y, tw, row_h};
      }
    }
    if (open) rects.push_back(*open);
  }
  return rects;
}

ScreenInfos screen_infos(const HostState& state) {
  ScreenInfos infos;
  if (!state.monitors) return infos;
  uint32_t id = 0;
  for (const auto& m : *state.monitors)
    infos.screens.push_back({++id, static_cast<uint32_t>(m.w), static_cast<uint32_t>(m.h), m.primary});
  infos.chosen = state.chosen;
  return infos;
}

bool full_picture_due(const platform::Picture* previous, bool need_full, uint64_t now_ms,
                      uint64_t last_full_ms) {
  const uint64_t since_full = now_ms > last_full_ms ? now_ms - last_full_ms : 0;
  return !previous || need_full || since_full >= full_picture_interval_ms;
}

PicturePlan plan_picture(const platform::Picture& now, const platform::Picture* previous, bool need_full,
                         uint64_t now_ms, uint64_t last_full_ms, const std::vector<ScreenRect>* may_differ) {
  const Rect whole{0, 0, static_cast<uint32_t>(std::max(now.width, 0)),
                   static_cast<uint32_t>(std::max(now.height, 0))};
  if (full_picture_due(previous, need_full, now_ms, last_full_ms)) return {true, {whole}};
  if (previous->width != now.width || previous->height != now.height) return {false, {whole}};
  return {false, changed_rects(now, *previous, may_differ)};
}

}  // namespace korvane::live
