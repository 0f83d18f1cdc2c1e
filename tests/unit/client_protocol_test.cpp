// The line protocol: requests and their replies, the output reader, the update-health report.
#include <gtest/gtest.h>

#include <thread>

#include "client/handoff_requests.h"
#include "client/line_protocol.h"
#include "client/output_reader.h"
#include "client/update_health.h"
#include "client_fixture.h"
#include "util/json.h"

using namespace korvane;
using namespace std::chrono_literals;
using korvane::test::ClientFixture;
using korvane::test::eventually;
using nlohmann::json;

namespace {

const std::string hex64 = "0123456789abcdefABCDEF0123456789abcdef0123456789ABCDEF0123456789";

// The keys stand in alphabetical order without blanks, as the JSON library writes an object, so an
// accepted view can be compared as text with its line.
std::string agents_line(const std::string& binding, const std::string& agents = "[]") {
  return R"(agents {"agents":)" + agents + R"(,"binding":")" + binding + R"("})";
}

// One output reader over a fake child's stdout, as a run of the client has it.
struct ReaderRun {
  platform::fake::FakeProcesses processes;
  std::shared_ptr<platform::fake::FakeChild> child;
  std::unique_ptr<platform::ChildProcess> handle;  // the run's reads end when it goes
  client::ReplyChannel channel = client::make_reply_channel();
  std::shared_ptr<client::AgentsCell> agents = std::make_shared<client::AgentsCell>();
  std::shared_ptr<client::UpdateRequestCell> requests = std::make_shared<client::UpdateRequestCell>();
  std::thread reader;

  ReaderRun() {
    auto spawned = processes.spawn({});
    handle = std::move(spawned->process);
    child = processes.last_child();
    // The thread owns the pipe and a copy of the sender. The lambda is mutable because the pipe is
    // moved on into read_client_output; stdout_dropped() tells when the reader has let go of it.
    reader = std::thread([this, pipe = std::move(spawned->stdout_pipe), sender = channel.sender]() mutable {
      client::read_client_output(sender, agents, requests, std::move(pipe));
    });
  }
  ~ReaderRun() {
    // The exit ends the output, so the reader returns and join does not hang. The join has to come
    // before the members go, because the thread uses them through this.
    child->exit(0);
    reader.join();
  }
  // Prints a reply line after everything printed so far and waits for it: the lines before it
  // have been sorted then.
  void sync() {
    // The reader passes a line it does not know to the reply queue. pop_until takes the oldest
    // entry, so earlier replies must have been taken out before sync is called.
    child->print_line("sync");
    auto line = channel.receiver->pop_until(std::chrono::steady_clock::now() + 2s);
    ASSERT_EQ(line, "sync");
  }
  json agents_value() {
    std::lock_guard lock(agents->mutex);
    return agents->value;
  }
  std::optional<std::string> request() {
    std::lock_guard lock(requests->mutex);
    return requests->value;
  }
  // Every reply line until the queue closes.
  std::vector<std::string> replies_until_closed() {
    std::vector<std::string> out;
    // pop_until also returns nothing after two quiet seconds, so the loop ends even if the queue
    // stays open.
    while (auto line = channel.receiver->pop_until(std::chrono::steady_clock::now() + 2s))
      out.push_back(*line);
    return out;
  }
};

// A rule that prints `lines` (with {id} replaced) in answer to every request.
platform::fake::FakeChild::StdinRule printing(std::vector<std::string> lines) {
  return [lines](platform::fake::FakeChild& child, const std::string& line) {
    const std::string id = line.substr(0, line.find(' '));
    for (auto text : lines) {
      if (auto at = text.find("{id}"); at != std::string::npos) text.replace(at, 4, id);
      child.print_line(text);
    }
  };
}

}  // namespace

// A line is the reply when the text before its first blank equals the id, and the rest must then
// be exactly ok. So 7 okay is a reply that fails the request, while 17 ok belongs to another id
// and is passed over, leaving the request to wait for its deadline.
TEST(ClientRequest, OnlyTheIdABlankAndOkIsSuccess) {
  struct Case {
    std::vector<std::string> printed;
    bool ok;
  } cases[] = {
      {{"7 ok"}, true},
      {{"7 ok "}, false},
      {{"7  ok"}, false},
      {{"7 OK"}, false},
      {{"7 okay"}, false},
      {{" 7 ok"}, false},                               // times out: the text before the first blank is empty
      {{"17 ok", "7", "7ok", "agents", "7 ok"}, true},  // not replies to 7, skipped
      {{"17 ok"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed.front());
    ClientFixture f;
    f.t.processes.on_spawn(
        [&](platform::fake::FakeChild& child) { child.set_stdin_rule(printing(c.printed)); });
    f.start();
    // The counter holds the last id drawn, so 6 makes the next request number 7, as in the printed
    // lines.
    f.t.shared.lock()->client_record.request_counter = 6;
    bool ok = !c.ok;
    f.run_advancing(
        [&] { ok = client::client_request(f.t.app, f.t.shared.lock()->client_record, "park", 8s); });
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(f.child()->stdin_lines(), std::vector<std::string>{"7 park"});
  }
}

TEST(ClientRequest, AReplyAfterItsDeadlineIsDroppedByTheNextRequest) {
  ClientFixture f;
  std::shared_ptr<platform::fake::FakeChild> child;
  f.t.processes.on_spawn([](platform::fake::FakeChild& c) {
    c.set_stdin_rule([](platform::fake::FakeChild& ch, const std::string& line) {
      if (line.starts_with("2 ")) ch.print_line("2 ok");
    });
  });
  f.start();
  bool first = true;
  f.run_advancing(
      [&] { first = client::client_request(f.t.app, f.t.shared.lock()->client_record, "park", 8s); });
  EXPECT_FALSE(first);
  // This line comes before 2 ok in the output. Its id does not match request 2, so it is taken out
  // and passed over, which leaves the queue empty at the end.
  f.child()->print_line("1 ok");  // too late
  bool second = false;
  f.run_advancing(
      [&] { second = client::client_request(f.t.app, f.t.shared.lock()->client_record, "park", 8s); });
  EXPECT_TRUE(second);
  auto s = f.t.shared.lock();
  EXPECT_FALSE(s->client_record.replies->pop_until(std::chrono::steady_clock::now()));
}

TEST(ClientRequest, TheDeadlineRunsOnTheInjectedClock) {
  ClientFixture f;
  f.start();
  std::atomic<bool> done = false;
  // The call blocks until the clock moves, so it needs its own thread. It holds the state lock all
  // that time, so the main thread must not lock the state before the call returns.
  std::thread waiter([&] {
    (void)client::send_workfree(f.t.app, f.t.shared.lock()->client_record, "offer", 10s);
    done = true;
  });
  ASSERT_TRUE(f.child()->wait_for_stdin_lines(1, 2s));
  f.t.clock.advance(249ms);
  // This is real time, which gives a waiter that woke too early the chance to set done. The fake
  // clock stands 1 ms short of the 250 ms cap, and the next advance reaches it exactly.
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(done);  // workfree waits at most 250 ms, not 10 s
  f.t.clock.advance(1ms);
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  waiter.join();
  EXPECT_EQ(f.child()->stdin_lines(), std::vector<std::string>{"1 workfree offer"});
}

// The counter is kept in the record and a new start does not reset it, so the second child's first
// request is number 3. A late reply to 1 or 2 cannot match it.
TEST(ClientRequest, IdsKeepGrowingAcrossRuns) {
  ClientFixture f;
  f.answer_with("ok");
  f.start();
  auto request = [&](const char* command) {
    bool ok = false;
    f.run_advancing(
        [&] { ok = client::client_request(f.t.app, f.t.shared.lock()->client_record, command, 8s); });
    return ok;
  };
  EXPECT_TRUE(request("park"));
  EXPECT_TRUE(request("resume"));
  {
    auto s = f.t.shared.lock();
    f.child()->exit(1);
    client::release_client_process(s->client_record);
  }
  f.start();
  EXPECT_TRUE(request("park"));
  auto children = f.t.processes.children();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->stdin_lines(), (std::vector<std::string>{"1 park", "2 resume"}));
  EXPECT_EQ(children[1]->stdin_lines(), std::vector<std::string>{"3 park"});
}

TEST(WriteClientRequest, AFailedWriteClosesTheStdinAndLaterWritesDrawNoId) {
  ClientFixture f;
  f.start();
  auto& child = *f.child();
  auto s = f.t.shared.lock();
  auto& record = s->client_record;
  // The line feed would turn one command into two. The text is refused before an id is drawn, so
  // the counter stays at 0.
  EXPECT_FALSE(client::write_client_request(record, "agents {}\n2 stop"));  // one line only
  EXPECT_EQ(record.request_counter, 0u);
  EXPECT_EQ(client::write_client_request(record, "park"), "1");
  child.set_stdin_stalled(true);
  // Id 2 is drawn and lost with the failed write, which also closes the stdin. Later calls stop
  // before the counter, first because of the closed pipe and then because no process is held.
  EXPECT_FALSE(client::write_client_request(record, "resume"));
  EXPECT_EQ(record.request_counter, 2u);  // drawn before the write failed
  EXPECT_TRUE(child.stdin_closed());
  EXPECT_FALSE(client::write_client_request(record, "resume"));
  EXPECT_EQ(record.request_counter, 2u);
  EXPECT_EQ(child.stdin_lines(), std::vector<std::string>{"1 park"});
  record.process.reset();
  EXPECT_FALSE(client::write_client_request(record, "park"));
  EXPECT_EQ(record.request_counter, 2u);
}

TEST(OutputReader, AgentsLinesSetOrClearTheValue) {
  // A view of exactly 131072 bytes is the longest accepted.
  auto padded = [](size_t total) {
    std::string head = R"({"agents":[],"binding":")" + hex64 + R"(","pad":")";
    return head + std::string(total - head.size() - 2, 'x') + "\"}";
  };
  struct Case {
    const char* what;
    std::string line;
    bool kept;
  } cases[] = {
      {"valid", agents_line(hex64, R"([{"id":"a"}])"), true},
      {"63 digits", agents_line(hex64.substr(1)), false},
      {"65 digits", agents_line(hex64 + "a"), false},
      {"not hexadecimal", agents_line(hex64.substr(1) + "g"), false},
      {"agents an object", agents_line(hex64, "{}"), false},
      {"binding a number", R"(agents {"agents":[],"binding":1})", false},
      {"no agents", R"(agents {"binding":")" + hex64 + "\"}", false},
      {"an array", "agents []", false},
      {"not JSON", "agents {", false},
      {"trailing text", agents_line(hex64) + " x", false},
      {"repeated key", R"(agents {"agents":[],"agents":[],"binding":")" + hex64 + "\"}", false},
      {"longest view", "agents " + padded(client::agents_json_max_bytes), true},
      {"one byte more", "agents " + padded(client::agents_json_max_bytes + 1), false},
      {"far too long", "agents " + padded(3 * client::agents_json_max_bytes), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReaderRun run;
    // A valid line first puts a value in the cell. Without it, a bad line that was merely ignored
    // would look the same as one that clears the value.
    run.child->print_line(agents_line(hex64));
    run.sync();
    ASSERT_FALSE(run.agents_value().is_null());
    run.child->print_line(c.line);
    run.sync();
    if (c.kept) {
      EXPECT_EQ(util::dump_compact(run.agents_value()), c.line.substr(7));
    } else {
      EXPECT_TRUE(run.agents_value().is_null());
    }
  }
}

// The word and its blank take 16 bytes and the id 36, together 52. Each id byte must be a
// hexadecimal digit or a dash, but the places of the dashes are not checked, so 36 dashes pass.
TEST(OutputReader, InstallLinesFillTheCellOnlyAtExactly52Bytes) {
  const std::string id = "0123abcd-4567-89AB-cdef-0123456789ab";
  struct Case {
    const char* what;
    std::string line;
    std::optional<std::string> request;
  } cases[] = {
      {"52 bytes", "desktop-install " + id, id},
      {"51 bytes", "desktop-install " + id.substr(1), std::nullopt},
      {"53 bytes", "desktop-install " + id + "0", std::nullopt},
      {"not hexadecimal", "desktop-install " + id.substr(1) + "g", std::nullopt},
      {"all dashes", "desktop-install " + std::string(36, '-'), std::string(36, '-')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReaderRun run;
    run.child->print_line(c.line);
    run.sync();
    EXPECT_EQ(run.request(), c.request);
    // A refused install line is swallowed as well. Without the blank, a bare desktop-install does
    // go to the replies, as the line splitting test shows.
    EXPECT_FALSE(run.channel.receiver->pop_until(std::chrono::steady_clock::now()));  // never a reply
  }
}

TEST(OutputReader, ALaterInstallRequestReplacesAnEarlierOne) {
  ReaderRun run;
  run.child->print_line("desktop-install " + std::string(36, 'a'));
  run.child->print_line("desktop-install " + std::string(36, 'b'));
  run.sync();
  // The cell has room for one id, so whoever looks late sees the last request and the first is
  // lost.
  EXPECT_EQ(run.request(), std::string(36, 'b'));
}

TEST(OutputReader, SplitsLinesAndSendsTheRestToTheReplyQueue) {
  ReaderRun run;
  // One carriage return before the line feed is removed, so the second one stays in the text. The
  // words agents and desktop-install with no blank after them are plain reply lines, and an empty
  // line is passed on too.
  run.child->print("1 ok\r\n2 ok\r\r\nagents\ndesktop-install\n\n");
  // The pieces of a line are joined until its line feed arrives. The text 4 last has none and is
  // delivered when the stream ends.
  run.child->print("3 o");
  run.child->print("k\n4 last");
  run.child->close_stdout();
  EXPECT_EQ(run.replies_until_closed(),
            (std::vector<std::string>{"1 ok", "2 ok\r", "agents", "desktop-install", "", "3 ok", "4 last"}));
  EXPECT_TRUE(eventually([&] { return run.child->stdout_dropped(); }));
}

TEST(OutputReader, EndsOnInvalidUtf8AndClearsTheAgents) {
  ReaderRun run;
  run.child->print_line(agents_line(hex64));
  // The byte c3 opens a two-byte UTF-8 sequence that 28 cannot continue. The line before it is
  // still delivered; the bad line and the one after it are not.
  run.child->print("1 ok\n2 \xc3\x28\n3 ok\n");
  EXPECT_EQ(run.replies_until_closed(), std::vector<std::string>{"1 ok"});
  EXPECT_TRUE(eventually([&] { return run.child->stdout_dropped(); }));
  EXPECT_TRUE(run.agents_value().is_null());
  EXPECT_TRUE(run.child->running());
}

TEST(OutputReader, EndsWhenNobodyReceivesRepliesAnyMore) {
  ReaderRun run;
  run.child->print_line("1 ok");
  EXPECT_EQ(run.channel.receiver->pop_until(std::chrono::steady_clock::now() + 2s), "1 ok");
  run.channel.receiver.reset();
  // With the receiver gone this reply cannot be handed over, and that is what ends the reader.
  run.child->print_line("2 ok");
  EXPECT_TRUE(eventually([&] { return run.child->stdout_dropped(); }));
}

// A grandchild of the client may keep its stdout open after the run is over: the reader must not
// wait for it.
TEST(OutputReader, EndsWhenItsRunIsReleasedThoughTheStreamStaysOpen) {
  ReaderRun run;
  run.child->print_line("1 ok");
  EXPECT_EQ(run.channel.receiver->pop_until(std::chrono::steady_clock::now() + 2s), "1 ok");
  // Dropping the handle ends the run's reads by itself: the child has not exited and its stdout
  // was not closed.
  run.handle.reset();
  EXPECT_TRUE(eventually([&] { return run.child->stdout_dropped(); }));
  EXPECT_TRUE(run.child->running());
  EXPECT_TRUE(run.agents_value().is_null());
}

TEST(ReplyQueue, KeepsTheNewestLinesWithinItsLineAndByteBounds) {
  // The bounds are 3 lines and 10 bytes. Four lines of 3 bytes break the first, so one goes and 9
  // bytes remain.
  client::LineQueue queue(3, 10);
  for (const char* line : {"1 a", "2 b", "3 c", "4 d"}) queue.push(line);
  EXPECT_EQ(queue.size(), 3u);  // the oldest went
  EXPECT_EQ(queue.pop_until(std::chrono::steady_clock::now()), "2 b");
  // Two lines with 6 bytes are left, and 11 more make 17. Dropping both still leaves 11, but the
  // newest line is not dropped for its own size, or a long reply could not arrive at all.
  queue.push("5 long line");  // alone above the byte bound: kept, everything older goes
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.bytes(), 11u);
  EXPECT_EQ(queue.pop_until(std::chrono::steady_clock::now()), "5 long line");
  EXPECT_EQ(queue.bytes(), 0u);
}

TEST(OutputReader, AFloodOfLinesNobodyAsksForStaysBoundedAndAReplyStillArrives) {
  ReaderRun run;
  const std::string noise(100, 'n');
  for (int i = 0; i < 20000; ++i) run.child->print_line(noise);  // 2 MB of lines
  run.child->print_line("9 ok");
  auto& queue = *run.channel.receiver;
  // Nothing is popped during the flood, so the queue fills to its line bound and stays there. The
  // reader may not have reached 9 ok yet, which is why the loop below waits for it.
  ASSERT_TRUE(eventually([&] { return queue.size() == client::LineQueue::default_max_lines; }));
  EXPECT_LE(queue.bytes(), client::LineQueue::default_max_bytes);
  // The newest lines are kept: the reply that came last is among them.
  std::optional<std::string> line;
  while ((line = queue.pop_until(std::chrono::steady_clock::now() + 2s)) && *line != "9 ok") {
    EXPECT_LE(queue.size(), client::LineQueue::default_max_lines);
  }
  EXPECT_EQ(line, "9 ok");
}

TEST(OutputReader, AnOverlongLineIsDroppedAndTheReaderGoesOn) {
  ReaderRun run;
  run.child->print("7 ");
  const std::string chunk(1 << 20, 'x');
  // Four chunks of 1 MiB make one line that begins like a reply to request 7. It is dropped up to
  // its line feed, so no piece of it reaches the queue.
  for (int i = 0; i < 4; ++i) run.child->print(chunk);
  run.child->print("\n8 ok\n");
  EXPECT_EQ(run.channel.receiver->pop_until(std::chrono::steady_clock::now() + 2s), "8 ok");
  run.sync();
  EXPECT_FALSE(run.child->stdout_dropped());
}

TEST(LineSplitter, HoldsBoundedMemoryForAnEndlessLine) {
  client::LineSplitter splitter;
  const std::string chunk(client::output_read_bytes, 'x');
  size_t most = 0;
  int lines = 0;
  for (int i = 0; i < 12800; ++i) {  // 100 MiB without a line feed
    ASSERT_TRUE(splitter.feed(chunk, [&](client::OutputLine&&) { return ++lines, true; }));
    most = std::max(most, splitter.held_bytes());
  }
  EXPECT_EQ(lines, 0);
  // The bound does not grow with the number of chunks, because the text of a line that is already
  // too long is not collected.
  EXPECT_LE(most, 2 * (client::max_line_bytes + client::output_read_bytes));
  // The unfinished line still comes out, marked overlong and cut short, so a caller must look at
  // the mark before using the text.
  auto last = splitter.finish();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->overlong);
  EXPECT_LE(last->text.size(), 16u);
}

// The rules apply in order. An install or a started download on the current channel is updating,
// even with updates switched off. Next, the switched-off setting gives disabled, and then another
// channel gives unknown. Only after that does the state decide: ready or a download not yet
// started is pending, current is ok, and a state without a word of its own is unknown.
TEST(UpdateHealth, WordsByStateSettingAndChannel) {
  struct Case {
    const char* state;
    bool download_started, auto_update, current;
    const char* word;
  } cases[] = {
      {"installing", false, true, true, "updating"},  {"installing", false, false, true, "updating"},
      {"installing", false, true, false, "unknown"},  {"installing", false, false, false, "disabled"},
      {"downloading", true, false, true, "updating"}, {"downloading", false, false, true, "disabled"},
      {"downloading", false, true, true, "pending"},  {"ready", false, true, true, "pending"},
      {"current", false, true, true, "ok"},           {"current", false, true, false, "unknown"},
      {"checking", false, true, true, "checking"},    {"failed", false, true, true, "failed"},
      {"saving", false, true, true, "unknown"},       {"", false, true, true, "unknown"},
      {"current", false, false, true, "disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.download_started ? " started" : "") +
                 (c.auto_update ? " auto" : "") + (c.current ? " current" : ""));
    EXPECT_EQ(client::update_health_word(c.state, c.download_started, c.auto_update, c.current), c.word);
  }
}

TEST(UpdateHealth, ReportTextAndCheckedTimeOfTheCurrentChannelOnly) {
  app::SharedState s;
  s.settings.auto_update = true;
  s.settings.channel = "beta";
  // The time is set, but update_channel does not match the beta setting yet, so the report shows
  // null and unknown instead.
  s.checked_ms = 1700000000123;
  EXPECT_EQ(
      client::client_report_text(s, "1.2.3"),
      R"({"auto_update":true,"channel":"beta","checked_ms":null,"update_health":"unknown","version":"1.2.3"})");
  s.update_channel = "beta";
  s.update_record.state = "current";
  EXPECT_EQ(
      client::client_report_text(s, "1.2.3"),
      R"({"auto_update":true,"channel":"beta","checked_ms":1700000000123,"update_health":"ok","version":"1.2.3"})");
}

TEST(ReportUpdateHealth, SentOnlyWhenTheTextChangesAndKeptForTheNextClient) {
  ClientFixture f;
  // Without a client the text is only stored. The start hands it over in the environment, so the
  // next report finds the same text and sends nothing.
  client::report_update_health(f.t.app, *f.t.shared.lock());  // no client yet
  const std::string first = *f.t.shared.lock()->client_record.report_text;
  f.start();
  const auto& env = f.child()->spec().environment;
  auto status =
      std::find_if(env.begin(), env.end(), [](const auto& v) { return v.first == "KORVANE_DESKTOP_STATUS"; });
  ASSERT_NE(status, env.end());
  EXPECT_EQ(status->second, first);
  auto report = [&] { client::report_update_health(f.t.app, *f.t.shared.lock()); };
  report();
  EXPECT_TRUE(f.child()->stdin_lines().empty());
  // The new channel changes the text. Two reports follow but one line goes out, because the second
  // finds its text already stored.
  f.t.shared.lock()->settings.channel = "release";
  report();
  report();
  const std::string second = *f.t.shared.lock()->client_record.report_text;
  EXPECT_NE(first, second);
  EXPECT_EQ(f.child()->stdin_lines(), std::vector<std::string>{"desktop " + second});
  // A failed write is not retried: the text is stored all the same.
  f.child()->set_stdin_stalled(true);
  f.t.shared.lock()->settings.auto_update = false;
  // The stored text moves on although nothing arrived, so another report with the same settings
  // would not send it either.
  report();
  EXPECT_EQ(f.child()->stdin_lines().size(), 1u);
  EXPECT_NE(*f.t.shared.lock()->client_record.report_text, second);
}

TEST(Holds, YieldAndHoldAreReleasedOnceOrKeptForALaterTry) {
  ClientFixture f;
  f.answer_with("ok");
  EXPECT_FALSE(client::send_yield(f.t.app, f.t.shared.lock()->client_record, "o1"));
  f.start();
  bool yielded = false;
  f.run_advancing([&] { yielded = client::send_yield(f.t.app, f.t.shared.lock()->client_record, "o1"); });
  EXPECT_TRUE(yielded);
  {
    auto s = f.t.shared.lock();
    EXPECT_EQ(s->client_record.yield_id, "o1");
    s->client_record.hold_id = "o2";
  }
  f.child()->set_stdin_stalled(true);
  // The unyield draws id 2, fails and closes the stdin; the unhold then finds it closed and draws
  // no id.
  client::release_client_holds(f.t.app);
  {
    auto s = f.t.shared.lock();
    EXPECT_EQ(s->client_record.yield_id, "o1");  // nothing written: kept
    EXPECT_EQ(s->client_record.hold_id, "o2");
    // The pipe was closed after the failed write; a new run can take the releases.
    f.child()->exit(1);
    client::release_client_process(s->client_record);
  }
  f.start();
  {
    // The start has forgotten both holds, so they are set again by hand.
    auto s = f.t.shared.lock();
    s->client_record.yield_id = "o1";
    s->client_record.hold_id = "o2";
    s->update_in_progress = true;
  }
  client::release_client_holds(f.t.app);
  // Ids 1 and 2 were used up in the first run, so the releases are 3 and 4, the yield before the
  // hold. Once written, both are cleared and update_in_progress is reset.
  EXPECT_EQ(f.child()->stdin_lines(), (std::vector<std::string>{"3 unyield o1", "4 unhold o2"}));
  auto s = f.t.shared.lock();
  EXPECT_FALSE(s->client_record.yield_id);
  EXPECT_FALSE(s->client_record.hold_id);
  EXPECT_FALSE(s->update_in_progress);
}
