// After a YModem receive the control's list answers the files received, in order, under the
// names they were written as; a send takes its batch from the list.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "testing/control_line_end.h"
#include "testing/null_modem.h"
#include "testing/scratch_dir.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using pelmora::testing::CLineEnd;
using pelmora::testing::CScratchDir;
using pelmora::testing::PumpUntil;

// Both checks count: fwrite may only fill the stream's buffer, so an error on the disk can first
// show in fclose. The close stands first in the condition so that it also runs after a short
// write.
bool WriteFile(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

TEST(ControlYModemList, AReceiveLeavesTheReceivedFilesInTheList) {
  CScratchDir scratch("ymodem-list");
  ASSERT_TRUE(scratch.Ok());
  const std::string outbox = scratch.File("out");
  const std::string inbox = scratch.File("in");
  ASSERT_TRUE(std::filesystem::create_directories(outbox));
  ASSERT_TRUE(std::filesystem::create_directories(inbox));
  ASSERT_TRUE(WriteFile(outbox + "/first.txt", "first file\n"));
  // With 3000 bytes this file needs several YModem blocks, which hold at most 1024 bytes each,
  // while the 11 bytes of the first file fit into one.
  ASSERT_TRUE(WriteFile(outbox + "/second.txt", std::string(3000, 's')));

  testing::CNullModem modem;
  testing::CNullModemOptions options;
  options.paced = false;
  ASSERT_TRUE(modem.Start(options));
  CLineEnd sender(modem.DeviceA());
  CLineEnd receiver(modem.DeviceB());
  ASSERT_EQ(sender.control.AddYModemFile(outbox + "/first.txt"), 0);
  ASSERT_EQ(sender.control.AddYModemFile(outbox + "/second.txt"), 0);
  // This entry must be gone after the receive: if it stayed, the count checked below would be 3
  // instead of 2.
  ASSERT_EQ(receiver.control.AddYModemFile("stale entry"), 0);

  ASSERT_EQ(receiver.control.BeginReceiveFile(inbox, TRANSFER_YMODEM), RESULT_OK);
  ASSERT_EQ(sender.control.BeginSendFile("", TRANSFER_YMODEM), RESULT_OK);
  // Both outcomes are awaited because the two ends need not finish at the same moment.
  ASSERT_TRUE(PumpUntil([&] { return sender.outcome.Done() && receiver.outcome.Done(); }, 60s));
  EXPECT_EQ(sender.outcome.result, 0);
  EXPECT_EQ(receiver.outcome.result, 0);

  // An assertion rather than an expectation, since the two lookups below need both entries to
  // exist.
  ASSERT_EQ(receiver.control.GetCountYModemFiles(), 2);
  EXPECT_EQ(receiver.control.GetYModemFile(0), inbox + "/first.txt");
  EXPECT_EQ(receiver.control.GetYModemFile(1), inbox + "/second.txt");
  // The sender's list is its batch, unchanged.
  EXPECT_EQ(sender.control.GetCountYModemFiles(), 2);
}

}  // namespace
}  // namespace pelmora
