// A whole capture turn of live view on a real X server, against its floor measured in the same
// run: capture_screen through the X11 screen, changed_rects against the previous picture and
// encode_rects at the session's starting level, vs the bare shared-memory grab of the monitor
// plus one TurboJPEG encode of what changed (one tile, or the whole frame). Between runs a window
// of our own repaints one tile or the whole screen, so every turn finds that much changed.
// Needs an X display (scripts/bench.sh starts a virtual one when there is none).
// Prints one line per figure: name, value, reference, ratio, goal.
#include <turbojpeg.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "live/capture.h"
#include "live/input_desktop.h"
#include "live/picture_encoding.h"
#include "live/quality_ladder.h"
#include "platform/linux/x11_screen.h"
#include "screen_painter.h"

namespace {

using korvane::bench::Figure;
using korvane::bench::Operation;
using korvane::bench::ScreenPainter;
using korvane::platform::Picture;

const korvane::live::QualityLevel level = korvane::live::quality_levels[korvane::live::initial_quality_level];
// The tile that changes in the one-tile figures: away from the pointer, which rests mid-screen.
constexpr int tile_column = 2;
constexpr int tile_row = 2;

enum class Change { one_tile, all };

struct Bench {
  ScreenPainter painter;
  std::unique_ptr<korvane::platform::linux_layer::X11Screen> screen;
  korvane::live::HostState state;
  Picture previous;
  std::vector<uint8_t> spare;  // the buffer the next capture fills
  Picture tile_base;
  Picture one_tile_apart;
  Picture all_base;  // two pictures that differ in every tile
  Picture all_apart;
  korvane::platform::Rect monitor;
  Change change = Change::all;
  // The turns built on the last picture from the server's damage reports keep their own record.
  korvane::live::HostState built_state;
  korvane::live::KeptPictures built;
  tjhandle compressor = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long capacity = 0;

  Bench() {
    namespace kl = korvane::platform::linux_layer;
    auto connection = kl::X11Connection::open();
    auto watched = kl::X11Connection::open();
    if (!connection || !watched) throw std::runtime_error("no X display");
    auto state = kl::InputStateWatch::start(std::move(*watched));
    // The bus answers whether a locker is there within milliseconds; until then nothing is captured.
    for (int i = 0; i < 200 && state->state() == korvane::platform::InputState::unknown; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    screen = std::make_unique<kl::X11Screen>(std::move(*connection), std::move(state));
    auto monitors = screen->monitors();
    if (!monitors || monitors->empty()) throw std::runtime_error("no monitor");
    monitor = monitors->front().bounds;
    capacity = tjBufSize(monitor.width, monitor.height, TJSAMP_420);
    out = tjAlloc(static_cast<int>(capacity));
    previous = take();
    tile_base = previous;
    // A pair of pictures one tile apart, for the comparison figure of the tile test alone.
    painter.paint_tile(tile_column, tile_row);
    one_tile_apart = take();
    all_base = one_tile_apart;
    painter.paint_all();
    all_apart = take();
    // The turns compare with the screen as it is now.
    previous = take();
  }
  ~Bench() {
    tjFree(out);
    tjDestroy(compressor);
  }

  Picture take(std::vector<uint8_t> storage = {}) {
    auto picture = korvane::live::capture_screen(state, *screen, std::move(storage));
    if (!picture) throw std::runtime_error(std::string(korvane::live::capture_error_word(picture.error())));
    return std::move(*picture);
  }

  void repaint() {
    if (change == Change::all)
      painter.paint_all();
    else
      painter.paint_tile(tile_column, tile_row);
  }

  // capture_screen, changed_rects, encode_rects: what a session's turn does with the screen.
  uint64_t turn() {
    // Two buffers take turns, as in a session.
    Picture now = take(std::move(spare));
    const auto rects = korvane::live::changed_rects(now, previous);
    const size_t expected = change == Change::all ? (now.height + 127) / 128 : 1;
    if (rects.size() != expected || (change == Change::one_tile && (rects[0].w != 128 || rects[0].h != 128)))
      throw std::runtime_error("the turn found " + std::to_string(rects.size()) + " rectangles, not " +
                               std::to_string(expected));
    auto files = korvane::live::encode_rects(rects, now, level.divisor, level.quality);
    if (!files) throw std::runtime_error(files.error());
    spare = std::move(previous.pixels);
    previous = std::move(now);
    uint64_t bytes = 0;
    for (const auto& f : *files) bytes += f.size();
    return bytes;
  }

  // The same turn, each picture built on the last one from the server's damage reports, in the
  // buffer of the one before, as a session keeps them.
  uint64_t built_turn() {
    auto made = built.capture(built_state, *screen, false);
    if (!made) throw std::runtime_error(std::string(korvane::live::capture_error_word(made.error())));
    uint64_t bytes = 0;
    std::vector<korvane::live::Rect> rects;
    if (built.last) {
      const auto* only = built_state.may_differ ? &*built_state.may_differ : nullptr;
      rects = korvane::live::changed_rects(*made, *built.last, only);
      if (rects.size() != 1 || rects[0].w != 128 || rects[0].h != 128)
        throw std::runtime_error("the built turn found " + std::to_string(rects.size()) +
                                 " rectangles, not 1");
      auto files = korvane::live::encode_rects(rects, *made, level.divisor, level.quality);
      if (!files) throw std::runtime_error(files.error());
      for (const auto& f : *files) bytes += f.size();
    }
    built.keep(std::move(*made), built.last ? &rects : nullptr);
    return bytes;
  }

  // The floor: the monitor grabbed, then what changed compressed straight from the grabbed rows.
  uint64_t floor() {
    auto grabbed = screen->grab(monitor);
    if (!grabbed) throw std::runtime_error(grabbed.error().detail.message);
    const bool whole = change == Change::all;
    const int w = whole ? grabbed->width : 128;
    const int h = whole ? grabbed->height : 128;
    const size_t offset =
        whole ? 0 : static_cast<size_t>(tile_row * 128) * grabbed->stride + tile_column * 128 * 4;
    return compress(grabbed->pixels.data() + offset, w, grabbed->stride, h);
  }

  // One JPEG at the level's quality straight from the rows of a picture.
  uint64_t compress(const uint8_t* pixels, int w, int stride, int h) {
    unsigned long size = capacity;
    if (tjCompress2(compressor, pixels, w, stride, h, TJPF_BGRX, &out, &size, TJSAMP_420,
                    static_cast<int>(level.quality), TJFLAG_NOREALLOC) != 0)
      throw std::runtime_error(tjGetErrorStr2(compressor));
    return size;
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

// The parts of a turn beyond the grab, each beside the bare grab.
uint64_t bare_grab() {
  auto grabbed = bench().screen->grab(bench().monitor);
  if (!grabbed) throw std::runtime_error(grabbed.error().detail.message);
  return 0;
}

uint64_t compare_tiles() {
  return korvane::live::changed_rects(bench().one_tile_apart, bench().tile_base).size();
}

// What capture_screen asks the server besides the pixels: the monitors, whether the screen is
// locked, the cursor.
uint64_t server_questions() {
  auto& screen = *bench().screen;
  const bool listed = screen.monitors().has_value();
  const bool normal =
      korvane::live::input_desktop_word(screen.input_state()) == korvane::live::DesktopWord::ok;
  const bool cursor = screen.cursor().has_value();
  return listed + normal + cursor;
}

// The parts of a full-motion turn, each against the floor: the whole frame of a captured
// picture encoded at the level's quality.
uint64_t frame_encode() {
  const Picture& p = bench().all_apart;
  return bench().compress(p.pixels.data(), p.width, p.stride, p.height);
}

uint64_t capture_only() {
  Picture picture = bench().take(std::move(bench().spare));
  bench().spare = std::move(picture.pixels);
  return 0;
}

uint64_t compare_all() {
  return korvane::live::changed_rects(bench().all_apart, bench().all_base).size();
}

uint64_t capture_turn() {
  return bench().turn();
}

uint64_t built_capture_turn() {
  return bench().built_turn();
}

uint64_t grab_and_encode() {
  return bench().floor();
}

// Before each run of a figure's operation or reference: the screen changes as the figure says.
std::function<void()> change_by(Change change) {
  return [change] {
    bench().change = change;
    bench().repaint();
  };
}

}  // namespace

int main(int argc, char** argv) {
  try {
    bench();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "live_turn_bench: %s\n", e.what());
    return 1;
  }
  const std::string at_level = " (q" + std::to_string(level.quality) + ")";
  std::vector<Figure> figures{
      {"turn, one tile changed vs grab + tile encode" + at_level, capture_turn, grab_and_encode, 1.5, 0,
       change_by(Change::one_tile)},
      // An idle session's turn: the lamp's tile each second. Built from damage in the buffer of
      // the picture before, only that tile and the cursor's are taken and compared, and neither
      // the screen nor the last picture is copied (measured here 0.32-0.33x; 0.54-0.60x while the
      // last picture was copied); the server's questions are most of what is left.
      {"turn, one tile changed, built from damage vs copied whole" + at_level, built_capture_turn,
       capture_turn, 0.45, 0, change_by(Change::one_tile)},
      {"turn, all tiles changed vs grab + frame encode" + at_level, capture_turn, grab_and_encode, 1.5, 0,
       change_by(Change::all)},
      // In this thread's processor time, measured here 0.15-0.16x: the X server's own copy into the
      // shared memory is not in it (the bare grab's wall time, below, is 0.5-0.8 ms, a sixth to a
      // quarter of a frame encode).
      {.name = "full motion: capture_screen vs frame encode" + at_level + ", CPU",
       .value = capture_only,
       .reference = frame_encode,
       .goal = 0.25,
       .prepare = change_by(Change::all),
       .timing = korvane::bench::Timing::thread_cpu},
      // Each tile differs in its first rows, so the comparison stops there: in full motion it costs
      // next to nothing; a screen that barely changed is the comparison's costly case (below).
      {.name = "full motion: changed_rects vs frame encode" + at_level + ", CPU",
       .value = compare_all,
       .reference = frame_encode,
       .goal = 0.05,
       .timing = korvane::bench::Timing::thread_cpu},
      {"  comparison: changed_rects, one tile vs bare grab", compare_tiles, bare_grab},
      {"  comparison: monitors, lock state, cursor vs bare grab", server_questions, bare_grab},
  };
  return korvane::bench::run_figures(argc, argv, figures);
}
