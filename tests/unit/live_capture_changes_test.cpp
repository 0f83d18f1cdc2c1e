// Pictures built on the one before from the screen's reports of where it changed: the same
// pixels and the same changed tiles as a whole copy, for a fraction of the copying, and a whole
// copy whenever the reports cannot be trusted to cover everything.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "live/capture.h"
#include "platform/fake/fake_screen.h"

namespace korvane::live {
namespace {

using platform::CursorImage;
using platform::Picture;
using platform::fake::FakeScreen;

constexpr int32_t W = 700;  // five and a half tiles by four and a bit
constexpr int32_t H = 520;

Picture varied(uint32_t seed) {
  Picture p{W, H, W * 4, std::vector<uint8_t>(static_cast<size_t>(W) * H * 4)};
  std::mt19937 random(seed);
  for (size_t i = 0; i < p.pixels.size(); i += 4) {
    p.pixels[i] = static_cast<uint8_t>(random());
    p.pixels[i + 1] = static_cast<uint8_t>(random());
    p.pixels[i + 2] = static_cast<uint8_t>(random() | 1);  // never black
  }
  return p;
}

void paint(Picture& p, int32_t x, int32_t y, int32_t w, int32_t h, uint8_t value) {
  for (int32_t r = y; r < std::min(y + h, p.height); ++r)
    for (int32_t c = x; c < std::min(x + w, p.width); ++c)
      std::memset(&p.pixels[(r * p.width + c) * 4], value, 3);
}

CursorImage arrow(int32_t x, int32_t y) {
  CursorImage c{{x, y}, 1, 1, 12, 18, std::vector<uint8_t>(12 * 18 * 4, 0)};
  for (size_t i = 0; i < c.pixels.size(); i += 4) c.pixels[i] = c.pixels[i + 3] = 200;
  return c;
}

// One screen whose captures build on the last picture, in the buffer of the one before, as a
// session's do, and one that copies the whole area every time; both are shown the same contents
// and cursors.
struct Pair {
  FakeScreen building, whole;
  HostState building_state, whole_state;
  KeptPictures kept;
  std::optional<Picture> previous_whole;

  Pair() {
    for (FakeScreen* s : {&building, &whole})
      s->set_monitors({{"m", {100, 50, W, H}, {100, 50, W, H}, 1.0, true}});
    building.report_changes(true);
  }
  void show(const Picture& content, std::optional<CursorImage> cursor) {
    for (FakeScreen* s : {&building, &whole}) {
      s->set_desktop_image({100, 50}, content);
      s->set_cursor(cursor);
    }
  }
  // The changed tiles of the new picture of each, which must be the same; the pictures too.
  // Like a session, a picture that changed nothing gives its buffer back and one that did is kept.
  std::vector<Rect> capture() {
    auto built = kept.capture(building_state, building, false);
    auto copied = capture_screen(whole_state, whole, {});
    EXPECT_TRUE(built && copied);
    if (!built || !copied) return {};
    EXPECT_TRUE(built->pixels == copied->pixels) << "the built picture differs from a whole copy";
    std::vector<Rect> rects;
    if (kept.last) {
      rects = changed_rects(*built, *kept.last,
                            building_state.may_differ ? &*building_state.may_differ : nullptr);
      EXPECT_EQ(rects, changed_rects(*copied, *previous_whole));
    }
    if (kept.last && rects.empty())
      kept.give_back(std::move(*built));
    else
      kept.keep(std::move(*built), kept.last ? &rects : nullptr);
    previous_whole = std::move(*copied);
    return rects;
  }
  const Picture* previous() const { return kept.last ? &*kept.last : nullptr; }
};

TEST(CaptureFromChanges, GivesTheSamePicturesAndTilesAsWholeCopies) {
  std::mt19937 random(7);
  Pair pair;
  Picture content = varied(1);
  std::optional<CursorImage> cursor = arrow(300, 200);
  pair.show(content, cursor);
  pair.capture();
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    switch (random() % 4) {
      case 0:  // a small change somewhere, tile edges included
        paint(content, static_cast<int32_t>(random() % W), static_cast<int32_t>(random() % H),
              1 + static_cast<int32_t>(random() % 140), 1 + static_cast<int32_t>(random() % 30),
              static_cast<uint8_t>(random()));
        break;
      case 1:  // the cursor moves, or goes off the area, or hides
        cursor = random() % 5 == 0 ? std::nullopt
                                   : std::optional(arrow(static_cast<int32_t>(random() % (W + 100)),
                                                         static_cast<int32_t>(random() % (H + 100))));
        break;
      case 2:  // nothing
        break;
      default:  // the cursor moves while something changes under it
        if (cursor) {
          paint(content, cursor->position.x - 100, cursor->position.y - 50, 20, 20,
                static_cast<uint8_t>(random()));
          cursor->position.x += 40;
        }
    }
    pair.show(content, cursor);
    pair.capture();
  }
  // Most captures of that run were built: a whole copy is the exception.
  EXPECT_LE(pair.building.grabbed_areas().size(), 2u);
}

TEST(CaptureFromChanges, TakesAgainOnlyTheChangedTilesAndTheCursors) {
  Pair pair;
  Picture content = varied(2);
  pair.show(content, arrow(100 + 10, 50 + 10));
  // The first is copied whole and asks nothing; the second asks, and learns nothing yet.
  pair.capture();
  pair.capture();

  struct Step {
    const char* what;
    std::function<void(Picture&, std::optional<CursorImage>&)> change;
    // What is taken again: the reported changes, the last cursor's tiles, and where the buffer
    // filled (that of the picture before the last) differs from the last picture.
    std::vector<platform::Rect> parts;
    std::vector<Rect> rects;  // the changed tiles
  } steps[] = {
      {"nothing: only the cursor's tile is taken again, and nothing changed",
       [](Picture&, std::optional<CursorImage>&) {},
       {{0, 0, 128, 128}},
       {}},
      {"one pixel at 300,200",
       [](Picture& p, std::optional<CursorImage>&) { paint(p, 300, 200, 1, 1, 9); },
       {{0, 0, 128, 128}, {256, 128, 128, 128}},
       {{256, 128, 128, 128}}},
      {"the cursor moves to the last, narrow column; the buffer lacks the pixel's tile",
       [](Picture&, std::optional<CursorImage>& c) { c = arrow(100 + 650, 50 + 400); },
       {{0, 0, 128, 128}, {256, 128, 128, 128}},
       {{0, 0, 128, 128}, {640, 384, 60, 128}}},
      {"the cursor hides; the buffer lacks both cursors' tiles",
       [](Picture&, std::optional<CursorImage>& c) { c.reset(); },
       {{0, 0, 128, 128}, {640, 384, 60, 128}},
       {{640, 384, 60, 128}}},
  };
  std::optional<CursorImage> cursor = arrow(100 + 10, 50 + 10);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(content, cursor);
    pair.show(content, cursor);
    const size_t regrabs = pair.building.regrabbed_parts().size();
    EXPECT_EQ(pair.capture(), step.rects);
    ASSERT_EQ(pair.building.regrabbed_parts().size(), regrabs + 1);
    EXPECT_EQ(pair.building.regrabbed_parts().back(), step.parts);
  }
  EXPECT_EQ(pair.building.grabbed_areas().size(), 2u) << "only the first two pictures were copied whole";
}

TEST(CaptureFromChanges, CopiesTheWholeAreaWhenTheChangesCannotBeTrusted) {
  struct Case {
    const char* what;
    std::function<void(Pair&)> before;  // run before the second capture
    bool with_base = true;
  } cases[] = {
      {"no base picture given (a full picture is due)", [](Pair&) {}, false},
      {"the screen cannot tell", [](Pair& p) { p.building.report_changes(false); }},
      {"more than half the tiles changed",
       [](Pair& p) {
         Picture c = varied(3);
         paint(c, 0, 0, W, 300, 77);
         p.show(c, std::nullopt);
       }},
      {"another screen is shown",
       [](Pair& p) {
         p.building.set_monitors({{"m", {100, 50, W, H}, {100, 50, W, H}, 1.0, false},
                                  {"n", {0, 0, 100, 50}, {0, 0, 100, 50}, 1.0, true}});
         p.building_state.requested = 1;  // sorted by x, the new one comes first
         p.building.set_desktop_image({0, 0}, varied(4));
       }},
      {"the last capture gave no picture",
       [](Pair& p) {
         Picture c = varied(2);
         paint(c, 5, 5, 1, 1, 1);
         p.show(c, std::nullopt);
         p.building.fail_grab(platform::GrabFailure::copy_failed);
         EXPECT_FALSE(capture_screen(p.building_state, p.building, {}, p.previous()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair;
    pair.show(varied(2), std::nullopt);
    pair.capture();
    c.before(pair);
    const size_t grabs = pair.building.grabbed_areas().size();
    const size_t regrabs = pair.building.regrabbed_parts().size();
    auto next =
        capture_screen(pair.building_state, pair.building, {}, c.with_base ? pair.previous() : nullptr);
    ASSERT_TRUE(next);
    EXPECT_EQ(pair.building.grabbed_areas().size(), grabs + 1);
    EXPECT_EQ(pair.building.regrabbed_parts().size(), regrabs);
    EXPECT_FALSE(pair.building_state.may_differ) << "a whole copy is compared whole";
  }
}

}  // namespace
}  // namespace korvane::live
