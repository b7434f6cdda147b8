// Block engine suites in virtual time: a fake host whose virtual clock moves in step with a
// scripted peer on the test thread, and that peer (the scripted block peer's roles, with every
// deadline on the virtual clock).
//
// The engine runs on its own thread; its pauses and wait passes move the clock only while the
// peer has nothing left to do at the current instant (it waits in Read with nothing unread and
// its own deadline still ahead), and the peer's Read returns only once the engine waits again,
// so the two sides take turns as they would on a line, and a transfer of many virtual seconds
// takes a few milliseconds. Once the peer detaches (the run
// is being finished) the engine's clock runs free, as it does for an engine called directly on
// the peer's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/block_peer.h"
#include "testing/fake_transfer_host.h"

namespace pelmora::testing {

class CLockstepHost : public CFakeTransferHost {
 public:
  CLockstepHost() { UseVirtualClock(); }

  // --- peer side (the test thread) ---
  // Whatever the engine sent, waiting at most `wait` of virtual time for the first byte. It
  // returns once the engine waits for its turn again (or has ended): what the peer does next
  // runs beside none of the engine's own steps.
  CBytes Read(std::chrono::milliseconds wait);
  // Bytes on their way to the engine; they arrive now.
  void Write(const CBytes& bytes) { Deliver(bytes); }
  // The peer no longer takes turns: the engine's clock runs free.
  void Detach();
  // The engine's run begins / has ended (an ended engine leaves nothing to wait for).
  void EngineStarted();
  void EngineEnded();

  // --- CTransferHost, engine side ---
  std::int32_t SendBytes(const std::uint8_t* data, std::int32_t length) override;
  void Pause(std::uint32_t milliseconds) override;
  void WaitForPeer(std::uint32_t milliseconds) override;

 private:
  void AwaitTurn();  // engine thread: until the peer has nothing to do at this instant
  void Advanced();   // engine thread: the clock moved

  std::mutex turnLock;
  std::condition_variable turnSignal;
  bool attached = true;
  bool parked = false;       // the peer waits in Read
  bool engineWaits = false;  // the engine waits for its turn
  bool unread = false;       // the engine sent bytes the peer has not read
  bool engineRunning = false;
  std::int64_t peerDeadline = 0;
  // The peer's thread: an engine called there directly (no run) does not wait for turns.
  const std::thread::id peerThread = std::this_thread::get_id();
};

// The scripted peer's roles over a CLockstepHost (frames from CBlockFrames, scripts from
// CSenderScript and CReceiverScript). Timeouts and endFrameTimes are virtual milliseconds.
class CVirtualBlockPeer {
 public:
  explicit CVirtualBlockPeer(CLockstepHost& host) : host(host) {}

  void Send(const CBytes& bytes) { host.Write(bytes); }
  void SendControl(std::uint8_t code) { host.Write(CBlockFrames::Control(code)); }
  std::optional<CBytes> Take(std::size_t count, std::chrono::milliseconds timeout);
  bool WaitForControl(std::uint8_t code, std::chrono::milliseconds timeout);
  std::optional<CBytes> TakeBlockFrame(std::chrono::milliseconds timeout);
  std::optional<CBytes> RequestFrame(std::chrono::milliseconds timeout);
  CBytes Collect(std::chrono::milliseconds quiet);
  std::int64_t Now() const { return host.NowMilliseconds(); }

  CPeerOutcome PlaySender(const CBytes& file, const std::string& name, const CSenderScript& script,
                          std::chrono::milliseconds timeout);
  CPeerOutcome PlayReceiver(const CReceiverScript& script, std::chrono::milliseconds timeout);
  // Virtual times of the end frames the receiving role saw.
  std::vector<std::int64_t> endFrameTimes;

 private:
  bool AnnounceReadiness(std::int64_t deadline, int& requests);
  bool Fill(std::size_t count, std::int64_t deadline);
  std::optional<std::uint8_t> NextControl(std::int64_t deadline);
  std::chrono::milliseconds Remaining(std::int64_t deadline) const;
  std::optional<std::string> SendHeader(const CBytes& header, const CSenderScript& script,
                                        std::int64_t deadline);
  void SendFirstTime(const CBytes& frame, int index, const CSenderScript& script);
  bool SendDataFrame(const std::vector<CBytes>& frames, std::size_t i, const CSenderScript& script,
                     std::int64_t deadline, CPeerOutcome& outcome);
  bool EndUntilAccepted(std::int64_t deadline, CPeerOutcome& outcome);
  std::optional<CBytes> TakeGoodHeader(std::int64_t deadline);
  bool ReceiveData(const CReceiverScript& script, CBytes& lastAccepted, std::int64_t deadline,
                   CPeerOutcome& outcome);
  bool AwaitEnd(const CReceiverScript& script, const CBytes& lastAccepted, std::int64_t deadline,
                CPeerOutcome& outcome);
  CPeerOutcome Finished(CPeerOutcome& outcome);

  CLockstepHost& host;
  CBytes inbox;
};

// One engine procedure on its own thread over a CLockstepHost. Finish() detaches the peer and
// waits a bounded wall time; past it the watchdog stops the engine and the test fails.
class CVirtualRun {
 public:
  CVirtualRun(CLockstepHost& host, std::function<void()> stop, std::function<int()> procedure);
  ~CVirtualRun();
  CVirtualRun(const CVirtualRun&) = delete;
  CVirtualRun& operator=(const CVirtualRun&) = delete;
  CVirtualRun(CVirtualRun&&) = default;
  // Runs on the test thread.
  int Finish(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  CLockstepHost* host;
  std::function<void()> stop;
  std::future<int> result;
};

}  // namespace pelmora::testing
