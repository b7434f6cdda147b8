// The one byte of stale input an open may keep: a poll that stands on its own at the end.
#include "serial/pending_poll.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmora {
namespace {

constexpr std::uint8_t NAK = 0x15;

TEST(PendingPoll, OnlyAPollThatEndsThePendingInputOnItsOwn) {
  const std::vector<std::uint8_t> yModem = {'C'};
  const std::vector<std::uint8_t> xModem = {'C', NAK};
  const struct {
    std::string pending;
    const std::vector<std::uint8_t>* polls;
    int kept;  // the byte, or -1 for none
  } cases[] = {
      {"C", &yModem, 'C'},         {"CCC", &yModem, 'C'},  // a receiver that polled several times
      {"junk\r\nC", &yModem, 'C'},                         // a prompt line, then the poll
      {"Ready\nC", &yModem, 'C'},  {"ABC", &yModem, -1},   // a C that ends a word
      {"C junk", &yModem, -1},  // the poll is not the last thing that came
      {"", &yModem, -1},           {"\x15", &yModem, -1},  // not this receiver's poll
      {"\x15", &xModem, NAK},      {"C\x15", &xModem, NAK},
      {"\x06", &xModem, -1},       {"C", nullptr, -1},  // no polls: nothing is kept
  };
  const std::vector<std::uint8_t> none;
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> pending(c.pending.begin(), c.pending.end());
    const auto kept = PendingPoll(pending, c.polls ? *c.polls : none);
    if (c.kept < 0) {
      EXPECT_FALSE(kept.has_value()) << c.pending;
    } else {
      ASSERT_TRUE(kept.has_value()) << c.pending;
      EXPECT_EQ(*kept, c.kept) << c.pending;
    }
  }
}

}  // namespace
}  // namespace pelmora
