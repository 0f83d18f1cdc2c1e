#pragma once
// A PulseAudio server of the test's own in the private runtime folder, with a null sink "spk"
// ("Test Speakers") and a null source "mic" ("Test Mic"), stopped by its pid; a test may end it
// and start it again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/linux/pulse_audio.h"

namespace korvane::testing {

class PrivateSoundServer {
 public:
  PrivateSoundServer() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    dir_ = std::filesystem::path(runtime ? runtime : "/tmp") / "sound-test";
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "test.pa") << "load-module module-native-protocol-unix auth-anonymous=1\n"
                                       "load-module module-cli-protocol-unix\n"
                                       "load-module module-null-sink sink_name=spk "
                                       "sink_properties=device.description=\"Test\\ Speakers\"\n"
                                       "load-module module-null-source source_name=mic "
                                       "description=\"Test\\ Mic\"\n";
    start();
  }
  ~PrivateSoundServer() { stop(SIGTERM); }

  // A server again with the first devices, after stop(); returns once it answers.
  bool start() {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string script = (dir_ / "test.pa").string();
      execlp("pulseaudio", "pulseaudio", "-n", "-F", script.c_str(), "--daemonize=no", "--exit-idle-time=-1",
             "--disallow-exit",
             // Memory rings shared with the server are written by code that ThreadSanitizer cannot
             // see the fences of; sockets alone serve a test as well.
             "--disable-shm=yes", "--log-target=stderr", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (platform::linux_layer::PulseAudio::server_reachable()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // Ends the server with `signal` (SIGKILL for a crash) and waits until it is gone.
  void stop(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    kill(pid_, SIGCONT);  // a held server takes the signal only once it runs
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Holds the server still (SIGSTOP) or lets it go on (SIGCONT): its socket stays open.
  void pause(bool held) {
    if (pid_ > 0) kill(pid_, held ? SIGSTOP : SIGCONT);
  }
  static int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace korvane::testing
