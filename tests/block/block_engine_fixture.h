// The block engine as the control drives it: through CTransferEngine, with a request, its
// cancellation token and a receive report, hearing of arrivals from the host's arrival
// handler. The block suites run every procedure through it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "block/block_engine.h"
#include "testing/fake_transfer_host.h"

namespace pelmora::testing {

class CEngineUnderTest {
 public:
  explicit CEngineUnderTest(CFakeTransferHost& host) : host(host) {
    request.code = TRANSFER_BLOCK;
    request.cancel = token;
    // The engine hears of arrivals as the control tells it; a test may hold them back.
    host.SetArrivalHandler([this] { return !holdArrivals && engine.OnBytesArrived(); });
  }
  CEngineUnderTest(const CEngineUnderTest&) = delete;
  CEngineUnderTest& operator=(const CEngineUnderTest&) = delete;

  // Runs on the engine's thread.
  int Send(const std::string& path, const std::string& transmissionName) {
    request.path = path;
    request.transmissionName = transmissionName;
    return engine.Send(host, request);
  }
  // Runs on the engine's thread. receivedName: the report's name (empty when none came).
  int Receive(const std::string& path, const std::string& transmissionName,
              std::string& receivedName) {
    request.path = path;
    request.transmissionName = transmissionName;
    CReceiveReport report;
    const int result = engine.Receive(host, request, report);
    receivedName = report.transmissionName;
    return result;
  }
  // Any thread: a break, as the control makes it (the token, then OnCancel).
  void Stop() {
    token->Cancel();
    engine.OnCancel();
  }

  std::atomic<bool> holdArrivals{false};

 private:
  CFakeTransferHost& host;
  CBlockEngine engine;
  std::shared_ptr<CCancelToken> token = std::make_shared<CCancelToken>();
  CTransferRequest request;
};

}  // namespace pelmora::testing
