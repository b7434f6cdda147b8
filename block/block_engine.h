// CBlockEngine: the block protocol (transfer code 4809) behind the engine contract.
//
// One object per transfer. It runs the send or the receive of one file over the host's line,
// reports the name the sender gave, and lets the line settle for a second before the control
// closes the port (a break cuts that short). The request's cancellation token is tested at
// every wait pass, also when it was set before the run began.
//
// Threads: Send and Receive run on the worker, OnCancel on the host's thread, OnBytesArrived on
// any thread (one call at a time), the two questions on any thread.
#pragma once

#include <cstdint>

#include "block/block_transfer.h"
#include "transfer/transfer_engine.h"

namespace pelmora {

// After a block transfer the line is left alone this long before the port closes.
constexpr std::uint32_t BLOCK_SETTLE_MILLISECONDS = 1000;

class CBlockEngine : public CTransferEngine {
 public:
  CBlockEngine() = default;
  CBlockEngine(const CBlockEngine&) = delete;
  CBlockEngine& operator=(const CBlockEngine&) = delete;

  // Sends request.path under request.transmissionName.
  std::int32_t Send(CTransferHost& host, const CTransferRequest& request) override;
  // Receives into request.path; an empty transmissionName takes any announced name.
  // report.transmissionName: the name the sender gave (empty if none).
  std::int32_t Receive(CTransferHost& host, const CTransferRequest& request,
                       CReceiveReport& report) override;
  bool OnBytesArrived() override;
  bool TakesArrivalsOnAnyThread() const override { return true; }
  void OnCancel() override;
  bool RunsOnHostThread() const override { return false; }

 private:
  void Settle(CTransferHost& host, const CTransferRequest& request);

  CBlockTransfer transfer;
};

}  // namespace pelmora
