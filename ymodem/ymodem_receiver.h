// CYModemReceiver: one YModem batch receive over a CYModemLink.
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

// Rules: one object serves one run; every member below runs on the worker thread that runs the
// receive (after the link's Begin), Files() also after the run. Only the link crosses threads.
class CYModemReceiver {
 public:
  explicit CYModemReceiver(CYModemLink& link) : link(link) {}
  CYModemReceiver(const CYModemReceiver&) = delete;
  CYModemReceiver& operator=(const CYModemReceiver&) = delete;

  // Receives a batch into directory; a result code (0, 41, 42, 44, 45, 50, 100).
  int Run(const std::string& directory);
  // The full path of every completely received file of the last run, in order.
  const std::vector<std::string>& Files() const { return files; }

 private:
  // The state of one file's data phase.
  struct CDataState {
    bool sizeKnown = false;
    bool blockAccepted = false;
    bool headerRepeated = false;
    bool eotOnce = false;
    bool ackSent = false;  // the arrival handler acknowledged the block at the front
    int retries = 0;
  };
  // How a purge of the line ended.
  enum class EPurge { QUIET, KEPT_BLOCK, ABORTED };

  CYModemStep ReceiveOneFile(const std::string& directory);
  CYModemStep CommitFile();
  CYModemStep ReceiveHandshake();
  CYModemStep ReceiveHeader();
  CYModemStep OnHeaderFront(CYModemFront front, std::int32_t n, int& retries);
  CYModemStep TakeHeader(std::int32_t n);
  CYModemStep AnswerHeader(const std::string& directory);
  CYModemStep OpenForReceiving(const std::string& directory);
  CYModemStep ReceiveData();
  // Where no turnaround pause comes before a data ACK, arms the ACK of the expected block for
  // the arrival handler.
  void ArmAck(const CDataState& state);
  // A wait pass for a data block; while the ACK is armed and there is nothing to act on yet
  // (nothing or only a block's beginning waits, and the moment to look is still to come) the
  // passes go on with it armed. False: cancelled.
  bool WaitKeepingAck();
  // A break during the data: a block the handler acknowledged is written first, then the cancel.
  CYModemStep AbortData(CDataState& state);
  CYModemStep OnDataFront(CYModemFront front, std::int32_t n, CDataState& state);
  CYModemStep OnDataSilence(CDataState& state);
  CYModemStep OnDataEot(CDataState& state);
  CYModemStep OnDataBlock(std::int32_t n, CDataState& state);
  CYModemStep AcknowledgeThenWrite(std::int32_t n, bool sizeKnown, bool acknowledged);
  bool WriteBlockData(const std::uint8_t* data, std::int32_t count);
  CYModemStep ReceiveEndOfFile();
  CYModemStep OnEndOfFileFront(CYModemFront front, std::int32_t n, int& retries);
  CYModemStep AnswerEndOfFile();
  // A wait pass for a block; on a break the cancel that tells the peer (false: aborted).
  bool WaitPassOrCancel();
  // The moment the front, as it is, asks for a look with nothing more arriving: at once for
  // what can be acted on, when the line is quiet enough for a partial block or a lone CAN,
  // when it is silent long enough to ask again for what is awaited.
  std::int64_t NextLookAt();
  // Drops what arrives until the line is quiet, until a resent block begins (kept), or until
  // a break.
  EPurge PurgeUntilQuiet();
  // Why the whole block n at the front cannot be taken: its check (CRC) or its number.
  ERetryCause BadBlockCause(std::int32_t n);
  // A bad or out-of-turn block (or silence), for cause: counts the retry and tells the host of
  // it (block: the number awaited, -1 for the EOT), lets the line go quiet (purge) and asks
  // again with prompt; gives up after YMODEM_MAX_RETRIES in a row with the cancel and
  // RESULT_PEER_UNRESPONSIVE. WAIT, or DONE with the result that ends the receive.
  CYModemStep Retry(int& retries, std::uint8_t prompt, bool purge, ERetryCause cause,
                    std::int64_t block);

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
