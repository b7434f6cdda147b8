#include "testing/line_sampler.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace pelmora::testing {

namespace {
constexpr double NEVER = 1e300;

bool ParityBit(std::uint8_t data, char parity) {
  const bool odd = (std::popcount(static_cast<unsigned>(data)) & 1) != 0;
  switch (parity) {
    case 'E':
      return odd;  // makes the count of ones even
    case 'O':
      return !odd;
    case 'M':
      return true;
    default:
      return false;  // S
  }
}
}  // namespace

// Runs on the relay thread.
void CLineSampler::Transmit(std::uint8_t byte, const CUartFraming& transmitter, double start) {
  CSent character;
  character.start = std::max(start, lineFreeAt);
  character.bitSeconds = transmitter.BitSeconds();
  character.cells = transmitter.MarkedCells();
  const std::uint8_t data = static_cast<std::uint8_t>(byte & ((1u << transmitter.dataBits) - 1));
  std::uint32_t levels = static_cast<std::uint32_t>(data) << 1;  // cell 0, the start bit: low
  if (transmitter.parity != 'N' && ParityBit(data, transmitter.parity)) {
    levels |= 1u << (1 + transmitter.dataBits);
  }
  character.levels = levels;
  character.end = character.start + transmitter.CharacterSeconds();
  lineFreeAt = character.end;
  sent.push_back(character);
}

// Runs on the relay thread.
bool CLineSampler::LevelAt(double time) const {
  for (const CSent& character : sent) {
    if (time < character.start) break;
    const double cell = std::floor((time - character.start) / character.bitSeconds);
    if (cell < character.cells) return ((character.levels >> static_cast<int>(cell)) & 1u) != 0;
  }
  return true;  // idle, or a stop bit
}

// Runs on the relay thread.
bool CLineSampler::NextStartBit(double& start) const {
  for (const CSent& character : sent) {
    for (int cell = 0; cell < character.cells; ++cell) {
      if ((character.levels >> cell) & 1u) continue;
      const double cellStart = character.start + cell * character.bitSeconds;
      if (cellStart + character.bitSeconds <= readyAt) continue;
      start = std::max(cellStart, readyAt);
      return true;
    }
  }
  return false;
}

// Runs on the relay thread.
void CLineSampler::Read(const CUartFraming& receiver, double now, std::vector<std::uint8_t>& out) {
  const double bit = receiver.BitSeconds();
  double start = 0;
  while (NextStartBit(start)) {
    const double stopSample = start + (receiver.MarkedCells() + 0.5) * bit;
    if (stopSample > now) break;
    std::uint8_t data = 0;
    for (int index = 0; index < receiver.dataBits; ++index) {
      if (LevelAt(start + (1 + index + 0.5) * bit)) data |= static_cast<std::uint8_t>(1u << index);
    }
    out.push_back(data);
    readyAt = stopSample;  // a receiver looks for the next start bit from its stop bit on
    Forget();
  }
}

// Runs on the relay thread.
double CLineSampler::NextReadAt(const CUartFraming& receiver) const {
  double start = 0;
  if (!NextStartBit(start)) return NEVER;
  return start + (receiver.MarkedCells() + 0.5) * receiver.BitSeconds();
}

// Runs on the relay thread: characters wholly behind the receiver are of no more use.
void CLineSampler::Forget() {
  while (!sent.empty() && sent.front().end <= readyAt) sent.pop_front();
}

}  // namespace pelmora::testing
