// The sweep before an install, against real processes: copies of the shipped runtime end, a node
// from anywhere else keeps running.
#include <gtest/gtest.h>

#include "client_harness.h"
#include "update/runtime_sweep.h"

namespace korvane::testing {
namespace {

// A runtime at `path` that idles until ended.
std::unique_ptr<platform::ChildProcess> idle_node(platform::Processes& processes, const fs::path& path) {
  auto spawned = processes.spawn({path, {"-e", "setInterval(() => {}, 1000)"}, {}, {}});
  if (!spawned) {
    ADD_FAILURE() << spawned.error().message;
    return nullptr;
  }
  return std::move(spawned->process);
}

bool ends_within(platform::ChildProcess& child, std::chrono::milliseconds timeout) {
  auto status = child.wait_for(timeout);
  return status && status->has_value();
}

TEST(RuntimeSweep, EndsTheShippedRuntimeAndLeavesAnotherNodeAlone) {
  ClientHarness h;
  // Copies of our own, so that nothing else that runs the build's node is touched.
  const fs::path shipped = h.dir.path() / "res" / "node" / "node";
  const fs::path elsewhere = h.dir.path() / "elsewhere" / "node";
  for (const auto& p : {shipped, elsewhere}) {
    fs::create_directories(p.parent_path());
    fs::copy_file(node_path(), p);
  }
  auto first = idle_node(h.processes, shipped);
  auto second = idle_node(h.processes, shipped);
  auto other = idle_node(h.processes, elsewhere);
  ASSERT_TRUE(first && second && other);
  // Each image is in place before the sweep looks.
  ASSERT_TRUE(eventually([&] {
    auto table = h.processes.snapshot();
    int seen = 0;
    for (const auto& p : table.value_or(std::vector<platform::ProcessInfo>{}))
      if (p.pid == first->pid() || p.pid == second->pid() || p.pid == other->pid())
        seen += p.image_path == shipped || p.image_path == elsewhere;
    return seen == 3;
  }));

  {
    auto s = h.shared.lock();
    update::runtime_sweep(h.app, shipped);
  }
  EXPECT_TRUE(ends_within(*first, 1s));
  EXPECT_TRUE(ends_within(*second, 1s));
  EXPECT_FALSE(ends_within(*other, 300ms)) << "a node of another installation was ended";

  // A relative path names no runtime.
  {
    auto s = h.shared.lock();
    update::runtime_sweep(h.app, "elsewhere/node");
  }
  EXPECT_FALSE(ends_within(*other, 300ms));
  (void)other->kill();
}

}  // namespace
}  // namespace korvane::testing
