// A container saves and loads a control's properties whenever it likes, from the host's pump
// (IPersistStream / IPersistPropertyBag Save, GetSizeMax, Load), also while the control
// receives. Each protocol's receive here runs across the paced null-modem from a second
// control while the receiver's properties are saved and loaded on every pass of the host's
// pump: under ThreadSanitizer no access of the receive may race with them, and what the
// receive reports (the name the block sender gave, the YModem list) is the control's once the
// event has come, and is what the next save writes. The test thread is both controls' host
// thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"
#include "testing/control_line_end.h"
#include "testing/null_modem.h"
#include "testing/scratch_dir.h"

namespace pelmora::testing {
namespace {

using namespace std::chrono_literals;

struct CPumpCase {
  const char* name;
  std::int32_t code;
  int rounds;
};

class PropertiesDuringReceive : public ::testing::TestWithParam<CPumpCase> {};

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Saves the control's properties and loads them back, as a container does.
CMemoryPropertyExchange::Store SaveAndLoad(CPelmoraCtrl& control) {
  CMemoryPropertyExchange::Store store;
  CMemoryPropertyExchange save(ExchangeMode::Save, store);
  control.DoPropExchange(save);
  CMemoryPropertyExchange load(ExchangeMode::Load, store);
  control.DoPropExchange(load);
  return store;
}

// Pumps the host's messages until done() or the limit; between two pumps the container saves
// and loads the control's properties for a couple of milliseconds, as fast as it can.
bool PumpSaving(CPelmoraCtrl& control, const std::function<bool()>& done,
                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now > deadline) return false;
    while (std::chrono::steady_clock::now() < now + 2ms) SaveAndLoad(control);
    platform::PumpMessages();
  }
  return true;
}

TEST_P(PropertiesDuringReceive, SavesAndLoadsFromThePumpDoNotRaceTheReceive) {
  const CPumpCase c = GetParam();
  CNullModemOptions options;
  options.baudRate = 115200;
  CNullModem modem;
  ASSERT_TRUE(modem.Start(options));
  CScratchDir scratch{"property-pump"};
  CLineEnd sender(modem.DeviceA());
  CLineEnd receiver(modem.DeviceB());
  // 24 BHT records of 99 + 29 bytes; a few blocks of the other protocols.
  const std::string content(24 * 128 - 1, 'p');
  for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE(round);
    const std::string sentName = "r" + std::to_string(round) + "_sent.txt";
    const std::string source = scratch.File(sentName);
    std::ofstream(source, std::ios::binary) << content << round;
    std::string target = scratch.File("target" + std::to_string(round) + ".txt");
    std::string receiveArgument = target;
    if (c.code == TRANSFER_YMODEM) {
      receiveArgument = scratch.File("in" + std::to_string(round)) + "/";
      std::filesystem::create_directories(receiveArgument);
      target = receiveArgument + sentName;
    }
    if (c.code == TRANSFER_BHT) {
      sender.control.ClearBHTFieldsCounter();
      sender.control.AddBHTFieldSize(99);
      sender.control.AddBHTFieldSize(29);
      ASSERT_TRUE(sender.control.SetTransmissionName("STOCK").Accepted());
    } else {
      ASSERT_TRUE(sender.control.SetTransmissionName(sentName).Accepted());
    }
    // A block receive that expects no name takes any; the other receives report no name, and
    // the receiver's stays as it was.
    const std::string keptName = c.code == TRANSFER_BLOCK ? "" : "KEEP.ME";
    ASSERT_TRUE(receiver.control.SetTransmissionName(keptName).Accepted());
    sender.outcome = {};
    receiver.outcome = {};
    ASSERT_EQ(receiver.control.BeginReceiveFile(receiveArgument, c.code), 0);
    PumpSaving(
        receiver.control, [] { return false; }, 200ms);
    ASSERT_EQ(sender.control.BeginSendFile(source, c.code), 0);
    const bool ended = PumpSaving(
        receiver.control, [&] { return sender.outcome.Done() && receiver.outcome.Done(); }, 30s);
    if (!ended) {  // a hang must not hang the suite
      sender.control.BreakTransmission();
      receiver.control.BreakTransmission();
      PumpUntil([&] { return sender.outcome.Done() && receiver.outcome.Done(); }, 10s);
    }
    ASSERT_TRUE(ended) << "the transfer did not end";
    ASSERT_EQ(sender.outcome.result, RESULT_OK);
    ASSERT_EQ(receiver.outcome.result, RESULT_OK);
    EXPECT_EQ(receiver.outcome.events, 1);
    if (c.code != TRANSFER_BHT) {
      EXPECT_EQ(Read(target), Read(source));
    }

    const CMemoryPropertyExchange::Store saved = SaveAndLoad(receiver.control);
    const auto name = saved.find("TransmissionName");
    ASSERT_NE(name, saved.end());
    const std::string reported = c.code == TRANSFER_BLOCK ? sentName : keptName;
    EXPECT_EQ(receiver.control.GetTransmissionName(), reported);
    EXPECT_EQ(std::get<std::string>(name->second), reported) << "the save after the event";
    if (c.code == TRANSFER_YMODEM) {
      ASSERT_EQ(receiver.control.GetCountYModemFiles(), 1);
      EXPECT_EQ(receiver.control.GetYModemFile(0), target);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, PropertiesDuringReceive,
                         ::testing::Values(CPumpCase{"block", TRANSFER_BLOCK, 3},
                                           CPumpCase{"ymodem", TRANSFER_YMODEM, 2},
                                           CPumpCase{"bht", TRANSFER_BHT, 2}),
                         [](const ::testing::TestParamInfo<CPumpCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pelmora::testing
