#include "block/block_engine.h"

#include <string>

#include "platform/text.h"

namespace pelmora {

namespace {

// One pass of the settle wait.
constexpr std::uint32_t SETTLE_PASS = 50;

bool IsCancelled(const CTransferRequest& request) {
  return request.cancel != nullptr && request.cancel->IsCancelled();
}

}  // namespace

std::int32_t CBlockEngine::Send(CTransferHost& host, const CTransferRequest& request) {
  transfer.SetCancelToken(request.cancel);
  transfer.SetOwner(&host);
  std::string name;
  const std::int32_t result = platform::LineTextFromUtf8(request.transmissionName, name)
                                  ? transfer.Send(request.path, name)
                                  : RESULT_NAME_REFUSED;
  Settle(host, request);
  return result;
}

std::int32_t CBlockEngine::Receive(CTransferHost& host, const CTransferRequest& request,
                                   CReceiveReport& report) {
  transfer.SetCancelToken(request.cancel);
  transfer.SetOwner(&host);
  std::string expectedName;
  std::string receivedName;
  const std::int32_t result = platform::LineTextFromUtf8(request.transmissionName, expectedName)
                                  ? transfer.Receive(request.path, expectedName, receivedName)
                                  : RESULT_NAME_REFUSED;
  report.transmissionName = platform::Utf8FromLineText(receivedName);
  Settle(host, request);
  return result;
}

bool CBlockEngine::OnBytesArrived() { return transfer.OnBytesArrived(); }

// The token is set; the run stops at its next pass.
void CBlockEngine::OnCancel() { transfer.Abort(); }

// The line settles before the port closes; a break ends it early.
void CBlockEngine::Settle(CTransferHost& host, const CTransferRequest& request) {
  const std::int64_t end = host.NowMilliseconds() + BLOCK_SETTLE_MILLISECONDS;
  for (;;) {
    if (IsCancelled(request)) return;
    const std::int64_t left = end - host.NowMilliseconds();
    if (left <= 0) return;
    host.Pause(static_cast<std::uint32_t>(left < SETTLE_PASS ? left : SETTLE_PASS));
  }
}

}  // namespace pelmora
