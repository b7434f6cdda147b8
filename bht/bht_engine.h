// CBhtEngine: the BHT terminal protocol (transfer codes 1018 and 2099) behind the engine
// interface.
//
// The send runs on the worker. The receives run in the arrival handlers on the host's thread
// (RunsOnHostThread); the worker arms them, waits for their end flag and ends them. A break
// reaches a receive in two ways: OnCancel on the host's thread breaks it there, and the worker
// breaks it itself when the token was set before the receive was armed (the host's thread then
// found nothing to break). Whichever comes first applies it; the other finds it applied.
//
// Threads: Send, Receive and what they call run on the worker; OnBytesArrived and OnCancel on
// the host's thread; RunsOnHostThread, Ended and Outcome on any thread (run is atomic, the
// outcome is CBhtTransfer's).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "bht/bht_transfer.h"
#include "transfer/transfer_engine.h"

namespace pelmora {

class CBhtEngine : public CTransferEngine {
 public:
  CBhtEngine() = default;
  CBhtEngine(const CBhtEngine&) = delete;
  CBhtEngine& operator=(const CBhtEngine&) = delete;

  std::int32_t Send(CTransferHost& host, const CTransferRequest& request) override;
  std::int32_t Receive(CTransferHost& host, const CTransferRequest& request,
                       CReceiveReport& report) override;
  bool OnBytesArrived() override;
  void OnCancel() override;
  bool RunsOnHostThread() const override;

 private:
  enum class ERun { NONE, SEND, RECEIVE, BUFFER_RECEIVE };

  void Prepare(CTransferHost& host, const CTransferRequest& request);
  std::int32_t Arm(const CTransferRequest& request);
  void WaitForEnd(CTransferHost& host, std::shared_ptr<const CCancelToken> cancel);
  bool Ended() const;
  std::optional<std::int32_t> Outcome() const;
  // After a receive into the buffer, failed or not: BHTBuffer := the records received.
  void PublishBufferData(CTransferHost& host);

  CBhtTransfer transfer;
  std::atomic<ERun> run{ERun::NONE};
};

}  // namespace pelmora
