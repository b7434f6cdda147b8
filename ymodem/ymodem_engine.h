// CYModemEngine: the YModem batch engine (transfer code 6201) as the control runs it.
//
// One object serves one transfer. Send takes the batch from the request (one file when its
// path is not empty, else batchFiles in order); Receive writes into the directory of the
// request's path and reports the files it received completely. The request's cancellation
// token is tested at every wait pass, also when it was set before the run began.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transfer/transfer_engine.h"
#include "ymodem/ymodem_frame.h"
#include "ymodem/ymodem_link.h"
#include "ymodem/ymodem_receiver.h"
#include "ymodem/ymodem_sender.h"

namespace pelmora {

class CYModemEngine : public CTransferEngine {
 public:
  CYModemEngine();
  ~CYModemEngine() override;
  CYModemEngine(const CYModemEngine&) = delete;
  CYModemEngine& operator=(const CYModemEngine&) = delete;

  // Runs on the worker thread: the whole batch send (0, 41, 44, 47, 48, 50).
  std::int32_t Send(CTransferHost& host, const CTransferRequest& request) override;
  // Runs on the worker thread: the whole batch receive (0, 41, 44, 45, 50, 100); the files
  // received completely go into report.receivedFiles, in order, also after a failure.
  std::int32_t Receive(CTransferHost& host, const CTransferRequest& request,
                       CReceiveReport& report) override;
  // Runs on the arrivals' thread: takes the pending bytes; true when they may end the engine's
  // current wait.
  bool OnBytesArrived() override;
  bool TakesArrivalsOnAnyThread() const override { return true; }
  // Runs on the host's thread: nothing beyond the token, which the next wait pass sees.
  void OnCancel() override;
  // Any thread: YModem runs on the worker.
  bool RunsOnHostThread() const override { return false; }

 private:
  CYModemLink link;
  CYModemSender sender{link};
  CYModemReceiver receiver{link};
};

}  // namespace pelmora
