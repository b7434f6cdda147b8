// A control on one end of a test line, driven from the test thread (the control's host
// thread): the outcome of its transfer, and the bounded pump that waits for it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"

namespace pelmora::testing {

constexpr std::int32_t BAUD_INDEX_115200 = 11;

// The outcome of one control's transfer: 0 after an end event, the code after an error
// event, -1 while none has come; events counts them (a transfer has exactly one).
class CTransferOutcome : public CPelmoraEvents {
 public:
  // Each runs on the host's thread.
  void OnCommEvent(std::int32_t, std::int32_t) override {}
  void OnEndRecTransmission(std::int32_t) override { Set(0); }
  void OnEndSendTransmission(std::int32_t) override { Set(0); }
  void OnErrorTransmission(std::int32_t code) override { Set(code); }
  bool Done() const { return events > 0; }
  int result = -1;
  int events = 0;

 private:
  void Set(int value) {
    result = value;
    ++events;
  }
};

// Runs on the test thread (the host's thread): pumps its messages until done() or the limit.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    platform::PumpMessages();
    platform::Sleep(2);
  }
  return true;
}

// One control with its outcome, on port 1 mapped to a device, at 115200 bit/s.
struct CLineEnd {
  explicit CLineEnd(const std::string& device) {
    control.ResetState();
    EXPECT_TRUE(control.SetBaudRate(BAUD_INDEX_115200).Accepted());
    EXPECT_TRUE(control.SetPortDevice(1, device));
    control.SetPortNumber(1);
  }
  CTransferOutcome outcome;
  CPelmoraCtrl control{&outcome};
};

}  // namespace pelmora::testing
