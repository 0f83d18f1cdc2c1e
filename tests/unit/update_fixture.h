#pragma once
// An update attempt on the doubles: a scripted self-update facility, the real client routines on
// the process double, and what the client and the observer saw.
#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "client_fixture.h"
#include "service_doubles.h"
#include "update/update_facility.h"
#include "update/update_flow.h"
#include "update/update_rules.h"
#include "update/update_state.h"
#include "util/json.h"

namespace korvane::test {

// The service as the facility reports it: a manifest per URL (a missing URL fails its check),
// the download's, the verification's and the launch's outcomes. Logs "check URL", "download
// VERSION", "verify VERSION NAME" and "launch VERSION NAME".
class FacilityDouble final : public update::UpdateFacility {
 public:
  using Check = std::expected<std::optional<update::OfferedUpdate>, std::string>;

  void offer(const std::string& url, Check answer) {
    std::lock_guard lock(mutex_);
    manifests_[url] = std::move(answer);
  }
  std::expected<update::DownloadedInstaller, std::string> download_result =
      update::DownloadedInstaller{"updates/installer"};
  std::expected<void, std::string> verify_result;
  std::expected<void, std::string> launch_result;
  std::function<void()> during_check;     // runs inside each check, before it answers
  std::function<void()> during_download;  // runs inside download, before it answers
  // Runs inside download with its stop token; its answer replaces download_result when set.
  std::function<std::optional<std::expected<update::DownloadedInstaller, std::string>>(std::stop_token)>
      download_until;

  std::expected<std::optional<update::OfferedUpdate>, std::string> check(app::App&, const std::string& url,
                                                                         std::string_view,
                                                                         std::stop_token) override {
    if (during_check) during_check();
    log_.note("check " + url);
    std::lock_guard lock(mutex_);
    auto it = manifests_.find(url);
    if (it == manifests_.end()) return std::unexpected(std::string("404"));
    return it->second;
  }
  std::expected<update::DownloadedInstaller, std::string> download(app::App&,
                                                                   const update::OfferedUpdate& offer,
                                                                   std::stop_token stop) override {
    note("download " + offer.version);
    {
      std::lock_guard lock(mutex_);
      downloaded_urls_.push_back(offer.url);
    }
    if (during_download) during_download();
    if (download_until)
      if (auto answer = download_until(stop)) return *answer;
    return download_result;
  }
  std::expected<void, std::string> verify(app::App&, const update::DownloadedInstaller&,
                                          const update::OfferedUpdate& offer,
                                          std::string_view name) override {
    note("verify " + offer.version + " " + std::string(name));
    return verify_result;
  }
  std::expected<void, std::string> verify_and_launch(app::App&, const update::DownloadedInstaller&,
                                                     const update::OfferedUpdate& offer,
                                                     std::string_view name) override {
    note("launch " + offer.version + " " + std::string(name));
    return launch_result;
  }
  std::vector<std::string> calls() const { return log_.calls(); }
  // The URL each download was given, in order.
  std::vector<std::string> downloaded_urls() const {
    std::lock_guard lock(mutex_);
    return downloaded_urls_;
  }

 private:
  void note(std::string call) { log_.note(std::move(call)); }
  mutable std::mutex mutex_;
  std::map<std::string, Check> manifests_;
  std::vector<std::string> downloaded_urls_;
  CallLog log_;
};

// One stored update record as the observer saw it.
struct SeenState {
  std::string state;
  std::optional<std::string> version;
  bool has_offer = false;
  bool download_started = false;
};

struct UpdateFixture : ClientFixture {
  FacilityDouble facility;
  update::UpdateFlow updater{facility};
  const std::string host = t.app.context.service_host;

  UpdateFixture() {
    update::add_update_commands(t.app.commands, updater);
    t.doubles.observer.on_change = [this](app::App& app) {
      auto s = app.shared.lock();
      std::lock_guard lock(mutex_);
      const auto& r = s->update_record;
      if (seen_.empty() || seen_.back().state != r.state || seen_.back().version != r.version ||
          seen_.back().download_started != s->download_started)
        seen_.push_back({r.state, r.version, r.offer.has_value(), s->download_started});
      offers_.push_back(r.offer);
    };
  }

  std::string manifest(const std::string& channel) const { return update::manifest_url(host, channel); }
  // An offer in the form its channel accepts.
  update::OfferedUpdate good_offer(const std::string& channel, const std::string& version) const {
    return {version,
            "https://" + host + update::download_prefix(channel) + "KORVANE_" + version + "_x64-setup.exe",
            "sig-" + version};
  }
  void offers(const std::string& channel, const std::string& version) {
    facility.offer(manifest(channel), good_offer(channel, version));
  }
  void current(const std::string& channel) { facility.offer(manifest(channel), std::nullopt); }

  // A client whose answer to each request is given by `answer` (the command without its id; an
  // empty answer sends nothing); after "ok" to "stop" or "stop-update" it exits.
  void client_answering(std::function<std::string(const std::string&)> answer) {
    t.processes.on_spawn([answer, this](platform::fake::FakeChild& c) {
      c.set_stdin_rule([answer, this](platform::fake::FakeChild& child, const std::string& line) {
        auto blank = line.find(' ');
        if (blank == std::string::npos || line.find_first_not_of("0123456789") != blank) return;
        const std::string command = line.substr(blank + 1);
        {
          std::lock_guard lock(mutex_);
          timed_.push_back({command, t.clock.now()});
        }
        const std::string reply = answer(command);
        if (reply.empty()) return;
        child.print_line(line.substr(0, blank) + " " + reply);
        if (reply == "ok" && (command == "stop" || command == "stop-update")) child.exit(0);
      });
    });
  }

  // Runs one attempt to its end on this thread while the clock moves.
  void run(std::optional<std::string> offer, bool forced, std::chrono::milliseconds step = 50ms) {
    run_advancing([&] { update::run_update(t.app, facility, std::move(offer), forced); }, step);
  }

  std::vector<SeenState> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> seen_words() const {
    std::vector<std::string> words;
    for (const auto& s : seen()) words.push_back(s.state + (s.version ? " " + *s.version : ""));
    return words;
  }
  // The requests every client received, without ids, in order.
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : timed_) out.push_back(c.command);
    return out;
  }
  // The instant of the first request that begins with `prefix`.
  std::optional<util::MonoTime> first(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    for (const auto& c : timed_)
      if (c.command.starts_with(prefix)) return c.at;
    return std::nullopt;
  }
  size_t count(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& c : timed_) n += c.command.starts_with(prefix);
    return n;
  }
  // The update-health words of the "desktop" reports the first client received, in order.
  std::vector<std::string> health_reports() const {
    std::vector<std::string> words;
    for (const auto& line : t.processes.children().front()->stdin_lines()) {
      if (!line.starts_with("desktop ")) continue;
      auto report = util::parse_strict(line.substr(8));
      if (report) words.push_back((*report)["update_health"].get<std::string>());
    }
    return words;
  }

 private:
  struct Timed {
    std::string command;
    util::MonoTime at;
  };
  mutable std::mutex mutex_;
  std::vector<SeenState> seen_;
  std::vector<std::optional<std::string>> offers_;
  std::vector<Timed> timed_;
};

}  // namespace korvane::test
