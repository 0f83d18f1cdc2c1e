// The words a live session ends with.
#include <gtest/gtest.h>

#include <string>

#include "live/end_reason.h"

namespace korvane::live {
namespace {

TEST(EndReason, WordsAndWhichSayBye) {
  const EndReason all[] = {
      EndReason::unknown_relay,     EndReason::bad_offer,           EndReason::stale_offer,
      EndReason::stopped_at_pc,     EndReason::off_at_pc,           EndReason::paused_at_pc,
      EndReason::connection_failed, EndReason::protocol_unverified, EndReason::closed_by_relay,
      EndReason::connection_lost,   EndReason::no_viewer,           EndReason::capture_failed};
  std::string words, said_bye;
  for (const EndReason r : all) {
    words += std::string(end_reason_word(r)) + " ";
    EXPECT_EQ(end_reason_from_word(end_reason_word(r)), r) << end_reason_word(r);
    if (says_bye(r)) said_bye += std::string(end_reason_word(r)) + " ";
  }
  EXPECT_EQ(words,
            "unknown_relay bad_offer stale_offer stopped_at_pc off_at_pc paused_at_pc connection_failed "
            "protocol_unverified closed_by_relay connection_lost no_viewer capture_failed ");
  EXPECT_EQ(said_bye, "stopped_at_pc off_at_pc paused_at_pc capture_failed ");
  EXPECT_EQ(end_reason_from_word("Stopped_at_pc"), std::nullopt);
  EXPECT_EQ(end_reason_from_word(""), std::nullopt);
}

}  // namespace
}  // namespace korvane::live
