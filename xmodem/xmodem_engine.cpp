/*
 * Each run first binds the shared link to its host and cancel token, discarding earlier input,
 * before the sender or receiver carries the transfer through.
 */
#include "xmodem/xmodem_engine.h"

namespace pelmora {

std::int32_t CXModemEngine::Send(CTransferHost& host, const CTransferRequest& request) {
  link.Begin(host, request.cancel);
  return sender.Run(request.path, request.xModem.blockSize);
}

std::int32_t CXModemEngine::Receive(CTransferHost& host, const CTransferRequest& request,
                                    CReceiveReport& report) {
  static_cast<void>(report);
  link.Begin(host, request.cancel);
  return receiver.Run(request.path, request.xModem.stripPadding);
}

}  // namespace pelmora
