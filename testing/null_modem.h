// CNullModem: a virtual null-modem cable between two pseudo-terminals.
//
// Start() opens two pseudo-terminal pairs in raw mode, both ends at the options' rate and stop
// bits; DeviceA() and DeviceB() are the slave paths, which any program may open as serial
// ports. A relay thread carries each direction across, paced at the writing end's settings
// (start bit + data bits + parity + stop bits per character, on a steady-clock schedule). The
// ends are modelled as on a cable: when the program at one end has set another rate than the
// one at the other end, what crosses is what a UART at the reading end's rate samples from the
// writer's bit stream (CLineSampler): other bytes, more or fewer of them. A pseudo-terminal
// keeps only the rate and the stop bits it is given; the character size and the parity are the
// options', the same at both ends. It may also inject faults from a seeded generator:
// flipped data bits at a bit error rate, dropped characters, a burst of noise at a byte offset,
// a stall. Each direction counts its bytes on its own, and its faults depend only on the seed
// and the byte's position in that direction, never on timing, so a run is reproducible (what
// a mismatched end reads depends on the gaps between the writer's characters, as on a cable).
//
// The relay keeps a slave descriptor of each pair open, so a user that closes its end does not
// hang up the pseudo-terminal; the next user finds the line as it left it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace pelmora::testing {

struct CNullModemOptions {
  int baudRate = 9600;
  int dataBits = 8;
  char parity = 'N';  // N, O, E, M, S: any but N adds one bit per character
  double stopBits = 1;
  bool paced = true;  // false: as fast as the pseudo-terminals go
  // false: the ends' own settings are not looked at: each direction goes at these options and
  // arrives as sent, as to a peer that takes any rate (an echo that answers at the rate it is
  // spoken to).
  bool modelEnds = true;
  double bitErrorRate = 0;  // probability that one data bit arrives flipped
  double dropRate = 0;      // probability that one character is lost
  std::uint64_t seed = 1;
  // In each direction, the characters at positions burstOffset ... burstOffset+burstLength-1
  // (counted from 0, before drops) are replaced by noise.
  std::int64_t burstOffset = -1;
  int burstLength = 0;
  // In each direction, the line goes silent for stallMilliseconds before the character at
  // position stallOffset; nothing is lost.
  std::int64_t stallOffset = -1;
  int stallMilliseconds = 0;
  std::string traceFile;  // when set: a timestamped hex trace of both directions
};

class CNullModem {
 public:
  CNullModem();
  ~CNullModem();  // Stop()
  CNullModem(const CNullModem&) = delete;
  CNullModem& operator=(const CNullModem&) = delete;

  // Runs on the owner's thread. False when the options are invalid, a pseudo-terminal or the
  // trace file cannot be opened, or a relay already runs.
  bool Start(const CNullModemOptions& options);
  std::string DeviceA() const;
  std::string DeviceB() const;
  // Runs on the owner's thread. Ends the relay and closes both pairs; bytes still on the way
  // are dropped. Harmless when not started.
  void Stop();
  bool IsRunning() const { return relay.joinable(); }

  // Any thread. Characters delivered to the other end, after drops.
  std::uint64_t BytesAtoB() const { return deliveredAtoB.load(); }
  std::uint64_t BytesBtoA() const { return deliveredBtoA.load(); }
  std::uint64_t DroppedAtoB() const { return droppedAtoB.load(); }
  std::uint64_t DroppedBtoA() const { return droppedBtoA.load(); }

  // Any thread: the line time of one character at the options' settings, in seconds.
  static double CharacterSeconds(const CNullModemOptions& options);

 private:
  struct CState;
  void RelayLoop();

  std::unique_ptr<CState> state;
  std::thread relay;
  std::atomic<std::uint64_t> deliveredAtoB{0};
  std::atomic<std::uint64_t> deliveredBtoA{0};
  std::atomic<std::uint64_t> droppedAtoB{0};
  std::atomic<std::uint64_t> droppedBtoA{0};
};

}  // namespace pelmora::testing
