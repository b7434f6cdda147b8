// CYModemFlipLine: a line between two pseudo-terminals that flips chosen bits of chosen bytes.
//
// Start() opens two pseudo-terminal pairs in raw mode; DeviceA() and DeviceB() are the slave
// paths, which any program may open as serial ports. A relay thread carries each direction
// across unpaced and XORs the byte at each listed position (counted from 0 in that direction)
// with its mask, so a test can damage exactly one bit of exactly one byte, for example the
// complement byte of a block or the lead byte of block 0, and nothing else. The relay keeps a
// slave descriptor of each pair open, so a user that closes its end does not hang up the line.
#pragma once

#ifndef _WIN32

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace pelmora::testing {

struct CYModemFlip {
  bool aToB = true;          // the direction: from device A to device B, or back
  std::uint64_t offset = 0;  // the byte's position in that direction
  std::uint8_t mask = 0x01;  // XOR-ed into the byte
};

class CYModemFlipLine {
 public:
  CYModemFlipLine() = default;
  ~CYModemFlipLine();  // Stop()
  CYModemFlipLine(const CYModemFlipLine&) = delete;
  CYModemFlipLine& operator=(const CYModemFlipLine&) = delete;

  // Runs on the owner's thread. False when a pseudo-terminal cannot be opened or a relay runs.
  bool Start(const std::vector<CYModemFlip>& flips);
  const std::string& DeviceA() const { return deviceA; }
  const std::string& DeviceB() const { return deviceB; }
  // Runs on the owner's thread. Ends the relay and closes everything; harmless when stopped.
  void Stop();
  // Any thread: bytes carried so far in each direction.
  std::uint64_t BytesAtoB() const { return countAtoB.load(); }
  std::uint64_t BytesBtoA() const { return countBtoA.load(); }

 private:
  // Runs on the relay thread.
  void Relay();
  // Runs on the relay thread: moves what one master has to the other; false on a hard error.
  bool Carry(int from, int to, bool aToB, std::atomic<std::uint64_t>& count);

  std::vector<CYModemFlip> flips;
  int masterA = -1;
  int masterB = -1;
  int slaveA = -1;
  int slaveB = -1;
  std::string deviceA;
  std::string deviceB;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> countAtoB{0};
  std::atomic<std::uint64_t> countBtoA{0};
  std::thread relay;
};

}  // namespace pelmora::testing

#endif  // _WIN32
