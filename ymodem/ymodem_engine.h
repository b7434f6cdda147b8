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

// Rules: the control creates and destroys the engine on its thread; Send and Receive run on the
// worker thread, OnBytesArrived on the thread the host delivers arrivals on, OnCancel on the
// host's thread, the rest on any thread. The link is what they share.
class CYModemEngine : public CTransferEngine {
 public:
  CYModemEngine();
  ~CYModemEngine() override;
  CYModemEngine(const CYModemEngine&) = delete;
  CYModemEngine& operator=(const CYModemEngine&) = delete;

  // The whole batch send (0, 41, 44, 47, 48, 50).
  std::int32_t Send(CTransferHost& host, const CTransferRequest& request) override;
  // The whole batch receive (0, 41, 44, 45, 50, 100); the files
  // received completely go into report.receivedFiles, in order, also after a failure.
  std::int32_t Receive(CTransferHost& host, const CTransferRequest& request,
                       CReceiveReport& report) override;
  // Takes the pending bytes; true when they may end the engine's
  // current wait.
  bool OnBytesArrived() override;
  bool TakesArrivalsOnAnyThread() const override { return true; }
  // A receiver asks for the batch with C.
  std::vector<std::uint8_t> ReceiverPolls() const override { return {YMODEM_C}; }
  // Nothing beyond the token, which the next wait pass sees.
  void OnCancel() override;
  // YModem runs on the worker.
  bool RunsOnHostThread() const override { return false; }

 private:
  CYModemLink link;
  CYModemSender sender{link};
  CYModemReceiver receiver{link};
};

}  // namespace pelmora
