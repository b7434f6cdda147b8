// The XModem code through the control: refused by the automation scope as any code no engine
// serves (the port opens and closes, nothing is sent, the error event says 100), and run once
// the tool has enabled its protocols.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "control/pelmora_ctrl.h"
#include "testing/control_line_end.h"
#include "testing/event_recorder.h"
#include "testing/pty_pair.h"
#include "testing/scratch_dir.h"
#include "xmodem/xmodem_frame.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using pelmora::testing::PumpUntil;

class XModemControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pty.path.empty());
    ASSERT_TRUE(scratch.Ok());
    control.ResetState();
    ASSERT_TRUE(control.SetBaudRate(BaudIndexOf(115200)).Accepted());
    ASSERT_TRUE(control.SetPortDevice(1, pty.path));
    // Gives the send case a real file, so that its error cannot come from a missing one. The
    // temporary stream closes, and so flushes, at the end of the statement.
    std::ofstream(scratch.File("out.bin")) << "some data";
  }
  pelmora::testing::CScratchDir scratch{"xmodem-control"};
  pelmora::testing::CPtyPair pty;
  // Declared before control, which is given its address: the log is built first and destroyed
  // after it.
  pelmora::testing::CEventRecorder log;
  CPelmoraCtrl control{&log};
};

TEST_F(XModemControl, TheAutomationScopeRefusesTheCode) {
  const struct {
    const char* what;
    bool send;
  } cases[] = {{"BeginSendFile", true}, {"BeginReceiveFile", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case must show exactly one event, so the previous case's is removed first.
    log.Clear();
    const std::int32_t begun =
        c.send ? control.BeginSendFile(scratch.File("out.bin"), TRANSFER_XMODEM)
               : control.BeginReceiveFile(scratch.File("in.bin"), TRANSFER_XMODEM);
    // The call itself succeeds even for a refused code; the refusal arrives later as the event.
    ASSERT_EQ(begun, RESULT_OK);
    ASSERT_TRUE(PumpUntil([&] { return log.Done(); }, 10s));
    EXPECT_EQ(log.lines, std::vector<std::string>{"OnErrorTransmission 100"});
    EXPECT_EQ(pty.Drain(), "");
  }
}

TEST_F(XModemControl, TheToolsScopeRunsIt) {
  control.EnableToolProtocols(CXModemSettings{});
  // A receiver speaks first in XModem, so its request byte on the line shows the engine running
  // without a scripted sender.
  ASSERT_EQ(control.BeginReceiveFile(scratch.File("in.bin"), TRANSFER_XMODEM), RESULT_OK);
  std::string line;
  // An EXPECT rather than an ASSERT, so that the transfer is still broken off below when no
  // request comes.
  EXPECT_TRUE(PumpUntil(
      [&] {
        line += pty.Drain();
        return line.find(static_cast<char>(XMODEM_C)) != std::string::npos;
      },
      5s));
  control.BreakTransmission();
  ASSERT_TRUE(PumpUntil([&] { return log.Done(); }, 10s));
  EXPECT_EQ(log.lines, std::vector<std::string>{"OnErrorTransmission 50"});
}

}  // namespace
}  // namespace pelmora
