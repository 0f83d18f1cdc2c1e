#include "live/live_session.h"

#include <optional>
#include <variant>

#include "app/app.h"
#include "app/commands.h"
#include "app/data_folder.h"
#include "app/state_observer.h"
#include "context/app_context.h"
#include "live/host_messages.h"
#include "live/live_gate.h"
#include "live/live_messages.h"
#include "live/live_words.h"
#include "live/relay_url.h"
#include "util/log.h"

namespace korvane::live {

namespace {

constexpr util::Logger log("live");

EndReason reason_of(RelayFailure failure) {
  switch (failure) {
    case RelayFailure::bad_request:
      return EndReason::bad_offer;
    case RelayFailure::protocol_unverified:
      return EndReason::protocol_unverified;
    case RelayFailure::connection_lost:
    case RelayFailure::connection_failed:
      break;
  }
  return EndReason::connection_failed;
}

class Session {
 public:
  Session(app::App& app, LiveParts& parts) : app_(app), parts_(parts) {}

  EndReason run(const Offer& offer) {
    const std::string& host = app_.context.service_host;
    if (auto refused = check_offer(offer, host, app_.clock.now_ms())) return *refused;
    auto target = relay_target(relay_url(host, offer.hub, offer.session_id), host);
    if (!target) return target.error();
    {
      auto s = app_.shared.lock();
      s->live_stop_requested = false;
      generation_ = s->live_generation;
    }
    if (auto reason = gate()) return *reason;

    const auto protocols = relay_subprotocols(offer.ticket);
    RelayRequest request{
        target->host, target->target, {protocols.begin(), protocols.end()}, std::string(live_protocol)};
    // A send that waits for the network gives up as soon as the gate would end the session.
    auto link = parts_.dialer.connect(request, [this] { return gate().has_value(); });
    if (!link) {
      log.debug("no relay connection: " + link.error().detail);
      return reason_of(link.error().failure);
    }
    link_ = std::move(*link);
    if (auto reason = gate()) {
      // Refused right after the handshake: the connection goes without a word.
      link_.reset();
      return finish(*reason);
    }
    {
      auto s = app_.shared.lock();
      s->live_words = live_words_for({});
    }
    parts_.bar.open(app_);
    {
      auto s = app_.shared.lock();
      s->live_active = true;
    }
    app_.observer.state_changed(app_);
    if (auto reason = gate()) return end(*reason);
    no_viewer_since_ = app_.clock.now();
    last_ping_ = app_.clock.now();
    return end(loop());
  }

 private:
  std::optional<EndReason> gate() { return live_gate(app_, generation_).reason; }

  EndReason loop() {
    for (;;) {
      if (auto reason = gate()) return *reason;
      for (int handled = 0; handled < messages_per_turn; ++handled) {
        auto message = link_->receive();
        if (!message) return EndReason::connection_lost;
        if (message->kind == RelayMessage::Kind::nothing) break;
        if (auto reason = handle(*message)) return *reason;
      }
      const auto now = app_.clock.now();
      if (no_viewer_since_ && now - *no_viewer_since_ >= no_viewer_limit) return EndReason::no_viewer;
      if (now - last_ping_ >= ping_interval) {
        last_ping_ = now;
        if (!link_->send_text(ping_text)) return EndReason::connection_lost;
      }
    }
  }

  std::optional<EndReason> handle(const RelayMessage& message) {
    if (message.kind == RelayMessage::Kind::close) return EndReason::closed_by_relay;
    if (message.kind != RelayMessage::Kind::text) return std::nullopt;
    auto incoming = read_text_message(message.data);
    if (!incoming) return incoming.error();
    if (std::holds_alternative<RelayBye>(*incoming)) return EndReason::closed_by_relay;
    if (auto* viewers = std::get_if<RelayViewers>(&*incoming)) {
      viewer_list(viewers->list);
      return std::nullopt;
    }
    if (std::holds_alternative<FromViewer>(*incoming)) {
      const auto& from = std::get<FromViewer>(*incoming);
      // Every input message asks the gate first; pictures and input come with the capture
      // component, so acknowledgements and screen choices have nothing to act on yet.
      if (!std::holds_alternative<Ack>(from) && !std::holds_alternative<SelectScreen>(from)) return gate();
    }
    return std::nullopt;
  }

  void viewer_list(const Viewers& list) {
    holder_ = holder_of(list);
    if (list.empty()) {
      no_viewer_since_ = app_.clock.now();
    } else {
      no_viewer_since_.reset();
    }
    if (same_viewers(list, viewers_)) return;
    parts_.bar.publish(app_, list);
    viewers_ = list;
  }

  // The end sequence after the bar was opened.
  EndReason end(EndReason word) {
    if (says_bye(word)) (void)link_->send_text(host_message_text(Bye{word}));
    link_->close();
    return finish(word);
  }

  // What every end after the handshake does: a send the gate aborted is explained by the gate,
  // the bar goes, the tray shows the end.
  EndReason finish(EndReason word) {
    if (word == EndReason::connection_lost) {
      if (auto reason = gate()) word = *reason;
    }
    {
      auto s = app_.shared.lock();
      s->live_active = false;
      s->live_words.clear();
    }
    parts_.bar.destroy(app_);
    app_.observer.state_changed(app_);
    link_.reset();
    return word;
  }

  app::App& app_;
  LiveParts& parts_;
  uint64_t generation_ = 0;
  std::unique_ptr<RelayLink> link_;
  Viewers viewers_;
  std::optional<std::string> holder_;
  std::optional<util::MonoTime> no_viewer_since_;
  util::MonoTime last_ping_{};
};

}  // namespace

EndReason run_live_session(app::App& app, LiveParts& parts, const Offer& offer) {
  return Session(app, parts).run(offer);
}

void watch_live_offers(app::App& app, LiveParts& parts) {
  for (;;) {
    (void)app.clock.sleep_for(watch_interval, app.quit.get_token());
    if (app.shared.lock()->quitting) return;
    auto folder = app::data_folder_for_reading(app.platform.environment);
    if (!folder) continue;
    auto offer = take_offer(*folder);
    if (!offer) continue;
    const EndReason word = run_live_session(app, parts, *offer);
    util::trace_ignored(log, write_live_last(*folder, app.clock.now_ms(), word), "writing live-last.json");
  }
}

void stop_live_view(app::App& app, LiveBar& bar) {
  {
    auto s = app.shared.lock();
    s->live_stop_requested = true;
    ++s->live_generation;
    s->stopped_until = app.clock.now_ms() + stop_at_pc_ms;
  }
  bar.hide(app);
  app.observer.state_changed(app);
}

void add_live_commands(app::CommandBodies& bodies, LiveService& live) {
  bodies.add("get_live", [](app::App& app, const nlohmann::json&, const app::Caller&) -> app::CommandAnswer {
    return live_bar_view(*app.shared.lock());
  });
  bodies.add("stop_live_view",
             [&live](app::App& app, const nlohmann::json&, const app::Caller&) -> app::CommandAnswer {
               live.stop(app);
               return nullptr;
             });
}

}  // namespace korvane::live
