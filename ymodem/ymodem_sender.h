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

namespace pelmora {

// Worker thread: frame := the next data block `number` read from file, which was
// announced with `size` bytes; bytesRead counts what was read. False on a read error, or on a
// short read before the announced end.
bool ReadYModemDataFrame(platform::CFile& file, std::int32_t size, std::int32_t& bytesRead,
                         std::uint8_t number, CByteBuffer& frame);

// What the sender holds ready after the data block on the wire.
enum class ENextBlock {
  READY,        // the next data block, read and framed
  END_OF_FILE,  // the file is all sent: the EOT comes next
  READ_FAILED   // the file could not be read: the send ends once the block on the wire is
                // acknowledged
};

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
  // Reads and frames the data block after the one on the wire (nextFrame, nextBlock), or notes
  // the end of the file or a failed read.
  void PrepareNextBlock();
  // The prepared block goes on the wire next (its frame becomes wireFrame).
  void TakeNextBlock();
  // Leaves the prepared block to the link's arrival handler where it may send it.
  void ArmNextBlock();
  CYModemStep SendBlockUntilAcknowledged(bool firstBlock, bool onWire);
  CYModemStep AwaitDataAnswer(bool firstBlock);
  CYModemStep Acknowledged(bool nextWent);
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
  std::int32_t bytesRead = 0;    // of the file, the prepared block included
  std::uint8_t blockNumber = 0;  // of the data block on the wire
  bool progressOwed = false;     // a data block was acknowledged; its progress step is still due
  platform::CFile file;
  CByteBuffer frame;  // block 0, the end-of-batch block
  // The data block on the wire (sent again until acknowledged) and the one after it, read and
  // framed while the first is on the wire; the two buffers swap roles as the next one goes out.
  CByteBuffer dataFrames[2];
  CByteBuffer* wireFrame = &dataFrames[0];
  CByteBuffer* nextFrame = &dataFrames[1];
  ENextBlock nextBlock = ENextBlock::END_OF_FILE;
  bool nextOnWire = false;  // the arrival handler sent the prepared block on the last ACK
};

}  // namespace pelmora
