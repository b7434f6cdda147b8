// The engine behind each transfer code (CreateEngine), and the lists the control keeps for
// the engines between transfers: the YModem batch and the BHT field sizes.
#include "engines/engine_factory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"
#include "transfer/transfer_codes.h"

namespace pelmora {
namespace {

TEST(EngineFactory, EveryTransferCodeHasItsOwnFreshEngineAndNoOtherCodeHasOne) {
  for (const std::int32_t code :
       {TRANSFER_BHT, TRANSFER_BHT_BUFFER, TRANSFER_BLOCK, TRANSFER_YMODEM}) {
    SCOPED_TRACE(code);
    const std::unique_ptr<CTransferEngine> first = CreateEngine(code);
    const std::unique_ptr<CTransferEngine> second = CreateEngine(code);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get()) << "one engine object per transfer";
    EXPECT_FALSE(first->RunsOnHostThread()) << "nothing runs before the transfer";
    EXPECT_FALSE(first->OnBytesArrived()) << "no wait to end before the transfer";
  }
  for (const std::int32_t code : {0, -1, RESULT_BUSY, 1017, 1019, 2098, 4808, 6200, 6202}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(CreateEngine(code), nullptr);
  }
}

// AddYModemFile keeps at most 201 paths: once the list holds more than 200 it answers 1 and
// changes nothing. GetYModemFile answers by 0-based index, empty outside the list.
TEST(ControlLists, TheYModemListTakesUpTo201PathsAndAnswersByIndex) {
  CPelmoraCtrl control;
  EXPECT_EQ(control.GetCountYModemFiles(), 0);
  EXPECT_EQ(control.GetYModemFile(0), "");
  for (int i = 0; i < 201; ++i) {
    ASSERT_EQ(control.AddYModemFile("file" + std::to_string(i)), 0) << i;
  }
  EXPECT_EQ(control.AddYModemFile("one too many"), 1);
  EXPECT_EQ(control.GetCountYModemFiles(), 201);
  struct CCase {
    std::int32_t index;
    const char* expected;
  };
  const CCase cases[] = {{0, "file0"}, {200, "file200"}, {201, ""}, {-1, ""}, {100000, ""}};
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(control.GetYModemFile(c.index), c.expected);
  }
  control.ClearYModemFiles();
  EXPECT_EQ(control.GetCountYModemFiles(), 0);
  EXPECT_EQ(control.AddYModemFile("again"), 0);
  EXPECT_EQ(control.GetYModemFile(0), "again");
}

// Each path is kept as given: duplicates, spaces, an empty text, a path that does not exist.
TEST(ControlLists, TheYModemListKeepsDuplicatesAndTextAsGiven) {
  CPelmoraCtrl control;
  EXPECT_EQ(control.AddYModemFile(" /no/such file "), 0);
  EXPECT_EQ(control.AddYModemFile(" /no/such file "), 0);
  EXPECT_EQ(control.AddYModemFile(""), 0);
  ASSERT_EQ(control.GetCountYModemFiles(), 3);
  EXPECT_EQ(control.GetYModemFile(1), " /no/such file ");
  EXPECT_EQ(control.GetYModemFile(2), "");
}

// While a request is starting or running the lists do not change and answer nothing.
TEST(ControlLists, TheListsAreLeftAloneWhileATransferStarts) {
  CPelmoraCtrl control;
  ASSERT_TRUE(control.SetPortDevice(1, "/nonexistent/tty"));
  ASSERT_EQ(control.AddYModemFile("kept"), 0);
  ASSERT_EQ(control.BeginReceiveBHT(), RESULT_OK);
  EXPECT_EQ(control.AddYModemFile("refused"), -1);
  EXPECT_EQ(control.GetCountYModemFiles(), 0);
  EXPECT_EQ(control.GetYModemFile(0), "");
  control.ClearYModemFiles();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (control.GetActiveTransferCode() != 0 && std::chrono::steady_clock::now() < deadline) {
    platform::PumpMessages();
    platform::Sleep(2);
  }
  ASSERT_EQ(control.GetActiveTransferCode(), 0);
  EXPECT_EQ(control.GetCountYModemFiles(), 1);
  EXPECT_EQ(control.GetYModemFile(0), "kept");
}

}  // namespace
}  // namespace pelmora
