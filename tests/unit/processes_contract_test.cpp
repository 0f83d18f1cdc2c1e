// The process facility's contract on the in-memory double, whose children play their part
// through FakeChild rules.
#include <string>

#include "contracts/processes_contract.h"
#include "platform/fake/fake_processes.h"

namespace korvane::contract {
namespace {

using platform::fake::FakeChild;

// The child's part, from its arguments: the play's name, then the play's own.
void play(FakeChild& child) {
  // A play that is not listed, or an empty argument list, sets no rule and leaves the child
  // running.
  const auto& args = child.spec().args;
  const std::string name = args.empty() ? "" : args[0];
  if (name == "echo") {
    // A line "exit 3" ends the child with code 3, any other line is echoed with a prefix, and the
    // end of input exits with 0.
    child.set_stdin_rule([](FakeChild& c, const std::string& line) {
      if (line.starts_with("exit ")) {
        c.exit(std::stoi(line.substr(5)));
      } else {
        c.print_line("echo:" + line);
      }
    });
    child.set_stdin_end_rule([](FakeChild& c) { c.exit(0); });
  } else if (name == "environment") {
    for (const auto& [variable, value] : child.spec().environment) child.print_line(variable + "=" + value);
    child.print_line("end");
    child.exit(0);
  } else if (name == "folder") {
    child.print_line(child.spec().working_dir.string());
    child.exit(0);
  } else if (name == "finish") {
    // Output starts at the third argument, because the second is the exit code: finish, 7, a, b
    // prints a and b and then exits with 7.
    for (size_t i = 2; i < args.size(); ++i) child.print_line(args[i]);
    child.exit(std::stoi(args.at(1)));
  } else if (name == "stall") {
    child.set_stdin_stalled(true, 64 << 10);
  } else if (name == "grandchild") {
    child.print_line("ready");
    // Output must be held before the exit, so that it stays open after the child has gone, as when
    // a grandchild has inherited it.
    child.hold_stdout(true);
    child.exit(0);
  }
}

class FakeProcessesImpl {
 public:
  FakeProcessesImpl() { processes_.on_spawn(play); }
  platform::Processes& processes() { return processes_; }
  platform::SpawnSpec spec(Play p, std::vector<std::string> args = {}) {
    // The play's name goes first because play() picks its branch from args[0].
    args.insert(args.begin(), play_name(p));
    return {"/opt/test/child", std::move(args), {}, {}};
  }
  std::filesystem::path image(const platform::SpawnSpec& spec) { return spec.program; }

 private:
  platform::fake::FakeProcesses processes_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Double, ProcessesContract, FakeProcessesImpl);

}  // namespace
}  // namespace korvane::contract
