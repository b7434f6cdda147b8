/*
 * Plays a scripted block protocol peer on the test thread against an engine on another thread,
 * both on one virtual clock. Flags guarded by turnLock pass the turn: the engine moves the clock
 * while the peer is parked in Read, and Read returns when the engine waits again or has ended. A
 * run starts the engine's thread and marks its start and end on the host. The peer's roles parse
 * what Read returns through one inbox, so bytes left by one step are there for the next. Start the
 * run before playing a role and finish it afterwards, since finishing ends the turn-taking for
 * good.
 */
#include "tests/block/block_virtual_peer.h"

#include <algorithm>

namespace pelmora::testing {

namespace {

using std::chrono::milliseconds;

// A control frame is the three bytes STX, code, ETX, and a block frame opens with STX, MARK, so
// the second byte tells the two apart.
constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t MARK = 0x01;
constexpr std::uint8_t ETX = 0x03;
constexpr std::int64_t READINESS_INTERVAL = 200;
constexpr std::int64_t END_INTERVAL = 1000;
constexpr milliseconds CLOSING_QUIET{300};
constexpr milliseconds READ_SLICE{20};

}  // namespace

// ---------------------------------------------------------------------------------------------
// CLockstepHost

// Runs on the test thread.
CBytes CLockstepHost::Read(milliseconds wait) {
  std::unique_lock<std::mutex> guard(turnLock);
  // An absolute time, because the engine's thread compares it with the clock: a wait of 20 at 1000
  // gives 1020, and the engine may move the clock up to there.
  peerDeadline = NowMilliseconds() + wait.count();
  // The engine's wait pass ends at the peer's deadline at the latest.
  if (wait.count() > 0) DeliverAt(peerDeadline, {});
  parked = true;
  turnSignal.notify_all();
  turnSignal.wait(guard,
                  [this] { return unread || !engineRunning || NowMilliseconds() >= peerDeadline; });
  // Cleared before the second wait: AwaitTurn needs parked, so the engine stops at its next pause
  // and cannot move the clock while the peer acts on the bytes.
  parked = false;
  unread = false;
  // The engine goes on until it waits for the peer to park, which the peer does only in its next
  // Read.
  turnSignal.wait(guard, [this] { return engineWaits || !engineRunning || !attached; });
  // No engine runs to move the clock: the peer's own wait passes it.
  const std::int64_t now = NowMilliseconds();
  // The base Pause is called directly, because this class's own locks turnLock, which Read still
  // holds. With a deadline of 1300 and an engine that ended at 1250, the clock moves by 50.
  if (!engineRunning && now < peerDeadline) {
    CFakeTransferHost::Pause(static_cast<std::uint32_t>(peerDeadline - now));
  }
  return TakeSent();
}

// Runs on the test thread.
void CLockstepHost::Detach() {
  {
    std::lock_guard<std::mutex> guard(turnLock);
    attached = false;
  }
  turnSignal.notify_all();
}

// Runs on the test thread, before the engine's thread starts.
void CLockstepHost::EngineStarted() {
  // Set by the starting thread, not the engine's: a Read that came before the new thread ran would
  // otherwise find no engine and pass its whole wait at once.
  std::lock_guard<std::mutex> guard(turnLock);
  engineRunning = true;
}

// Runs on the engine's thread, as its procedure returns.
void CLockstepHost::EngineEnded() {
  {
    std::lock_guard<std::mutex> guard(turnLock);
    engineRunning = false;
  }
  turnSignal.notify_all();
}

// Runs on the engine's thread.
std::int32_t CLockstepHost::SendBytes(const std::uint8_t* data, std::int32_t length) {
  const std::int32_t sent = CFakeTransferHost::SendBytes(data, length);
  {
    std::lock_guard<std::mutex> guard(turnLock);
    if (length > 0) unread = true;
  }
  turnSignal.notify_all();
  return sent;
}

// Runs on the engine's thread.
// A pause that outlasts the peer's deadline is made in two parts, so the peer's wait ends
// when it should: the fake's steps show such a pause as its parts.
void CLockstepHost::Pause(std::uint32_t milliseconds) {
  // Example: at 1000 with the peer's deadline at 1020, a pause of 50 first moves the clock by 20.
  // AwaitTurn then holds the engine until the peer parks again; with a new deadline of 1040 the
  // next part is 20 and the last 10.
  std::uint32_t left = milliseconds;
  while (left > 0) {
    AwaitTurn();
    std::uint32_t part = left;
    {
      std::lock_guard<std::mutex> guard(turnLock);
      // This can be zero or less when the engine is called on the peer's thread, which AwaitTurn
      // lets through. The whole rest is then paused at once; a part of 0 would leave the loop
      // without progress.
      const std::int64_t untilPeer = peerDeadline - NowMilliseconds();
      if (attached && untilPeer > 0 && untilPeer < part)
        part = static_cast<std::uint32_t>(untilPeer);
    }
    CFakeTransferHost::Pause(part);
    left -= part;
    Advanced();
  }
}

// Runs on the engine's thread.
void CLockstepHost::WaitForPeer(std::uint32_t milliseconds) {
  // Not split as in Pause: the empty delivery that Read schedules at its deadline already ends
  // this pass in time.
  AwaitTurn();
  CFakeTransferHost::WaitForPeer(milliseconds);
  Advanced();
}

// Runs on the engine's thread.
void CLockstepHost::AwaitTurn() {
  if (std::this_thread::get_id() == peerThread) return;
  std::unique_lock<std::mutex> guard(turnLock);
  engineWaits = true;
  turnSignal.notify_all();
  // With unread bytes the peer must act first, and at its deadline it must leave Read first; in
  // both cases the clock stays where it is.
  turnSignal.wait(guard, [this] {
    return !attached || (parked && !unread && NowMilliseconds() < peerDeadline);
  });
  engineWaits = false;
}

// Runs on the engine's thread.
void CLockstepHost::Advanced() {
  { std::lock_guard<std::mutex> guard(turnLock); }
  // The clock moved outside turnLock. Taking the lock once before signalling means that a peer
  // which has just tested its condition is asleep by now and gets the signal.
  turnSignal.notify_all();
}

// ---------------------------------------------------------------------------------------------
// CVirtualRun

CVirtualRun::CVirtualRun(CLockstepHost& host, std::function<void()> stop,
                         std::function<int()> procedure)
    : host(&host), stop(std::move(stop)) {
  host.EngineStarted();
  // The thread's function captures the host and the procedure but not this run, so a run can be
  // moved while its engine works. The host must outlive the thread.
  result = std::async(std::launch::async, [&host, procedure = std::move(procedure)] {
    const int code = procedure();
    host.EngineEnded();
    return code;
  });
}

CVirtualRun::~CVirtualRun() {
  if (result.valid()) Finish(std::chrono::seconds(5));
}

// Runs on the test thread.
int CVirtualRun::Finish(milliseconds limit) {
  // This thread reads no more while it waits below, so an engine waiting for its turn could not go
  // on without the detach. The limit is wall time.
  host->Detach();
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "watchdog: the procedure did not end within " << limit.count() << " ms";
    stop();
  }
  // Blocks without a limit, so stop() has to make the procedure return. It also empties the
  // future, so the destructor then has nothing to finish.
  return result.get();
}

// ---------------------------------------------------------------------------------------------
// CVirtualBlockPeer: line level

milliseconds CVirtualBlockPeer::Remaining(std::int64_t deadline) const {
  return milliseconds(std::max<std::int64_t>(deadline - Now(), 0));
}

bool CVirtualBlockPeer::Fill(std::size_t count, std::int64_t deadline) {
  while (inbox.size() < count) {
    const milliseconds wait = Remaining(deadline);
    const CBytes more = host.Read(std::min(wait, READ_SLICE));
    inbox.insert(inbox.end(), more.begin(), more.end());
    // An empty slice is no timeout. The attempt ends only after a read made with nothing left to
    // wait, so bytes sent right at the deadline still count.
    if (more.empty() && wait.count() == 0) return false;
  }
  return true;
}

std::optional<CBytes> CVirtualBlockPeer::Take(std::size_t count, milliseconds timeout) {
  if (!Fill(count, Now() + timeout.count())) return std::nullopt;
  CBytes taken(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(count));
  inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(count));
  return taken;
}

// Looks at three bytes and drops one when they are no control frame: 55 02 code 03 loses the 55
// and yields the code. Block frames are dropped the same way, so a caller that wants them must
// look first.
std::optional<std::uint8_t> CVirtualBlockPeer::NextControl(std::int64_t deadline) {
  for (;;) {
    if (!Fill(3, deadline)) return std::nullopt;
    if (inbox[0] == STX && inbox[2] == ETX && inbox[1] != MARK) {
      const std::uint8_t code = inbox[1];
      inbox.erase(inbox.begin(), inbox.begin() + 3);
      return code;
    }
    inbox.erase(inbox.begin());
  }
}

bool CVirtualBlockPeer::WaitForControl(std::uint8_t code, milliseconds timeout) {
  const std::int64_t deadline = Now() + timeout.count();
  for (;;) {
    const auto next = NextControl(deadline);
    if (!next) return false;
    if (*next == code) return true;
  }
}

// Drops bytes, control frames among them, until STX, MARK leads the inbox, then waits for the full
// length. The checksum is left to the caller, and an incomplete frame stays in the inbox.
std::optional<CBytes> CVirtualBlockPeer::TakeBlockFrame(milliseconds timeout) {
  const std::int64_t deadline = Now() + timeout.count();
  for (;;) {
    if (!Fill(2, deadline)) return std::nullopt;
    if (inbox[0] == STX && inbox[1] == MARK) break;
    inbox.erase(inbox.begin());
  }
  if (!Fill(CBlockFrames::FRAME_SIZE, deadline)) return std::nullopt;
  return Take(CBlockFrames::FRAME_SIZE, milliseconds(0));
}

// Leaves the beginning of the block frame in the inbox for TakeBlockFrame. With 500 ms and a
// silent engine the requests go at 0, 200 and 400, and the result is false at 500 with a count of
// 3.
bool CVirtualBlockPeer::AnnounceReadiness(std::int64_t deadline, int& requests) {
  for (;;) {
    if (Now() >= deadline) return false;
    SendControl(CBlockFrames::REQUEST);
    ++requests;
    const std::int64_t until = std::min(deadline, Now() + READINESS_INTERVAL);
    while (Now() < until) {
      const CBytes more = host.Read(std::min(Remaining(until), READ_SLICE));
      inbox.insert(inbox.end(), more.begin(), more.end());
      for (std::size_t i = 0; i + 1 < inbox.size(); ++i) {
        if (inbox[i] == STX && inbox[i + 1] == MARK) return true;
      }
    }
  }
}

std::optional<CBytes> CVirtualBlockPeer::RequestFrame(milliseconds timeout) {
  const std::int64_t deadline = Now() + timeout.count();
  int requests = 0;
  if (!AnnounceReadiness(deadline, requests)) return std::nullopt;
  return TakeBlockFrame(Remaining(deadline));
}

// Reads for the whole time given; arriving bytes neither end nor extend it. Bytes already in the
// inbox come first in the result.
CBytes CVirtualBlockPeer::Collect(milliseconds quiet) {
  const std::int64_t deadline = Now() + quiet.count();
  while (Now() < deadline) {
    const CBytes more = host.Read(std::min(Remaining(deadline), READ_SLICE));
    inbox.insert(inbox.end(), more.begin(), more.end());
  }
  CBytes all;
  all.swap(inbox);
  return all;
}

// ---------------------------------------------------------------------------------------------
// CVirtualBlockPeer: the sending role

// The header until it is accepted; the reason when it is not.
std::optional<std::string> CVirtualBlockPeer::SendHeader(const CBytes& header,
                                                         const CSenderScript& script,
                                                         std::int64_t deadline) {
  bool flipDone = false;
  for (;;) {
    Send(header);
    for (;;) {
      const auto answer = NextControl(deadline);
      if (!answer) return "no answer to the header";
      if (*answer == CBlockFrames::END) return "end frame during the header";
      if (*answer == CBlockFrames::REQUEST) break;
      if (*answer != CBlockFrames::ACCEPT) continue;
      if (script.acceptHeardAsRequest == CSenderScript::HEADER && !flipDone) {
        flipDone = true;
        break;  // heard as a request: the header goes again
      }
      return std::nullopt;
    }
  }
}

// The first sending of data frame `index`, with the fault the script puts on it.
void CVirtualBlockPeer::SendFirstTime(const CBytes& frame, int index, const CSenderScript& script) {
  CBytes first = frame;
  if (index == script.wrongChecksumFrame) first = CBlockFrames::WithWrongChecksum(frame);
  // Numbered 75 too high: index 0 gets 77 instead of 2. The frame is built anew from the 128
  // payload bytes at offset 10, so a wrong checksum set above for the same index is lost.
  if (index == script.damagedNumberFrame) {
    first =
        CBlockFrames::Block(index + 2 + 75, 128, CBytes(frame.begin() + 10, frame.begin() + 138));
  }
  if (index == script.truncatedFrame) first.pop_back();
  if (index == script.strayByteBeforeFrame) Send({0x55});
  if (index != script.lostFrame) Send(first);
}

// Data frame i until the receiver accepts it (or, for the extra frame, refuses it). False when
// the exchange ended; outcome.failure says why.
bool CVirtualBlockPeer::SendDataFrame(const std::vector<CBytes>& frames, std::size_t i,
                                      const CSenderScript& script, std::int64_t deadline,
                                      CPeerOutcome& outcome) {
  const int index = static_cast<int>(i);
  const bool extra = script.extraFrameAfterFile && i + 1 == frames.size();
  SendFirstTime(frames[i], index, script);
  bool flipDone = false;
  bool lossDone = false;
  for (;;) {
    const auto answer = NextControl(deadline);
    if (!answer) {
      outcome.failure = "no answer to a data frame";
      return false;
    }
    if (*answer == CBlockFrames::END) {
      outcome.failure = "end frame during the data";
      outcome.tail = Collect(CLOSING_QUIET);
      return false;
    }
    if (*answer == CBlockFrames::REQUEST) {
      ++outcome.requestsSent;  // here: requests received
      if (extra) return true;  // the extra frame was refused: on to the end frame
      Send(frames[i]);
      continue;
    }
    if (*answer != CBlockFrames::ACCEPT) continue;
    // The accept is dropped with nothing sent in return, so the exchange goes on only when the
    // receiver sends something more.
    if (index == script.acceptLostFrame && !lossDone) {
      lossDone = true;
      continue;
    }
    if (index == script.acceptHeardAsRequest && !flipDone) {
      flipDone = true;
      Send(frames[i]);
      continue;
    }
    return true;
  }
}

// The end frame once a second until the receiver accepts it.
bool CVirtualBlockPeer::EndUntilAccepted(std::int64_t deadline, CPeerOutcome& outcome) {
  for (;;) {
    if (Now() >= deadline) {
      outcome.failure = "end frame never accepted";
      return false;
    }
    SendControl(CBlockFrames::END);
    // With 2500 ms left and no answer, end frames go at 0, 1000 and 2000, and the exchange fails
    // at 2500. A request brings the next end frame at once.
    const auto answer = NextControl(std::min(deadline, Now() + END_INTERVAL));
    if (!answer) continue;
    if (*answer == CBlockFrames::ACCEPT) return true;
    if (*answer == CBlockFrames::REQUEST) ++outcome.requestsSent;
    if (*answer == CBlockFrames::END) {
      outcome.failure = "end frame answered with an end frame";
      return false;
    }
  }
}

// Fills the caller's outcome as well as returning a copy; ReceiveData relies on the first and
// ignores the return value.
CPeerOutcome CVirtualBlockPeer::Finished(CPeerOutcome& outcome) {
  outcome.finished = true;
  outcome.tail = Collect(CLOSING_QUIET);
  return outcome;
}

CPeerOutcome CVirtualBlockPeer::PlaySender(const CBytes& file, const std::string& name,
                                           const CSenderScript& script, milliseconds timeout) {
  const std::int64_t deadline = Now() + timeout.count();
  CPeerOutcome outcome;
  if (!WaitForControl(CBlockFrames::REQUEST, Remaining(deadline))) {
    outcome.failure = "no request";
    return outcome;
  }
  // Requests repeated before this point would otherwise be taken as answers to the header and make
  // SendHeader send it again.
  inbox.clear();
  const auto refused = SendHeader(
      CBlockFrames::Header(static_cast<std::int64_t>(file.size()), name), script, deadline);
  if (refused) {
    outcome.failure = *refused;
    return outcome;
  }
  std::vector<CBytes> frames = CBlockFrames::Data(file);
  if (script.extraFrameAfterFile) {
    frames.push_back(CBlockFrames::Block(static_cast<int>(frames.size()) + 2, 0, {}));
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Counts frames already accepted, so 0 ends the exchange right after the header. This end
    // frame is sent once and no accept is awaited.
    if (static_cast<int>(i) == script.endAfterFrames) {
      SendControl(CBlockFrames::END);
      return Finished(outcome);
    }
    if (!SendDataFrame(frames, i, script, deadline, outcome)) return outcome;
  }
  if (!EndUntilAccepted(deadline, outcome)) return outcome;
  return Finished(outcome);
}

// ---------------------------------------------------------------------------------------------
// CVirtualBlockPeer: the receiving role

// The first header with a correct checksum; a wrong one is asked for again.
std::optional<CBytes> CVirtualBlockPeer::TakeGoodHeader(std::int64_t deadline) {
  for (;;) {
    const auto frame = TakeBlockFrame(Remaining(deadline));
    if (!frame) return std::nullopt;
    if (CBlockFrames::Checksum(*frame) == CBlockFrames::Field(*frame, 138, 3)) return frame;
    SendControl(CBlockFrames::REQUEST);
  }
}

// The data frames until the announced size is in. False when the exchange ended: by the
// script (outcome.finished) or by a failure.
bool CVirtualBlockPeer::ReceiveData(const CReceiverScript& script, CBytes& lastAccepted,
                                    std::int64_t deadline, CPeerOutcome& outcome) {
  // A negative announced size counts as 0; cast directly it would become a huge length.
  const std::size_t size =
      static_cast<std::size_t>(std::max<std::int64_t>(outcome.announcedSize, 0));
  int accepted = 0;
  bool askedAgain = false;
  CBytes askedFrame;
  // An empty file still takes one data frame. A size of 300 takes three, of 128, 128 and 44 bytes.
  while (accepted == 0 || outcome.file.size() < size) {
    if (accepted == script.endAfterFrames) {
      SendControl(CBlockFrames::END);
      Finished(outcome);
      return false;
    }
    const auto frame = TakeBlockFrame(Remaining(deadline));
    if (!frame) {
      outcome.failure = "data frame incomplete";
      return false;
    }
    const bool correct = CBlockFrames::Checksum(*frame) == CBlockFrames::Field(*frame, 138, 3);
    if (!correct || *frame == lastAccepted) {  // the frame last accepted again: accepted again
      SendControl(correct ? CBlockFrames::ACCEPT : CBlockFrames::REQUEST);
      continue;
    }
    // The second copy is compared with the first and then stored like any other frame. askedFrame
    // stays filled, so the request is made once.
    if (askedAgain) {
      if (*frame == askedFrame) ++outcome.resendsIdentical;
      askedAgain = false;
    } else if (accepted == script.requestAgainFrame && askedFrame.empty()) {
      askedFrame = *frame;
      askedAgain = true;
      SendControl(CBlockFrames::REQUEST);
      continue;
    }
    // Leaves out the padding of the last frame. The subtraction cannot wrap: the file is empty at
    // first, and later the loop runs only while it is shorter than size.
    const std::size_t count = std::min(CBlockFrames::PAYLOAD_SIZE, size - outcome.file.size());
    outcome.file.insert(outcome.file.end(), frame->begin() + 10,
                        frame->begin() + 10 + static_cast<std::ptrdiff_t>(count));
    ++accepted;
    lastAccepted = *frame;
    // The frame is stored although a request goes out. Its repeat then equals lastAccepted and is
    // accepted above, or in AwaitEnd when it was the last one.
    SendControl(accepted - 1 == script.acceptHeardAsRequest ? CBlockFrames::REQUEST
                                                            : CBlockFrames::ACCEPT);
  }
  return true;
}

// Until the sender's end frame that the script lets be accepted; the last frame sent again is
// accepted again.
bool CVirtualBlockPeer::AwaitEnd(const CReceiverScript& script, const CBytes& lastAccepted,
                                 std::int64_t deadline, CPeerOutcome& outcome) {
  for (;;) {
    if (!Fill(2, deadline)) break;
    // Tested before NextControl, which would drop a block frame byte by byte. A frame other than
    // the last accepted gets no answer.
    if (inbox[0] == STX && inbox[1] == MARK) {
      const auto frame = TakeBlockFrame(Remaining(deadline));
      if (!frame) break;
      if (*frame == lastAccepted) SendControl(CBlockFrames::ACCEPT);
      continue;
    }
    const auto code = NextControl(deadline);
    if (!code) break;
    if (*code != CBlockFrames::END) continue;
    endFrameTimes.push_back(Now());
    // With endFramesBeforeAccept at 2, the counts 0 and 1 are passed over and the third end frame
    // returns true. PlayReceiver then sends the accept.
    if (outcome.endFramesSeen++ >= script.endFramesBeforeAccept) return true;
  }
  outcome.failure = "no end frame";
  return false;
}

CPeerOutcome CVirtualBlockPeer::PlayReceiver(const CReceiverScript& script, milliseconds timeout) {
  const std::int64_t deadline = Now() + timeout.count();
  CPeerOutcome outcome;
  if (!AnnounceReadiness(deadline, outcome.requestsSent)) {
    outcome.failure = "no header";
    return outcome;
  }
  const auto header = TakeGoodHeader(deadline);
  if (!header) {
    outcome.failure = "header incomplete";
    return outcome;
  }
  outcome.announcedSize = CBlockFrames::Field(*header, 10, 7);
  std::string name(header->begin() + 17, header->begin() + 31);
  // Drops the trailing spaces. For a name of spaces only the search gives npos, and npos + 1 is 0,
  // so the whole string goes.
  name.erase(name.find_last_not_of(' ') + 1);
  outcome.name = name;
  if (script.endDuringHeader) {
    SendControl(CBlockFrames::END);
    return Finished(outcome);
  }
  SendControl(CBlockFrames::ACCEPT);
  CBytes lastAccepted = *header;
  if (!ReceiveData(script, lastAccepted, deadline, outcome)) return outcome;
  if (!AwaitEnd(script, lastAccepted, deadline, outcome)) return outcome;
  SendControl(CBlockFrames::ACCEPT);
  return Finished(outcome);
}

}  // namespace pelmora::testing
