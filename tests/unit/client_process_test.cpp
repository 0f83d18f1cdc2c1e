// The client's process: its paths, environment, start, stop and log.
#include <gtest/gtest.h>

#include <map>

#include "client/client_process.h"
#include "client/line_protocol.h"
#include "client_fixture.h"
#include "planted_files.h"

using namespace korvane;
using korvane::test::ClientFixture;
using namespace std::chrono_literals;
using platform::DriveType;
using Vars = std::vector<std::pair<std::string, std::string>>;

namespace {

// emplace keeps the first value when a name comes twice, so the map alone would hide a duplicate.
// The EXPECT fails the calling test instead, and the copy goes on.
std::map<std::string, std::string> as_map(const Vars& vars) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : vars) {
    EXPECT_TRUE(out.emplace(k, v).second) << "twice: " << k;
  }
  return out;
}

}  // namespace

// The prefix goes only when a letter, a colon and a backslash follow it and the rest means the
// same without it. A component that ends in a dot or blank, or holds a colon or forward slash,
// keeps it, because ordinary Windows parsing would trim or reinterpret such a name. Input without
// the prefix comes back unchanged.
TEST(SimplifyPath, DropsTheVerbatimPrefixOnlyFromPlainDrivePaths) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(\\?\C:\Program Files\App)", R"(C:\Program Files\App)"},
      {R"(\\?\d:\x)", R"(d:\x)"},
      {R"(\\?\C:\)", R"(C:\)"},
      {R"(\\?\C:\a\\b\)", R"(C:\a\\b\)"},  // empty components pass
      {R"(\\?\UNC\server\share\x)", R"(\\?\UNC\server\share\x)"},
      {R"(\\?\C:\dir.\x)", R"(\\?\C:\dir.\x)"},
      {R"(\\?\C:\dir \x)", R"(\\?\C:\dir \x)"},
      {R"(\\?\C:\a:b)", R"(\\?\C:\a:b)"},
      {R"(\\?\C:\a/b)", R"(\\?\C:\a/b)"},
      {R"(\\?\C:)", R"(\\?\C:)"},  // 6 units
      {R"(\\?\1:\x)", R"(\\?\1:\x)"},
      {R"(\\?\C:/x)", R"(\\?\C:/x)"},
      {R"(C:\x)", R"(C:\x)"},
      {R"(\\?\)", R"(\\?\)"},
      {"/opt/korvane/node/node", "/opt/korvane/node/node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(client::simplify_path(c.in).string(), c.out);
  }
}

// The result comes from the text of the two paths, so one trailing slash makes them differ. The
// bytes c3 a4 and c3 84 are the two cases of one UTF-8 letter and still count as different.
TEST(SamePath, NeedsAnAbsoluteSecondPathAndIgnoresOnlyAsciiCase) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/opt/Korvane/node/node", "/OPT/korvane/NODE/node", true},
      {"/opt/korvane/node/node", "/opt/korvane/node/node", true},
      {"node/node", "node/node", false},  // relative second path, even when equal
      {"/opt/korvane/node", "/opt/korvane/node/", false},
      {"/opt/k\xc3\xa4/node", "/opt/k\xc3\x84/node", false},  // no case folding beyond ASCII
      {"/opt/a", "/opt/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(client::same_path(c.a, c.b), c.same);
  }
}

// The drives are given as E, D, C, Z, X. Only E and C are fixed, and the letters come out sorted
// as CE, not in the order given.
TEST(FixedDrives, LettersOfFixedDrivesInOrder) {
  platform::fake::FakeDrives drives;
  drives.set_drives({{'E', DriveType::fixed},
                     {'D', DriveType::removable},
                     {'C', DriveType::fixed},
                     {'Z', DriveType::remote},
                     {'X', DriveType::ram_disk}});
  EXPECT_EQ(client::fixed_drive_letters(drives), "CE");
  drives.set_drives({{'D', DriveType::optical}});
  EXPECT_EQ(client::fixed_drive_letters(drives), "");
}

// The result starts from the program's own variables, then overwrites some and removes others.
// PATH passes through, OVEK_MACHINE_TRAY changes from other to app, and the two NODE_ variables do
// not reach the child. The inherited drive list QRS gives way to CE, and the executable path loses
// its verbatim prefix.
TEST(ClientEnvironment, ChangesTheProgramsOwnEnvironment) {
  ClientFixture f;
  auto& env = f.t.environment;
  env.set("PATH", "/usr/bin");
  env.set("OVEK_MACHINE_TRAY", "other");
  env.set("NODE_OPTIONS", "--inspect");
  env.set("NODE_PATH", "/evil");
  env.set("KORVANE_DESKTOP_FIXED_DRIVES", "QRS");
  f.t.drives.set_drives({{'C', DriveType::fixed}, {'D', DriveType::removable}, {'E', DriveType::fixed}});
  f.t.shell.set_executable_path(R"(\\?\C:\Program Files\Korvane\korvane.exe)");

  auto vars = as_map(client::client_environment(f.t.app, *f.t.shared.lock()));
  EXPECT_EQ(vars["PATH"], "/usr/bin");
  EXPECT_EQ(vars["OVEK_MACHINE_TRAY"], "app");
  EXPECT_EQ(vars["KORVANE_AUTO_UPDATE"], "0");
  EXPECT_FALSE(vars.contains("NODE_OPTIONS"));
  EXPECT_FALSE(vars.contains("NODE_PATH"));
  EXPECT_EQ(vars["KORVANE_DESKTOP_FIXED_DRIVES"], "CE");
  EXPECT_EQ(vars["KORVANE_DESKTOP_STATUS"], "");  // present and empty before any report
  EXPECT_EQ(vars["OVEK_DESKTOP_APP_EXE"], R"(C:\Program Files\Korvane\korvane.exe)");
  EXPECT_EQ(vars["OVEK_DESKTOP_LIVE_VIEW"], "1");

  f.t.shared.lock()->client_record.report_text = R"({"auto_update":true})";
  f.t.shell.set_executable_path(std::nullopt);
  env.set("OVEK_DESKTOP_APP_EXE", "/kept");
  vars = as_map(client::client_environment(f.t.app, *f.t.shared.lock()));
  EXPECT_EQ(vars["KORVANE_DESKTOP_STATUS"], R"({"auto_update":true})");
  EXPECT_EQ(vars["OVEK_DESKTOP_APP_EXE"], "/kept");  // untouched when the path is unknown
}

// The value is compared as text, not read as a number, so 00 or a 0 with a blank beside it does
// not count as zero, nor does an empty or unset value. For exactly 0 the variable is removed, the
// inherited QRS included; otherwise C overwrites it.
TEST(ClientEnvironment, OnlyExactlyZeroCapabilitiesDropTheDriveList) {
  struct Case {
    std::optional<std::string> capabilities;
    bool drives;
  } cases[] = {
      {"0", false}, {"00", true}, {" 0", true}, {"0 ", true}, {"1", true}, {"", true}, {std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capabilities.value_or("(unset)"));
    ClientFixture f;
    f.t.environment.set("KORVANE_DESKTOP_FIXED_DRIVES", "QRS");
    if (c.capabilities) f.t.environment.set("OVEK_MACHINE_CAPABILITIES", *c.capabilities);
    f.t.drives.set_drives({{'C', DriveType::fixed}});
    auto vars = as_map(client::client_environment(f.t.app, *f.t.shared.lock()));
    if (c.drives) {
      EXPECT_EQ(vars["KORVANE_DESKTOP_FIXED_DRIVES"], "C");
    } else {
      EXPECT_FALSE(vars.contains("KORVANE_DESKTOP_FIXED_DRIVES"));
    }
  }
}

// A first start that succeeds counts no restart and records no exit time. A failed start does
// both.
TEST(StartClient, SpawnsNodeWithTheEntryScriptInTheClientFolder) {
  ClientFixture f;
  f.start();
  ASSERT_EQ(f.t.processes.spawn_specs().size(), 1u);
  const auto spec = f.t.processes.spawn_specs()[0];
  EXPECT_EQ(spec.program, f.resources / "node" / "node");
  EXPECT_EQ(spec.args,
            std::vector<std::string>{(f.resources / "client" / "scripts" / "desktop-presence.mjs").string()});
  EXPECT_EQ(spec.working_dir, f.resources / "client");
  EXPECT_EQ(f.log(), "Bundled client process started.\n");
  auto s = f.t.shared.lock();
  EXPECT_TRUE(s->client_record.process);
  EXPECT_TRUE(s->client_record.replies);
  EXPECT_EQ(s->client_record.restart_count, 0u);
  EXPECT_FALSE(s->client_record.exited_at);
}

// The limit applies to the length after the prefix is cut off. The drive part takes 3 units, so
// 256 letters give 259 and the short form is used, while 257 letters give 260 and the verbatim
// form stays.
TEST(StartClient, AWorkingFolderOf260UnitsKeepsItsVerbatimPrefix) {
  struct Case {
    size_t simplified_units;
    bool keeps_prefix;
  } cases[] = {{259, false}, {260, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.simplified_units);
    ClientFixture f;
    // "C:\" and a name: the simplified form has exactly the given length.
    const std::string verbatim = R"(\\?\C:\)" + std::string(c.simplified_units - 3, 'a');
    f.t.shared.lock()->client_record.client_folder = verbatim;
    f.start();
    const auto spec = f.t.processes.spawn_specs().at(0);
    EXPECT_EQ(spec.working_dir.string(), c.keeps_prefix ? verbatim : verbatim.substr(4));
  }
}

// A failed start holds no process but still clears stopped, adds one to restart_count and stamps
// exited_at, so the record reads like that of a client that has just exited. A folder in place of
// the script counts as missing.
TEST(StartClient, AMissingEntryOrAFailedSpawnIsLoggedAndCounted) {
  struct Case {
    const char* what;
    std::function<void(ClientFixture&)> arrange;
    const char* log;
    size_t spawns;
  } cases[] = {
      {"entry is a folder",
       [](ClientFixture& f) {
         auto s = f.t.shared.lock();
         s->client_record.entry_script = f.resources / "client" / "scripts";
       },
       "Client entry point missing.\n", 0},
      {"entry absent",
       [](ClientFixture& f) {
         auto s = f.t.shared.lock();
         s->client_record.entry_script = f.resources / "nothing.mjs";
       },
       "Client entry point missing.\n", 0},
      {"spawn refused",
       [](ClientFixture& f) {
         f.t.processes.set_spawn_error(platform::PlatformError{"no", 2});
       },
       "Could not start the bundled client.\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientFixture f;
    c.arrange(f);
    f.t.shared.lock()->client_record.stopped = true;
    f.start();
    // The second failure brings the count to 2, while the log keeps one line because each message
    // replaces the last. The fake records a refused spawn each time, which gives 2 specs; a
    // missing entry is found before any spawn is tried, which gives 0.
    f.start();
    EXPECT_EQ(f.log(), c.log);
    EXPECT_EQ(f.t.processes.spawn_specs().size(), 2 * c.spawns);
    auto s = f.t.shared.lock();
    EXPECT_FALSE(s->client_record.process);
    EXPECT_FALSE(s->client_record.stopped);
    EXPECT_EQ(s->client_record.restart_count, 2u);
    EXPECT_EQ(s->client_record.exited_at, f.t.clock.now());
  }
}

// A held process is left as it is, so nothing is spawned and yield_id survives. A start that
// spawns a new run does forget the holds.
TEST(StartClient, WithAProcessHeldOnlyClearsStopped) {
  ClientFixture f;
  f.start();
  {
    auto s = f.t.shared.lock();
    s->client_record.stopped = true;
    s->client_record.yield_id = "y";
  }
  f.start();
  EXPECT_EQ(f.t.processes.spawn_specs().size(), 1u);
  auto s = f.t.shared.lock();
  EXPECT_FALSE(s->client_record.stopped);
  EXPECT_EQ(s->client_record.yield_id, "y");
}

TEST(StartClient, EachRunGetsAFreshAgentsCellAndForgetsItsHolds) {
  ClientFixture f;
  f.start();
  auto first = f.child();
  first->print_line(R"(agents {"agents":[],"binding":")" + std::string(64, 'a') + R"("})");
  // Copying the shared pointer keeps the old cell alive after the record takes a new one, so its
  // final value can still be read.
  std::shared_ptr<client::AgentsCell> old_cell = f.t.shared.lock()->client_record.agents_cell;
  ASSERT_TRUE(
      test::eventually([&] { return !client::client_agents(f.t.shared.lock()->client_record).is_null(); }));
  {
    auto s = f.t.shared.lock();
    s->client_record.yield_id = "y";
    s->client_record.hold_id = "h";
    // The record must let go of the ended child as well: with a process still held, f.start()
    // would spawn nothing.
    first->exit(1);
    client::release_client_process(s->client_record);
  }
  f.start();
  auto s = f.t.shared.lock();
  // With a cell of its own for each run, a slow reader of the old run cannot overwrite or clear
  // the agents of the new one.
  EXPECT_NE(s->client_record.agents_cell, old_cell);
  EXPECT_TRUE(s->client_record.agents_cell->value.is_null());
  EXPECT_FALSE(s->client_record.yield_id);
  EXPECT_FALSE(s->client_record.hold_id);
  // The previous run's reader has ended and cleared its own cell.
  EXPECT_TRUE(test::eventually([&] { return first->stdout_dropped(); }));
  std::lock_guard lock(old_cell->mutex);
  EXPECT_TRUE(old_cell->value.is_null());
}

// The call runs without run_advancing, since with no process held there is no reply to wait for.
// It returns false and leaves stopped as it was.
TEST(StopClient, WithoutAProcessSendsNothing) {
  ClientFixture f;
  f.answer_with("ok");
  f.start();
  auto gone = f.child();
  auto s = f.t.shared.lock();
  gone->exit(0);
  client::release_client_process(s->client_record);
  EXPECT_FALSE(client::stop_client(f.t.app, *s, "park"));
  EXPECT_TRUE(gone->stdin_lines().empty());  // not even to the last run
  EXPECT_FALSE(s->client_record.stopped);
}

// The word goes first, and stop follows once the word was answered with ok. The answering rule
// also ends the child on stop, and that exit is what lets stop_client release the process and its
// replies and set stopped.
TEST(StopClient, ParkThenStopThenTheExitReleasesTheProcess) {
  ClientFixture f;
  f.answer_with("ok");
  f.start();
  bool stopped = false;
  // Replies and exits are awaited on the injected clock, so it has to move while the call runs, or
  // a missing answer would hang the test.
  f.run_advancing([&] { stopped = client::stop_client(f.t.app, *f.t.shared.lock(), "park"); });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(f.child()->stdin_lines(), (std::vector<std::string>{"1 park", "2 stop"}));
  auto s = f.t.shared.lock();
  EXPECT_FALSE(s->client_record.process);
  EXPECT_FALSE(s->client_record.replies);
  EXPECT_TRUE(s->client_record.stopped);
  EXPECT_TRUE(f.child()->handle_dropped());
}

// After a refusal the client is told to resume, stays held and is not marked stopped. If park is
// refused, stop is not sent at all: 1 park, 2 resume. If park-update is accepted and stop refused,
// resume goes out as the third line.
TEST(StopClient, ARefusedWordOrStopIsFollowedByResume) {
  struct Case {
    const char* what;
    std::optional<std::string> word;
    std::string refused;  // the command that gets a failure reply
    std::vector<std::string> sent;
  } cases[] = {
      {"refused park", "park", "park", {"1 park", "2 resume"}},
      {"refused stop", "park-update", "stop", {"1 park-update", "2 stop", "3 resume"}},
      {"refused stop, no word", std::nullopt, "stop", {"1 stop", "2 resume"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientFixture f;
    const std::string refused = c.refused;
    f.t.processes.on_spawn([refused](platform::fake::FakeChild& child) {
      child.set_stdin_rule([refused](platform::fake::FakeChild& ch, const std::string& line) {
        // A line is an id, a blank and a command. With stop as the refused command, 2 stop is
        // answered by 2 busy and any other command by ok under its own id.
        const auto blank = line.find(' ');
        const std::string id = line.substr(0, blank);
        ch.print_line(id + (line.substr(blank + 1) == refused ? " busy" : " ok"));
      });
    });
    f.start();
    bool stopped = true;
    f.run_advancing([&] { stopped = client::stop_client(f.t.app, *f.t.shared.lock(), c.word); });
    EXPECT_FALSE(stopped);
    EXPECT_EQ(f.child()->stdin_lines(), c.sent);
    auto s = f.t.shared.lock();
    EXPECT_TRUE(s->client_record.process);
    EXPECT_FALSE(s->client_record.stopped);
  }
}

// An ok to stop announces the exit but is not the exit. Once the wait on the fake clock runs out
// the call returns false, and the child is neither killed nor let go.
TEST(StopClient, AStopAcknowledgedWithoutExitLeavesTheClientAfterThreeSeconds) {
  ClientFixture f;
  f.t.processes.on_spawn([](platform::fake::FakeChild& child) {
    child.set_stdin_rule([](platform::fake::FakeChild& ch, const std::string& line) {
      ch.print_line(line.substr(0, line.find(' ')) + " ok");  // never exits
    });
  });
  f.start();
  const auto before = f.t.clock.now();
  bool stopped = true;
  f.run_advancing([&] { stopped = client::stop_client(f.t.app, *f.t.shared.lock(), std::nullopt); });
  EXPECT_FALSE(stopped);
  EXPECT_GE(f.t.clock.now() - before, 3s);
  EXPECT_EQ(f.child()->stdin_lines(), std::vector<std::string>{"1 stop"});  // no "resume"
  EXPECT_EQ(f.child()->count("kill"), 0u);
  EXPECT_TRUE(f.t.shared.lock()->client_record.process);
}

// Unlike stop_client, this sends no park word and no resume, and in all four cases the process is
// released and stopped is set. A child that leaves after its ok is not killed; the other three
// are.
TEST(EndForExit, AskedToStopThenEndedWhenItDoesNotLeave) {
  struct Case {
    const char* what;
    std::function<void(platform::fake::FakeChild&)> behaviour;
    std::vector<std::string> received;
    size_t kills;
  };
  const Case cases[] = {
      {"stops",
       [](platform::fake::FakeChild& c) { c.set_stdin_rule(platform::fake::FakeChild::answering("ok")); },
       {"1 stop"},
       0},
      {"refuses",
       [](platform::fake::FakeChild& c) { c.set_stdin_rule(platform::fake::FakeChild::answering("busy")); },
       {"1 stop"},
       1},  // no "resume": it is ended either way
      {"agrees and stays",
       [](platform::fake::FakeChild& c) {
         c.set_stdin_rule([](platform::fake::FakeChild& ch, const std::string& line) {
           ch.print_line(line.substr(0, line.find(' ')) + " ok");
         });
       },
       {"1 stop"},
       1},
      {"does not read", [](platform::fake::FakeChild& c) { c.set_stdin_stalled(true); }, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientFixture f;
    f.t.processes.on_spawn(c.behaviour);
    f.start();
    auto child = f.child();
    f.run_advancing([&] { client::end_client_for_exit(f.t.app, *f.t.shared.lock()); });
    // A stalled stdin takes no line, so the last case receives nothing and is killed without
    // having seen the request.
    EXPECT_EQ(child->stdin_lines(), c.received);
    EXPECT_EQ(child->count("kill"), c.kills);
    EXPECT_FALSE(child->running());
    auto s = f.t.shared.lock();
    EXPECT_FALSE(s->client_record.process);
    EXPECT_TRUE(s->client_record.stopped);  // the supervisor leaves it alone
  }
}

// Each write replaces the whole file, and mode 0600 gives access to its owner alone.
TEST(ClientLog, OneLineReplacedByEachMessage) {
  ClientFixture f;
  client::write_client_log(f.t.app, client::log_started);
  client::write_client_log(f.t.app, client::log_exited);
  EXPECT_EQ(f.log(), "Bundled client exited unexpectedly.\n");
  EXPECT_EQ(test::mode_of(f.t.data() / "desktop-client.log"), 0600u);
}

// The log lies beside the settings in whatever data folder the platform gives, not only in one
// named by LOCALAPPDATA.
TEST(ClientLog, WrittenInTheDataFolderOfTheSessionAndNotInAForeignStandIn) {
  ClientFixture g;
  g.t.environment.unset("LOCALAPPDATA");
  const auto share = g.t.temp.path() / "home" / ".local" / "share";
  g.t.environment.set_local_app_data(share);
  client::write_client_log(g.t.app, client::log_started);
  EXPECT_EQ(test::read_file(share / "korvane" / "desktop-client.log"), "Bundled client process started.\n");
  EXPECT_EQ(test::mode_of(share / "korvane"), 0700u);

  ClientFixture h;
  h.t.environment.unset("LOCALAPPDATA");
  h.t.environment.set_temp_dir(h.t.temp.path());
  std::filesystem::create_directory(h.t.data());
  std::filesystem::permissions(h.t.data(), std::filesystem::perms(0700));
  // The folder already exists with mode 0700, so its owner is the only thing wrong with it, and
  // that is enough for no log to be written.
  test::give_to_other_user(h.t.data());
  client::write_client_log(h.t.app, client::log_started);
  EXPECT_FALSE(std::filesystem::exists(h.t.data() / "desktop-client.log"));
}
