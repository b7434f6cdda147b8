// CYModemSender: one YModem batch send over a CYModemLink.
//
// The phases of each file: wait for the receiver's first C (first file only), block 0 until
// accepted, the data blocks, the EOT; after the last file the end-of-batch block. Each data
// block after the first is read and framed while the block before it is on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"
#include "serial/byte_buffer.h"
#include "ymodem/ymodem_link.h"
#include "ymodem/ymodem_read_ahead.h"

namespace pelmora {

// Rules: one object serves one run; every member below runs on the worker thread that runs the
// send (after the link's Begin). Only the link crosses threads.
class CYModemSender {
 public:
  explicit CYModemSender(CYModemLink& link) : link(link) {}
  CYModemSender(const CYModemSender&) = delete;
  CYModemSender& operator=(const CYModemSender&) = delete;

  // A non-empty path sends that one file; an empty path sends batch in order. A result code
  // (0, 41, 42, 44, 47, 48, 50).
  int Run(const std::string& path, const std::vector<std::string>& batch);

 private:
  // The sendings of one frame: how many, and how many answer windows in a row brought garbage
  // and nothing usable.
  struct CSendCount {
    int sent = 0;
    int garbled = 0;
  };

  CYModemStep CheckBatch();
  bool NameAllowed(const std::string& name) const;
  CYModemStep SendOneFile(bool firstFile);
  CYModemStep OpenForSending();
  void ReadFileAttributes();
  void NoteFileStart();
  CYModemStep WaitForFirstC();
  CYModemStep SendHeader();
  CYModemStep AwaitHeaderAnswer(bool& acknowledged);
  CYModemStep SendData();
  // The next block read ahead goes on the wire next.
  void TakeNextBlock();
  // Leaves the blocks read ahead to the link's arrival handler where it may send them.
  void ArmAhead();
  // Disarms them before the worker sends anything itself; how many went meanwhile.
  std::int32_t TakeBackArmed();
  CYModemStep SendBlockUntilAcknowledged(bool firstBlock, bool onWire);
  CYModemStep AwaitDataAnswer(bool firstBlock);
  // The block on the wire is acknowledged, and the arrival handler sent `went` blocks after it.
  CYModemStep Acknowledged(std::int32_t went);
  CYModemStep Settle(const CYModemStep& step);
  void PayProgress();
  CYModemStep SendEndOfFile();
  CYModemStep AwaitEndOfFileAnswer(bool& acknowledged, int& quietAfterAck);
  CYModemStep AfterLastAnswer(bool lastFile);
  CYModemStep SendEndOfBatch();
  CYModemStep AwaitEndOfBatchAnswer();
  // Before each sending of a frame (block: its number on the wire, -1 for the EOT): counts it
  // and, for a resend, tells the host why; gives up (DONE with RESULT_PEER_UNRESPONSIVE, the
  // cancel sent) after YMODEM_MAX_RETRIES resends, or after GARBLED_WINDOWS answer windows in
  // a row that brought only garbage. NEXT: send it.
  CYModemStep CountSend(CSendCount& count, const CYModemStep& why, std::int64_t block);
  // Gives up: the cancel, and the host hears after what and why.
  CYModemStep GiveUp(ERetryCause cause, std::int64_t block);
  // The cause of a resend for an answer window that ended without a usable answer.
  ERetryCause SilenceCause() const;
  // A wait pass until an answer may be taken (TakeAnswer(silenceMs)); on a break the cancel
  // that tells the peer (false: return RESULT_ABORTED).
  bool WaitAnswerOrCancel(std::int64_t silenceMs);
  // An answer window that brought garbage and no usable answer is over (and when it will be).
  bool GarbledWindowOver() const;
  std::int64_t GarbledWindowEnd() const;
  void Note(EExchangeNote kind, ERetryCause cause, std::int64_t block);

  CYModemLink& link;
  std::vector<std::string> files;  // the batch, in order
  std::size_t fileIndex = 0;       // files already started
  std::size_t delivered = 0;       // files whose end the receiver acknowledged
  CYModemHeader header;            // of the file being sent
  std::string currentPath;
  std::uint8_t blockNumber = 0;   // of the data block on the wire
  std::int32_t progressOwed = 0;  // data blocks acknowledged whose progress steps are still due
  platform::CFile file;
  CByteBuffer frame;  // block 0, the end-of-batch block
  // The data block on the wire (sent again until acknowledged) and those read ahead.
  CYModemReadAhead readAhead;
  bool nextOnWire = false;  // the arrival handler sent the next block read ahead
};

}  // namespace pelmora
