// One CYModemEngine on one fake host, run on its own thread in real time, as the control runs
// it: the host's arrival handler calls the engine's OnBytesArrived and its answer ends the
// engine's wait pass. A watchdog cancels a run that outlives the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "testing/fake_transfer_host.h"
#include "transfer/transfer_codes.h"
#include "ymodem/ymodem_engine.h"

namespace pelmora::testing {

using namespace std::chrono_literals;

// Runs on the test thread: until done() or the timeout; false on the timeout.
template <typename Done>
inline bool WaitUntil(Done done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One engine on one fake host, run on its own thread; a watchdog cancels a run that outlives
// the test.
struct CSide {
  CFakeTransferHost host;
  CYModemEngine engine;
  CTransferRequest request;
  CReceiveReport report;
  std::shared_ptr<CCancelToken> token = std::make_shared<CCancelToken>();
  std::thread worker;
  std::atomic<bool> finished{false};
  std::atomic<int> result{-1};

  CSide() {
    request.code = TRANSFER_YMODEM;
    request.cancel = token;
    host.activeTransfer = TRANSFER_YMODEM;
    host.SetArrivalHandler([this] { return engine.OnBytesArrived(); });
  }
  ~CSide() {
    if (worker.joinable()) Cancel();
    if (worker.joinable()) worker.join();
  }
  void StartSend() {
    worker = std::thread([this] {
      result = engine.Send(host, request);
      finished = true;
    });
  }
  void StartReceive() {
    worker = std::thread([this] {
      result = engine.Receive(host, request, report);
      finished = true;
    });
  }
  // Runs on the test thread, as the control's break does.
  void Cancel() {
    token->Cancel();
    host.Wake();
    engine.OnCancel();
  }
  int Finish(std::chrono::milliseconds timeout = 20s) {
    if (!WaitUntil([this] { return finished.load(); }, timeout)) {
      ADD_FAILURE() << "the run did not end; cancelling it";
      Cancel();
    }
    worker.join();
    return result;
  }
};

}  // namespace pelmora::testing
