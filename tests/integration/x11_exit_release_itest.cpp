// ctest-label: platform
// What a program holds through the X11 input is let go when the process ends without the input's
// destructor: by exit(), and when another of its X connections (the toolkit's) is killed, whose
// handler then ends the process at once.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "x11_test_support.h"

#include "x11_recorder.h"

namespace {

using namespace x11_test;

TEST(X11ExitRelease, HeldInputIsLetGoWhenTheProcessEndsAroundIt) {
  TestDisplay display;
  ASSERT_TRUE(display);
  const KeyCode shift = XKeysymToKeycode(display.get(), XK_Shift_L);
  struct Case {
    const char* way;
    int exit_code;
  };
  for (const Case c : {Case{"exit", 0}, Case{"broken", 7}}) {
    SCOPED_TRACE(c.way);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string helper = std::string(KORVANE_BUILD_DIR) + "/tests/x11_exit_helper";
    std::string way = c.way;
    char* argv[] = {const_cast<char*>(helper.c_str()), way.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* from = fdopen(out[0], "r");
    unsigned long window = 0;
    const bool held = std::fscanf(from, "held %lu", &window) == 1;
    fclose(from);
    if (c.exit_code != 0 && held) {
      EXPECT_TRUE(keys_down(display.get()).contains(shift));
      EXPECT_NE(buttons_down(display.get()) & Button1Mask, 0u);
      XKillClient(display.get(), window);
      XSync(display.get(), False);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(held) << "the helper did not hold its input";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    EXPECT_FALSE(keys_down(display.get()).contains(shift));
    EXPECT_EQ(buttons_down(display.get()) & Button1Mask, 0u);
    EXPECT_EQ(keys_down(display.get()), std::set<unsigned>{});
  }
}

}  // namespace
