#pragma once
// Every platform facility the core uses, as one bundle of references built by main (the real
// Linux layer) or by a test (the in-memory doubles).

namespace korvane::platform {

class Shell;
class Environment;
class Tray;
class Toasts;
class Screen;
class Input;
class Audio;
class Processes;
class Drives;
class FileWatches;

struct Platform {
  Shell& shell;
  Environment& environment;
  Tray& tray;
  Toasts& toasts;
  Screen& screen;
  Input& input;
  Audio& audio;
  Processes& processes;
  Drives& drives;
  FileWatches& files;
};

}  // namespace korvane::platform
