// run_shape_bench [--rounds N] [--wakes N]: what a run's shape costs in CPU on this machine.
//
// Each figure is the CPU (user + system, wait4's rusage) of a fresh child process (this program
// again, started with posix_spawn and told what to do) that does one thing and ends, the median
// over the rounds, with the variants interleaved so that the machine's load falls on all of them
// alike:
//
//   bare       the child ends at once: what any process costs to start and end;
//   threads K  the child creates K platform threads (created suspended, resumed, joined, as a
//              transfer's worker is) whose bodies return at once;
//   std K      the same with K plain std::threads, to show what the platform's wrapper adds;
//   sleeps N   the child sleeps N times for the gap (1 ms), as a thread that waits for the line;
//   wakes N    one such thread, and N turns handed to it and back through a mutex and a
//              condition variable, each after the gap: each turn wakes each side once after the
//              line's quiet, as an answer the worker waits for wakes the channel's event thread
//              and then the worker.
//
// It prints the medians, the cost of one thread ((threads 3 - bare) / 3) and of one wake of a
// thread by another ((wakes N - sleeps N - (threads 1 - bare)) / 2N). No pass/fail figures.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"

namespace {

constexpr int DEFAULT_ROUNDS = 60;
constexpr int DEFAULT_WAKES = 20;
constexpr int THREADS = 3;
constexpr std::chrono::milliseconds GAP{1};
constexpr const char* SELF = "/proc/self/exe";  // each child is this program again

// One variant: the child's arguments after --child, and what it does before it ends.
struct CVariant {
  std::string name;
  std::vector<std::string> arguments;
  std::vector<long> micros;
};

void CreateThreads(int count) {
  std::vector<std::unique_ptr<pelmora::platform::CThread>> threads;
  for (int i = 0; i < count; ++i) {
    auto thread = std::make_unique<pelmora::platform::CThread>();
    if (!thread->Create([] {})) std::_Exit(2);
    thread->Resume();
    threads.push_back(std::move(thread));
  }
  for (auto& thread : threads) thread->Join();
}

// The turn alternates: odd turns are the thread's, even ones the caller's.
void HandTurns(int turns) {
  std::mutex mutex;
  std::condition_variable changed;
  int turn = 0;
  pelmora::platform::CThread other;
  if (!other.Create([&] {
        for (int i = 0; i < turns; ++i) {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return turn % 2 == 1; });
          ++turn;
          changed.notify_all();
        }
      }))
    std::_Exit(2);
  other.Resume();
  for (int i = 0; i < turns; ++i) {
    std::this_thread::sleep_for(GAP);
    std::unique_lock lock(mutex);
    ++turn;
    changed.notify_all();
    changed.wait(lock, [&] { return turn % 2 == 0; });
  }
  other.Join();
}

// The child's CPU in microseconds, or -1 when it failed.
long MeasureChild(const std::vector<std::string>& arguments) {
  std::vector<std::string> words{SELF, "--child"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawn(&child, SELF, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

long Median(std::vector<long> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

int ParseCount(const char* text, const char* option) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1 || value > 100000) {
    std::fprintf(stderr, "run_shape_bench: %s needs a count from 1 to 100000\n", option);
    std::exit(1);
  }
  return static_cast<int>(value);
}

// What a child does: "bare", "threads K", "std K", "sleeps N" or "wakes N".
int RunChild(int argc, char** argv) {
  const std::string what = argc > 2 ? argv[2] : "";
  const int count = argc > 3 ? ParseCount(argv[3], "--child") : 0;
  if (what == "bare") return 0;
  if (what == "threads") {
    CreateThreads(count);
    return 0;
  }
  if (what == "std") {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back([] {});
    for (std::thread& thread : threads) thread.join();
    return 0;
  }
  if (what == "sleeps") {
    for (int i = 0; i < count; ++i) std::this_thread::sleep_for(GAP);
    return 0;
  }
  if (what == "wakes") {
    HandTurns(count);
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return RunChild(argc, argv);
  int rounds = DEFAULT_ROUNDS;
  int wakes = DEFAULT_WAKES;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = ParseCount(argv[++i], "--rounds");
    } else if (std::strcmp(argv[i], "--wakes") == 0 && i + 1 < argc) {
      wakes = ParseCount(argv[++i], "--wakes");
    } else {
      std::fprintf(stderr, "usage: run_shape_bench [--rounds N] [--wakes N]\n");
      return 1;
    }
  }
  std::vector<CVariant> variants;
  variants.push_back({"bare", {"bare"}, {}});
  variants.push_back({"threads 1", {"threads", "1"}, {}});
  variants.push_back(
      {"threads " + std::to_string(THREADS), {"threads", std::to_string(THREADS)}, {}});
  variants.push_back({"std " + std::to_string(THREADS), {"std", std::to_string(THREADS)}, {}});
  variants.push_back({"sleeps " + std::to_string(wakes), {"sleeps", std::to_string(wakes)}, {}});
  variants.push_back({"wakes " + std::to_string(wakes), {"wakes", std::to_string(wakes)}, {}});
  for (int round = 0; round < rounds; ++round) {
    for (CVariant& variant : variants) {
      const long micros = MeasureChild(variant.arguments);
      if (micros < 0) {
        std::fprintf(stderr, "run_shape_bench: the child for \"%s\" failed\n",
                     variant.name.c_str());
        return 1;
      }
      variant.micros.push_back(micros);
    }
  }
  std::printf("%d rounds, CPU per child process (median):\n", rounds);
  for (const CVariant& variant : variants)
    std::printf("  %-10s %6ld us\n", variant.name.c_str(), Median(variant.micros));
  const long bare = Median(variants[0].micros);
  const long one = Median(variants[1].micros);
  const long three = Median(variants[2].micros);
  const long sleeps = Median(variants[4].micros);
  const long turns = Median(variants[5].micros);
  std::printf("one thread: %.0f us; one wake: %.1f us\n", (three - bare) / double(THREADS),
              (turns - sleeps - (one - bare)) / (2.0 * wakes));
  return 0;
}
