#pragma once
// Changes what the X screen shows, for measuring capture on a real server: a window over the
// whole root window holding a smooth, non-uniform picture (hills of colour with fine stripes, so
// that JPEG has real work), painted through a connection of its own. Each paint shows the
// picture shifted further, so every paint differs from the two before it in every pixel it covers.
// The window is override-redirect, above everything, or an ordinary full-screen window, as a
// video player's is, which windows kept on top stay above.
//
// Header-only, so that the benchmark and the painting tool share it without a library.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace korvane::bench {

class ScreenPainter {
 public:
  static constexpr int tile = 128;
  // How far the picture may move: the source image is this much wider than the screen.
  static constexpr int travel = 256;

  enum class Stacking { override_redirect, ordinary };

  explicit ScreenPainter(Stacking stacking = Stacking::override_redirect) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) throw std::runtime_error("no X display to paint on");
    const int screen = DefaultScreen(display_);
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = stacking == Stacking::override_redirect;
    attributes.background_pixel = BlackPixel(display_, screen);
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, width_, height_, 0,
                            DefaultDepth(display_, screen), InputOutput, DefaultVisual(display_, screen),
                            CWOverrideRedirect | CWBackPixel, &attributes);
    if (stacking == Stacking::ordinary) {
      // Full screen where a window manager places it; without one it stands where it was made.
      Atom state = XInternAtom(display_, "_NET_WM_STATE", False);
      Atom fullscreen = XInternAtom(display_, "_NET_WM_STATE_FULLSCREEN", False);
      XChangeProperty(display_, window_, state, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&fullscreen), 1);
      XStoreName(display_, window_, "Korvane measuring video");
    }
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    const int source_width = width_ + travel;
    auto* pixels = static_cast<char*>(std::malloc(static_cast<size_t>(source_width) * height_ * 4));
    source_ = XCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                           0, pixels, source_width, height_, 32, source_width * 4);
    if (!source_ || source_->bits_per_pixel != 32)
      throw std::runtime_error("the screen is not 32 bits a pixel");
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < source_width; ++x) {
        const double hills = std::sin(x / 97.0) * std::cos(y / 61.0) + 0.5 * std::sin((x + 2 * y) / 37.0);
        const double stripes = std::sin(x / 3.1 + y / 7.3);
        const auto r = static_cast<uint32_t>(120 + 60 * hills + 20 * stripes);
        const auto g = static_cast<uint32_t>(110 + 50 * std::sin(y / 29.0 + x / 53.0) + 15 * stripes);
        const auto b = static_cast<uint32_t>(128 + 90 * std::sin((x - y) / 150.0));
        XPutPixel(source_, x, y, (r << 16) | (g << 8) | b);
      }
    XSelectInput(display_, window_, StructureNotifyMask);
    XMapRaised(display_, window_);
    for (XEvent event;;) {
      XNextEvent(display_, &event);
      if (event.type == MapNotify) break;
    }
    paint_all();
  }
  ~ScreenPainter() {
    XDestroyImage(source_);  // frees the pixels too
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  ScreenPainter(const ScreenPainter&) = delete;
  ScreenPainter& operator=(const ScreenPainter&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }

  // The whole screen, moved on.
  void paint_all() {
    XPutImage(display_, window_, gc_, source_, next_shift(), 0, 0, 0, width_, height_);
    XSync(display_, False);
  }
  // One tile-aligned 128 x 128 area, moved on; the rest stays.
  void paint_tile(int column, int row) {
    XPutImage(display_, window_, gc_, source_, next_shift() + column * tile, row * tile, column * tile,
              row * tile, tile, tile);
    XSync(display_, False);
  }

 private:
  int next_shift() {
    step_ = (step_ + 1) % (travel / 4);
    return step_ * 4;
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  GC gc_ = nullptr;
  XImage* source_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int step_ = 0;
};

}  // namespace korvane::bench
