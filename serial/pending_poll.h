// The one piece of stale input an open may keep: a poll the receiver sent before the line was
// opened, still waiting for its answer. Everything else that was pending is discarded.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace pelmora {

// Any thread. The poll byte that ends pending, when it stands on its own: the whole of
// pending, or after another poll byte or a line end (CR, LF), as a receiver that prints a
// prompt line and then polls sends it. Nothing when pending ends in anything else, or when
// its poll byte ends other text (a C that closes a word is no poll). polls: the bytes by which
// the receiver asks to start; none keeps nothing.
std::optional<std::uint8_t> PendingPoll(const std::vector<std::uint8_t>& pending,
                                        const std::vector<std::uint8_t>& polls);

}  // namespace pelmora
