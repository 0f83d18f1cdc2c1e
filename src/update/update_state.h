#pragma once
// The update record and what changes it: the one routine the update flow stores a state word
// through, the stored offer, whether an attempt may go on, and the two update commands.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "update/update_record.h"

namespace korvane::app {
struct App;
struct SharedState;
class CommandBodies;
}  // namespace korvane::app

namespace korvane::update {

class Updater;

inline constexpr auto install_deadline_delay = std::chrono::seconds(900);

// A record of `word`: a new random offer id when the word is "ready" and a version is given.
UpdateStateRecord make_record(std::string_view word, std::optional<std::string> version);

// Stores the word (and version) with its side effects: "installing" and "current" forget the
// stored offer; "ready" arms the install deadline unless quitting, cancelled, automatic updates
// off or one is armed already; the health report; then the tray. Takes the Shared lock itself.
void set_update_state(app::App& app, std::string_view word, std::optional<std::string> version);

// With Shared locked: true when nothing changed; otherwise `offer` (or its absence) is stored and
// the install deadline cleared.
bool compare_offer(app::SharedState& s, const std::optional<StoredOffer>& offer);

// With Shared locked: sets update_cancelled, so the running attempt gives up at its next check
// point, and ends its download at once.
void cancel_update(app::SharedState& s);

// With Shared locked: not quitting, not cancelled, the channel still the run's, and forced or
// automatic updates on.
bool update_may_proceed(const app::SharedState& s, bool forced, std::string_view run_channel);

// set_channel, delay_update and check_update (which waits for the run through `updater`).
void add_update_commands(app::CommandBodies& bodies, Updater& updater);

}  // namespace korvane::update
