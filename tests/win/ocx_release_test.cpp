// A script host's way of ending: the control was created without a site or window, started a
// transfer, and the host lets go of its last reference while the transfer runs. Run by
// run_ocx_release_test.sh, which puts the native CLI's receiver at the far end of COM1 and
// checks that it is told (CAN) and ends promptly.
//   PELMORA_TEST_SEND_PORT   port number whose far end is `pelmora receive --protocol ymodem`
//   PELMORA_TEST_SEND_FILE   the file to send (Windows path), long enough to be mid-way
//   PELMORA_TEST_BAUD_INDEX  BaudRate index of the line
#include <chrono>
#include <string>

#include "tests/win/ocx_test_support.h"

namespace pelmora::testing {
namespace {

constexpr long TRANSFER_YMODEM = 6201;
// The release waits for the worker; the break path it takes pumps for about half a second.
constexpr auto RELEASE_LIMIT = std::chrono::seconds(10);

using CReleaseTest = COcxTest;

TEST_F(CReleaseTest, LastReleaseMidTransferBreaksItOff) {
  const std::wstring port = Environment(L"PELMORA_TEST_SEND_PORT");
  const std::wstring file = Environment(L"PELMORA_TEST_SEND_FILE");
  if (port.empty() || file.empty()) GTEST_SKIP() << "run by run_ocx_release_test.sh";
  CLateBound bound(control.Get());
  ASSERT_EQ(bound.Put(L"PortNumber", std::stol(port)).hr, S_OK);
  ASSERT_EQ(bound.Put(L"BaudRate", std::stol(Environment(L"PELMORA_TEST_BAUD_INDEX"))).hr, S_OK);
  BSTR path = SysAllocString(file.c_str());
  const CCallResult started =
      bound.Call(L"BeginSendFile", {TextArg(path), LongArg(TRANSFER_YMODEM)});
  SysFreeString(path);
  ASSERT_EQ(started.hr, S_OK);
  ASSERT_EQ(started.number, 0);
  // Let the receiver ask and the first blocks cross (the host pumps, as a script host's
  // sleep loop does).
  PumpUntil([] { return false; }, std::chrono::milliseconds(2500));

  const auto before = std::chrono::steady_clock::now();
  control.Reset();  // the last reference
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, RELEASE_LIMIT) << "the release hung";
}

}  // namespace
}  // namespace pelmora::testing
