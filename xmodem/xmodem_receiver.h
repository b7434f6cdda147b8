// CXModemReceiver: one XModem receive of one file over a CXModemLink.
//
// Thread rule: everything runs on the worker thread, after the link's Begin.
//
// The phases: create the file, the handshake (C asks for CRC-16; after CRC_PROMPTS unanswered
// ones NAK asks for the checksum), the data blocks, and the EOT, taken once the sender repeats
// it. XModem carries no size: the last block keeps its padding unless the receive strips it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/file.h"
#include "xmodem/xmodem_link.h"

namespace pelmora {

class CXModemReceiver {
 public:
  explicit CXModemReceiver(CXModemLink& link) : link(link) {}
  CXModemReceiver(const CXModemReceiver&) = delete;
  CXModemReceiver& operator=(const CXModemReceiver&) = delete;

  // Receives one file into path; with stripPadding the trailing 0x1A bytes of the last block
  // are not written. A result code (0, 41, 44, 45, 50).
  int Run(const std::string& path, bool stripPadding);

 private:
  // What one look at the front of the received bytes came to.
  enum class CStep {
    WAIT,  // go on waiting
    END    // the receive is over with `ended`
  };

  int ReceiveHandshake();
  void Prompt();
  int ReceiveData();
  std::int64_t NextLookAt();
  CStep OnFront(CXModemFront front, std::int32_t n);
  CStep OnSilence();
  CStep OnEot();
  CStep OnBlock(std::int32_t n);
  CStep TakeBlock(std::int32_t n);
  CStep End(int result);
  // A bad, missing or out-of-turn block: counts the retry, lets the line go quiet (purge) and
  // asks again with prompt; gives up after XMODEM_MAX_RETRIES.
  CStep Retry(std::uint8_t prompt, bool purge);
  // Drops what arrives until the line is quiet: false on a break (the cancel is sent).
  bool PurgeUntilQuiet();
  // Writes the block held back (the last one taken, which may be the file's last): false when
  // the write fails.
  bool WriteHeld();
  // The EOT is confirmed: the held block, stripped as asked, goes to the file and the file is
  // committed. The result code.
  int FinishFile();

  CXModemLink& link;
  std::string path;
  bool stripPadding = false;
  CXModemCheck check = CXModemCheck::CRC16;
  std::uint8_t prompt = XMODEM_C;  // the handshake's request, CRC or checksum
  int prompts = 0;                 // handshake requests sent
  std::uint8_t expectedBlock = 1;
  bool blockAccepted = false;
  bool eotOnce = false;  // an EOT was answered with NAK; the repeated one ends the file
  int retries = 0;
  int ended = RESULT_OK;
  std::array<std::uint8_t, XMODEM_LONG_DATA> held{};
  std::int32_t heldLength = 0;
  platform::CFile file;
};

}  // namespace pelmora
