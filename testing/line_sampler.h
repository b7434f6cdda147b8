// CLineSampler: what a UART reads from a line on which another UART, set to other settings,
// transmits. The transmitter puts each character on the line as a frame of bit cells (start
// bit low, data bits least significant first, the parity bit, stop bits high; the line idles
// high between characters); the receiver waits for the line to go low, takes that as a start
// bit and samples each of its own bit cells in the middle, at its own rate. With the same rate
// and character size both read alike; otherwise the receiver reads other bytes, more or fewer
// of them, as on a cable between two ends set differently. Like a UART without parity
// checking, it hands over what it sampled even when the stop bit was missing.
//
// Times are seconds on the line's own clock. One object per direction of a line; one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace pelmora::testing {

struct CUartFraming {
  int baudRate = 9600;
  int dataBits = 8;     // 5 ... 8
  char parity = 'N';    // N, O, E, M, S
  double stopBits = 1;  // 1, 1.5, 2
  double BitSeconds() const { return 1.0 / baudRate; }
  // The start bit, the data bits and the parity bit: the cells that may be low.
  int MarkedCells() const { return 1 + dataBits + (parity == 'N' ? 0 : 1); }
  double CharacterSeconds() const { return (MarkedCells() + stopBits) * BitSeconds(); }
  // Whether a receiver with these settings reads what a transmitter with the other's sends:
  // the same rate and character (the receiver looks at the first stop bit only).
  bool ReadsAlike(const CUartFraming& other) const {
    return baudRate == other.baudRate && dataBits == other.dataBits && parity == other.parity;
  }
};

class CLineSampler {
 public:
  // One character, starting at `start` or once the one before it has ended, whichever is
  // later.
  void Transmit(std::uint8_t byte, const CUartFraming& transmitter, double start);
  // Appends to out the characters the receiver has read completely by `now`; after the last
  // transmitted character the line idles. Everything transmitted later must start at or after
  // `now`.
  void Read(const CUartFraming& receiver, double now, std::vector<std::uint8_t>& out);
  // When the receiver will have read its next character of what was transmitted so far; a
  // huge value when no start bit is on its way.
  double NextReadAt(const CUartFraming& receiver) const;

 private:
  struct CSent {
    double start = 0;
    double bitSeconds = 0;
    int cells = 0;             // start, data and parity cells; the rest is high
    std::uint32_t levels = 0;  // bit k: the level of cell k (1 high)
    double end = 0;            // after the stop bits
  };
  bool LevelAt(double time) const;
  // The first moment from readyAt on at which the line is low; false when there is none.
  bool NextStartBit(double& start) const;
  void Forget();

  std::deque<CSent> sent;
  double lineFreeAt = 0;
  double readyAt = 0;  // the receiver looks for a start bit from here on
};

}  // namespace pelmora::testing
