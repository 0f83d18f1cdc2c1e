#include "platform/linux/render_workaround.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace korvane::platform::linux_layer {

namespace {

bool nvidia_driver_loaded() {
  struct stat st {};
  return ::stat("/sys/module/nvidia", &st) == 0 && S_ISDIR(st.st_mode);
}

bool render_node_usable() {
  DIR* dir = ::opendir("/dev/dri");
  if (!dir) return false;
  bool usable = false;
  while (dirent* entry = ::readdir(dir)) {
    if (std::string_view(entry->d_name).starts_with("renderD")) {
      const std::string path = std::string("/dev/dri/") + entry->d_name;
      if (::access(path.c_str(), R_OK | W_OK) == 0) usable = true;
    }
    if (usable) break;
  }
  ::closedir(dir);
  return usable;
}

}  // namespace

bool disable_dmabuf_renderer(const RenderFacts& facts) {
  if (facts.user_value) return false;
  // Blank windows on the proprietary driver; measured here without a render node (Xvfb, no
  // GPU): the first paint of the settings page came 1.0 s later with the renderer than without.
  return facts.nvidia_driver || !facts.render_node;
}

void apply_render_workaround() {
  constexpr const char* name = "WEBKIT_DISABLE_DMABUF_RENDERER";
  RenderFacts facts;
  if (const char* value = std::getenv(name)) facts.user_value = value;
  facts.nvidia_driver = nvidia_driver_loaded();
  facts.render_node = render_node_usable();
  if (disable_dmabuf_renderer(facts)) ::setenv(name, "1", 0);
}

}  // namespace korvane::platform::linux_layer
