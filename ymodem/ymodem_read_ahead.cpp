/*
 * Keeps a file's framed blocks in a ring, so the block on the wire stays intact for resending.
 * Fill appends behind those waiting; Advance moves the wire on, freeing its old slot for a later
 * Fill. A failed read leaves earlier blocks sendable.
 */
#include "ymodem/ymodem_read_ahead.h"

#include "ymodem/ymodem_frame.h"

namespace pelmora {

bool ReadYModemDataFrame(platform::CFile& file, std::int32_t size, std::int32_t& bytesRead,
                         std::uint8_t number, CByteBuffer& frame) {
  std::uint8_t work[YMODEM_LONG_DATA];
  int count = 0;
  try {
    count = file.Read(work, YMODEM_LONG_DATA);
  } catch (const platform::FileError&) {
    return false;
  }
  if (count < 0) return false;
  bytesRead += count;
  // With size 1500, reads of 1024 and 476 pass; a second read of 400 stops at 1424 and fails.
  if (count < YMODEM_LONG_DATA && bytesRead < size) return false;
  BuildYModemDataFrame(frame, number, work, count);
  return true;
}

void CYModemReadAhead::Begin(platform::CFile& source, std::int32_t fileSize) {
  file = &source;
  size = fileSize;
  bytesRead = 0;
  wire = 0;
  wireNumber = 0;
  waiting = 0;
  armed = 0;
  tail = size > 0 ? ENextBlock::READY : ENextBlock::END_OF_FILE;
}

void CYModemReadAhead::Fill() {
  while (tail == ENextBlock::READY && waiting < YMODEM_READ_AHEAD) {
    if (bytesRead >= size) {
      tail = ENextBlock::END_OF_FILE;
      return;
    }
    // Wraps as a byte: wire 254 with one waiting gives 0.
    const auto number = static_cast<std::uint8_t>(wireNumber + waiting + 1);
    if (!ReadYModemDataFrame(*file, size, bytesRead, number,
                             frames[static_cast<std::size_t>(Slot(waiting + 1))])) {
      tail = ENextBlock::READ_FAILED;
      return;
    }
    ++waiting;
  }
  // The last block may have filled the ring, ending the loop before its own check.
  if (tail == ENextBlock::READY && bytesRead >= size) tail = ENextBlock::END_OF_FILE;
}

void CYModemReadAhead::Advance() {
  if (waiting == 0) return;
  wire = Slot(1);
  wireNumber = static_cast<std::uint8_t>(wireNumber + 1);
  --waiting;
  // Armed blocks come first among those waiting, so the departing one was armed if any was.
  if (armed > 0) --armed;
}

}  // namespace pelmora
