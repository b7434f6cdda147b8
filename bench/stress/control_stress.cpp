// control_stress: random transfer lifecycles against a pseudo-terminal peer that is silent or
// chatters random bytes. Each cycle makes or reuses a control, begins a random transfer, and
// then breaks it, lets it run a little, abandons it, destroys the control's window or deletes
// the control. It checks that every accepted transfer that is neither abandoned nor deleted
// reports exactly one completion event, that none reports after its abandonment, and that
// every cycle ends within its bound. Any breach stops the program with FAIL and exit code 1.
//
//   control_stress [--cycles N] [--seconds S] [--seed N]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"
#include "testing/pty_pair.h"
#include "testing/scratch_dir.h"
#include "transfer/transfer_codes.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest a broken transfer may take to report (a BHT receive's closing wait included).
constexpr auto END_BOUND = 20s;
// The longest the destruction of a control or of its window may take.
constexpr auto DESTROY_BOUND = 10s;
// A cycle that has not ended after this long hangs: the watchdog fails the run.
constexpr auto CYCLE_BOUND = 60s;

// Counts the completion events of one control (OnCommEvent is not a completion).
class CCompletionCount : public CPelmoraEvents {
 public:
  // Runs on the host's thread.
  void OnCommEvent(std::int32_t, std::int32_t) override {}
  void OnEndRecTransmission(std::int32_t) override { ++count; }
  void OnEndSendTransmission(std::int32_t) override { ++count; }
  void OnErrorTransmission(std::int32_t) override { ++count; }
  int count = 0;
};

// A peer on the master side of a pseudo-terminal: it reads everything the control writes
// and, when chattering, writes random bytes at random moments.
class CPeer {
 public:
  // Runs on the program's thread.
  CPeer(bool chatters, std::uint32_t seed) : chatters(chatters) {
    thread = std::thread([this, seed] { Run(seed); });
  }
  ~CPeer() {
    stop = true;
    thread.join();
  }
  CPeer(const CPeer&) = delete;
  CPeer& operator=(const CPeer&) = delete;
  const std::string& Path() const { return pty.path; }
  bool Ok() const { return !pty.path.empty(); }

 private:
  // Runs on the peer's thread.
  void Run(std::uint32_t seed) {
    std::mt19937 random(seed);
    while (!stop.load()) {
      pty.Drain();
      if (chatters) {
        char noise[64];
        const std::size_t length = 1 + random() % sizeof noise;
        for (std::size_t i = 0; i < length; ++i) noise[i] = static_cast<char>(random());
        const ssize_t written = write(pty.master, noise, length);
        static_cast<void>(written);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 5));
    }
  }

  testing::CPtyPair pty;
  const bool chatters;
  std::atomic<bool> stop{false};
  std::thread thread;
};

enum class EAction { BREAK, RUN_THEN_BREAK, ABANDON, DESTROY_WINDOW, DELETE };

struct CTally {
  int cycles = 0;
  int accepted = 0;
  int refused = 0;
  int reported = 0;  // transfers that had to report, and did, once
  int silenced = 0;  // abandoned, window destroyed or deleted: reported nothing
  int controls = 0;
  std::chrono::milliseconds longestCycle{0};
};

[[noreturn]] void Fail(int cycle, const std::string& what) {
  std::fprintf(stderr, "FAIL at cycle %d: %s\n", cycle, what.c_str());
  std::exit(1);
}

// Runs on the host's thread: pumps until done() or limit.
bool PumpUntil(const std::function<bool()>& done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    platform::PumpMessages();
    platform::Sleep(1);
  }
  return true;
}

void PumpFor(Clock::duration time) {
  PumpUntil([] { return false; }, time);
}

class CStress {
 public:
  CStress(std::uint32_t seed, const std::string& dir)
      : random(seed), silent(false, seed + 1), chattering(true, seed + 2), dir(dir) {
    source = dir + "/source.bin";
    std::FILE* file = std::fopen(source.c_str(), "wb");
    if (file) {
      for (int i = 0; i < 3000; ++i) std::fputc('a' + i % 26, file);
      std::fclose(file);
    }
  }
  bool Ok() const { return silent.Ok() && chattering.Ok(); }

  // Runs on the host's thread: one cycle.
  void Cycle(int cycle) {
    const auto started = Clock::now();
    if (!control || random() % 8 == 0) NewControl(cycle);
    const int before = events.count;
    const std::int32_t begun = BeginRandom();
    if (begun != RESULT_OK) {
      // Busy after an abandon whose worker still runs, or refused without a window.
      if (begun != RESULT_BUSY && begun != RESULT_NOT_HANDLED) {
        Fail(cycle, "Begin answered " + std::to_string(begun));
      }
      ++tally.refused;
      if (begun == RESULT_NOT_HANDLED || random() % 2 == 0) DeleteControl(cycle);
      PumpFor(std::chrono::milliseconds(random() % 20));
      return Finish(cycle, started);
    }
    ++tally.accepted;
    PumpFor(std::chrono::milliseconds(random() % 30));
    switch (PickAction()) {
      case EAction::RUN_THEN_BREAK:
        PumpFor(std::chrono::milliseconds(100 + random() % 400));
        [[fallthrough]];
      case EAction::BREAK:
        control->BreakTransmission();
        if (!PumpUntil([&] { return events.count > before; }, END_BOUND)) {
          Fail(cycle, "a broken transfer reported nothing");
        }
        PumpFor(std::chrono::milliseconds(random() % 10));
        if (events.count != before + 1) Fail(cycle, "more than one event for one transfer");
        ++tally.reported;
        break;
      case EAction::ABANDON: {
        Timed(cycle, "AbandonTransfer", [&] { control->AbandonTransfer(); });
        if (events.count != before) {
          // The transfer may have ended by itself just before the abandon and reported then.
          if (events.count != before + 1 || !endedBeforeAbandon) {
            Fail(cycle, "an abandoned transfer reported");
          }
        }
        const int atAbandon = events.count;
        PumpFor(std::chrono::milliseconds(random() % 200));
        if (events.count != atAbandon) Fail(cycle, "an event after the abandon");
        ++tally.silenced;
        break;
      }
      case EAction::DESTROY_WINDOW: {
        Timed(cycle, "DestroyWindow", [&] { control->DestroyWindow(); });
        const int atDestroy = events.count;
        PumpFor(std::chrono::milliseconds(random() % 100));
        if (events.count != atDestroy || atDestroy > before + (endedBeforeAbandon ? 1 : 0)) {
          Fail(cycle, "an event after the window went");
        }
        if (control->BeginReceiveBHT() != RESULT_NOT_HANDLED) {
          Fail(cycle, "a Begin accepted without a window");
        }
        DeleteControl(cycle);
        ++tally.silenced;
        break;
      }
      case EAction::DELETE:
        DeleteControl(cycle);
        ++tally.silenced;
        break;
    }
    endedBeforeAbandon = false;
    Finish(cycle, started);
  }

  // Runs on the host's thread.
  void DeleteControl(int cycle) {
    if (!control) return;
    Timed(cycle, "deleting the control", [&] { control.reset(); });
    // Nothing may arrive for a control that is gone (its sink stays alive to see it).
    const int atDelete = events.count;
    PumpFor(2ms);
    if (events.count != atDelete) Fail(cycle, "an event after the control was deleted");
  }

  const CTally& Tally() const { return tally; }

 private:
  // Runs on the host's thread.
  void NewControl(int cycle) {
    DeleteControl(cycle);
    events.count = 0;
    control = std::make_unique<CPelmoraCtrl>(&events);
    control->ResetState();
    control->SetBaudRate(BaudIndexOf(115200));
    const CPeer& peer = random() % 2 ? chattering : silent;
    control->SetPortDevice(1, peer.Path());
    ++tally.controls;
  }

  // Runs on the host's thread: a random transfer over port 1.
  std::int32_t BeginRandom() {
    control->ClearBHTFieldsCounter();
    control->AddBHTFieldSize(10);
    control->ClearYModemFiles();
    control->AddYModemFile(source);
    switch (random() % 9) {
      case 0:
        return control->BeginSendFile(source, TRANSFER_YMODEM);
      case 1:
        return control->BeginSendFile("", TRANSFER_YMODEM);  // the batch list
      case 2:
        return control->BeginReceiveFile(dir, TRANSFER_YMODEM);
      case 3:
        return control->BeginSendFile(source, TRANSFER_BLOCK);
      case 4:
        return control->BeginReceiveFile(dir + "/block.out", TRANSFER_BLOCK);
      case 5:
        return control->BeginSendFile(source, TRANSFER_BHT);
      case 6:
        return control->BeginReceiveFile(dir + "/bht.out", TRANSFER_BHT);
      case 7:
        return control->BeginReceiveBHT();
      default:
        control->SetBHTBuffer("0123456789");
        return control->BeginSendBHT();
    }
  }

  EAction PickAction() {
    const unsigned roll = random() % 20;
    if (roll < 8) return EAction::BREAK;
    if (roll < 11) return EAction::RUN_THEN_BREAK;
    if (roll < 14) return EAction::ABANDON;
    if (roll < 16) return EAction::DESTROY_WINDOW;
    return EAction::DELETE;
  }

  // Runs on the host's thread: call, within DESTROY_BOUND. An event that lands before the
  // call (the transfer ended by itself) is allowed once.
  void Timed(int cycle, const char* what, const std::function<void()>& call) {
    PumpFor(0ms);
    endedBeforeAbandon = control && control->GetActiveTransferCode() == 0;
    const auto started = Clock::now();
    call();
    if (Clock::now() - started > DESTROY_BOUND) Fail(cycle, std::string(what) + " took too long");
  }

  void Finish(int cycle, Clock::time_point started) {
    static_cast<void>(cycle);
    ++tally.cycles;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (took > tally.longestCycle) tally.longestCycle = took;
  }

  std::mt19937 random;
  CPeer silent;
  CPeer chattering;
  std::string dir;
  std::string source;
  CCompletionCount events;
  std::unique_ptr<CPelmoraCtrl> control;
  bool endedBeforeAbandon = false;
  CTally tally;
};

int Main(int argc, char** argv) {
  int cycles = 2000;
  int seconds = 600;
  std::uint32_t seed = static_cast<std::uint32_t>(std::time(nullptr));
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--cycles") == 0) {
      cycles = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--seed") == 0) {
      seed = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: control_stress [--cycles N] [--seconds S] [--seed N]\n");
      return 2;
    }
  }
  // Static, so that the folder goes also when Fail ends the program with std::exit.
  static testing::CScratchDir scratch("stress");
  if (!scratch.Ok()) {
    std::fprintf(stderr, "FAIL: no scratch folder\n");
    return 1;
  }
  const auto started = Clock::now();
  {
    CStress stress(seed, scratch.Path());
    if (!stress.Ok()) {
      std::fprintf(stderr, "FAIL: no pseudo-terminal\n");
      return 1;
    }
    const auto deadline = started + std::chrono::seconds(seconds);
    std::atomic<int> cycle{0};
    std::atomic<bool> done{false};
    std::atomic<Clock::rep> cycleStarted{Clock::now().time_since_epoch().count()};
    std::thread watchdog([&] {
      while (!done.load()) {
        const Clock::time_point since{Clock::duration(cycleStarted.load())};
        if (Clock::now() - since > CYCLE_BOUND) Fail(cycle.load(), "the cycle hangs");
        std::this_thread::sleep_for(100ms);
      }
    });
    for (; cycle.load() < cycles && Clock::now() < deadline; ++cycle) {
      cycleStarted = Clock::now().time_since_epoch().count();
      stress.Cycle(cycle.load());
    }
    cycleStarted = Clock::now().time_since_epoch().count();
    stress.DeleteControl(cycle.load());
    done = true;
    watchdog.join();
    const CTally& t = stress.Tally();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    std::printf(
        "seed %u: %d cycles in %lld ms (%d controls): %d accepted, %d refused busy or windowless; "
        "%d reported exactly once, %d abandoned, window destroyed or deleted and silent; "
        "longest cycle %lld ms\n",
        seed, t.cycles, static_cast<long long>(took), t.controls, t.accepted, t.refused, t.reported,
        t.silenced, static_cast<long long>(t.longestCycle.count()));
    if (t.reported + t.silenced != t.accepted) {
      std::fprintf(stderr, "FAIL: %d accepted transfers unaccounted for\n",
                   t.accepted - t.reported - t.silenced);
      return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace pelmora

int main(int argc, char** argv) { return pelmora::Main(argc, argv); }
