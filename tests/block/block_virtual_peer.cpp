#include "tests/block/block_virtual_peer.h"

#include <algorithm>

namespace pelmora::testing {

namespace {

using std::chrono::milliseconds;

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
  peerDeadline = NowMilliseconds() + wait.count();
  // The engine's wait pass ends at the peer's deadline at the latest.
  if (wait.count() > 0) DeliverAt(peerDeadline, {});
  parked = true;
  turnSignal.notify_all();
  turnSignal.wait(guard,
                  [this] { return unread || !engineRunning || NowMilliseconds() >= peerDeadline; });
  parked = false;
  unread = false;
  // No engine runs to move the clock: the peer's own wait passes it.
  const std::int64_t now = NowMilliseconds();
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
  std::uint32_t left = milliseconds;
  while (left > 0) {
    AwaitTurn();
    std::uint32_t part = left;
    {
      std::lock_guard<std::mutex> guard(turnLock);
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
  AwaitTurn();
  CFakeTransferHost::WaitForPeer(milliseconds);
  Advanced();
}

// Runs on the engine's thread.
void CLockstepHost::AwaitTurn() {
  if (std::this_thread::get_id() == peerThread) return;
  std::unique_lock<std::mutex> guard(turnLock);
  turnSignal.wait(guard, [this] {
    return !attached || (parked && !unread && NowMilliseconds() < peerDeadline);
  });
}

// Runs on the engine's thread.
void CLockstepHost::Advanced() {
  { std::lock_guard<std::mutex> guard(turnLock); }
  turnSignal.notify_all();
}

// ---------------------------------------------------------------------------------------------
// CVirtualRun

CVirtualRun::CVirtualRun(CLockstepHost& host, std::function<void()> stop,
                         std::function<int()> procedure)
    : host(&host), stop(std::move(stop)) {
  host.EngineStarted();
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
  host->Detach();
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "watchdog: the procedure did not end within " << limit.count() << " ms";
    stop();
  }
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

CPeerOutcome CVirtualBlockPeer::PlaySender(const CBytes& file, const std::string& name,
                                           const CSenderScript& script, milliseconds timeout) {
  const std::int64_t deadline = Now() + timeout.count();
  CPeerOutcome outcome;
  const auto fail = [&outcome](const std::string& why) {
    outcome.failure = why;
    return outcome;
  };
  if (!WaitForControl(CBlockFrames::REQUEST, Remaining(deadline))) return fail("no request");
  inbox.clear();
  const auto refused = SendHeader(
      CBlockFrames::Header(static_cast<std::int64_t>(file.size()), name), script, deadline);
  if (refused) return fail(*refused);
  std::vector<CBytes> frames = CBlockFrames::Data(file);
  if (script.extraFrameAfterFile) {
    frames.push_back(CBlockFrames::Block(static_cast<int>(frames.size()) + 2, 0, {}));
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const int index = static_cast<int>(i);
    if (index == script.endAfterFrames) {
      SendControl(CBlockFrames::END);
      outcome.finished = true;
      outcome.tail = Collect(CLOSING_QUIET);
      return outcome;
    }
    const bool extra = script.extraFrameAfterFile && i + 1 == frames.size();
    CBytes first = frames[i];
    if (index == script.wrongChecksumFrame) first = CBlockFrames::WithWrongChecksum(frames[i]);
    if (index == script.damagedNumberFrame) {
      first = CBlockFrames::Block(index + 2 + 75, 128,
                                  CBytes(frames[i].begin() + 10, frames[i].begin() + 138));
    }
    if (index == script.truncatedFrame) first.pop_back();
    if (index == script.strayByteBeforeFrame) Send({0x55});
    if (index != script.lostFrame) Send(first);
    bool flipDone = false;
    bool lossDone = false;
    for (;;) {
      const auto answer = NextControl(deadline);
      if (!answer) return fail("no answer to a data frame");
      if (*answer == CBlockFrames::END) {
        outcome.failure = "end frame during the data";
        outcome.tail = Collect(CLOSING_QUIET);
        return outcome;
      }
      if (*answer == CBlockFrames::ACCEPT && index == script.acceptLostFrame && !lossDone) {
        lossDone = true;
        continue;
      }
      if (*answer == CBlockFrames::ACCEPT && index == script.acceptHeardAsRequest && !flipDone) {
        flipDone = true;
        Send(frames[i]);
        continue;
      }
      if (*answer == CBlockFrames::ACCEPT) break;
      if (*answer == CBlockFrames::REQUEST) {
        ++outcome.requestsSent;  // here: requests received
        if (extra) break;        // the extra frame was refused: on to the end frame
        Send(frames[i]);
      }
    }
  }
  for (;;) {
    if (Now() >= deadline) return fail("end frame never accepted");
    SendControl(CBlockFrames::END);
    const auto answer = NextControl(std::min(deadline, Now() + END_INTERVAL));
    if (answer && *answer == CBlockFrames::ACCEPT) break;
    if (answer && *answer == CBlockFrames::REQUEST) ++outcome.requestsSent;
    if (answer && *answer == CBlockFrames::END) return fail("end frame answered with an end frame");
  }
  outcome.finished = true;
  outcome.tail = Collect(CLOSING_QUIET);
  return outcome;
}

// ---------------------------------------------------------------------------------------------
// CVirtualBlockPeer: the receiving role

CPeerOutcome CVirtualBlockPeer::PlayReceiver(const CReceiverScript& script, milliseconds timeout) {
  const std::int64_t deadline = Now() + timeout.count();
  CPeerOutcome outcome;
  const auto fail = [&outcome](const char* why) {
    outcome.failure = why;
    return outcome;
  };
  if (!AnnounceReadiness(deadline, outcome.requestsSent)) return fail("no header");
  CBytes header;
  for (;;) {
    const auto frame = TakeBlockFrame(Remaining(deadline));
    if (!frame) return fail("header incomplete");
    if (CBlockFrames::Checksum(*frame) == CBlockFrames::Field(*frame, 138, 3)) {
      header = *frame;
      break;
    }
    SendControl(CBlockFrames::REQUEST);
  }
  outcome.announcedSize = CBlockFrames::Field(header, 10, 7);
  std::string name(header.begin() + 17, header.begin() + 31);
  name.erase(name.find_last_not_of(' ') + 1);
  outcome.name = name;
  if (script.endDuringHeader) {
    SendControl(CBlockFrames::END);
    outcome.finished = true;
    outcome.tail = Collect(CLOSING_QUIET);
    return outcome;
  }
  SendControl(CBlockFrames::ACCEPT);
  const std::size_t size =
      static_cast<std::size_t>(std::max<std::int64_t>(outcome.announcedSize, 0));
  int accepted = 0;
  bool askedAgain = false;
  CBytes askedFrame;
  CBytes lastAccepted = header;
  while (accepted == 0 || outcome.file.size() < size) {
    if (accepted == script.endAfterFrames) {
      SendControl(CBlockFrames::END);
      outcome.finished = true;
      outcome.tail = Collect(CLOSING_QUIET);
      return outcome;
    }
    const auto frame = TakeBlockFrame(Remaining(deadline));
    if (!frame) return fail("data frame incomplete");
    if (CBlockFrames::Checksum(*frame) != CBlockFrames::Field(*frame, 138, 3)) {
      SendControl(CBlockFrames::REQUEST);
      continue;
    }
    if (*frame == lastAccepted) {  // the frame last accepted again: accepted again
      SendControl(CBlockFrames::ACCEPT);
      continue;
    }
    if (askedAgain) {
      if (*frame == askedFrame) ++outcome.resendsIdentical;
      askedAgain = false;
    } else if (accepted == script.requestAgainFrame && askedFrame.empty()) {
      askedFrame = *frame;
      askedAgain = true;
      SendControl(CBlockFrames::REQUEST);
      continue;
    }
    const std::size_t count = std::min(CBlockFrames::PAYLOAD_SIZE, size - outcome.file.size());
    outcome.file.insert(outcome.file.end(), frame->begin() + 10,
                        frame->begin() + 10 + static_cast<std::ptrdiff_t>(count));
    ++accepted;
    lastAccepted = *frame;
    SendControl(accepted - 1 == script.acceptHeardAsRequest ? CBlockFrames::REQUEST
                                                            : CBlockFrames::ACCEPT);
  }
  for (;;) {
    if (!Fill(2, deadline)) return fail("no end frame");
    if (inbox[0] == STX && inbox[1] == MARK) {  // the last frame again: accepted again
      const auto frame = TakeBlockFrame(Remaining(deadline));
      if (!frame) return fail("no end frame");
      if (*frame == lastAccepted) SendControl(CBlockFrames::ACCEPT);
      continue;
    }
    const auto code = NextControl(deadline);
    if (!code) return fail("no end frame");
    if (*code != CBlockFrames::END) continue;
    endFrameTimes.push_back(Now());
    if (outcome.endFramesSeen++ >= script.endFramesBeforeAccept) break;
  }
  SendControl(CBlockFrames::ACCEPT);
  outcome.finished = true;
  outcome.tail = Collect(CLOSING_QUIET);
  return outcome;
}

}  // namespace pelmora::testing
