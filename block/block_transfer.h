// CBlockTransfer: the engine of transfer code 4809, one file carried in ASCII-framed blocks.
//
// A file travels as one header frame (size and name) and data frames of 128 file bytes, each
// framed STX 0x01 ... ETX with space-padded decimal fields and an XOR checksum of the payload;
// the receiver steers with three-byte control frames (request, accept, end). The procedures
// (CBlockSender, CBlockReceiver) run on the worker thread over the engine's CBlockLink. The engine
// reaches the line, the clock and the files only through its CTransferHost.
//
// Threads: everything runs on the worker (SetOwner and SetCancelToken before a run), except
// OnBytesArrived on the thread the host delivers arrivals on and Abort on the host's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "block/block_frame.h"
#include "block/block_link.h"
#include "block/block_receiver.h"
#include "block/block_sender.h"
#include "transfer/cancel_token.h"
#include "transfer/transfer_codes.h"
#include "transfer/transfer_host.h"

namespace pelmora {

class CBlockTransfer {
 public:
  CBlockTransfer() = default;
  CBlockTransfer(const CBlockTransfer&) = delete;
  CBlockTransfer& operator=(const CBlockTransfer&) = delete;

  // Before each run. Not owned.
  void SetOwner(CTransferHost* newOwner) { link.SetHost(newOwner); }
  // Before a run: the token that also stops it (null: none).
  void SetCancelToken(std::shared_ptr<const CCancelToken> token) {
    link.SetCancelToken(std::move(token));
  }

  // Sends one file; result code (0 when the receiver accepted the end frame).
  int Send(const std::string& path, const std::string& transmissionName) {
    return sender.Send(path, transmissionName);
  }
  // Receives one file into path; an empty transmission name takes any announced name. receivedName
  // is set once a header has been accepted.
  int Receive(const std::string& path, const std::string& transmissionName,
              std::string& receivedName) {
    return receiver.Receive(path, transmissionName, receivedName);
  }
  // Moves the pending received bytes into the receive buffer. True when they may end the wait the
  // running procedure is in.
  bool OnBytesArrived() { return link.OnBytesArrived(); }
  // Asks the running procedure to stop (result 50).
  void Abort() { link.Abort(); }

 private:
  CBlockLink link;
  CBlockSender sender{link};
  CBlockReceiver receiver{link};
};

}  // namespace pelmora
