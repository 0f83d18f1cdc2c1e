#include "live/live_session.h"

#include <optional>
#include <variant>

#include "app/app.h"
#include "app/commands.h"
#include "app/data_folder.h"
#include "app/state_observer.h"
#include "context/app_context.h"
#include "live/capture.h"
#include "live/host_messages.h"
#include "live/host_state.h"
#include "live/input_desktop.h"
#include "live/live_gate.h"
#include "live/live_messages.h"
#include "live/live_words.h"
#include "live/picture_encoding.h"
#include "live/quality_ladder.h"
#include "live/relay_url.h"
#include "live/remote_input.h"
#include "platform/input.h"
#include "platform/platform.h"
#include "platform/screen.h"
#include "util/log.h"

namespace korvane::live {

namespace {

constexpr util::Logger log("live");

struct LocalInputWatch {
  platform::Input& input;
  explicit LocalInputWatch(platform::Input& i) : input(i) { input.watch_local_input(true); }
  ~LocalInputWatch() { input.watch_local_input(false); }
  LocalInputWatch(const LocalInputWatch&) = delete;
  LocalInputWatch& operator=(const LocalInputWatch&) = delete;
};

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
  Session(app::App& app, LiveParts& parts)
      : app_(app), parts_(parts), screen_(app.platform.screen), input_(app.platform.input) {}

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
    if (auto reason = gate_reason()) return *reason;

    const auto protocols = relay_subprotocols(offer.ticket);
    RelayRequest request{
        target->host, target->target, {protocols.begin(), protocols.end()}, std::string(live_protocol)};
    // A send that waits for the network gives up as soon as the gate would end the session.
    auto link = parts_.dialer.connect(request, [this] { return gate_reason().has_value(); });
    if (!link) {
      log.debug("no relay connection: " + link.error().detail);
      return reason_of(link.error().failure);
    }
    link_ = std::move(*link);
    if (auto reason = gate_reason()) {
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
    clock_start_ = app_.clock.now();
    const LiveGate first = live_gate(app_, generation_, &presence_);
    if (first.reason) return end(*first.reason);
    remote_allowed_ = first.remote_allowed;
    no_viewer_since_ = app_.clock.now();
    last_ping_ = app_.clock.now();
    EndReason word;
    {
      // Local use is followed only while the loop runs, so nothing queues up for it otherwise.
      LocalInputWatch watch(input_);
      word = loop();
    }
    return end(word);
  }

 private:
  // The gate's reason alone, for checks that change nothing else (and for the send check, which
  // runs inside a send).
  std::optional<EndReason> gate_reason() { return live_gate(app_, generation_, &presence_).reason; }

  // The gate as the loop asks it: a fall of remote permission releases what remote input holds.
  std::optional<EndReason> gate() {
    const LiveGate answer = live_gate(app_, generation_, &presence_);
    if (answer.reason) return answer.reason;
    if (remote_allowed_ && !answer.remote_allowed) change_of_situation();
    remote_allowed_ = answer.remote_allowed;
    return std::nullopt;
  }

  uint64_t session_ms() const {
    const auto elapsed = app_.clock.now() - clock_start_;
    return elapsed.count() < 0 ? 0
                               : static_cast<uint64_t>(
                                     std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }

  void release() { release_held_input(host_, input_); }

  // What the input checks go by: the input state and the local devices' idle time, read from
  // what the platform keeps current.
  void read_situation() {
    situation_.desktop = input_desktop_word(screen_.input_state());
    auto idle = input_.idle_for();
    util::trace_ignored(log, idle, "local input");
    situation_.idle_for = idle ? std::optional(*idle) : std::nullopt;
  }
  void apply(const LadderEffect& effect) {
    if (effect.full_picture) need_full_ = true;
    if (effect.capture_now) next_capture_ = 0;
  }
  // Input that refers to a picture before this point belongs to an earlier screen or layout.
  void move_ignore_point() { ignore_point_ = last_seq_ + 1; }

  // Control moved, permission went, or the viewer's input overflowed: nothing remote input holds
  // stays down, nothing waiting goes on, and input that refers to a picture from before is
  // dropped. The next picture goes whole, so the viewers soon have a newer
  // one to refer to.
  void change_of_situation() {
    release();
    move_ignore_point();
    need_full_ = true;
  }

  InputConditions conditions() const {
    InputConditions c;
    c.remote_allowed = remote_allowed_;
    c.screen_word_ok = last_screen_word_ == ScreenWord::ok;
    c.desktop = situation_.desktop;
    c.local_input_recent = local_input_recent(situation_.idle_for);
    c.ignore_point = ignore_point_;
    return c;
  }

  // Input that waits behind a text goes on at every turn, with the gate and the local-input check
  // asked before; when the conditions for input fail meanwhile, it goes the way of every input
  // message then: released and dropped.
  void go_on_with_waiting_input() {
    if (!input_waiting(host_)) return;
    if (!input_conditions_hold(conditions())) return release();
    inject_waiting(host_, input_, situation_);
  }

  EndReason loop() {
    for (;;) {
      if (auto reason = gate()) return *reason;
      read_situation();
      if (holder_) {
        const bool recent = local_input_recent(situation_.idle_for);
        // Only a release: input is dropped anyway while the user here is active, and the start of
        // the watch reads as use, so moving the ignore point would cost every session a picture.
        if (recent && !local_active_) release();
        local_active_ = recent;
      } else {
        local_active_ = false;
      }
      go_on_with_waiting_input();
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
      if (!viewers_.empty() && session_ms() >= next_capture_) {
        if (auto reason = picture_step()) return *reason;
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
    if (std::holds_alternative<RelayRefresh>(*incoming)) {
      need_full_ = true;
      next_capture_ = 0;
      return std::nullopt;
    }
    if (auto* from = std::get_if<FromViewer>(&*incoming)) return viewer_message(*from);
    return std::nullopt;
  }

  std::optional<EndReason> viewer_message(const FromViewer& message) {
    if (auto* ack = std::get_if<Ack>(&message)) {
      apply(ladder_.acknowledge(ack->seq, session_ms()));
      return std::nullopt;
    }
    if (auto* select = std::get_if<SelectScreen>(&message)) {
      release();
      select_screen(host_, screen_, select->id);
      need_full_ = true;
      next_capture_ = 0;
      move_ignore_point();
      return std::nullopt;
    }
    if (auto reason = gate()) return reason;
    read_situation();
    InputConditions c = conditions();
    c.seq = input_seq(message).value_or(0);
    c.rejection = check_input(message, last_seq_, holder_.has_value(), last_hello_ ? last_hello_->w : 0,
                              last_hello_ ? last_hello_->h : 0);
    switch (input_verdict(c)) {
      case InputVerdict::inject:
        if (take_input(host_, input_, situation_, message) == TakeInput::overflow) {
          log.debug("more input waits than the bound: the viewer's input is let go");
          change_of_situation();
        }
        break;
      case InputVerdict::release_and_drop:
        release();
        break;
      case InputVerdict::drop:
        break;
    }
    return std::nullopt;
  }

  void viewer_list(const Viewers& list) {
    auto holder = holder_of(list);
    if (holder) {
      // A holder named again may be another person of the same name: nothing stays held, and
      // nothing sent before counts as theirs.
      change_of_situation();
      holder_ = std::move(holder);
    } else if (holder_) {
      change_of_situation();
      holder_.reset();
    }
    if (list.empty()) {
      if (!no_viewer_since_) no_viewer_since_ = app_.clock.now();
    } else {
      no_viewer_since_.reset();
    }
    if (same_viewers(list, viewers_)) return;
    // New viewers learn the screen's state with the next picture step.
    if (last_screen_word_ != ScreenWord::ok) last_screen_word_.reset();
    parts_.bar.publish(app_, list);
    viewers_ = list;
  }

  bool send(const ToViewer& message) { return link_->send_text(host_message_text(message)).has_value(); }

  // One capture turn: the ladder's queue, the screen's state, hello, the changed rectangles as
  // JPEGs, and the frame.
  std::optional<EndReason> picture_step() {
    const QueueCheck queue = ladder_.check_queue(session_ms());
    apply(queue.effect);
    if (queue.hold) return std::nullopt;
    next_capture_ = ladder_.next_capture(session_ms());
    if (auto reason = gate()) return reason;

    std::expected<platform::Picture, CaptureError> captured = std::unexpected(CaptureError::secure_screen);
    if (input_desktop_word(screen_.input_state()) == DesktopWord::ok) {
      flush_inputs(host_, input_);
      // A full picture is taken whole: whatever a change report may have missed is mended by it.
      const bool full =
          full_picture_due(kept_.last ? &*kept_.last : nullptr, need_full_, session_ms(), last_full_ms_);
      captured = kept_.capture(host_, screen_, full);
    }
    const ScreenWord word = captured ? ScreenWord::ok : capture_screen_word(captured.error());
    if (last_screen_word_ != word) {
      if (!send(State{word, holder_})) return EndReason::connection_lost;
      last_screen_word_ = word;
      need_full_ = true;
      if (word != ScreenWord::ok) {
        release();
        ladder_.clear_queue();
        move_ignore_point();
      }
    }
    if (!captured) {
      switch (captured.error()) {
        case CaptureError::unsupported_screen_size:
          return EndReason::capture_failed;
        case CaptureError::secure_screen:
          capture_failing_since_.reset();
          return std::nullopt;
        case CaptureError::no_screen:
        case CaptureError::capture_failed: {
          log.debug(std::string("no picture: ") + std::string(capture_error_word(captured.error())));
          const auto now = app_.clock.now();
          if (!capture_failing_since_) capture_failing_since_ = now;
          if (now - *capture_failing_since_ >= capture_error_limit) return EndReason::capture_failed;
          return std::nullopt;
        }
        case CaptureError::blank:
          break;
      }
    }
    capture_failing_since_.reset();

    if (auto reason = hello_step()) return reason;
    if (!captured) return std::nullopt;  // a blank screen sends no picture

    PicturePlan plan = plan_picture(*captured, kept_.last ? &*kept_.last : nullptr, need_full_, session_ms(),
                                    last_full_ms_, host_.may_differ ? &*host_.may_differ : nullptr);
    if (plan.rects.empty()) {
      kept_.give_back(std::move(*captured));
      return std::nullopt;
    }
    const QualityLevel level = ladder_.current();
    auto jpegs = encode_rects(plan.rects, *captured, level.divisor, level.quality);
    if (!jpegs) {
      log.debug("a picture could not be encoded: " + jpegs.error());
      return EndReason::capture_failed;
    }
    const uint64_t seq = ++last_seq_;
    if (plan.full) {
      last_full_ms_ = session_ms();
      need_full_ = false;
    }
    kept_.keep(std::move(*captured), plan.full ? nullptr : &plan.rects);

    Frame frame{seq, level.divisor, plan.full, std::move(plan.rects), {}};
    for (const auto& jpeg : *jpegs) frame.bytes.push_back(static_cast<uint32_t>(jpeg.size()));
    const uint64_t total = frame_data_length(frame);
    const SizeTest size = ladder_.size_test(total);
    apply(size.effect);
    if (size.drop) return std::nullopt;

    if (auto reason = gate()) return reason;
    if (input_desktop_word(screen_.input_state()) != DesktopWord::ok) return std::nullopt;
    std::vector<uint8_t> data;
    data.reserve(total);
    for (const auto& jpeg : *jpegs) data.insert(data.end(), jpeg.begin(), jpeg.end());
    if (!send(frame)) return EndReason::connection_lost;
    if (!link_->send_binary(data)) return EndReason::connection_lost;
    ladder_.record(seq, session_ms());
    return std::nullopt;
  }

  // Tells the viewers the screens, the chosen one and its size when any of them changed.
  std::optional<EndReason> hello_step() {
    const ScreenInfos infos = screen_infos(host_);
    Hello hello{static_cast<uint32_t>(std::max(host_.chosen_rect.w, 0)),
                static_cast<uint32_t>(std::max(host_.chosen_rect.h, 0)), infos.chosen, infos.screens};
    if (last_hello_ == hello) return std::nullopt;
    if (!send(hello)) return EndReason::connection_lost;
    need_full_ = true;
    if (last_seq_ > 0) {
      release();
      move_ignore_point();
    } else {
      ignore_point_ = 1;
    }
    last_hello_ = std::move(hello);
    return std::nullopt;
  }

  // The end sequence after the bar was opened.
  EndReason end(EndReason word) {
    release();
    // Whatever the input system still holds for us goes too, even what a release above missed.
    input_.release_all();
    if (says_bye(word)) (void)link_->send_text(host_message_text(Bye{word}));
    link_->close();
    host_ = HostState{};
    return finish(word);
  }

  // What every end after the handshake does: a send the gate aborted is explained by the gate,
  // the bar goes, the tray shows the end.
  EndReason finish(EndReason word) {
    if (word == EndReason::connection_lost) {
      if (auto reason = gate_reason()) word = *reason;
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
  platform::Screen& screen_;
  platform::Input& input_;
  uint64_t generation_ = 0;
  std::unique_ptr<RelayLink> link_;
  HostState host_;
  util::MonoTime clock_start_{};
  Viewers viewers_;
  std::optional<std::string> holder_;
  std::optional<util::MonoTime> no_viewer_since_;
  util::MonoTime last_ping_{};
  uint64_t next_capture_ = 0;
  QualityLadder ladder_;
  bool need_full_ = false;
  uint64_t last_full_ms_ = 0;
  uint64_t last_seq_ = 0;
  uint64_t ignore_point_ = 1;
  std::optional<ScreenWord> last_screen_word_;
  std::optional<Hello> last_hello_;
  bool remote_allowed_ = false;
  bool local_active_ = false;
  InputSituation situation_;
  std::optional<util::MonoTime> capture_failing_since_;
  PresenceCache presence_{app_.platform.files};
  KeptPictures kept_;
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
  // Runs on the shell's thread several times a second: from the view published as the Shared
  // lock was last released, never from the lock itself.
  bodies.add("get_live", [](app::App& app, const nlohmann::json&, const app::Caller&) -> app::CommandAnswer {
    return app.shared.live_bar_view();
  });
  bodies.add("stop_live_view",
             [&live](app::App& app, const nlohmann::json&, const app::Caller&) -> app::CommandAnswer {
               live.stop(app);
               return nullptr;
             });
}

}  // namespace korvane::live
