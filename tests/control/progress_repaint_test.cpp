// The progress bar's repaints during a real YModem transfer between two controls across the
// null-modem: a step wakes the host's thread only when the bar's percent changes, a step held
// inside the pacing interval is painted while the line is silent, and the end is painted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "control/repaint_pacer.h"
#include "testing/control_line_end.h"
#include "testing/null_modem.h"
#include "testing/scratch_dir.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using pelmora::testing::CScratchDir;
using pelmora::testing::PumpUntil;

constexpr std::int32_t BLOCKS = 300;  // the percent changes every third block
constexpr std::int64_t YMODEM_BLOCK = 1024;
// The sender's block 0 (a 128-byte block) and its data blocks on the line.
constexpr std::int64_t HEADER_FRAME = 133;
constexpr std::int64_t DATA_FRAME = 1029;
constexpr int STALL_MS = 600;

// What each repaint that reached the host's thread showed.
struct CRepaints : testing::CEventRecorder {
  void OnRepaintRequested() override {
    shown.push_back({control->GetProgressCount(), control->GetProgressTotal()});
  }
  struct CShown {
    std::int32_t count;
    double total;
  };
  CPelmoraCtrl* control = nullptr;  // the control that fires them
  std::vector<CShown> shown;
};

struct CSide {
  explicit CSide(const std::string& device) {
    control.ResetState();
    EXPECT_TRUE(control.SetBaudRate(BaudIndexOf(115200)).Accepted());
    EXPECT_TRUE(control.SetPortDevice(1, device));
    control.SetPortNumber(1);
    // Without the turnaround pauses the blocks come much faster than the pacing interval.
    EXPECT_TRUE(control.SetTurnaroundPauses(false));
    repaints.control = &control;
  }
  CRepaints repaints;
  CPelmoraCtrl control{&repaints};
};

bool WriteBlocks(const std::string& path, std::int32_t blocks) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const std::string data(static_cast<std::size_t>(blocks * YMODEM_BLOCK), 'p');
  const bool written = std::fwrite(data.data(), 1, data.size(), file) == data.size();
  return std::fclose(file) == 0 && written;
}

// The scratch folder of one transfer: the file to send, of `blocks` blocks, and the folder it is
// received into.
struct CTransferFiles {
  CTransferFiles(const char* scratchName, const std::string& fileName, std::int32_t blocks)
      : scratch(scratchName), source(scratch.File(fileName)), inbox(scratch.File("in")) {
    ready =
        scratch.Ok() && std::filesystem::create_directories(inbox) && WriteBlocks(source, blocks);
  }
  CScratchDir scratch;
  std::string source;
  std::string inbox;
  bool ready = false;
};

TEST(ControlProgressRepaint, StepsWakeTheHostOnlyForANewPercentAndTheHeldOneIsPaintedInASilence) {
  const CTransferFiles files("progress-repaint", "REPAINT.BIN", BLOCKS);
  ASSERT_TRUE(files.ready);
  const std::string& source = files.source;
  const std::string& inbox = files.inbox;

  testing::CNullModem modem;
  testing::CNullModemOptions options;
  options.paced = false;
  // The line goes silent in the middle of a data block half-way through.
  options.stallOffset = HEADER_FRAME + (BLOCKS / 2) * DATA_FRAME + DATA_FRAME / 2;
  options.stallMilliseconds = STALL_MS;
  ASSERT_TRUE(modem.Start(options));
  CSide sender(modem.DeviceA());
  CSide receiver(modem.DeviceB());
  ASSERT_EQ(receiver.control.BeginReceiveFile(inbox, TRANSFER_YMODEM), RESULT_OK);
  ASSERT_EQ(sender.control.BeginSendFile(source, TRANSFER_YMODEM), RESULT_OK);

  // The receiver's count that stays longest while the line is silent.
  std::int32_t stalledCount = -1;
  std::int32_t lastCount = -1;
  auto lastChange = std::chrono::steady_clock::now();
  auto longest = std::chrono::steady_clock::duration::zero();
  ASSERT_TRUE(PumpUntil(
      [&] {
        const std::int32_t count = receiver.control.GetProgressCount();
        const auto now = std::chrono::steady_clock::now();
        if (count != lastCount) {
          lastCount = count;
          lastChange = now;
        } else if (count > 0 && now - lastChange > longest) {
          longest = now - lastChange;
          stalledCount = count;
        }
        return sender.repaints.Done() && receiver.repaints.Done();
      },
      60s));
  EXPECT_EQ(sender.repaints.result, 0);
  ASSERT_EQ(receiver.repaints.result, 0);
  EXPECT_EQ(std::filesystem::file_size(inbox + "/REPAINT.BIN"),
            static_cast<std::uintmax_t>(BLOCKS * YMODEM_BLOCK));
  ASSERT_GT(stalledCount, 0);
  ASSERT_LT(stalledCount, BLOCKS);

  // Whatever the pace: one repaint per percent at most, besides the ranges, resets and ends.
  constexpr std::size_t AT_ONCE = 8;
  for (const CSide* side : {&sender, &receiver}) {
    const std::vector<CRepaints::CShown>& shown = side->repaints.shown;
    EXPECT_LE(shown.size(), static_cast<std::size_t>(101) + AT_ONCE)
        << (side == &sender ? "sender" : "receiver");
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().count, 0) << "the end is painted: the zeroed bar";
    EXPECT_EQ(shown.back().total, 0.0);
  }
  // The percent the receiver stood at while the line was silent was painted, even when the
  // step that reached it came inside the interval.
  const std::int32_t stalledPercent =
      CRepaintPacer::ShownPercent(stalledCount, static_cast<double>(BLOCKS));
  bool painted = false;
  for (const CRepaints::CShown& one : receiver.repaints.shown) {
    if (one.total == BLOCKS &&
        CRepaintPacer::ShownPercent(one.count, one.total) == stalledPercent) {
      painted = true;
    }
  }
  EXPECT_TRUE(painted) << "the " << stalledPercent << " % of block " << stalledCount;
}

// A host that shows no progress turns the repaints off: the counts still move, and nothing of
// them wakes its thread. With them on, a paced transfer whose percent changes with every block
// repaints every pacing interval.
TEST(ControlProgressRepaint, WithoutProgressRepaintsTheCountsMoveAndNothingWakesTheHost) {
  constexpr std::int32_t RATE = 921600;
  constexpr std::int32_t QUIET_BLOCKS = 100;  // a block's line time is a fifth of the interval
  constexpr std::size_t AT_ONCE = 8;
  for (const bool repaints : {true, false}) {
    SCOPED_TRACE(repaints ? "repaints on" : "repaints off");
    const CTransferFiles files("progress-quiet", "QUIET.BIN", QUIET_BLOCKS);
    ASSERT_TRUE(files.ready);
    const std::string& source = files.source;
    const std::string& inbox = files.inbox;

    testing::CNullModem modem;
    testing::CNullModemOptions options;
    options.baudRate = RATE;
    ASSERT_TRUE(modem.Start(options));
    CSide sender(modem.DeviceA());
    CSide receiver(modem.DeviceB());
    for (CSide* side : {&sender, &receiver}) {
      ASSERT_TRUE(side->control.SetLineRate(RATE));
      ASSERT_TRUE(side->control.SetProgressRepaints(repaints));
    }
    ASSERT_EQ(receiver.control.BeginReceiveFile(inbox, TRANSFER_YMODEM), RESULT_OK);
    ASSERT_EQ(sender.control.BeginSendFile(source, TRANSFER_YMODEM), RESULT_OK);
    EXPECT_FALSE(sender.control.SetProgressRepaints(!repaints)) << "refused while one runs";

    std::int32_t sentCounted = 0;
    std::int32_t receivedCounted = 0;
    ASSERT_TRUE(PumpUntil(
        [&] {
          sentCounted = std::max(sentCounted, sender.control.GetProgressCount());
          receivedCounted = std::max(receivedCounted, receiver.control.GetProgressCount());
          return sender.repaints.Done() && receiver.repaints.Done();
        },
        60s));
    EXPECT_EQ(sender.repaints.result, 0);
    ASSERT_EQ(receiver.repaints.result, 0);
    EXPECT_EQ(std::filesystem::file_size(inbox + "/QUIET.BIN"),
              static_cast<std::uintmax_t>(QUIET_BLOCKS * YMODEM_BLOCK));
    EXPECT_GT(sentCounted, QUIET_BLOCKS / 2) << "the sender's steps count";
    EXPECT_GT(receivedCounted, QUIET_BLOCKS / 2) << "the receiver's steps count";
    for (const CSide* side : {&sender, &receiver}) {
      const std::vector<CRepaints::CShown>& shown = side->repaints.shown;
      const char* which = side == &sender ? "sender" : "receiver";
      if (repaints) {
        EXPECT_GT(shown.size(), AT_ONCE) << which;
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back().count, 0) << "the end is painted: the zeroed bar";
      } else {
        EXPECT_TRUE(shown.empty()) << which << ": " << shown.size() << " repaints";
      }
    }
  }
}

}  // namespace
}  // namespace pelmora
