// CYModemTransfer: the YModem batch engine (transfer code 6201) with the file list kept inside,
// as the control has driven it so far (SetOwner, SendBatch/ReceiveBatch, abortRequested, the
// list methods). New code runs YModem through CYModemEngine (ymodem/ymodem_engine.h) instead;
// both run the same sender and receiver.
//
// The procedures run on the control's worker thread; OnBytesArrived runs on the host's thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "transfer/cancel_token.h"
#include "transfer/transfer_host.h"
#include "ymodem/ymodem_frame.h"
#include "ymodem/ymodem_link.h"
#include "ymodem/ymodem_receiver.h"
#include "ymodem/ymodem_sender.h"

namespace pelmora {

class CYModemTransfer {
 public:
  CYModemTransfer();
  ~CYModemTransfer();
  CYModemTransfer(const CYModemTransfer&) = delete;
  CYModemTransfer& operator=(const CYModemTransfer&) = delete;

  // Runs on the worker thread, before each run. Not owned.
  void SetOwner(CTransferHost* owner);
  // Runs on the worker thread, before each run: a cancellation token besides abortRequested
  // (may be null).
  void SetCancelToken(std::shared_ptr<const CCancelToken> token);

  // Runs on the send worker. A non-empty path sends that one file; an empty path sends every
  // list entry in order. Returns a result code (0, 41, 44, 47, 48, 50).
  int SendBatch(std::string path);
  // Runs on the receive worker. Receives a batch into directory and lists the full path of
  // every completely received file. Returns a result code (0, 41, 44, 45, 50, 100).
  int ReceiveBatch(std::string directory);
  // Runs on the host's thread: moves the pending received bytes into the receive buffer. True
  // when they may end the wait the procedure is in.
  bool OnBytesArrived();

  // Set true by the control (host's thread) to stop the running send or receive.
  std::atomic<bool> abortRequested{false};

  // The file list. Runs on the host's thread between transfers, on the worker during one.
  void ClearFiles();
  int AddFile(std::string path);  // 1 when the list already holds more than 200, else 0
  int GetFileCount() const;
  std::string GetFile(int index) const;  // empty when index is out of range
  void SetFiles(const std::vector<std::string>& paths) { files = paths; }
  const std::vector<std::string>& GetFiles() const { return files; }

 private:
  CTransferHost* owner = nullptr;
  std::shared_ptr<const CCancelToken> cancel;
  std::vector<std::string> files;
  CYModemLink link;
  CYModemSender sender{link};
  CYModemReceiver receiver{link};
};

}  // namespace pelmora
