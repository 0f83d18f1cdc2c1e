#pragma once
// Every platform facility in memory but the process facility, which each test setup chooses.
#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_drives.h"
#include "platform/fake/fake_environment.h"
#include "platform/fake/fake_file_watches.h"
#include "platform/fake/fake_input.h"
#include "platform/fake/fake_screen.h"
#include "platform/fake/fake_shell.h"
#include "platform/fake/fake_toasts.h"
#include "platform/fake/fake_tray.h"
#include "platform/platform.h"

namespace korvane::test {

struct FakeFacilities {
  platform::fake::FakeShell shell;
  platform::fake::FakeEnvironment environment;
  platform::fake::FakeTray tray;
  platform::fake::FakeToasts toasts;
  platform::fake::FakeScreen screen;
  platform::fake::FakeInput input;
  platform::fake::FakeAudio audio;
  platform::fake::FakeDrives drives;
  platform::fake::FakeFileWatches files;

  // With the file watches given, or else the double's.
  platform::Platform platform_with(platform::Processes& processes, platform::FileWatches* watches = nullptr) {
    return {shell, environment, tray,      toasts, screen,
            input, audio,       processes, drives, watches ? *watches : files};
  }
};

}  // namespace korvane::test
