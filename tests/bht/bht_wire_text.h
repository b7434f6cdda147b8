// Wire bytes as text for the BHT tests, named by bht/bht_wire.h: Wire(bht::ACK, bht::EOT).
#pragma once

#include <cstdint>
#include <string>

#include "bht/bht_wire.h"

namespace pelmora::testing {

template <typename... Bytes>
std::string Wire(Bytes... bytes) {
  return std::string{static_cast<char>(static_cast<std::uint8_t>(bytes))...};
}

}  // namespace pelmora::testing
