#include "ymodem/ymodem_engine.h"

namespace pelmora {

// Runs on the thread that creates the engine (the control's, at Begin).
CYModemEngine::CYModemEngine() = default;

// Runs on the thread that destroys the engine, after its run has ended.
CYModemEngine::~CYModemEngine() = default;

// Runs on the worker thread.
std::int32_t CYModemEngine::Send(CTransferHost& host, const CTransferRequest& request) {
  host.SetProgressTotal(0.0);
  host.Refresh();
  link.Begin(host, request.cancel, nullptr);
  return sender.Run(request.path, request.batchFiles);
}

// Runs on the worker thread.
std::int32_t CYModemEngine::Receive(CTransferHost& host, const CTransferRequest& request,
                                    CReceiveReport& report) {
  link.Begin(host, request.cancel, nullptr);
  const std::int32_t result = receiver.Run(request.path);
  report.receivedFiles = receiver.Files();
  return result;
}

// Runs on the arrivals' thread.
bool CYModemEngine::OnBytesArrived() { return link.OnBytesArrived(); }

// Runs on the host's thread.
void CYModemEngine::OnCancel() {}

}  // namespace pelmora
