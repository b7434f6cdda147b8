// CXModemEngine: the XModem engine (the tool's transfer code 6100) as the control runs it.
//
// One object serves one transfer of one file: Send sends the request's path, Receive writes
// into it. The settings come with the request (CXModemSettings). The request's cancellation
// token is tested at every wait pass, also when it was set before the run began.
//
// Thread rule: Send and Receive run on the worker thread; OnBytesArrived on whichever thread
// the host delivers arrivals on, one call at a time; OnCancel on the host's thread.
#pragma once

#include <cstdint>

#include "transfer/transfer_engine.h"
#include "xmodem/xmodem_link.h"
#include "xmodem/xmodem_receiver.h"
#include "xmodem/xmodem_sender.h"

namespace pelmora {

class CXModemEngine : public CTransferEngine {
 public:
  CXModemEngine() = default;
  CXModemEngine(const CXModemEngine&) = delete;
  CXModemEngine& operator=(const CXModemEngine&) = delete;

  // The whole send (0, 41, 44, 47, 50).
  std::int32_t Send(CTransferHost& host, const CTransferRequest& request) override;
  // The whole receive (0, 41, 44, 45, 50); the report is left as it was.
  std::int32_t Receive(CTransferHost& host, const CTransferRequest& request,
                       CReceiveReport& report) override;
  bool OnBytesArrived() override { return link.OnBytesArrived(); }
  bool TakesArrivalsOnAnyThread() const override { return true; }
  // Nothing beyond the token, which the next wait pass sees.
  void OnCancel() override {}
  bool RunsOnHostThread() const override { return false; }

 private:
  CXModemLink link;
  CXModemSender sender{link};
  CXModemReceiver receiver{link};
};

}  // namespace pelmora
