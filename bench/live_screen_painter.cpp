// Plays a video on the X screen for measuring live view: the whole screen repainted with a moving
// picture at a steady rate until the process is ended, in an ordinary full-screen window as a
// video player's, so that windows kept on top (the live-view bar) stay above it.
//
//     live_screen_painter [FRAMES_PER_SECOND]   (25)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "screen_painter.h"

int main(int argc, char** argv) {
  const double fps = argc > 1 ? std::atof(argv[1]) : 25.0;
  if (!(fps > 0)) {
    std::fprintf(stderr, "usage: live_screen_painter [FRAMES_PER_SECOND]\n");
    return 2;
  }
  try {
    korvane::bench::ScreenPainter painter(korvane::bench::ScreenPainter::Stacking::ordinary);
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / fps));
    // Paced by absolute times, so a slow paint does not slow the rate down.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      painter.paint_all();
      next += period;
      std::this_thread::sleep_until(next);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "live_screen_painter: %s\n", e.what());
    return 1;
  }
}
