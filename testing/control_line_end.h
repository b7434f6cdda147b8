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
#include "testing/event_recorder.h"

namespace pelmora::testing {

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
    EXPECT_TRUE(control.SetBaudRate(BaudIndexOf(115200)).Accepted());
    EXPECT_TRUE(control.SetPortDevice(1, device));
    control.SetPortNumber(1);
  }
  CEventRecorder outcome;
  CPelmoraCtrl control{&outcome};
};

}  // namespace pelmora::testing
