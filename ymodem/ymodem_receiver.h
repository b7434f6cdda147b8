// CYModemReceiver: one YModem batch receive over a CYModemLink, on the worker thread.
//
// The phases: the handshake (C until a block begins), then for each file block 0, its answer,
// the data blocks and the EOT, until the end-of-batch block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"
#include "ymodem/ymodem_link.h"

namespace pelmora {

class CYModemReceiver {
 public:
  explicit CYModemReceiver(CYModemLink& link) : link(link) {}
  CYModemReceiver(const CYModemReceiver&) = delete;
  CYModemReceiver& operator=(const CYModemReceiver&) = delete;

  // Runs on the worker thread, after the link's Begin. Receives a batch into directory; a
  // result code (0, 41, 44, 45, 50, 100).
  int Run(const std::string& directory);
  // Runs on the worker thread (or after the run): the full path of every completely received
  // file of the last run, in order.
  const std::vector<std::string>& Files() const { return files; }

 private:
  // The state of one file's data phase.
  struct CDataState {
    bool sizeKnown = false;
    bool blockAccepted = false;
    bool headerRepeated = false;
    bool eotOnce = false;
    int retries = 0;
  };

  int ReceiveOneFile(const std::string& directory);
  int CommitFile();
  int ReceiveHandshake();
  int ReceiveHeader();
  int OnHeaderFront(CYModemFront front, std::int32_t n, int& retries);
  int TakeHeader(std::int32_t n);
  int AnswerHeader(const std::string& directory);
  int OpenForReceiving(const std::string& directory);
  int ReceiveData();
  int OnDataFront(CYModemFront front, std::int32_t n, CDataState& state);
  int OnDataSilence(CDataState& state);
  int OnDataEot(CDataState& state);
  int OnDataBlock(std::int32_t n, CDataState& state);
  int TakeBlock(std::int32_t n, bool sizeKnown);
  bool WriteBlockData(std::int32_t count);
  int ReceiveEndOfFile();
  int OnEndOfFileFront(CYModemFront front, std::int32_t n, int& retries);
  int AnswerEndOfFile();
  // A wait pass for a block; on a break the cancel that tells the peer (false: aborted).
  bool WaitPassOrCancel();
  // The moment the front, as it is, asks for a look with nothing more arriving: at once for
  // what can be acted on, when the line is quiet enough for a partial block or a lone CAN,
  // when it is silent long enough to ask again for what is awaited.
  std::int64_t NextLookAt();
  // Drops what arrives until the line is quiet (YMODEM_PHASE_DONE), until a resent block
  // begins (PURGE_KEPT_BLOCK), or until a break (RESULT_ABORTED).
  int PurgeUntilQuiet();
  // A bad or out-of-turn block (or silence): counts the retry, lets the line go quiet (purge)
  // and asks again with prompt; gives up after YMODEM_MAX_RETRIES. YMODEM_PHASE_WAIT, or the
  // result that ends the receive.
  int Retry(int& retries, std::uint8_t prompt, bool purge);

  CYModemLink& link;
  std::vector<std::string> files;
  CYModemHeader header;  // of the file being received
  std::string currentPath;
  std::int32_t bytesWritten = 0;
  std::uint8_t receivedBlock = 0;
  std::uint8_t expectedBlock = 0;
  platform::CFile file;
};

}  // namespace pelmora
