#include "platform/linux/x11_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace korvane::platform::linux_layer {
namespace {

bool standard_masks(const XImage& image) {
  return image.bits_per_pixel == 32 && (image.depth == 24 || image.depth == 32) &&
         image.red_mask == 0xff0000 && image.green_mask == 0xff00 && image.blue_mask == 0xff;
}

// Rows of 32-bit pixels with the standard masks to blue, green, red, 0, the image's top left at
// (`left`, `top`) of `out`. The unused byte is zeroed so that padding or alpha noise never counts
// as a changed tile.
void copy_pixels(const XImage& image, Picture& out, int32_t left = 0, int32_t top = 0) {
  const bool server_lsb = image.byte_order == LSBFirst;
  for (int32_t y = 0; y < image.height; ++y) {
    const auto* from =
        reinterpret_cast<const uint8_t*>(image.data) + static_cast<size_t>(y) * image.bytes_per_line;
    uint8_t* to =
        out.pixels.data() + static_cast<size_t>(top + y) * out.stride + static_cast<size_t>(left) * 4;
    if (server_lsb) {
      // Copy and mask in one pass: the picture is several MiB, each pass over it counts.
      constexpr uint32_t keep = std::endian::native == std::endian::little ? 0x00ffffffu : 0xffffff00u;
      for (int32_t x = 0; x < image.width; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, from + 4 * x, 4);
        pixel &= keep;
        std::memcpy(to + 4 * x, &pixel, 4);
      }
    } else {  // X, R, G, B in memory
      for (int32_t x = 0; x < image.width; ++x) {
        const uint8_t* p = from + 4 * x;
        uint8_t* q = to + 4 * x;
        q[0] = p[3];
        q[1] = p[2];
        q[2] = p[1];
        q[3] = 0;
      }
    }
  }
}

GrabResult grab_failure(GrabFailure kind, std::string message) {
  return std::unexpected(GrabError{kind, {std::move(message), 0}});
}

}  // namespace

// --- The screen.

struct X11Screen::ShmImage {
  Display* display = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo info{};
  bool attached = false;

  explicit ShmImage(Display* d) : display(d) { info.shmaddr = reinterpret_cast<char*>(-1); }
  ~ShmImage() {
    if (attached) XShmDetach(display, &info);
    if (image) {
      image->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(image);
    }
    if (info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
  }
};

X11Screen::X11Screen(std::unique_ptr<X11Connection> connection, std::shared_ptr<InputStateWatch> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}
X11Screen::~X11Screen() = default;

Result<std::vector<Monitor>> X11Screen::monitors() {
  XCalls calls(*connection_);
  return calls.monitors();
}

InputState X11Screen::input_state() {
  return state_->state();
}

std::optional<std::string> X11Screen::check_area(XCalls& calls, Rect area, GrabFailure& kind) {
  kind = GrabFailure::copy_failed;
  if (!connection_->extensions().shm)
    return "the X server offers no MIT-SHM (shared memory), as a remote display does: no pictures";
  if (shm_broken_) return *shm_broken_;
  auto root = calls.root_rect();
  if (!root) {
    kind = GrabFailure::no_screen;
    return root.error().message;
  }
  if (area.width <= 0 || area.height <= 0 || area.x < 0 || area.y < 0 ||
      int64_t{area.x} + area.width > root->width || int64_t{area.y} + area.height > root->height)
    return "the area is not within the screen";
  return std::nullopt;
}

GrabResult X11Screen::grab(Rect area, std::vector<uint8_t> storage) {
  XCalls calls(*connection_);
  GrabFailure kind{};
  if (auto refused = check_area(calls, area, kind)) return grab_failure(kind, std::move(*refused));
  return copy_area(calls, area, std::move(storage));
}

std::optional<std::vector<Rect>> X11Screen::changed_areas() {
  if (!connection_->extensions().damage) return std::nullopt;
  XCalls calls(*connection_);
  Display* d = calls.display();
  if (!damage_) {
    // Reported as one non-empty notice at a time, which nothing reads: the region is fetched
    // when a picture is taken. Until now, nothing is known.
    damage_ = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
    // A new damage object may start out with the whole window in it.
    XDamageSubtract(d, damage_, None, None);
    if (calls.sync()) damage_ = 0;
    return std::nullopt;
  }
  const XserverRegion region = XFixesCreateRegion(d, nullptr, 0);
  XDamageSubtract(d, damage_, None, region);
  int count = 0;
  XRectangle* rects = XFixesFetchRegion(d, region, &count);
  XFixesDestroyRegion(d, region);
  std::optional<std::vector<Rect>> out;
  if (rects && !calls.sync()) {
    out.emplace();
    for (int i = 0; i < count; ++i) out->push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  }
  if (rects) XFree(rects);
  return out;
}

std::expected<void, GrabError> X11Screen::regrab(Rect area, std::span<const Rect> parts, Picture& picture) {
  XCalls calls(*connection_);
  GrabFailure kind{};
  if (auto refused = check_area(calls, area, kind)) return std::unexpected(GrabError{kind, {*refused, 0}});
  if (picture.width != area.width || picture.height != area.height || picture.stride < picture.width * 4 ||
      picture.pixels.size() < static_cast<size_t>(picture.stride) * static_cast<size_t>(picture.height))
    return std::unexpected(GrabError{GrabFailure::copy_failed, {"the picture is not one of this area", 0}});
  if (auto failed = ensure_image(calls, area.width, area.height)) return std::unexpected(*failed);
  Display* d = calls.display();
  const int screen = DefaultScreen(d);
  for (const Rect& part : parts) {
    if (part.width <= 0 || part.height <= 0) continue;
    if (part.x < 0 || part.y < 0 || int64_t{part.x} + part.width > area.width ||
        int64_t{part.y} + part.height > area.height)
      return std::unexpected(GrabError{GrabFailure::copy_failed, {"the part is not within the picture", 0}});
    // A header of the part's size over the start of the picture's segment, which is larger.
    XImage* piece = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap,
                                    image_->info.shmaddr, &image_->info, part.width, part.height);
    if (!piece) return std::unexpected(GrabError{GrabFailure::copy_failed, {"no X image for the part", 0}});
    const bool copied =
        XShmGetImage(d, DefaultRootWindow(d), piece, area.x + part.x, area.y + part.y, AllPlanes);
    if (copied) copy_pixels(*piece, picture, part.x, part.y);
    piece->data = nullptr;  // the segment's, not Xlib's
    XDestroyImage(piece);
    if (!copied) {
      auto error = calls.sync();
      return std::unexpected(GrabError{
          GrabFailure::copy_failed, {"the screen could not be copied: " + error.value_or("no answer"), 0}});
    }
  }
  return {};
}

std::optional<GrabError> X11Screen::ensure_image(XCalls& calls, int32_t width, int32_t height) {
  if (image_ && image_->image->width == width && image_->image->height == height) return std::nullopt;
  const auto failure = [](std::string message) {
    return GrabError{GrabFailure::copy_failed, {std::move(message), 0}};
  };
  Display* d = calls.display();
  image_.reset();
  auto made = std::make_unique<ShmImage>(d);
  const int screen = DefaultScreen(d);
  made->image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr,
                                &made->info, width, height);
  if (!made->image) return failure("no X image for the picture");
  if (!standard_masks(*made->image))
    return failure("the screen's pixel format is not 24 or 32 bits of red, green and blue: not supported");
  const size_t size = static_cast<size_t>(made->image->bytes_per_line) * static_cast<size_t>(height);
  made->info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (made->info.shmid < 0) return failure(std::string("no shared memory: ") + std::strerror(errno));
  made->info.shmaddr = made->image->data = static_cast<char*>(shmat(made->info.shmid, nullptr, 0));
  made->info.readOnly = False;
  const bool mapped = made->info.shmaddr != reinterpret_cast<char*>(-1);
  const int map_errno = errno;
  if (mapped) XShmAttach(d, &made->info);
  auto attach_error = mapped ? calls.sync() : std::nullopt;
  // Marked for removal at once: the segment goes when both sides let go, even after a crash.
  shmctl(made->info.shmid, IPC_RMID, nullptr);
  if (!mapped) {
    made->image->data = nullptr;
    return failure(std::string("no shared memory: ") + std::strerror(map_errno));
  }
  if (attach_error) {
    shm_broken_ = "the X server cannot use this process's shared memory (" + *attach_error +
                  "), as a remote display cannot: no pictures";
    return failure(*shm_broken_);
  }
  made->attached = true;
  image_ = std::move(made);
  return std::nullopt;
}

GrabResult X11Screen::copy_area(XCalls& calls, Rect area, std::vector<uint8_t> storage) {
  Display* d = calls.display();
  if (auto failed = ensure_image(calls, area.width, area.height)) return std::unexpected(*failed);
  if (!XShmGetImage(d, DefaultRootWindow(d), image_->image, area.x, area.y, AllPlanes)) {
    auto error = calls.sync();
    return grab_failure(GrabFailure::copy_failed,
                        "the screen could not be copied: " + error.value_or("no answer"));
  }
  // Every byte is written below: a reused buffer of the same size is neither cleared nor moved.
  Picture out{area.width, area.height, area.width * 4, std::move(storage)};
  out.pixels.resize(static_cast<size_t>(out.stride) * static_cast<size_t>(out.height));
  copy_pixels(*image_->image, out);
  return out;
}

Result<std::optional<CursorImage>> X11Screen::cursor() {
  if (!connection_->extensions().xfixes) return fail("the X server offers no XFixes: no cursor image");
  XCalls calls(*connection_);
  XFixesCursorImage* image = XFixesGetCursorImage(calls.display());
  if (!image) return fail("the cursor image cannot be read: " + calls.sync().value_or("no answer"));
  // X cannot tell a hidden cursor in general (an invisible cursor is an ordinary image), so the
  // image is what shows.
  std::optional<CursorImage> out;
  if (image->width > 0 && image->height > 0) {
    CursorImage c{{image->x, image->y}, image->xhot, image->yhot, image->width, image->height, {}};
    const size_t count = static_cast<size_t>(image->width) * image->height;
    c.pixels.resize(count * 4);
    for (size_t i = 0; i < count; ++i) {
      // ARGB, premultiplied, in the low 32 bits of each unsigned long.
      const auto argb = static_cast<uint32_t>(image->pixels[i]);
      c.pixels[4 * i + 0] = static_cast<uint8_t>(argb);
      c.pixels[4 * i + 1] = static_cast<uint8_t>(argb >> 8);
      c.pixels[4 * i + 2] = static_cast<uint8_t>(argb >> 16);
      c.pixels[4 * i + 3] = static_cast<uint8_t>(argb >> 24);
    }
    out = std::move(c);
  }
  XFree(image);
  return out;
}

std::vector<FacilityNote> X11Screen::describe() const {
  const auto& e = connection_->extensions();
  const bool local = connection_->local();
  return {
      {!local,
       "screen: X display " + connection_->name() +
           (local ? " on this machine" : ", not this machine's own: live view treats its screen as locked")},
      {!e.shm, e.shm ? "screen: pictures through MIT-SHM shared memory"
                     : "screen: the X server has no MIT-SHM (a remote display?): live view gets no pictures"},
      {!e.randr_monitors, e.randr_monitors ? "screen: monitors from XRandR 1.5"
                                           : "screen: no XRandR 1.5: the whole screen counts as one monitor"},
      {!e.xfixes, e.xfixes ? "screen: cursor image from XFixes" : "screen: no XFixes: viewers see no cursor"},
      {!e.damage, e.damage ? "screen: changed areas from DAMAGE"
                           : "screen: no DAMAGE: every picture copies the whole screen"},
  };
}

}  // namespace korvane::platform::linux_layer
