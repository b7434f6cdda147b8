#include "serial/pending_poll.h"

#include <algorithm>

namespace pelmora {

namespace {
constexpr std::uint8_t CARRIAGE_RETURN = 0x0D;
constexpr std::uint8_t LINE_FEED = 0x0A;

bool IsPoll(std::uint8_t byte, const std::vector<std::uint8_t>& polls) {
  return std::find(polls.begin(), polls.end(), byte) != polls.end();
}
}  // namespace

// Any thread.
std::optional<std::uint8_t> PendingPoll(const std::vector<std::uint8_t>& pending,
                                        const std::vector<std::uint8_t>& polls) {
  if (pending.empty() || !IsPoll(pending.back(), polls)) return std::nullopt;
  if (pending.size() == 1) return pending.back();
  const std::uint8_t before = pending[pending.size() - 2];
  if (IsPoll(before, polls) || before == CARRIAGE_RETURN || before == LINE_FEED) {
    return pending.back();
  }
  return std::nullopt;
}

}  // namespace pelmora
