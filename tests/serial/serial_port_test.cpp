// The serial channel over a pseudo-terminal: the test plays the far end on the master.
#include "serial/serial_port.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/message_loop.h"
#include "serial/posix/termios_line.h"
#include "tests/serial/serial_test_support.h"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using testing::CHostThread;
using testing::CPtyPeer;
using testing::CWatchdog;
using testing::Pattern;
using testing::WaitFor;

constexpr std::uint32_t MASK = EV_RXCHAR | EV_CTS;
constexpr int STORE = 10240;
constexpr int PORT = 1;

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.Ok());
    port.PortMap().SetDevice(PORT, peer.Path());
  }

  bool OpenDefault(int transmit = STORE, int receive = STORE) {
    return port.Open(PORT, 9600, 'N', 8, 0, MASK, transmit, receive);
  }

  // Opens, starts and points the notification at the host thread's window.
  void StartWith(CHostThread& host, int transmit = STORE, int receive = STORE) {
    port.SetOwnerWindow(host.Handle());
    ASSERT_TRUE(OpenDefault(transmit, receive));
    ASSERT_TRUE(port.StartEventThread());
    ASSERT_TRUE(port.IsRunning());
  }

  CWatchdog watchdog{30s, "serial channel test"};
  CPtyPeer peer;
  CSerialPort port;
};

TEST_F(SerialPortTest, BytesGoBothWaysAndNotifyTheHostThread) {
  CHostThread host(port);
  StartWith(host);
  const std::vector<std::uint8_t> out = {'h', 'e', 'l', 'l', 'o', 0x00, 0xFF};
  port.QueueSend(out.data(), static_cast<int>(out.size()));
  EXPECT_EQ(peer.Read(out.size(), 5s), out);

  const std::vector<std::uint8_t> in = {'w', 'o', 'r', 'l', 'd', 0x11, 0x13, 0x0D, 0x0A};
  ASSERT_TRUE(peer.Write(in, 5s));
  ASSERT_TRUE(WaitFor([&] { return host.Window().CollectedCount() >= in.size(); }, 5s));
  EXPECT_EQ(host.Window().Collected(), in);
  EXPECT_GE(host.Window().Notifications(), 1);
  EXPECT_EQ(host.Window().HandlerThread(), host.Id());
  EXPECT_EQ(port.GetStatistics().bytesDropped, 0u);
  EXPECT_TRUE(port.StopEventThread());
  EXPECT_FALSE(port.IsRunning());
}

TEST_F(SerialPortTest, LargeTransferBothWaysArrivesIntact) {
  CHostThread host(port);
  StartWith(host, STORE, 4 * 1024 * 1024);
  const std::vector<std::uint8_t> out = Pattern(1 << 20, 1);
  const std::vector<std::uint8_t> in = Pattern(1 << 20, 2);
  std::thread feeder([&] { EXPECT_TRUE(peer.Write(in, 20s)); });
  std::thread sender([&] {
    for (std::size_t at = 0; at < out.size(); at += 1029) {
      const int count = static_cast<int>(std::min<std::size_t>(1029, out.size() - at));
      port.QueueSend(out.data() + at, count);
    }
  });
  const std::vector<std::uint8_t> got = peer.Read(out.size(), 20s);
  sender.join();
  feeder.join();
  EXPECT_TRUE(got == out) << "sent bytes differ (" << got.size() << " of " << out.size() << ")";
  ASSERT_TRUE(WaitFor([&] { return host.Window().CollectedCount() >= in.size(); }, 20s));
  EXPECT_TRUE(host.Window().Collected() == in);
}

// The notice of an arrival is queued for the host's thread without waiting for it: while the
// host is busy with one, the channel still writes, and what arrives meanwhile is covered by
// at most one more notice, nothing lost, duplicated or reordered.
TEST_F(SerialPortTest, TheChannelDoesNotWaitForTheHostToHandleAnArrival) {
  CHostThread host(port);
  host.Window().Hold(true);
  StartWith(host);
  const std::vector<std::uint8_t> first = Pattern(50, 1);
  ASSERT_TRUE(peer.Write(first, 5s));
  ASSERT_TRUE(WaitFor([&] { return host.Window().Entered() == 1; }, 5s));
  const std::vector<std::uint8_t> out = Pattern(300, 2);
  port.QueueSend(out.data(), static_cast<int>(out.size()));
  EXPECT_EQ(peer.Read(out.size(), 3s), out) << "the writes waited for the host's thread";
  std::vector<std::uint8_t> in = first;
  for (int piece = 0; piece < 5; ++piece) {
    const std::vector<std::uint8_t> more = Pattern(40, 10 + piece);
    ASSERT_TRUE(peer.Write(more, 5s));
    in.insert(in.end(), more.begin(), more.end());
    std::this_thread::sleep_for(30ms);  // several drains while the host is busy
  }
  host.Window().Hold(false);
  ASSERT_TRUE(WaitFor([&] { return host.Window().CollectedCount() >= in.size(); }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(host.Window().Collected() == in);
  EXPECT_LE(host.Window().Notifications(), 2);
}

// One notice is outstanding until the bytes are taken; bytes that come after the take are
// notified again, so none waits unnoticed in the store.
TEST_F(SerialPortTest, UntakenBytesAreNotifiedOnceUntilTaken) {
  CHostThread host(port);
  host.Window().SetTaking(false);
  StartWith(host);
  const std::vector<std::uint8_t> first = {1, 2, 3};
  const std::vector<std::uint8_t> second = {4, 5};
  ASSERT_TRUE(peer.Write(first, 5s));
  ASSERT_TRUE(WaitFor([&] { return host.Window().Notifications() == 1; }, 5s));
  ASSERT_TRUE(peer.Write(second, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(host.Window().Notifications(), 1);
  EXPECT_EQ(port.TakeReceived(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  const std::vector<std::uint8_t> third = {6};
  ASSERT_TRUE(peer.Write(third, 5s));
  ASSERT_TRUE(WaitFor([&] { return host.Window().Notifications() == 2; }, 5s));
  EXPECT_EQ(port.TakeReceived(), third);
}

// A stream that comes a few bytes at a time is gathered: the host hears of it once per
// gathering (a few line times of characters), not once per piece, and gets every byte.
TEST_F(SerialPortTest, AStreamOfSmallPiecesIsGatheredIntoFewNotices) {
  CHostThread host(port);
  StartWith(host);
  constexpr int PIECES = 400;
  std::vector<std::uint8_t> in;
  for (int piece = 0; piece < PIECES; ++piece) {
    const std::vector<std::uint8_t> bytes = Pattern(2, piece);
    ASSERT_TRUE(peer.Write(bytes, 5s));
    in.insert(in.end(), bytes.begin(), bytes.end());
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(WaitFor([&] { return host.Window().CollectedCount() >= in.size(); }, 5s));
  EXPECT_TRUE(host.Window().Collected() == in);
  EXPECT_LE(host.Window().Notifications(), PIECES / 4);
}

// With an arrival handler the event thread hands every drain to it, on its own thread, and
// the owner window hears nothing; bytes are neither lost nor duplicated.
TEST_F(SerialPortTest, AnArrivalHandlerTakesTheBytesOnTheEventThread) {
  CHostThread host(port);
  std::mutex lock;
  std::vector<std::uint8_t> taken;
  std::thread::id handlerThread;
  port.SetArrivalHandler([&] {
    const std::vector<std::uint8_t> bytes = port.TakeReceived();
    const std::lock_guard<std::mutex> guard(lock);
    taken.insert(taken.end(), bytes.begin(), bytes.end());
    handlerThread = std::this_thread::get_id();
  });
  StartWith(host);
  const std::vector<std::uint8_t> in = Pattern(5000, 7);
  for (std::size_t at = 0; at < in.size(); at += 250) {
    ASSERT_TRUE(peer.Write(std::vector<std::uint8_t>(in.begin() + at, in.begin() + at + 250), 5s));
    std::this_thread::sleep_for(1ms);
  }
  const auto count = [&] {
    const std::lock_guard<std::mutex> guard(lock);
    return taken.size();
  };
  ASSERT_TRUE(WaitFor([&] { return count() >= in.size(); }, 5s));
  port.StopEventThread();
  EXPECT_EQ(taken, in);
  EXPECT_NE(handlerThread, host.Id());
  EXPECT_NE(handlerThread, std::this_thread::get_id());
  EXPECT_EQ(host.Window().Notifications(), 0);
  // The next run without a handler notifies the window again.
  port.SetArrivalHandler({});
  ASSERT_TRUE(OpenDefault());
  ASSERT_TRUE(port.StartEventThread());
  ASSERT_TRUE(peer.Write({1, 2, 3}, 5s));
  ASSERT_TRUE(WaitFor([&] { return host.Window().CollectedCount() >= 3; }, 5s));
}

// What the owner says it waits for shapes the gathering only: bytes that never make up the
// count still reach it, and so does the piece that completes it.
TEST_F(SerialPortTest, AwaitedBytesThatNeverAllComeStillArrive) {
  CHostThread host(port);
  StartWith(host);
  port.AwaitBytes(1000);
  const std::vector<std::uint8_t> few = Pattern(40, 9);
  ASSERT_TRUE(peer.Write(few, 5s));
  ASSERT_TRUE(WaitFor([&] { return host.Window().CollectedCount() >= few.size(); }, 5s));
  EXPECT_EQ(host.Window().Collected(), few);
  // The owner took 40; it now waits for 960 more, which come in pieces.
  port.AwaitBytes(960);
  std::vector<std::uint8_t> all = few;
  for (int piece = 0; piece < 15; ++piece) {
    const std::vector<std::uint8_t> bytes = Pattern(64, piece);
    ASSERT_TRUE(peer.Write(bytes, 5s));
    all.insert(all.end(), bytes.begin(), bytes.end());
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(WaitFor([&] { return host.Window().CollectedCount() >= all.size(); }, 5s));
  EXPECT_EQ(host.Window().Collected(), all);
}

TEST_F(SerialPortTest, FullReceiveStoreKeepsTheOldestBytes) {
  CHostThread host(port);
  host.Window().SetTaking(false);
  constexpr int SMALL = 1000;
  StartWith(host, STORE, SMALL);
  const std::vector<std::uint8_t> in = Pattern(3000, 3);
  ASSERT_TRUE(peer.Write(in, 5s));
  // Every byte is read from the driver (and the rest dropped): the line drains completely.
  int seen = -1;
  ASSERT_TRUE(WaitFor(
      [&] {
        const int now = host.Window().Notifications();
        const bool settled = now > 0 && now == seen;
        seen = now;
        if (!settled) std::this_thread::sleep_for(100ms);
        return settled;
      },
      5s));
  const std::vector<std::uint8_t> kept = port.TakeReceived();
  EXPECT_EQ(kept, std::vector<std::uint8_t>(in.begin(), in.begin() + SMALL));
  EXPECT_TRUE(port.TakeReceived().empty());
  // The rest is counted, not lost without a trace.
  EXPECT_EQ(port.GetStatistics().bytesDropped, in.size() - SMALL);
  EXPECT_EQ(port.GetStatistics().bytesReceived, in.size());
  // Room again: the next bytes are kept.
  const std::vector<std::uint8_t> later = {1, 2, 3};
  ASSERT_TRUE(peer.Write(later, 5s));
  ASSERT_TRUE(WaitFor([&] { return port.TakeReceived() == later; }, 5s));
  EXPECT_EQ(port.GetStatistics().bytesDropped, in.size() - SMALL);
}

TEST_F(SerialPortTest, TakeReceivedOnEmptyStoreGivesNothing) {
  EXPECT_TRUE(port.TakeReceived().empty());
  ASSERT_TRUE(OpenDefault());
  EXPECT_TRUE(port.TakeReceived().empty());
}

TEST_F(SerialPortTest, FailedOpenLeavesNothingOpenAndTheLockFree) {
  port.PortMap().SetDevice(2, "/nonexistent/ttyPelmora");
  EXPECT_FALSE(port.Open(2, 9600, 'N', 8, 0, MASK, STORE, STORE));
  EXPECT_FALSE(port.StartEventThread());  // nothing to watch
  EXPECT_FALSE(port.IsRunning());
  bool opened = false;
  std::thread other([&] { opened = OpenDefault(); });
  other.join();
  EXPECT_TRUE(opened);
}

TEST_F(SerialPortTest, PortNumberWithoutDeviceIsRefused) {
  EXPECT_FALSE(port.Open(0, 9600, 'N', 8, 0, MASK, STORE, STORE));
  EXPECT_FALSE(port.Open(33, 9600, 'N', 8, 0, MASK, STORE, STORE));
}

TEST_F(SerialPortTest, PortIsNotShared) {
  ASSERT_TRUE(OpenDefault());
  CSerialPort second;
  second.PortMap().SetDevice(PORT, peer.Path());
  EXPECT_FALSE(second.Open(PORT, 9600, 'N', 8, 0, MASK, STORE, STORE));
  port.Release();  // closes a port that no event thread was started for
  EXPECT_TRUE(second.Open(PORT, 9600, 'N', 8, 0, MASK, STORE, STORE));
}

TEST_F(SerialPortTest, StopWithoutThreadReturnsAtOnce) {
  const auto started = testing::Clock::now();
  EXPECT_TRUE(port.StopEventThread());
  ASSERT_TRUE(OpenDefault());
  EXPECT_TRUE(port.StopEventThread());
  EXPECT_LT(testing::Clock::now() - started, 2s);
}

TEST_F(SerialPortTest, StopEndsTheThreadAndClosesThePort) {
  CHostThread host(port);
  StartWith(host);
  EXPECT_TRUE(port.StopEventThread());
  EXPECT_FALSE(port.IsRunning());
  CSerialPort second;
  second.PortMap().SetDevice(PORT, peer.Path());
  EXPECT_TRUE(second.Open(PORT, 9600, 'N', 8, 0, MASK, STORE, STORE));
  // Bytes queued while no thread runs go out once one does.
  const std::vector<std::uint8_t> out = {7, 8, 9};
  second.QueueSend(out.data(), 3);
  ASSERT_TRUE(second.StartEventThread());
  EXPECT_EQ(peer.Read(3, 5s), out);
}

TEST_F(SerialPortTest, OpenWhileThreadRunsStopsItFirst) {
  CHostThread host(port);
  StartWith(host);
  // Would fail on the exclusive lock if the old thread still held the port.
  ASSERT_TRUE(OpenDefault());
  EXPECT_FALSE(port.IsRunning());
  ASSERT_TRUE(port.StartEventThread());
  const std::vector<std::uint8_t> in = {0x42};
  ASSERT_TRUE(peer.Write(in, 5s));
  ASSERT_TRUE(WaitFor([&] { return host.Window().CollectedCount() == 1; }, 5s));
}

TEST_F(SerialPortTest, BytesLeftAtStopStayUntilTaken) {
  CHostThread host(port);
  host.Window().SetTaking(false);
  StartWith(host);
  const std::vector<std::uint8_t> in = {5, 6, 7, 8};
  ASSERT_TRUE(peer.Write(in, 5s));
  ASSERT_TRUE(WaitFor([&] { return host.Window().Notifications() > 0; }, 5s));
  ASSERT_TRUE(port.StopEventThread());
  EXPECT_EQ(port.TakeReceived(), in);
}

TEST_F(SerialPortTest, QueueSendOfNothingSendsNothing) {
  CHostThread host(port);
  StartWith(host);
  const std::uint8_t bytes[] = {1, 2, 3};
  port.QueueSend(bytes, 0);
  port.QueueSend(bytes, -5);
  port.QueueSend(nullptr, 3);
  EXPECT_TRUE(peer.Read(1, 300ms).empty());
  port.QueueSend(bytes + 2, 1);
  EXPECT_EQ(peer.Read(2, 500ms), std::vector<std::uint8_t>{3});
}

TEST_F(SerialPortTest, QueueSendLargerThanTheStoreGrowsIt) {
  CHostThread host(port);
  StartWith(host, 16, STORE);
  // One call far beyond the store, then many while the far end reads nothing and the
  // pseudo-terminal is full: all of it arrives, in order.
  const std::vector<std::uint8_t> big = Pattern(200000, 4);
  port.QueueSend(big.data(), static_cast<int>(big.size()));
  std::vector<std::uint8_t> expected = big;
  for (int i = 0; i < 300; ++i) {
    const std::vector<std::uint8_t> piece = Pattern(700, 100 + i);
    port.QueueSend(piece.data(), static_cast<int>(piece.size()));
    expected.insert(expected.end(), piece.begin(), piece.end());
  }
  const std::vector<std::uint8_t> got = peer.Read(expected.size(), 20s);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

TEST_F(SerialPortTest, HostThreadStopsTheChannelWhileTheEventThreadWaitsInItsSend) {
  // This thread owns the window and does not pump: the event thread's notification blocks
  // until the stop, which must handle it while it waits.
  testing::CCollectingWindow window(port);
  ASSERT_TRUE(window.Create());
  port.SetOwnerWindow(window.Handle());
  ASSERT_TRUE(OpenDefault());
  ASSERT_TRUE(port.StartEventThread());
  ASSERT_TRUE(peer.Write({1, 2, 3}, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(window.Notifications(), 0);
  EXPECT_TRUE(port.StopEventThread());
  EXPECT_FALSE(port.IsRunning());
  EXPECT_GE(window.Notifications(), 1);
  window.Destroy();
}

// The far end goes away: the bytes that came before are delivered, then WM_LINE_LOST comes
// once, and the thread sleeps (no notification storm) until the stop, which returns at once.
TEST_F(SerialPortTest, HungUpLineIsReportedOnceAfterTheBytesBeforeIt) {
  CHostThread host(port);
  StartWith(host);
  const std::vector<std::uint8_t> in = {1, 2};
  ASSERT_TRUE(peer.Write(in, 5s));
  ASSERT_TRUE(WaitFor([&] { return host.Window().CollectedCount() == 2; }, 5s));
  EXPECT_FALSE(port.IsLineLost());
  peer.HangUp();
  ASSERT_TRUE(WaitFor([&] { return host.Window().LineLostNotifications() > 0; }, 2s));
  EXPECT_TRUE(port.IsLineLost());
  EXPECT_EQ(host.Window().CollectedBeforeLineLost(), 2u);
  const int before = host.Window().Notifications();
  const std::uint8_t out[] = {3};
  port.QueueSend(out, 1);  // dropped: the line is gone
  std::this_thread::sleep_for(1s);
  EXPECT_LE(host.Window().Notifications() - before, 1);
  EXPECT_EQ(host.Window().LineLostNotifications(), 1);
  const auto stopStarted = testing::Clock::now();
  EXPECT_TRUE(port.StopEventThread());
  EXPECT_LT(testing::Clock::now() - stopStarted, 500ms);
  EXPECT_FALSE(port.IsRunning());
  EXPECT_EQ(host.Window().Collected(), in);
}

// While it lives, the process may hold only `count` descriptors: a poll() of more fails with
// EINVAL, the descriptors already open stay usable.
class CDescriptorLimit {
 public:
  explicit CDescriptorLimit(rlim_t count) {
    ::getrlimit(RLIMIT_NOFILE, &previous);
    rlimit limit = previous;
    limit.rlim_cur = count;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ~CDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &previous); }
  CDescriptorLimit(const CDescriptorLimit&) = delete;
  CDescriptorLimit& operator=(const CDescriptorLimit&) = delete;

 private:
  rlimit previous{};
};

std::chrono::nanoseconds ProcessCpuTime() {
  timespec used{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// The event thread's poll() itself fails, and not by an interruption: that is the line lost,
// reported once with the system's reason, the thread sleeps instead of polling again (it used
// to take every failure for EINTR and spin for ever without a word), and the stop ends it.
TEST_F(SerialPortTest, AFailingPollIsTheLineLostOnceWithoutSpinning) {
  CHostThread host(port);
  StartWith(host);
  const std::vector<std::uint8_t> in = {1, 2};
  {
    CDescriptorLimit limit(2);        // the event thread polls three descriptors
    ASSERT_TRUE(peer.Write(in, 5s));  // wakes the thread into its next, failing poll
    ASSERT_TRUE(WaitFor([&] { return host.Window().LineLostNotifications() > 0; }, 2s));
    EXPECT_TRUE(port.IsLineLost());
    EXPECT_EQ(port.GetLastFailure().step, EPortFailure::LINE);
    EXPECT_EQ(port.GetLastOsError(), EINVAL);
    const auto cpuBefore = ProcessCpuTime();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(ProcessCpuTime() - cpuBefore, 250ms) << "the event thread spins";
    EXPECT_EQ(host.Window().LineLostNotifications(), 1);
    const auto stopStarted = testing::Clock::now();
    EXPECT_TRUE(port.StopEventThread());
    EXPECT_LT(testing::Clock::now() - stopStarted, 1s);
    EXPECT_FALSE(port.IsRunning());
  }
  EXPECT_EQ(host.Window().Collected(), in);
}

TEST_F(SerialPortTest, ReleaseWhileRunningStopsAndFreesEverything) {
  CHostThread host(port);
  StartWith(host);
  port.Release();
  EXPECT_FALSE(port.IsRunning());
  EXPECT_TRUE(port.TakeReceived().empty());
  ASSERT_TRUE(OpenDefault());
}

// The terminal gets back the settings it had before the open.
TEST_F(SerialPortTest, CloseRestoresTheSettingsFound) {
  CLineSettings before;
  bool flowBefore = false;
  ASSERT_EQ(ReadLineSettings(peer.Master(), before, flowBefore), 0);
  struct termios found {};
  ASSERT_EQ(tcgetattr(peer.Master(), &found), 0);
  ASSERT_TRUE(port.Open(PORT, 57600, 'N', 8, 2, MASK, STORE, STORE));
  CLineSettings during;
  bool flowDuring = false;
  ASSERT_EQ(ReadLineSettings(peer.Master(), during, flowDuring), 0);
  ASSERT_EQ(during.baudRate, 57600);
  port.Release();
  CLineSettings after;
  bool flowAfter = false;
  ASSERT_EQ(ReadLineSettings(peer.Master(), after, flowAfter), 0);
  EXPECT_EQ(after.baudRate, before.baudRate);
  EXPECT_EQ(after.stopCode, before.stopCode);
  EXPECT_EQ(flowAfter, flowBefore);
  struct termios restored {};
  ASSERT_EQ(tcgetattr(peer.Master(), &restored), 0);
  EXPECT_EQ(restored.c_cflag, found.c_cflag);
  EXPECT_EQ(restored.c_lflag, found.c_lflag);
  EXPECT_EQ(restored.c_iflag, found.c_iflag);
}

// Runs on the test thread: whether a process of an unprivileged user (the test's own when it
// is not root) can open the port.
bool OpensAsAnotherUser(const std::string& path) {
  constexpr uid_t NOBODY = 65534;
  if (::geteuid() == 0 && (::chmod(path.c_str(), 0666) != 0)) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) ::_exit(2);
    CSerialPort next;
    next.PortMap().SetDevice(PORT, path);
    ::_exit(next.Open(PORT, 9600, 'N', 8, 0, MASK, STORE, STORE) ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A process that dies without closing (SIGKILL) leaves a line the next user can open, while
// the far end keeps the terminal alive; as long as it lives, nobody else gets the port.
TEST_F(SerialPortTest, PortOfAKilledProcessCanBeOpenedAgain) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    CSerialPort held;
    held.PortMap().SetDevice(PORT, peer.Path());
    const char answer = held.Open(PORT, 9600, 'N', 8, 0, MASK, STORE, STORE) ? 'Y' : 'N';
    [[maybe_unused]] const ssize_t put = ::write(ready[1], &answer, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(answer, 'Y');
  EXPECT_FALSE(OpenDefault()) << "the port is not shared while its holder lives";
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The terminal's exclusive mode does not hold root back: the next user is tried as nobody.
  EXPECT_TRUE(OpensAsAnotherUser(peer.Path()));
  EXPECT_TRUE(OpenDefault());
}

struct CLineCase {
  int baud;
  char parity;
  int data;
  int stop;
  int expectedStopCode;  // as termios reports it: 1.5 becomes the two-stop-bit flag
};

class SerialPortLine : public SerialPortTest, public ::testing::WithParamInterface<CLineCase> {};

TEST_P(SerialPortLine, SettingsReachTheDriver) {
  const CLineCase c = GetParam();
  ASSERT_TRUE(port.Open(PORT, c.baud, c.parity, c.data, c.stop, MASK, STORE, STORE));
  // The master of a pseudo-terminal reports its slave's settings.
  CLineSettings actual;
  bool hardwareFlow = false;
  ASSERT_EQ(ReadLineSettings(peer.Master(), actual, hardwareFlow), 0);
  // A pseudo-terminal keeps the rate and the stop bits; it always reports eight data bits
  // without parity, whatever it is told.
  EXPECT_EQ(actual.baudRate, c.baud);
  EXPECT_EQ(actual.stopCode, c.expectedStopCode);
  EXPECT_EQ(actual.dataBits, 8);
  EXPECT_EQ(actual.parity, 'N');
  struct termios line {};
  ASSERT_EQ(tcgetattr(peer.Master(), &line), 0);
  EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw mode";
  EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  EXPECT_NE(line.c_cflag & CREAD, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SerialPortLine,
    ::testing::Values(CLineCase{110, 'N', 8, 0, 0}, CLineCase{300, 'O', 7, 0, 0},
                      CLineCase{600, 'E', 8, 2, 2}, CLineCase{1200, 'N', 8, 0, 0},
                      CLineCase{2400, 'N', 8, 0, 0}, CLineCase{4800, 'N', 8, 0, 0},
                      CLineCase{9600, 'M', 7, 0, 0}, CLineCase{14400, 'S', 8, 0, 0},
                      CLineCase{19200, 'N', 6, 2, 2}, CLineCase{38400, 'N', 8, 0, 0},
                      CLineCase{56000, 'N', 8, 0, 0}, CLineCase{57600, 'E', 8, 0, 0},
                      CLineCase{115200, 'N', 8, 0, 0}, CLineCase{128000, 'M', 8, 2, 2},
                      CLineCase{256000, 'S', 5, 1, 2}, CLineCase{9600, 'N', 8, 1, 2},
                      CLineCase{230400, 'N', 8, 0, 0}, CLineCase{460800, 'N', 8, 0, 0},
                      CLineCase{921600, 'N', 8, 0, 0}, CLineCase{250000, 'N', 8, 0, 0}));

// A rate with a constant of its own reaches the driver as that constant, so that a program
// that reads the line through the C library (stty -F) sees the real rate, not "speed 0".
TEST_F(SerialPortTest, StandardRatesShowThroughTheCLibrary) {
  const struct {
    int baud;
    speed_t constant;
  } cases[] = {{9600, B9600}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
  for (const auto& c : cases) {
    ASSERT_TRUE(port.Open(PORT, c.baud, 'N', 8, 0, MASK, STORE, STORE)) << c.baud;
    struct termios line {};
    ASSERT_EQ(tcgetattr(peer.Master(), &line), 0);
    EXPECT_EQ(cfgetospeed(&line), c.constant) << c.baud;
    EXPECT_EQ(cfgetispeed(&line), c.constant) << c.baud;
    port.Release();
  }
}

// The open discards what was pending on the line, but a poll that ends it on its own is kept
// aside when the owner asked for it (handed over once, never into the receive store), and
// bytes that come after the open are kept as always.
TEST_F(SerialPortTest, TheOpenKeepsAPendingPollOnlyWhenAsked) {
  const struct {
    std::vector<std::uint8_t> polls;
    std::string pending;
    bool kept;
  } cases[] = {{{}, "C", false},
               {{'C'}, "C", true},
               {{'C'}, "stale\nC", true},
               {{'C'}, "ABC", false},
               {{'C'}, "Cx", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pending);
    CHostThread host(port);
    port.SetOwnerWindow(host.Handle());
    port.KeepPendingPoll(c.polls);
    ASSERT_TRUE(peer.Write(std::vector<std::uint8_t>(c.pending.begin(), c.pending.end()), 1s));
    ASSERT_TRUE(OpenDefault());
    ASSERT_TRUE(port.StartEventThread());
    const auto kept = port.TakeKeptPoll();
    EXPECT_EQ(kept.has_value(), c.kept);
    EXPECT_EQ(kept.value_or(0), c.kept ? 'C' : 0);
    EXPECT_FALSE(port.TakeKeptPoll().has_value()) << "handed over once";
    ASSERT_TRUE(peer.Write({'n', 'e', 'w'}, 1s));
    ASSERT_TRUE(WaitFor([&] { return host.Window().CollectedCount() >= 3; }, 5s));
    const auto arrived = host.Window().Collected();
    EXPECT_EQ(std::string(arrived.begin(), arrived.end()), "new") << "nothing stale is stored";
    port.StopEventThread();
  }
}

struct CRefusedCase {
  int baud;
  char parity;
  int data;
  int stop;
};

class SerialPortRefused : public SerialPortTest,
                          public ::testing::WithParamInterface<CRefusedCase> {};

TEST_P(SerialPortRefused, BadSettingsFailTheOpenAndLeaveThePortFree) {
  const CRefusedCase c = GetParam();
  EXPECT_FALSE(port.Open(PORT, c.baud, c.parity, c.data, c.stop, MASK, STORE, STORE));
  EXPECT_FALSE(port.StartEventThread());
  EXPECT_TRUE(OpenDefault());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialPortRefused,
    ::testing::Values(CRefusedCase{9600, 'X', 8, 0}, CRefusedCase{9600, 'N', 9, 0},
                      CRefusedCase{9600, 'N', 4, 0}, CRefusedCase{9600, 'N', 8, 3},
                      CRefusedCase{0, 'N', 8, 0}, CRefusedCase{-300, 'N', 8, 0}));

TEST(SerialPortDevice, NonTerminalIsRefused) {
  CSerialPort port;
  port.PortMap().SetDevice(1, "/dev/null");
  EXPECT_FALSE(port.Open(1, 9600, 'N', 8, 0, MASK, STORE, STORE));
}

// Why the port stopped working, with the system's number: a failed open, a port in use, no
// device at all, a good open (nothing), and the line going away.
TEST_F(SerialPortTest, TheLastFailureKeepsTheSystemsReason) {
  port.PortMap().SetDevice(2, "/nonexistent/ttyPelmora");
  EXPECT_FALSE(port.Open(2, 9600, 'N', 8, 0, MASK, STORE, STORE));
  EXPECT_EQ(port.GetLastFailure().step, EPortFailure::OPEN);
  EXPECT_EQ(port.GetLastOsError(), ENOENT);

  EXPECT_FALSE(port.Open(0, 9600, 'N', 8, 0, MASK, STORE, STORE));
  EXPECT_EQ(port.GetLastFailure().step, EPortFailure::OPEN);
  EXPECT_EQ(port.GetLastOsError(), 0) << "no device: no reason of the system";

  CSerialPort holder;
  holder.PortMap().SetDevice(PORT, peer.Path());
  ASSERT_TRUE(holder.Open(PORT, 9600, 'N', 8, 0, MASK, STORE, STORE));
  EXPECT_EQ(holder.GetLastFailure().step, EPortFailure::NONE);
  EXPECT_FALSE(OpenDefault());
  EXPECT_EQ(port.GetLastFailure().step, EPortFailure::OPEN);
  EXPECT_EQ(port.GetLastOsError(), EWOULDBLOCK) << "the holder's lock";
  holder.Release();

  CHostThread host(port);
  StartWith(host);
  EXPECT_EQ(port.GetLastFailure().step, EPortFailure::NONE);
  peer.HangUp();
  ASSERT_TRUE(WaitFor([&] { return host.Window().LineLostNotifications() > 0; }, 2s));
  EXPECT_EQ(port.GetLastFailure().step, EPortFailure::LINE);
  EXPECT_TRUE(port.StopEventThread());
}

}  // namespace
}  // namespace pelmora
