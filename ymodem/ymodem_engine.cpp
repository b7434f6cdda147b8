#include "ymodem/ymodem_engine.h"

namespace pelmora {

CYModemEngine::CYModemEngine() = default;

CYModemEngine::~CYModemEngine() = default;

std::int32_t CYModemEngine::Send(CTransferHost& host, const CTransferRequest& request) {
  host.SetProgressTotal(0.0);
  host.Refresh();
  link.Begin(host, request.cancel, nullptr);
  return sender.Run(request.path, request.batchFiles);
}

std::int32_t CYModemEngine::Receive(CTransferHost& host, const CTransferRequest& request,
                                    CReceiveReport& report) {
  link.Begin(host, request.cancel, nullptr);
  const std::int32_t result = receiver.Run(request.path);
  report.receivedFiles = receiver.Files();
  return result;
}

bool CYModemEngine::OnBytesArrived() { return link.OnBytesArrived(); }

void CYModemEngine::OnCancel() {}

}  // namespace pelmora
