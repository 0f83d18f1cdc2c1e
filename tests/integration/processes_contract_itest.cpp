// The process facility's contract on Linux, with real node children over real pipes.
#include <signal.h>

#include <fstream>
#include <string>

#include "contracts/processes_contract.h"
#include "platform/linux/linux_processes.h"
#include "process_harness.h"

namespace korvane::contract {
namespace {

// Every play in one script: the play's name, then its arguments. Writes to a pipe are
// synchronous in node on Linux, so an exit right after a write loses nothing.
constexpr const char* plays = R"(
const [play, ...rest] = process.argv.slice(1);
const out = (text) => process.stdout.write(text);
if (play === 'echo') {
  let buffer = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (data) => {
    buffer += data;
    for (let nl; (nl = buffer.indexOf('\n')) >= 0;) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      const exit = /^exit (\d+)$/.exec(line);
      if (exit) process.exit(Number(exit[1]));
      out('echo:' + line + '\n');
    }
  });
  process.stdin.on('end', () => process.exit(0));
} else if (play === 'environment') {
  for (const [name, value] of Object.entries(process.env)) out(name + '=' + value + '\n');
  out('end\n');
  process.exit(0);
} else if (play === 'folder') {
  out(process.cwd() + '\n');
  process.exit(0);
} else if (play === 'finish') {
  for (const line of rest.slice(1)) out(line + '\n');
  process.exit(Number(rest[0]));
} else if (play === 'stall') {
  setInterval(() => {}, 1000);
} else if (play === 'grandchild') {
  const g = require('node:child_process').spawn(process.execPath, ['-e', 'setTimeout(() => {}, 30000)'],
                                                 { stdio: ['ignore', 'inherit', 'ignore'], detached: true });
  require('node:fs').writeFileSync(rest[0], String(g.pid));
  out('ready\n');
  process.exit(0);
}
)";

class LinuxProcessesImpl {
 public:
  // Grandchildren left a file with their id; they are not ours to keep.
  ~LinuxProcessesImpl() {
    for (int i = 0; i < grandchildren_; ++i) {
      std::ifstream in(dir_.path() / ("grandchild-" + std::to_string(i)));
      pid_t pid = 0;
      if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
    }
  }
  platform::Processes& processes() { return processes_; }
  platform::SpawnSpec spec(Play play, std::vector<std::string> args = {}) {
    if (play == Play::grandchild)
      args.push_back((dir_.path() / ("grandchild-" + std::to_string(grandchildren_++))).string());
    args.insert(args.begin(), {"-e", plays, play_name(play)});
    return {testing::node_path(), std::move(args), {}, {}};
  }
  std::filesystem::path image(const platform::SpawnSpec& spec) {
    return std::filesystem::canonical(spec.program);
  }

 private:
  testing::TempDir dir_;
  int grandchildren_ = 0;
  platform::linux_layer::LinuxProcesses processes_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Linux, ProcessesContract, LinuxProcessesImpl);

}  // namespace
}  // namespace korvane::contract
