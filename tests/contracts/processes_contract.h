#pragma once
// What every Processes (platform/processes.h) must do, as one typed suite: the unit tests run it
// on the double, the integration tests on the Linux facility with real node children. What only
// an operating system has (stderr on the null device, no inherited descriptors, process groups)
// is checked on Linux alone, in processes_itest.cpp.
//
// An implementation type gives, besides a default constructor:
//   platform::Processes& processes();
//   platform::SpawnSpec spec(Play play, std::vector<std::string> args = {});  // a child that plays
//                                 // `play`, with an empty environment and no working folder
//   std::filesystem::path image(const platform::SpawnSpec& spec);  // its image in a snapshot
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/processes.h"

namespace korvane::contract {

using namespace std::chrono_literals;

// How a test child behaves.
enum class Play {
  // Answers each line it reads with "echo:<line>"; the line "exit N" ends it with N, and the end
  // of its input with 0.
  echo,
  // Prints each variable of its environment as "NAME=VALUE", then "end", and ends with 0.
  environment,
  // Prints its working folder and ends with 0.
  folder,
  // Prints each argument after the first as a line and ends with the first as its code.
  finish,
  // Reads nothing and runs until it is ended. Its stdin pipe holds 64 KiB.
  stall,
  // Leaves a grandchild that holds its stdout open, prints "ready" and ends with 0.
  grandchild,
};

// The play's name, as a child's first argument carries it.
inline const char* play_name(Play play) {
  switch (play) {
    case Play::echo:
      return "echo";
    case Play::environment:
      return "environment";
    case Play::folder:
      return "folder";
    case Play::finish:
      return "finish";
    case Play::stall:
      return "stall";
    case Play::grandchild:
      return "grandchild";
  }
  return "";
}

// Reads a child's stdout into lines on a thread of its own.
class LineReader {
 public:
  explicit LineReader(std::unique_ptr<platform::ReadPipe> pipe)
      : pipe_(std::move(pipe)), thread_([this] { read_all(); }) {}
  ~LineReader() { thread_.join(); }  // the stream must have ended: end the child or drop its handle
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next complete line, or nullopt when none came in time or the stream ended.
  std::optional<std::string> next_line(std::chrono::milliseconds limit = 10s) {
    std::unique_lock held(mutex_);
    cv_.wait_for(held, limit, [&] { return !lines_.empty() || ended_; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  // Every line until the end of the stream; nullopt when it did not end in time.
  std::optional<std::vector<std::string>> rest(std::chrono::milliseconds limit = 10s) {
    std::unique_lock held(mutex_);
    if (!cv_.wait_for(held, limit, [&] { return ended_; })) return std::nullopt;
    std::vector<std::string> out(lines_.begin(), lines_.end());
    if (!partial_.empty()) out.push_back(partial_);
    lines_.clear();
    return out;
  }
  bool ended(std::chrono::milliseconds limit) {
    std::unique_lock held(mutex_);
    return cv_.wait_for(held, limit, [&] { return ended_; });
  }
  // What the read that saw the end returned: 0 for the end of the stream.
  std::optional<size_t> last_read() {
    std::lock_guard held(mutex_);
    return last_;
  }

 private:
  void read_all() {
    char buffer[4096];
    for (;;) {
      auto n = pipe_->read(buffer);
      std::lock_guard held(mutex_);
      if (!n || *n == 0) {
        if (n) last_ = *n;
        ended_ = true;
        cv_.notify_all();
        return;
      }
      partial_.append(buffer, *n);
      for (size_t nl; (nl = partial_.find('\n')) != std::string::npos; partial_.erase(0, nl + 1))
        lines_.push_back(partial_.substr(0, nl));
      cv_.notify_all();
    }
  }

  std::unique_ptr<platform::ReadPipe> pipe_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::string partial_;
  bool ended_ = false;
  std::optional<size_t> last_;
  std::thread thread_;
};

template <class Impl>
class ProcessesContract : public ::testing::Test {
 protected:
  // A started child with its output being read. Ends it when dropped.
  struct Child {
    std::unique_ptr<platform::ChildProcess> process;
    std::unique_ptr<LineReader> out;
    ~Child() {
      if (process) (void)process->kill();
      process.reset();
      out.reset();
    }
  };

  std::unique_ptr<Child> start(const platform::SpawnSpec& spec) {
    auto spawned = processes.spawn(spec);
    if (!spawned) {
      ADD_FAILURE() << "spawn: " << spawned.error().message;
      return nullptr;
    }
    auto child = std::make_unique<Child>();
    child->process = std::move(spawned->process);
    child->out = std::make_unique<LineReader>(std::move(spawned->stdout_pipe));
    return child;
  }
  std::unique_ptr<Child> start(Play play, std::vector<std::string> args = {}) {
    return start(impl.spec(play, std::move(args)));
  }

  Impl impl;
  platform::Processes& processes = impl.processes();
};

TYPED_TEST_SUITE_P(ProcessesContract);

TYPED_TEST_P(ProcessesContract, TalksOverThePipesAndEndsWithTheCodeItIsGiven) {
  auto child = this->start(Play::echo);
  ASSERT_TRUE(child);
  auto& p = *child->process;
  ASSERT_TRUE(p.write_stdin("hello\n", 5s));
  EXPECT_EQ(child->out->next_line(), "echo:hello");
  // A line in two writes arrives as one.
  ASSERT_TRUE(p.write_stdin("two ", 5s));
  ASSERT_TRUE(p.write_stdin("parts\nexit 3\n", 5s));
  EXPECT_EQ(child->out->next_line(), "echo:two parts");
  EXPECT_EQ(p.wait_for(10s).value_or(std::nullopt), 3);
  EXPECT_EQ(child->out->rest(), std::vector<std::string>{});
  EXPECT_EQ(child->out->last_read(), 0u);
  auto late = p.write_stdin("late\n", 1s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, EPIPE);
}

TYPED_TEST_P(ProcessesContract, ClosingStdinEndsTheChildsInput) {
  auto child = this->start(Play::echo);
  ASSERT_TRUE(child);
  child->process->close_stdin();
  EXPECT_EQ(child->process->wait_for(10s).value_or(std::nullopt), 0);
  auto late = child->process->write_stdin("late\n", 1s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, EPIPE);
}

TYPED_TEST_P(ProcessesContract, TheChildHasExactlyTheGivenEnvironmentAndFolder) {
  const std::vector<std::pair<std::string, std::string>> env = {
      {"KORVANE_A", "1"}, {"EMPTY", ""}, {"WITH_EQUALS", "a=b=c"}, {"SPACES", " x y "}};
  auto spec = this->impl.spec(Play::environment);
  spec.environment = env;
  auto child = this->start(spec);
  ASSERT_TRUE(child);
  auto lines = child->out->rest();
  ASSERT_TRUE(lines);
  ASSERT_FALSE(lines->empty());
  EXPECT_EQ(lines->back(), "end");
  lines->pop_back();
  std::vector<std::string> expected;
  for (const auto& [name, value] : env) expected.push_back(name + "=" + value);
  std::sort(lines->begin(), lines->end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*lines, expected);

  const auto folder = std::filesystem::canonical(std::filesystem::temp_directory_path());
  auto in_folder = this->impl.spec(Play::folder);
  in_folder.working_dir = folder;
  auto second = this->start(in_folder);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->out->next_line(), folder.string());
}

TYPED_TEST_P(ProcessesContract, ReportsEachExitCodeAndKeepsItOnceReaped) {
  for (int code : {0, 3, 255}) {
    SCOPED_TRACE(code);
    auto child = this->start(Play::finish, {std::to_string(code)});
    ASSERT_TRUE(child);
    auto& p = *child->process;
    EXPECT_EQ(p.wait_for(10s).value_or(std::nullopt), code);
    EXPECT_EQ(p.try_wait().value_or(std::nullopt), code);
    EXPECT_EQ(p.wait_for(10ms).value_or(std::nullopt), code);
  }
}

TYPED_TEST_P(ProcessesContract, ARunningChildIsWaitedForThenKilled) {
  auto child = this->start(Play::stall);
  ASSERT_TRUE(child);
  auto& p = *child->process;
  EXPECT_EQ(p.try_wait().value_or(0), std::nullopt);
  EXPECT_EQ(p.wait_for(100ms).value_or(0), std::nullopt);
  ASSERT_TRUE(p.kill());
  EXPECT_EQ(p.try_wait().value_or(std::nullopt), 128 + 9);  // SIGKILL
  ASSERT_TRUE(p.kill());                                    // again: nothing left to end
  EXPECT_EQ(p.wait_for(10ms).value_or(std::nullopt), 128 + 9);
  EXPECT_TRUE(child->out->ended(10s));
  EXPECT_FALSE(p.write_stdin("x\n", 100ms));
}

TYPED_TEST_P(ProcessesContract, WritesToAChildThatDoesNotReadGiveUp) {
  // A write cut short after part of its bytes closes stdin, so a line cannot run into the next.
  {
    auto child = this->start(Play::stall);
    ASSERT_TRUE(child);
    const auto before = std::chrono::steady_clock::now();
    auto r = child->process->write_stdin(std::string(4 << 20, 'a'), 200ms);
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ETIMEDOUT);
    EXPECT_LT(took, 2s);  // the timeout holds: no wait without end on a child that never reads
    auto next = child->process->write_stdin("1 ok\n", 200ms);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().code, EPIPE);
  }
  // One that could not start leaves the stream as it was.
  {
    auto child = this->start(Play::stall);
    ASSERT_TRUE(child);
    const std::string block(4096, 'b');  // all or nothing in a pipe
    int written = 0;
    for (;; ++written) {
      auto r = child->process->write_stdin(block, 20ms);
      if (!r) {
        EXPECT_EQ(r.error().code, ETIMEDOUT);
        break;
      }
      ASSERT_LT(written, 10000) << "the pipe never filled";
    }
    EXPECT_GT(written, 0);
    auto again = child->process->write_stdin("x", 20ms);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ETIMEDOUT);
  }
}

TYPED_TEST_P(ProcessesContract, AReadGivesTheOutputThenTheEndOfTheStream) {
  auto child = this->start(Play::finish, {"0", "first", "", "third"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->out->rest(), (std::vector<std::string>{"first", "", "third"}));
  EXPECT_EQ(child->out->last_read(), 0u);
  EXPECT_EQ(child->process->wait_for(10s).value_or(std::nullopt), 0);
}

// A grandchild that outlives the child keeps the pipe open: the read still ends with the handle.
TYPED_TEST_P(ProcessesContract, AReadEndsWithTheHandleThoughAGrandchildHoldsThePipe) {
  auto child = this->start(Play::grandchild);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->out->next_line(), "ready");
  EXPECT_EQ(child->process->wait_for(10s).value_or(std::nullopt), 0);
  EXPECT_FALSE(child->out->ended(100ms));  // the grandchild holds it
  child->process.reset();
  EXPECT_TRUE(child->out->ended(5s));
  EXPECT_EQ(child->out->last_read(), 0u);
}

TYPED_TEST_P(ProcessesContract, TheSnapshotListsAChildWithItsParentUntilItIsTerminated) {
  auto& processes = this->processes;
  const auto spec = this->impl.spec(Play::stall);
  auto child = this->start(spec);
  ASSERT_TRUE(child);
  const uint32_t pid = child->process->pid();
  auto listed = [&]() -> std::optional<platform::ProcessInfo> {
    auto snapshot = processes.snapshot();
    EXPECT_TRUE(snapshot);
    for (const auto& p : snapshot.value_or(std::vector<platform::ProcessInfo>{}))
      if (p.pid == pid) return p;
    return std::nullopt;
  };
  auto entry = listed();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->parent_pid, processes.current_pid());
  EXPECT_EQ(entry->image_path, this->impl.image(spec));

  ASSERT_TRUE(processes.terminate(pid));
  EXPECT_EQ(child->process->wait_for(10s).value_or(std::nullopt), 128 + 9);
  EXPECT_FALSE(listed());
  auto again = processes.terminate(pid);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ESRCH);
}

REGISTER_TYPED_TEST_SUITE_P(ProcessesContract, TalksOverThePipesAndEndsWithTheCodeItIsGiven,
                            ClosingStdinEndsTheChildsInput, TheChildHasExactlyTheGivenEnvironmentAndFolder,
                            ReportsEachExitCodeAndKeepsItOnceReaped, ARunningChildIsWaitedForThenKilled,
                            WritesToAChildThatDoesNotReadGiveUp, AReadGivesTheOutputThenTheEndOfTheStream,
                            AReadEndsWithTheHandleThoughAGrandchildHoldsThePipe,
                            TheSnapshotListsAChildWithItsParentUntilItIsTerminated);

}  // namespace korvane::contract
