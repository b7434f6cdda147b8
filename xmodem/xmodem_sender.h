// CXModemSender: one XModem send of one file over a CXModemLink.
//
// Thread rule: everything runs on the worker thread, after the link's Begin.
//
// The phases: wait for the receiver's first request (C asks for CRC-16, NAK for the checksum),
// the data blocks, each until acknowledged, and the EOT until acknowledged.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file.h"
#include "serial/byte_buffer.h"
#include "xmodem/xmodem_link.h"

namespace pelmora {

class CXModemSender {
 public:
  explicit CXModemSender(CXModemLink& link) : link(link) {}
  CXModemSender(const CXModemSender&) = delete;
  CXModemSender& operator=(const CXModemSender&) = delete;

  // Sends the file at path; blockSize is the data length of CRC-mode blocks (1024 or 128; a
  // checksum receiver always gets 128). A result code (0, 41, 44, 47, 50).
  int Run(const std::string& path, std::int32_t blockSize);

 private:
  int OpenForSending(const std::string& path);
  int WaitForRequest();
  int SendData();
  // The data length of the next block: long blocks while more than a short block's worth of
  // padding would follow, so that the last block carries at most 127 bytes of padding.
  std::int32_t NextBlockLength() const;
  bool ReadNextFrame();
  int SendBlockUntilAcknowledged();
  CXModemOutcome AwaitDataAnswer(bool firstBlock);
  int SendEndOfFile();
  CXModemOutcome AwaitEndOfFileAnswer();
  // Gives up after XMODEM_MAX_RETRIES resends of one frame: true, and the cancel is sent.
  bool TooManySends(int sent);
  // A wait pass until an answer may be taken; on a break the cancel that tells the peer
  // (false: return RESULT_ABORTED).
  bool WaitAnswerOrCancel();

  CXModemLink& link;
  CXModemCheck check = CXModemCheck::CRC16;
  std::int32_t longBlocks = XMODEM_LONG_DATA;  // data length of a full block in this run
  std::int64_t fileSize = 0;
  std::int64_t bytesRead = 0;
  std::int32_t frameData = 0;  // data bytes of the file in the frame being sent
  std::uint8_t blockNumber = 0;
  platform::CFile file;
  CByteBuffer frame;
};

}  // namespace pelmora
