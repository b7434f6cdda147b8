// CYModemReadAhead: the data blocks of one file, read and framed ahead of the line: the block on
// the wire (sent again until it is acknowledged) and up to YMODEM_READ_AHEAD blocks after it,
// so that an ACK only releases bytes already built. The first of those after the wire may be
// armed for the link's arrival handler; the ring never rewrites a frame that is armed, being
// sent or on the wire.
//
// Thread rules: one object serves one send; every member runs on the worker that runs it. The
// frames handed to the link's armed queue are read by the arrivals' thread while armed.
#pragma once

#include <array>
#include <cstdint>

#include "platform/file.h"
#include "serial/byte_buffer.h"

namespace pelmora {

// Data blocks read and framed after the one on the wire, at most.
constexpr std::int32_t YMODEM_READ_AHEAD = 16;

// frame := the next data block `number` read from file, which was announced with `size`
// bytes; bytesRead counts what was read. False on a read error, or on a short read before the
// announced end.
bool ReadYModemDataFrame(platform::CFile& file, std::int32_t size, std::int32_t& bytesRead,
                         std::uint8_t number, CByteBuffer& frame);

// What follows the last block read ahead.
enum class ENextBlock {
  READY,        // more of the file, read once there is room
  END_OF_FILE,  // the file is all read: the EOT comes after the last block
  READ_FAILED   // the file could not be read: the send ends once the blocks before it are
                // acknowledged
};

class CYModemReadAhead {
 public:
  CYModemReadAhead() = default;
  CYModemReadAhead(const CYModemReadAhead&) = delete;
  CYModemReadAhead& operator=(const CYModemReadAhead&) = delete;

  // A file of size bytes, read from its start; nothing on the wire yet, block 1 next.
  void Begin(platform::CFile& file, std::int32_t size);
  // Reads and frames blocks until YMODEM_READ_AHEAD wait after the wire, the file is all read,
  // or a read fails.
  void Fill();
  // Whether a block read ahead waits after the wire; when none does, Tail says why.
  bool HasNext() const { return waiting > 0; }
  ENextBlock Tail() const { return tail; }
  // The next block read ahead becomes the block on the wire.
  void Advance();
  const CByteBuffer& Wire() const { return frames[static_cast<std::size_t>(wire)]; }
  std::uint8_t WireNumber() const { return wireNumber; }

  // Hands every block read ahead and not armed yet, in order, to arm (false: no room there).
  template <typename Arm>
  void ArmWaiting(Arm arm) {
    while (armed < waiting && arm(frames[static_cast<std::size_t>(Slot(armed + 1))])) ++armed;
  }
  // The armed blocks were taken back: none of those read ahead counts as armed.
  void Disarmed() { armed = 0; }

 private:
  static constexpr std::int32_t SLOTS = YMODEM_READ_AHEAD + 1;
  // The ring's slot of the block `after` places behind the wire.
  std::int32_t Slot(std::int32_t after) const { return (wire + after) % SLOTS; }

  platform::CFile* file = nullptr;
  std::int32_t size = 0;
  std::int32_t bytesRead = 0;  // of the file, every block read ahead included
  std::array<CByteBuffer, SLOTS> frames;
  std::int32_t wire = 0;        // the slot of the block on the wire
  std::uint8_t wireNumber = 0;  // its number (255 wraps to 0)
  std::int32_t waiting = 0;     // blocks read ahead after the wire
  std::int32_t armed = 0;       // the first of them, armed
  ENextBlock tail = ENextBlock::READY;
};

}  // namespace pelmora
