// CTransferEngine: what every protocol engine offers the control that runs it.
//
// The control looks an engine up by transfer code once per accepted request
// (engines/engine_factory.h), hands it the request and the host services, and from then on
// talks to it only through this interface. One engine object serves one transfer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transfer/cancel_token.h"
#include "transfer/transfer_host.h"

namespace pelmora {

// What an XModem transfer takes beyond its file (the tool's options).
struct CXModemSettings {
  std::int32_t blockSize = 1024;  // send: the data length of CRC-mode blocks, 1024 or 128
  bool stripPadding = false;      // receive: trailing 0x1A bytes of the last block are removed
};

// One accepted request, as Begin recorded it.
struct CTransferRequest {
  std::int32_t code = 0;  // the transfer code (nProtocol)
  // Send: the file, or a YModem batch's list file; receive: the file or the directory.
  std::string path;
  std::string transmissionName;                // the TransmissionName property at Begin
  std::vector<std::string> batchFiles;         // YModem send: the files added with AddYModemFile
  std::vector<std::int32_t> fieldSizes;        // BHT: the field sizes added with AddBHTFieldSize
  CXModemSettings xModem;                      // XModem: the tool's settings
  std::shared_ptr<const CCancelToken> cancel;  // never null once Begin accepted the request
};

// What a receive leaves for the control besides its result.
struct CReceiveReport {
  std::string transmissionName;            // the block protocol: the name the sender gave
  std::vector<std::string> receivedFiles;  // YModem: the files of the batch, in order
};

// Thread rules: Send and Receive run on the worker, with the port open; OnBytesArrived on the
// host's thread, or for an engine that TakesArrivalsOnAnyThread on whichever thread the host
// delivers them, one call at a time; OnCancel on the host's thread; the two queries on any
// thread.
class CTransferEngine {
 public:
  virtual ~CTransferEngine() = default;

  // The whole send. The result code.
  virtual std::int32_t Send(CTransferHost& host, const CTransferRequest& request) = 0;
  // The whole receive. The result code.
  virtual std::int32_t Receive(CTransferHost& host, const CTransferRequest& request,
                               CReceiveReport& report) = 0;
  // The channel has new bytes for the running transfer. True
  // when they may end the wait the engine is in (the host then ends its WaitForPeer pass).
  virtual bool OnBytesArrived() = 0;
  // Whether OnBytesArrived may run on any thread, one call at a time. The host
  // then hands arrivals over where they come in (the channel's event thread) rather than
  // through its own thread, which saves a thread switch per arrival and keeps the transfer
  // going while the host's thread is busy.
  virtual bool TakesArrivalsOnAnyThread() const { return false; }
  // The bytes by which this protocol's receiver asks the sender to start (any thread). A send
  // may answer one that was already waiting when the line was opened (TakePendingPoll); none
  // (the default): the send waits for a poll that comes once the line is open.
  virtual std::vector<std::uint8_t> ReceiverPolls() const { return {}; }
  // After the request's token was set: what the engine must do at
  // once beyond testing the token at its next pass (the BHT receive, which runs in the
  // host's arrival handlers, ends there).
  virtual void OnCancel() = 0;
  // Whether the running exchange is driven by the arrival handlers on the host's
  // thread (the BHT receives) rather than by the worker.
  virtual bool RunsOnHostThread() const = 0;
};

}  // namespace pelmora
