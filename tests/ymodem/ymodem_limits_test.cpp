// The receive's limit of 200 files per batch (every file costs the EOT pauses, in virtual time).
#include "tests/ymodem/ymodem_engine_fixture.h"

namespace pelmora::testing {
namespace {

TEST_F(YModemEngineTest, ReceiveEndsWith50After200Files) {
  StartReceive(InDirectory());
  EXPECT_EQ(Expect(1), Bytes{YMODEM_C});
  for (int i = 0; i < 200 && !HasFailure(); ++i) {
    Feed(MakeHeader("F" + std::to_string(i), "1"));
    if (i == 0) SkipCs();
    ASSERT_EQ(Expect(2), (Bytes{YMODEM_ACK, YMODEM_C})) << i;
    Feed(MakeBlock(YMODEM_STX, 1, {'x'}));
    ASSERT_EQ(Expect(1), Bytes{YMODEM_ACK}) << i;
    Feed(YMODEM_EOT);
    ASSERT_EQ(Expect(2), (Bytes{YMODEM_ACK, YMODEM_C})) << i;
  }
  EXPECT_EQ(Finish(), RESULT_ABORTED);
  EXPECT_EQ(ReceivedCount(), 200);
  EXPECT_EQ(Received(199), platform::JoinPath(InDirectory(), "F199"));
}

}  // namespace
}  // namespace pelmora::testing
