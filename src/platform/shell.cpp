/*
 * Delivers each answer through a state shared by the copies of a responder, whose atomic flag lets
 * its sink run at most once, and builds the rejection texts.
 */
#include "platform/shell.h"

#include <atomic>

namespace korvane::platform {

struct Responder::State {
  Sink sink;
  std::atomic<bool> done{false};
  ~State() {
    // Runs when the last copy goes; an earlier answer has set the flag and keeps this silent.
    if (!done.exchange(true) && sink)
      sink(std::unexpected(std::string("command was dropped without an answer")));
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

bool Responder::answer(Answer a) const {
  // The exchange picks one winner when threads race. A default-made responder has no state, so it
  // refuses answers and counts as answered.
  if (!state_ || state_->done.exchange(true)) return false;
  if (state_->sink) state_->sink(std::move(a));
  return true;
}

bool Responder::answered() const {
  return !state_ || state_->done.load();
}

std::string unknown_command_error(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

std::string argument_error(std::string_view command, std::string_view argument, std::string_view why) {
  return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

}  // namespace korvane::platform
