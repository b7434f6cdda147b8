// ymodem_bench: YModem batch throughput and CPU cost across the paced virtual null-modem, our
// `pelmora` tool against lrzsz's `sb -k` and `rb`, every pairing:
//
//   ours -> ours, sb -k -> rb, ours -> rb, sb -k -> ours
//
// ours with both turnaround settings (`--turnaround none`, the tool's default, and `pause`).
// The legs alternate within each round, so a slow spell of the machine hits every leg alike.
//
// Each leg is timed from the receiver's start (the sender already waits) to the receiver's
// completion: the receiver has exited and the received file is complete. The sender then gets
// a bounded grace to end by itself and is stopped after it: lrzsz's rb exits without waiting
// to see its last ACK arrive, and sb may wait long for an ACK that never came. Every received
// file is compared byte for byte with the file sent. CPU is the user+sys time of each side's
// process (getrusage of the child, through wait4), per MiB moved.
//
// The line is traced in every leg; the trace of an exact leg gives its data phase: the
// throughput from the first data block to the last one's ACK, as a share of the line's rate
// and of stop and wait's limit (1024 of every 1030 characters), and each side's turnaround as
// the idle line between a block and its ACK (receiver) and between the ACK and the next block
// (sender), medians over the blocks.
//
// Every child is bounded: a receiver that has not finished within three times the line time
// plus half a minute is stopped and its leg counts as failed. No pass/fail thresholds: the exit
// status is 1 only when a leg failed (a wrong file, a failed side, a timeout).
//
// usage: ymodem_bench [--quick] [--rounds N] [--rates R,R,...] [--legs N,...] [--seconds S]
//                     [--keep DIR] [--pelmora PATH]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "testing/null_modem.h"

#ifndef PELMORA_CLI_PATH
#define PELMORA_CLI_PATH "pelmora"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace pelmora;

constexpr const char* FILE_NAME = "BENCH.BIN";
constexpr double MIB = 1024.0 * 1024.0;
constexpr int DEFAULT_ROUNDS = 3;
// The sender is up and waiting for the receiver's first 'C' before the receiver starts.
constexpr auto SENDER_HEAD_START = std::chrono::milliseconds(500);
// Once the receiver is done, the sender may still wait for an answer; then it is stopped.
constexpr auto SENDER_GRACE = std::chrono::seconds(5);
constexpr auto TERM_GRACE = std::chrono::seconds(2);
constexpr auto POLL = std::chrono::milliseconds(1);
constexpr int LIMIT_FACTOR = 3;
constexpr auto LIMIT_MARGIN = std::chrono::seconds(30);

std::atomic<bool> interrupted{false};

// Runs on whichever thread takes the signal: asks the run to stop after the current wait.
void OnInterrupt(int) { interrupted = true; }

struct CRatePlan {
  int baud;
  std::size_t bytes;
};

// Sizes for about six seconds of wire time at each rate, so that a full round stays short.
// 921600 and 4000000 are beyond the control's rates: what USB adapters reach, and the top of
// the tool's range (the null-modem paces any rate).
const std::vector<CRatePlan> FULL_PLAN = {{9600, 6 << 10},     {57600, 32 << 10},
                                          {115200, 64 << 10},  {256000, 150 << 10},
                                          {921600, 512 << 10}, {4000000, 2 << 20}};
const std::vector<CRatePlan> QUICK_PLAN = {{9600, 2 << 10},     {57600, 8 << 10},
                                           {115200, 16 << 10},  {256000, 40 << 10},
                                           {921600, 128 << 10}, {4000000, 512 << 10}};
// A file of whole 1 KiB blocks that takes about `seconds` of wire at baud (8N1: 10 bits a
// character).
std::size_t BytesForSeconds(int baud, double seconds) {
  const double bytes = seconds * baud / 10.0;
  return static_cast<std::size_t>(std::max(1.0, bytes / 1024.0)) * 1024;
}

// Stop and wait with 1 KiB blocks: at best 1024 data bytes for every 1030 characters on the
// line (the block of 1029 and its ACK).
constexpr double STOP_AND_WAIT_LIMIT = 1024.0 / 1030.0;

// The floor of ours -> ours, from the receiver's start (the sender already waiting; one file
// of 1 KiB blocks), in seconds: every frame and answer on the wire and every pause the exchange
// prescribes on its critical path. The receiver's C; its 100 ms once block 0 begins to arrive
// (block 0 is on the wire meanwhile); ACK C; the sender's 100 ms; per data block the sender's
// 1 ms turnaround, the block, the receiver's 10 ms turnaround and its ACK (the turnarounds
// with pause only); the sender's 1 ms before the EOT, the EOT, the receiver's 100 ms, ACK,
// 100 ms, C; the sender's 10 ms before the end of batch, that block, the receiver's 100 ms,
// ACK, 100 ms.
double FloorSeconds(std::size_t bytes, double character, bool turnaround) {
  constexpr double MS = 0.001;
  constexpr double BLOCK = 1029;  // STX, number, complement, 1024 data bytes, CRC
  constexpr double BLOCK_ZERO = 133;
  const double blocks = static_cast<double>((bytes + 1023) / 1024);
  const double turn = turnaround ? (1 + 10) * MS : 0;
  const double start = character + 100 * MS + 2 * character + 100 * MS;
  const double data = blocks * (turn + (BLOCK + 1) * character);
  const double end = MS + character + 100 * MS + character + 100 * MS + character + 10 * MS +
                     BLOCK_ZERO * character + 100 * MS + character + 100 * MS;
  return start + data + end;
}

enum class CPeer { OURS, LRZSZ };

struct CLeg {
  CPeer sender;
  CPeer receiver;
  const char* turnaround;  // ours only: "none" or "pause"; nullptr for lrzsz to lrzsz

  std::string Name() const {
    std::string name = sender == CPeer::OURS ? "ours" : "sb -k";
    name += " -> ";
    name += receiver == CPeer::OURS ? "ours" : "rb";
    if (turnaround != nullptr) name += std::string(" (") + turnaround + ")";
    return name;
  }
  bool IsReference() const { return sender == CPeer::LRZSZ && receiver == CPeer::LRZSZ; }
};

// The order of one round: the four pairings with --turnaround none, then ours again with pause.
const std::vector<CLeg> LEGS = {
    {CPeer::OURS, CPeer::OURS, "none"},   {CPeer::LRZSZ, CPeer::LRZSZ, nullptr},
    {CPeer::OURS, CPeer::LRZSZ, "none"},  {CPeer::LRZSZ, CPeer::OURS, "none"},
    {CPeer::OURS, CPeer::OURS, "pause"},  {CPeer::OURS, CPeer::LRZSZ, "pause"},
    {CPeer::LRZSZ, CPeer::OURS, "pause"},
};

struct COptions {
  bool quick = false;
  int rounds = 0;  // 0: the mode's default
  std::vector<int> rates;
  std::vector<std::size_t> legs;  // 0-based indices into LEGS; empty: all
  std::string pelmora = PELMORA_CLI_PATH;
  fs::path keep;  // when set: the logs of each failed leg are copied here
  // When set: each rate's file is sized for about this many seconds of wire instead of the
  // plan's six, so that the fixed cost of a run (the start of each process, the handshake and
  // the end phase) weighs less in the CPU per MiB.
  double seconds = 0;
};

// One child process: its id, how it ended and what CPU it used.
struct CChild {
  pid_t pid = -1;
  bool ended = false;
  bool stopped = false;  // ended by our signal
  int status = 0;
  double cpuSeconds = 0;
  Clock::time_point endedAt;

  std::string Outcome() const {
    if (!ended) return "running";
    if (stopped) return "stopped";
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + std::to_string(WTERMSIG(status));
    return "?";
  }
  bool ExitedZero() const {
    return ended && !stopped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

// The data phase as the line's trace shows it: from the first data block's first character to
// the ACK of the last one. The gaps are the idle line between two characters (each delivery
// time less one character time): sender, from the ACK to the next block's first character;
// receiver, from a block's last character to its ACK. Medians over the blocks.
struct CDataPhase {
  bool read = false;
  int blocks = 0;
  double ofLine = 0;  // data bytes per second over the line's characters per second
  double senderGapMs = 0;
  double receiverGapMs = 0;
};

struct CLegRun {
  bool exact = false;
  double seconds = 0;
  double senderCpu = 0;
  double receiverCpu = 0;
  bool senderStopped = false;
  std::string note;
  CDataPhase phase;  // read from the line's trace
};

// Runs on the main thread. Reaps the child when it has ended; true once it has.
bool Reap(CChild& child) {
  if (child.ended || child.pid < 0) return true;
  int status = 0;
  rusage usage{};
  const pid_t got = ::wait4(child.pid, &status, WNOHANG, &usage);
  if (got != child.pid) return false;
  child.ended = true;
  child.status = status;
  child.endedAt = Clock::now();
  child.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  return true;
}

// Runs on the main thread. SIGTERM, a bounded wait, then SIGKILL; the child is reaped.
void Stop(CChild& child) {
  if (Reap(child)) return;
  ::kill(child.pid, SIGTERM);
  const auto deadline = Clock::now() + TERM_GRACE;
  while (!Reap(child) && Clock::now() < deadline) std::this_thread::sleep_for(POLL);
  if (!child.ended) {
    ::kill(child.pid, SIGKILL);
    while (!Reap(child)) std::this_thread::sleep_for(POLL);
  }
  child.stopped = true;
}

// Runs on the main thread. A child in `directory` with the line end (or /dev/null) as stdin and
// stdout and its stderr in `log`. posix_spawn, not fork: the child then shares the bench's
// memory until its exec instead of copying and tearing down a copy of it, work that would count
// in the child's CPU and grow with the traces the bench keeps; what a child's CPU shows is the
// program's own.
CChild Spawn(const fs::path& directory, const std::string& stdio, const fs::path& log,
             std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  ::posix_spawn_file_actions_addopen(&actions, 0, stdio.c_str(), O_RDWR | O_NOCTTY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  CChild child;
  pid_t pid = -1;
  const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  child.pid = failed == 0 ? pid : -1;
  if (failed != 0) {
    child.ended = true;
    child.status = 127 << 8;  // as a shell reports a command it could not run
  }
  return child;
}

bool SameContent(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  return std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>());
}

// The received folder holds exactly the file sent, byte for byte.
bool ArrivedExact(const fs::path& into, const fs::path& source, std::string& note) {
  std::error_code error;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(into, error)) {
    names.push_back(entry.path().filename().string());
  }
  if (names.size() != 1 || names[0] != FILE_NAME) {
    note = "received folder holds";
    for (const auto& n : names) note += " " + n;
    if (names.empty()) note += " nothing";
    return false;
  }
  if (!SameContent(into / FILE_NAME, source)) {
    note = "received file differs";
    return false;
  }
  return true;
}

// The end of a side's log, progress lines (ended by CR) included, on one line.
std::string LogTail(const fs::path& log) {
  constexpr std::size_t TAIL = 240;
  std::ifstream in(log, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > TAIL) text = "..." + text.substr(text.size() - TAIL);
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = '|';
  }
  return text;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// The null-modem's trace: "seconds A>B hex..." per delivery (a "drop" after the direction
// marks a lost character). A is the sender's end. Each byte with its delivery time.
struct CTraceByte {
  std::uint8_t byte;
  double at;
};
void ReadTrace(const fs::path& trace, std::vector<CTraceByte>& toReceiver,
               std::vector<double>& acks) {
  constexpr std::uint8_t ACK = 0x06;
  std::ifstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    double at = 0;
    std::string direction, item;
    if (!(fields >> at >> direction)) continue;
    const bool forward = direction == "A>B";
    while (fields >> item) {
      if (item == "drop") break;
      const auto byte = static_cast<std::uint8_t>(std::strtoul(item.c_str(), nullptr, 16));
      if (forward) {
        toReceiver.push_back({byte, at});
      } else if (byte == ACK) {
        acks.push_back(at);
      }
    }
  }
}

// The data phase of one leg from its trace (read false when it shows no data block).
CDataPhase DataPhase(const fs::path& trace, double character) {
  constexpr std::uint8_t SOH = 0x01, STX = 0x02;
  constexpr std::size_t SHORT_BLOCK = 133, LONG_BLOCK = 1029;
  std::vector<CTraceByte> forward;
  std::vector<double> acks;
  ReadTrace(trace, forward, acks);
  struct CSpan {
    double first, last;
  };
  std::vector<CSpan> blocks;
  for (std::size_t i = 0; i < forward.size();) {
    const std::uint8_t lead = forward[i].byte;
    if (lead == STX && i + LONG_BLOCK <= forward.size()) {
      blocks.push_back({forward[i].at, forward[i + LONG_BLOCK - 1].at});
      i += LONG_BLOCK;
    } else {
      i += lead == SOH && i + SHORT_BLOCK <= forward.size() ? SHORT_BLOCK : 1;
    }
  }
  CDataPhase phase;
  if (blocks.empty()) return phase;
  std::vector<double> senderGaps, receiverGaps;
  double lastAck = 0;
  for (std::size_t j = 0; j < blocks.size(); ++j) {
    const auto ack = std::lower_bound(acks.begin(), acks.end(), blocks[j].last);
    if (ack == acks.end()) return phase;
    lastAck = *ack;
    receiverGaps.push_back(*ack - character - blocks[j].last);
    if (j + 1 < blocks.size() && *ack <= blocks[j + 1].first) {
      senderGaps.push_back(blocks[j + 1].first - character - *ack);
    }
  }
  const double seconds = lastAck - blocks.front().first + character;
  phase.read = true;
  phase.blocks = static_cast<int>(blocks.size());
  phase.ofLine = 1024.0 * static_cast<double>(blocks.size()) / seconds * character;
  phase.senderGapMs = 1000 * Median(senderGaps);
  phase.receiverGapMs = 1000 * Median(receiverGaps);
  return phase;
}

class CBench {
 public:
  CBench(COptions options, fs::path root) : options(std::move(options)), root(std::move(root)) {}

  // Runs on the main thread. False when any leg failed.
  bool Run();

 private:
  bool RunRate(const CRatePlan& plan, int rounds);
  CLegRun RunLeg(const CLeg& leg, const CRatePlan& plan, const fs::path& source,
                 const fs::path& work);
  std::vector<std::string> SenderCommand(const CLeg& leg, const CRatePlan& plan,
                                         const std::string& device) const;
  std::vector<std::string> ReceiverCommand(const CLeg& leg, const CRatePlan& plan,
                                           const std::string& device) const;
  void KeepLogs(const fs::path& work) const;
  void Report(const CRatePlan& plan, const std::vector<std::vector<CLegRun>>& runs) const;

  COptions options;
  fs::path root;
};

// Runs on the main thread.
std::vector<std::string> CBench::SenderCommand(const CLeg& leg, const CRatePlan& plan,
                                               const std::string& device) const {
  if (leg.sender == CPeer::LRZSZ) return {"sb", "-k", FILE_NAME};
  return {options.pelmora, "send",   "--device",
          device,          "--baud", std::to_string(plan.baud),
          "--protocol",    "ymodem", "--turnaround",
          leg.turnaround,  "-q",     FILE_NAME};
}

// Runs on the main thread.
std::vector<std::string> CBench::ReceiverCommand(const CLeg& leg, const CRatePlan& plan,
                                                 const std::string& device) const {
  if (leg.receiver == CPeer::LRZSZ) return {"rb", "-u"};
  return {options.pelmora, "receive", "--device",
          device,          "--baud",  std::to_string(plan.baud),
          "--protocol",    "ymodem",  "--turnaround",
          leg.turnaround,  "-q",      "."};
}

// Runs on the main thread. One leg on a fresh null-modem (nothing left on the line by an
// earlier leg's stopped sender can reach this one).
CLegRun CBench::RunLeg(const CLeg& leg, const CRatePlan& plan, const fs::path& source,
                       const fs::path& work) {
  CLegRun run;
  std::error_code error;
  fs::remove_all(work, error);
  const fs::path into = work / "in";
  fs::create_directories(into);
  testing::CNullModemOptions line;
  line.baudRate = plan.baud;
  // Every leg traces the line (the data phase is read from it); with --keep the trace is kept
  // with the logs when the leg fails.
  line.traceFile = (work / "line.trace").string();
  testing::CNullModem modem;
  if (!modem.Start(line)) {
    run.note = "the null-modem did not start";
    return run;
  }
  const double wire = static_cast<double>(plan.bytes) * testing::CNullModem::CharacterSeconds(line);
  const auto limit = std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(LIMIT_FACTOR * wire)) +
                     LIMIT_MARGIN;

  const bool senderOnLine = leg.sender == CPeer::LRZSZ;
  const bool receiverOnLine = leg.receiver == CPeer::LRZSZ;
  CChild sender = Spawn(source.parent_path(), senderOnLine ? modem.DeviceA() : "/dev/null",
                        work / "send.log", SenderCommand(leg, plan, modem.DeviceA()));
  std::this_thread::sleep_for(SENDER_HEAD_START);
  if (Reap(sender)) {
    run.note = "sender ended before the receiver started: " + sender.Outcome() + ", " +
               LogTail(work / "send.log");
    return run;
  }
  const auto start = Clock::now();
  CChild receiver = Spawn(into, receiverOnLine ? modem.DeviceB() : "/dev/null",
                          work / "receive.log", ReceiverCommand(leg, plan, modem.DeviceB()));
  while (!Reap(receiver) && Clock::now() - start < limit && !interrupted) {
    Reap(sender);
    std::this_thread::sleep_for(POLL);
  }
  if (!receiver.ended) {
    Stop(receiver);
    run.note = interrupted ? "interrupted" : "receiver did not finish in time";
  }
  run.seconds = std::chrono::duration<double>(receiver.endedAt - start).count();
  const auto graceEnd = Clock::now() + SENDER_GRACE;
  while (!Reap(sender) && Clock::now() < graceEnd && !interrupted)
    std::this_thread::sleep_for(POLL);
  if (!sender.ended) {
    Stop(sender);
    run.senderStopped = true;
  }
  modem.Stop();
  run.senderCpu = sender.cpuSeconds;
  run.receiverCpu = receiver.cpuSeconds;

  std::string arrival;
  const bool arrived = ArrivedExact(into, source, arrival);
  // The receiver's word alone proves nothing; the file must be there, whole and exact. A
  // sender stopped after the grace is no failure of the leg when the file arrived: lrzsz's sb
  // waits for an ACK that rb never leaves time for.
  const bool senderOk = sender.ExitedZero() || run.senderStopped;
  run.exact = arrived && receiver.ExitedZero() && senderOk && run.note.empty();
  if (!run.exact && run.note.empty()) {
    std::ostringstream note;
    note << "receiver " << receiver.Outcome() << " (" << LogTail(work / "receive.log")
         << "), sender " << sender.Outcome() << " (" << LogTail(work / "send.log") << ")";
    if (!arrived) note << ", " << arrival;
    run.note = note.str();
  }
  if (run.exact) run.phase = DataPhase(line.traceFile, testing::CNullModem::CharacterSeconds(line));
  if (!run.exact && !options.keep.empty()) KeepLogs(work);
  fs::remove_all(work, error);
  return run;
}

// Runs on the main thread. The failed leg's logs under --keep, named after the leg's folder.
void CBench::KeepLogs(const fs::path& work) const {
  std::error_code error;
  fs::create_directories(options.keep, error);
  const std::string prefix =
      work.parent_path().filename().string() + "-" + work.filename().string() + "-";
  for (const char* log : {"send.log", "receive.log", "line.trace"}) {
    fs::copy_file(work / log, options.keep / (prefix + log), fs::copy_options::overwrite_existing,
                  error);
  }
}

// Runs on the main thread. One line per leg: the median of the exact runs.
void CBench::Report(const CRatePlan& plan, const std::vector<std::vector<CLegRun>>& runs) const {
  testing::CNullModemOptions line;
  line.baudRate = plan.baud;
  const double lineBytesPerSecond = 1.0 / testing::CNullModem::CharacterSeconds(line);
  const double mib = static_cast<double>(plan.bytes) / MIB;
  auto exactOf = [&](std::size_t leg, auto field) {
    std::vector<double> values;
    for (const CLegRun& run : runs[leg]) {
      if (run.exact) values.push_back(field(run));
    }
    return values;
  };
  double reference = 0;
  for (std::size_t i = 0; i < LEGS.size(); ++i) {
    if (LEGS[i].IsReference())
      reference = Median(exactOf(i, [](const CLegRun& r) { return r.seconds; }));
  }
  std::printf(
      "\nYModem, %zu bytes at %d bit/s 8N1 (line rate %.0f bytes/s), median of the exact runs\n",
      plan.bytes, plan.baud, lineBytesPerSecond);
  std::printf("%-22s %5s %8s %8s %8s %7s %8s %8s %8s %7s\n", "leg", "exact", "seconds", "min",
              "max", "of line", "/ lrzsz", "cpu/MiB", "cpu/MiB", "sender");
  std::printf("%-22s %5s %8s %8s %8s %7s %8s %8s %8s %7s\n", "", "", "median", "", "", "", "",
              "sender", "receiver", "stopped");
  for (std::size_t i = 0; i < LEGS.size(); ++i) {
    if (runs[i].empty()) continue;
    const auto seconds = exactOf(i, [](const CLegRun& r) { return r.seconds; });
    const auto sendCpu = exactOf(i, [](const CLegRun& r) { return r.senderCpu; });
    const auto recvCpu = exactOf(i, [](const CLegRun& r) { return r.receiverCpu; });
    int stopped = 0;
    for (const CLegRun& run : runs[i]) stopped += run.senderStopped ? 1 : 0;
    const std::string exact = std::to_string(seconds.size()) + "/" + std::to_string(runs[i].size());
    if (seconds.empty()) {
      std::printf("%-22s %5s %8s\n", LEGS[i].Name().c_str(), exact.c_str(), "-");
      continue;
    }
    const double median = Median(seconds);
    const double fraction = static_cast<double>(plan.bytes) / median / lineBytesPerSecond;
    char ratio[16] = "-";
    if (reference > 0) std::snprintf(ratio, sizeof ratio, "%.3f", median / reference);
    std::printf("%-22s %5s %8.2f %8.2f %8.2f %7.3f %8s %8.3f %8.3f %5d/%zu\n",
                LEGS[i].Name().c_str(), exact.c_str(), median,
                *std::min_element(seconds.begin(), seconds.end()),
                *std::max_element(seconds.begin(), seconds.end()), fraction, ratio,
                Median(sendCpu) / mib, Median(recvCpu) / mib, stopped, runs[i].size());
  }
  std::printf("%-22s %6s %8s %8s %10s %10s   (data phase, from the line's trace)\n", "leg",
              "blocks", "of line", "of limit", "sender gap", "recv gap");
  for (std::size_t i = 0; i < LEGS.size(); ++i) {
    std::vector<double> ofLine, senderGap, receiverGap;
    int blocks = 0;
    for (const CLegRun& run : runs[i]) {
      if (!run.exact || !run.phase.read) continue;
      blocks = run.phase.blocks;
      ofLine.push_back(run.phase.ofLine);
      senderGap.push_back(run.phase.senderGapMs);
      receiverGap.push_back(run.phase.receiverGapMs);
    }
    if (ofLine.empty()) continue;
    std::printf("%-22s %6d %8.4f %8.4f %7.3f ms %7.3f ms\n", LEGS[i].Name().c_str(), blocks,
                Median(ofLine), Median(ofLine) / STOP_AND_WAIT_LIMIT, Median(senderGap),
                Median(receiverGap));
  }
  // CPU against lrzsz's behind the same peer: our sender and sb -k into rb, our receiver and
  // rb behind sb -k (the pairings with --turnaround none).
  auto cpuOf = [&](CPeer sender, CPeer receiver, bool ofSender) {
    for (std::size_t i = 0; i < LEGS.size(); ++i) {
      const CLeg& leg = LEGS[i];
      const bool none = leg.turnaround == nullptr || std::string(leg.turnaround) == "none";
      if (leg.sender != sender || leg.receiver != receiver || !none) continue;
      return Median(exactOf(
                 i,
                 [ofSender](const CLegRun& r) { return ofSender ? r.senderCpu : r.receiverCpu; })) /
             mib;
    }
    return 0.0;
  };
  const double sbCpu = cpuOf(CPeer::LRZSZ, CPeer::LRZSZ, true);
  const double rbCpu = cpuOf(CPeer::LRZSZ, CPeer::LRZSZ, false);
  const double ourSenderCpu = cpuOf(CPeer::OURS, CPeer::LRZSZ, true);
  const double ourReceiverCpu = cpuOf(CPeer::LRZSZ, CPeer::OURS, false);
  if (sbCpu > 0 && ourSenderCpu > 0) {
    std::printf("cpu/MiB into rb: our sender %.3f s, sb -k %.3f s (%.1f x)\n", ourSenderCpu, sbCpu,
                ourSenderCpu / sbCpu);
  }
  if (rbCpu > 0 && ourReceiverCpu > 0) {
    std::printf("cpu/MiB behind sb -k: our receiver %.3f s, rb %.3f s (%.1f x)\n", ourReceiverCpu,
                rbCpu, ourReceiverCpu / rbCpu);
  }
  const double character = 1.0 / lineBytesPerSecond;
  for (std::size_t i = 0; i < LEGS.size(); ++i) {
    const CLeg& leg = LEGS[i];
    if (leg.sender != CPeer::OURS || leg.receiver != CPeer::OURS) continue;
    const auto seconds = exactOf(i, [](const CLegRun& r) { return r.seconds; });
    if (seconds.empty()) continue;
    const double floor =
        FloorSeconds(plan.bytes, character, std::string(leg.turnaround) == "pause");
    std::printf("%-22s floor %.2f s (wire and prescribed pauses); floor / measured %.3f\n",
                leg.Name().c_str(), floor, floor / Median(seconds));
  }
  std::fflush(stdout);
}

// Runs on the main thread.
bool CBench::RunRate(const CRatePlan& plan, int rounds) {
  const fs::path folder = root / std::to_string(plan.baud);
  const fs::path out = folder / "out";
  fs::create_directories(out);
  const fs::path source = out / FILE_NAME;
  {
    std::mt19937 generator(static_cast<unsigned>(plan.baud));
    std::vector<char> content(plan.bytes);
    for (char& c : content) c = static_cast<char>(generator());
    std::ofstream(source, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  std::vector<std::vector<CLegRun>> runs(LEGS.size());
  bool allExact = true;
  for (int round = 1; round <= rounds && !interrupted; ++round) {
    for (std::size_t i = 0; i < LEGS.size() && !interrupted; ++i) {
      if (!options.legs.empty() &&
          std::find(options.legs.begin(), options.legs.end(), i) == options.legs.end()) {
        continue;
      }
      const fs::path work = folder / ("leg" + std::to_string(i) + "-" + std::to_string(round));
      CLegRun run = RunLeg(LEGS[i], plan, source, work);
      std::fprintf(stderr,
                   "%6d bit/s round %d %-22s %8.2f s  cpu %.2f + %.2f s  data %.4f of line, "
                   "gaps %.3f / %.3f ms  %s%s%s\n",
                   plan.baud, round, LEGS[i].Name().c_str(), run.seconds, run.senderCpu,
                   run.receiverCpu, run.phase.ofLine, run.phase.senderGapMs,
                   run.phase.receiverGapMs, run.exact ? "exact" : "FAILED",
                   run.senderStopped ? ", sender stopped after the grace" : "",
                   run.note.empty() ? "" : (": " + run.note).c_str());
      allExact = allExact && run.exact;
      runs[i].push_back(std::move(run));
    }
  }
  Report(plan, runs);
  return allExact;
}

// Runs on the main thread.
bool CBench::Run() {
  std::vector<CRatePlan> plan = options.quick ? QUICK_PLAN : FULL_PLAN;
  if (options.seconds > 0) {
    for (CRatePlan& rate : plan) rate.bytes = BytesForSeconds(rate.baud, options.seconds);
  }
  const int rounds = options.rounds > 0 ? options.rounds : options.quick ? 1 : DEFAULT_ROUNDS;
  bool ok = true;
  for (const CRatePlan& rate : plan) {
    if (!options.rates.empty() &&
        std::find(options.rates.begin(), options.rates.end(), rate.baud) == options.rates.end()) {
      continue;
    }
    ok = RunRate(rate, rounds) && ok;
  }
  return ok && !interrupted;
}

std::optional<COptions> ParseOptions(int argc, char** argv) {
  COptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--rounds" && hasValue) {
      options.rounds = std::atoi(argv[++i]);
      if (options.rounds < 1) return std::nullopt;
    } else if (arg == "--rates" && hasValue) {
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) {
        const int rate = std::atoi(item.c_str());
        const bool known = std::any_of(FULL_PLAN.begin(), FULL_PLAN.end(),
                                       [&](const CRatePlan& p) { return p.baud == rate; });
        if (!known) return std::nullopt;
        options.rates.push_back(rate);
      }
    } else if (arg == "--legs" && hasValue) {
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) {
        const int leg = std::atoi(item.c_str());
        if (leg < 1 || leg > static_cast<int>(LEGS.size())) return std::nullopt;
        options.legs.push_back(static_cast<std::size_t>(leg - 1));
      }
    } else if (arg == "--seconds" && hasValue) {
      options.seconds = std::atof(argv[++i]);
      if (!(options.seconds >= 1 && options.seconds <= 3600)) return std::nullopt;
    } else if (arg == "--keep" && hasValue) {
      options.keep = fs::absolute(argv[++i]);
    } else if (arg == "--pelmora" && hasValue) {
      // Absolute: each side runs in a folder of its own.
      options.pelmora = fs::absolute(argv[++i]).string();
    } else {
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<COptions> options = ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: ymodem_bench [--quick] [--rounds N] [--rates 9600,...,4000000] "
                 "[--legs N,...] [--seconds S] [--keep DIR] [--pelmora PATH]\nlegs:");
    for (std::size_t i = 0; i < LEGS.size(); ++i) {
      std::fprintf(stderr, " %zu %s%s", i + 1, LEGS[i].Name().c_str(),
                   i + 1 < LEGS.size() ? "," : "\n");
    }
    return 2;
  }
  if (::access(options->pelmora.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "ymodem_bench: %s is not executable\n", options->pelmora.c_str());
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  const fs::path root =
      fs::temp_directory_path() / ("pelmora-ymodem-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  CBench bench(*options, root);
  const bool ok = bench.Run();
  // The scratch folder goes also after a failure; a failed leg's note quotes both logs.
  std::error_code error;
  fs::remove_all(root, error);
  return ok ? 0 : 1;
}
