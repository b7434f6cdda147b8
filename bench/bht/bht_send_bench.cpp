// The BHT send's time per record at 19200, 115200 and 256000 bit/s across the paced null-modem,
// with the scripted terminal answering every frame at once, with the control's turnaround pauses
// made and not made (the BHT send has no turnaround pause of its own: both rows should agree).
// The records the terminal acknowledged are compared with the file.
//
// Floor: every wait of the send is made of whole 100-ms pauses (PAUSE_MS) and looks for the
// answer only after each, so a frame costs ceil((frame + ACK on the wire) / 100 ms) pauses; the
// opening ENQ and the closing EOT cost one pause each. No other pause lies on the path of a
// send that the terminal answers at once (the control adds none after a BHT send). The ratio
// measured / floor shows what the send adds beyond its own pauses.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"
#include "testing/bht_terminal.h"
#include "testing/event_recorder.h"
#include "testing/null_modem.h"

namespace {

using namespace pelmora;
using Clock = std::chrono::steady_clock;

// Runs on the calling (host's) thread. Returns false when the send failed.
bool Measure(int rate, int records, int recordLength, bool turnaround) {
  testing::CNullModemOptions options;
  options.baudRate = rate;
  testing::CNullModem modem;
  if (!modem.Start(options)) return false;
  testing::CBhtDeviceLine line;
  if (!line.Open(modem.DeviceB())) return false;

  const auto path = std::filesystem::temp_directory_path() / "pelmora-bht-bench.dat";
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < records * recordLength; ++i) out.put(static_cast<char>('A' + i % 26));
  }

  testing::CEventRecorder events;
  CPelmoraCtrl control(&events);
  control.ResetState();
  control.SetTurnaroundPauses(turnaround);
  control.SetPortDevice(1, modem.DeviceA());
  control.SetPortNumber(1);
  control.SetBaudRate(BaudIndexOf(rate));
  control.SetTransmissionName("BENCH");
  control.ClearBHTFieldsCounter();
  int left = recordLength;
  while (left > 0) {
    const int size = left > 99 ? 99 : left;
    control.AddBHTFieldSize(size);
    left -= size;
  }

  std::atomic<bool> stop{false};
  testing::CBhtReceiveScript script;
  script.linger = std::chrono::seconds(600);
  script.limit = std::chrono::seconds(600);
  testing::CBhtReceivedFile received;
  std::thread terminal(
      [&] { received = testing::ReceiveFile(line, script, [&] { return stop.load(); }); });

  const auto start = Clock::now();
  control.BeginSendFile(path.string(), TRANSFER_BHT);
  while (!events.Done()) {
    platform::PumpMessages();
    platform::Sleep(1);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  terminal.join();
  std::string sent;
  {
    std::ifstream in(path, std::ios::binary);
    sent.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove(path);
  if (events.result != 0) {
    std::printf("%6d bit/s: send failed with %d\n", rate, events.result);
    return false;
  }
  std::string arrived;
  for (const std::string& record : received.records) arrived += record;
  if (arrived != sent) {
    std::printf("%6d bit/s: the terminal holds %zu records that differ from the file\n", rate,
                received.records.size());
    return false;
  }

  const double character = testing::CNullModem::CharacterSeconds(options);
  const int fields = (recordLength + 98) / 99;
  const double headingWire = (22 + 2 * fields + 1) * character;  // heading and its ACK
  const double recordWire = (recordLength + 3 + 1) * character;  // frame and its ACK
  auto pauses = [](double wire) { return std::ceil(wire / 0.1 + 1e-9) * 0.1; };
  const double floor =
      0.1 /* ENQ */ + pauses(headingWire) + records * pauses(recordWire) + 0.1 /* EOT */;
  const double wire = headingWire + records * recordWire;
  std::printf(
      "%6d bit/s, turnaround %-5s, %4d records of %3d bytes: %6.1f ms per frame, floor %6.1f ms "
      "(wire %5.2f ms), ratio %.3f\n",
      rate, turnaround ? "pause" : "none", records, recordLength, 1000 * seconds / (records + 1),
      1000 * floor / (records + 1), 1000 * wire / (records + 1), seconds / floor);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 50;
  bool ok = true;
  for (int rate : {19200, 115200, 256000}) {
    for (const bool turnaround : {true, false}) {
      ok = Measure(rate, records, 15, turnaround) && ok;
      ok = Measure(rate, records, 500, turnaround) && ok;
    }
  }
  return ok ? 0 : 1;
}
