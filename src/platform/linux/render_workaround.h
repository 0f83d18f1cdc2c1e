#pragma once
// The switch for WebKitGTK's DMA-BUF renderer. Where it cannot work well the engine shows blank
// windows (the NVIDIA proprietary driver) or draws every page through a software GPU (no render
// node to share buffers from), and the documented remedy is WEBKIT_DISABLE_DMABUF_RENDERER=1,
// after which pages are drawn by the CPU. Remove this when the engine no longer needs it.
#include <optional>
#include <string>

namespace korvane::platform::linux_layer {

struct RenderFacts {
  std::optional<std::string> user_value;  // WEBKIT_DISABLE_DMABUF_RENDERER as the user set it
  bool nvidia_driver = false;             // the NVIDIA proprietary kernel driver is loaded
  bool render_node = false;               // a DRM render node can be opened
};

// True when the shell turns the DMA-BUF renderer off. A value the user set, whatever it is,
// stays as it is.
bool disable_dmabuf_renderer(const RenderFacts& facts);

// Reads the facts of this machine and sets the variable when the rule says so. It must run
// before GTK and WebKit start and before any other thread does (setenv is not thread-safe).
void apply_render_workaround();

}  // namespace korvane::platform::linux_layer
