// CYModemSender: one YModem batch send over a CYModemLink, on the worker thread.
//
// The phases of each file: wait for the receiver's first C (first file only), block 0 until
// accepted, the data blocks, the EOT; after the last file the end-of-batch block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"
#include "serial/byte_buffer.h"
#include "ymodem/ymodem_link.h"

namespace pelmora {

// Runs on the worker thread: frame := the next data block `number` read from file, which was
// announced with `size` bytes; bytesRead counts what was read. False on a read error, or on a
// short read before the announced end.
bool ReadYModemDataFrame(platform::CFile& file, std::int32_t size, std::int32_t& bytesRead,
                         std::uint8_t number, CByteBuffer& frame);

class CYModemSender {
 public:
  explicit CYModemSender(CYModemLink& link) : link(link) {}
  CYModemSender(const CYModemSender&) = delete;
  CYModemSender& operator=(const CYModemSender&) = delete;

  // Runs on the worker thread, after the link's Begin. A non-empty path sends that one file;
  // an empty path sends batch in order. A result code (0, 41, 44, 47, 48, 50).
  int Run(const std::string& path, const std::vector<std::string>& batch);

 private:
  int CheckBatch();
  bool NameAllowed(const std::string& name) const;
  int SendOneFile(bool firstFile);
  int OpenForSending();
  void ReadFileAttributes();
  void NoteFileStart();
  int WaitForFirstC();
  int SendHeader();
  int AwaitHeaderAnswer(bool& acknowledged);
  int SendData();
  int SendBlockUntilAcknowledged();
  int AwaitDataAnswer(bool firstBlock);
  void PayProgress();
  int SendEndOfFile();
  int AwaitEndOfFileAnswer(bool& acknowledged);
  int SendEndOfBatch();
  int AwaitEndOfBatchAnswer();
  // Gives up after YMODEM_MAX_RETRIES sends of one frame: true, and the cancel is sent.
  bool TooManySends(int sent);
  // A wait pass until an answer may be taken (TakeAnswer(silenceMs)); on a break the cancel
  // that tells the peer (false: return RESULT_ABORTED).
  bool WaitAnswerOrCancel(std::int64_t silenceMs);

  CYModemLink& link;
  std::vector<std::string> files;  // the batch, in order
  std::size_t fileIndex = 0;       // files already started
  CYModemHeader header;            // of the file being sent
  std::string currentPath;
  std::int32_t bytesRead = 0;
  std::uint8_t blockNumber = 0;
  bool progressOwed = false;  // a data block was acknowledged; its progress step is still due
  platform::CFile file;
  CByteBuffer frame;
};

}  // namespace pelmora
