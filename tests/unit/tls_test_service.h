/*
 * Construction does all the work in a fixed order: it makes the certificates, spawns the Python
 * server, reads the port from the server's standard output, and only then publishes the port and
 * root through two environment variables. Tests put files in the served folder and read the
 * request log back from disk. The destructor clears the variables and ends the server. The
 * variables belong to the whole process, so a second live instance would replace the first one's
 * mapping.
 */
#pragma once
// A loopback HTTPS server (tests/unit/data/tls_test_server.py) with a test root and a certificate
// for `host` made by openssl for this test alone, reached through the test hooks: a connection to
// `host`:443 goes to the server's port and the test root is trusted besides the system's.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell_command.h"
#include "temp_folder.h"

extern char** environ;

namespace korvane::test {

class TlsTestService {
 public:
  static constexpr const char* host = "updates.korvane.test";

  explicit TlsTestService(const std::filesystem::path& folder) : folder_(folder), root_(folder / "served") {
    std::filesystem::create_directories(root_);
    make_certificates();
    start();
    const std::string mapping = std::string(host) + ":443:127.0.0.1:" + std::to_string(port_) +
                                ",elsewhere.korvane.test:443:127.0.0.1:" + std::to_string(port_);
    ::setenv("KORVANE_TEST_CONNECT_TO", mapping.c_str(), 1);
    ::setenv("KORVANE_TEST_CA_FILE", (folder_ / "root.pem").c_str(), 1);
  }
  // The object owns a process and a descriptor; a copy would kill and close them a second time.
  TlsTestService(const TlsTestService&) = delete;
  TlsTestService& operator=(const TlsTestService&) = delete;
  ~TlsTestService() {
    ::unsetenv("KORVANE_TEST_CONNECT_TO");
    ::unsetenv("KORVANE_TEST_CA_FILE");
    // The guard matters because kill(-1) would signal every process this user may signal. waitpid
    // then reaps the child so that no zombie stays behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // https://updates.korvane.test followed by `path`.
  static std::string url(const std::string& path) { return std::string("https://") + host + path; }
  // A file the server gives at /files/NAME.
  void serve(const std::string& name, const std::string& bytes) const { write_text(root_ / name, bytes); }
  std::filesystem::path served(const std::string& name) const { return root_ / name; }
  // The paths asked so far, one a line.
  std::string requests() const { return read_text(folder_ / "requests.log"); }
  uint16_t port() const { return port_; }

 private:
  // Makes a self-signed root, then a key and signing request for the server, then a certificate
  // signed by that root. It returns void because gtest's ASSERT macros can't be used in a
  // constructor.
  void make_certificates() {
    const std::string dir = shell_quote(folder_.string());
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Must exist before the last openssl command, which reads it. The host goes into
    // subjectAltName because TLS clients match names there.
    write_text(folder_ / "server.ext", std::string("subjectAltName=DNS:") + host +
                                           "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    ASSERT_TRUE(
        run_quietly("cd " + dir + " && openssl req -x509" + ec +
                    " -keyout root.key -out root.pem -days 2 -subj '/CN=Update Test Root'"
                    " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"));
    ASSERT_TRUE(run_quietly("cd " + dir + " && openssl req" + ec +
                            " -keyout server.key -out server.csr -subj /CN=" + host));
    ASSERT_TRUE(
        run_quietly("cd " + dir +
                    " && openssl x509 -req -in server.csr -CA root.pem -CAkey root.key -CAcreateserial"
                    " -out server.pem -days 2 -extfile server.ext"));
  }

  void start() {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe, over which it announces its port.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const std::string script = std::string(KORVANE_SOURCE_DIR) + "/tests/unit/data/tls_test_server.py";
    const std::string cert = (folder_ / "server.pem").string(), key = (folder_ / "server.key").string();
    const std::string root = root_.string(), log = (folder_ / "requests.log").string();
    // Creates the log before any request, so that a test can read it as empty.
    write_text(folder_ / "requests.log", "");
    const char* argv[] = {"python3", script.c_str(), "--cert", cert.c_str(), "--key", key.c_str(),
                          "--root",  root.c_str(),   "--log",  log.c_str(),  nullptr};
    // posix_spawnp returns the error number itself instead of setting errno, hence the comparison
    // with 0 below.
    const int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // Stored before the check, so the destructor closes it even when the spawn failed.
    out_ = pipe_fds[0];
    ASSERT_EQ(rc, 0) << "python3 did not start";
    std::string line;
    // The line may arrive in pieces, such as "400" and then "01\n", so chunks are gathered up to
    // the newline. Each wait may last ten seconds. The parent has closed its own write end, so a
    // server that exits early makes read return 0 instead of blocking.
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the test server did not say its port";
      char chunk[64];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      ASSERT_GT(n, 0) << "the test server ended";
      line.append(chunk, static_cast<size_t>(n));
    }
    port_ = static_cast<uint16_t>(std::stoi(line));
  }

  std::filesystem::path folder_;
  std::filesystem::path root_;
  pid_t pid_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
};

}  // namespace korvane::test
