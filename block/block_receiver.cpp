#include "block/block_receiver.h"

#include <algorithm>
#include <cstring>

namespace pelmora {

namespace {

constexpr double BLOCKS_PER_BYTE = 0.0078125;  // 1 / 128

// Pauses and wait passes of the receive, in milliseconds.
constexpr std::uint32_t READINESS_PASS = 200;  // between two readiness requests
constexpr std::uint32_t RECEIVER_PASS = 10;
constexpr std::uint32_t BEFORE_ANSWER = 100;
constexpr std::uint32_t BEFORE_DATA_ACCEPT = 10;  // a turnaround pause
// A line quiet this long while a frame is awaited brings a request. In the end phase the
// sender repeats its end frame every second, so only a longer quiet means it is stuck.
constexpr std::uint32_t QUIET_PROMPT = 1000;
constexpr std::uint32_t END_QUIET_PROMPT = 2500;

}  // namespace

std::int32_t CBlockReceiver::Receive(const std::string& targetPath,
                                     const std::string& transmissionName,
                                     std::string& receivedName) {
  link.BeginRun();
  const std::string expectedName = LowerCaseAnsi(transmissionName);
  if (static_cast<std::int32_t>(expectedName.size()) > BLOCK_NAME_LENGTH) {
    return RESULT_NAME_REFUSED;
  }
  path = targetPath;
  if (!link.Host().OpenReceiveFile(file, path)) return RESULT_FILE_OPEN_FAILED;
  link.Host().FlushInput();
  BeginRun();

  std::int32_t result = AnnounceReadiness();
  if (result == RESULT_OK) result = TakeHeader(expectedName, receivedName);
  if (result == RESULT_OK) {
    CTransferHost& host = link.Host();
    host.SetProgressTotal(fileSize * BLOCKS_PER_BYTE);
    host.ResetProgress();
    host.NoteFileStarted(
        CFileStart{currentName.empty() ? platform::NamePart(path) : currentName, fileSize, 1, 1});
    result = TakeData();
  }
  if (result == RESULT_OK) result = EndReceive();  // closes the file itself
  link.Await(CBlockAwait::NOTHING);
  return result == RESULT_OK ? result : CloseWith(result);
}

// What came before the run is dropped; the sequence starts over.
void CBlockReceiver::BeginRun() {
  link.WithReceived([](CByteBuffer& received) { received.Clear(); });
  seenArrived = link.ArrivedCount();
  frontExamined = false;
  bytesWritten = 0;
  expectedNumber = 1;
  lastAccepted = 0;
  promptedFor = 0;
  surplus = 0;
  outOfSequence = 0;
  lastActivity = link.Now();
}

// A request frame every 200 ms until a frame starts to arrive. No request goes out once the first
// bytes of a frame are in (a request then would cross the header and have it sent twice); bytes
// that cannot begin a frame are dropped at once.
std::int32_t CBlockReceiver::AnnounceReadiness() {
  link.Await(CBlockAwait::FRAME_START);
  std::int64_t lastRequest = link.Now();
  bool requested = false;
  bool idle = false;
  for (bool first = true;; first = false) {
    if (!(first ? link.LookPass() : ReadinessPass(idle, lastRequest))) {
      link.SendControl(BLOCK_END);
      return RESULT_ABORTED;
    }
    idle = false;
    if (LookForFrameStart(idle)) return RESULT_OK;
    const std::int64_t now = link.Now();
    if (!idle || (requested && now - lastRequest < READINESS_PASS)) continue;
    link.SendControl(BLOCK_REQUEST);
    lastRequest = now;
    // Only the first request starts the sender; each later one may cross the header.
    if (requested) ++surplus;
    requested = true;
    promptedFor = BLOCK_HEADER_NUMBER;
  }
}

// One pass of the readiness wait after the first: short while bytes wait to be looked at; otherwise
// until the next request is due (nothing there, idle) or until the line has been quiet long enough
// to drop the lone frame start that is there.
bool CBlockReceiver::ReadinessPass(bool idle, std::int64_t lastRequest) {
  if (link.ArrivedCount() != seenArrived) return link.WaitPass(RECEIVER_PASS);
  return link.WaitUntil(idle ? lastRequest + READINESS_PASS : lastActivity + QUIET_PROMPT);
}

// True once a frame starts at the front; idle when nothing is there.
bool CBlockReceiver::LookForFrameStart(bool& idle) {
  const bool news = NoteArrivals();
  if (!news && frontExamined) {
    idle = true;
    return false;
  }
  const bool quiet = QuietMilliseconds() >= QUIET_PROMPT;
  const bool started = link.WithReceived([quiet, &idle](CByteBuffer& received) {
    DropUnusableFront(received);
    while (IsEndFrame(received)) {  // nothing to end yet
      received.RemoveFront(BLOCK_CONTROL_SIZE);
      DropUnusableFront(received);
    }
    if (StartsBlockFrame(received)) return true;
    // A lone STX may begin a frame; after a quiet second it does not.
    if (received.GetLength() > 0 && quiet) received.Clear();
    idle = received.GetLength() == 0;
    return false;
  });
  frontExamined = !started && idle;
  return started;
}

// Takes the first correct header, accepts it and checks its name.
std::int32_t CBlockReceiver::TakeHeader(const std::string& expectedName,
                                        std::string& receivedName) {
  CBlockHeader header;
  const std::int32_t result = AwaitHeader(header);
  if (result != RESULT_OK) return result;
  fileSize = header.size;
  currentName = header.name;
  // A size below 0, or one without digits, cannot be written: the sender is told to stop.
  if (fileSize < 0 || !header.sizeReadable) {
    link.Pause(BEFORE_ANSWER);
    link.SendControl(BLOCK_END);
    return RESULT_BLOCK_BAD_SIZE;
  }
  Answer(BLOCK_ACCEPT, BEFORE_ANSWER);
  Accepted(BLOCK_HEADER_NUMBER);
  receivedName = currentName;
  if (!expectedName.empty() && expectedName != currentName) {
    link.SendControl(BLOCK_END);
    return RESULT_NAME_REFUSED;
  }
  return RESULT_OK;
}

// Until a correct header is taken off the front.
std::int32_t CBlockReceiver::AwaitHeader(CBlockHeader& header) {
  for (;;) {
    CBlockArrival arrival = CBlockArrival::NONE;
    if (AwaitFrame(QUIET_PROMPT, arrival) != RESULT_OK) {
      link.SendControl(BLOCK_END);
      return RESULT_ABORTED;
    }
    if (arrival == CBlockArrival::END) return RESULT_PEER_ENDED;
    header = ReadHeaderFrame(frame);
    if (header.checksumCorrect && header.number == BLOCK_HEADER_NUMBER) {
      KeepAcceptedPayload();
      return RESULT_OK;
    }
    if (!header.checksumCorrect) {
      Answer(BLOCK_REQUEST, BEFORE_ANSWER);
    } else if (TakeOtherFrame(false) == COtherFrame::GIVE_UP) {
      return RESULT_BLOCK_OUT_OF_SEQUENCE;
    }
  }
}

// Writes each awaited data frame until the announced size is in.
std::int32_t CBlockReceiver::TakeData() {
  for (;;) {
    CBlockArrival arrival = CBlockArrival::NONE;
    if (AwaitFrame(QUIET_PROMPT, arrival) != RESULT_OK) {
      link.SendControl(BLOCK_END);
      return RESULT_ABORTED;
    }
    if (arrival == CBlockArrival::END) {
      // The file is incomplete: the sender, which may think otherwise, hears it is over.
      link.SendControl(BLOCK_END);
      return RESULT_PEER_ENDED;
    }
    std::int32_t number = 0;
    const CTaken taken = TakeDataFrame(number);
    switch (taken) {
      case CTaken::BAD_CHECKSUM:
        Answer(BLOCK_REQUEST, BEFORE_ANSWER);
        break;
      case CTaken::AWAITED:
        // Accepted first, written right after: the sender sends the next frame while this one
        // goes to the file. A write that fails is answered with the end frame before any
        // further frame is looked at, so the sender never has its next frame accepted, hears
        // the end frame where an answer was due (41), and this side ends with 45.
        link.TurnaroundPause(BEFORE_DATA_ACCEPT);
        Answer(BLOCK_ACCEPT, 0);
        if (!WriteBlockData(std::min(BLOCK_PAYLOAD_SIZE, fileSize - bytesWritten))) {
          link.SendControl(BLOCK_END);
          return RESULT_FILE_WRITE_FAILED;
        }
        link.Host().StepProgress();
        Accepted(number);
        if (bytesWritten >= fileSize) return RESULT_OK;
        break;
      case CTaken::REPEAT:
      case CTaken::OTHER:
        if (TakeOtherFrame(taken == CTaken::REPEAT) == COtherFrame::GIVE_UP) {
          return RESULT_BLOCK_OUT_OF_SEQUENCE;
        }
        break;
    }
  }
}

// The data frame taken off the front, by its checksum and its number. The one awaited is kept as
// the last accepted (its payload goes to the file once it is accepted: as many bytes as the
// announced size still lacks, at most 128).
CBlockReceiver::CTaken CBlockReceiver::TakeDataFrame(std::int32_t& number) {
  const CBlockData data = ReadDataFrame(frame);
  number = data.number;
  if (!data.checksumCorrect) return CTaken::BAD_CHECKSUM;
  if (number == expectedNumber) {
    KeepAcceptedPayload();
    return CTaken::AWAITED;
  }
  return IsRepeatOfAccepted(number) ? CTaken::REPEAT : CTaken::OTHER;
}

// Waits for the sender's end frame and answers it. The last frame sent again (its accept was lost
// or damaged) is accepted again.
std::int32_t CBlockReceiver::EndReceive() {
  for (;;) {
    CBlockArrival arrival = CBlockArrival::NONE;
    if (AwaitFrame(END_QUIET_PROMPT, arrival) != RESULT_OK) {
      link.SendControl(BLOCK_END);
      return CloseWith(RESULT_ABORTED);
    }
    if (arrival == CBlockArrival::END) break;
    const std::int32_t result = TakeFrameInEndPhase();
    if (result != RESULT_OK) return CloseWith(result);
  }
  link.Pause(BEFORE_ANSWER);
  // The file is complete only once it is safely closed; otherwise the sender hears so.
  if (!CloseReceived()) {
    link.SendControl(BLOCK_END);
    return RESULT_FILE_WRITE_FAILED;
  }
  link.SendControl(BLOCK_ACCEPT);
  return RESULT_OK;
}

// A frame where the end frame is awaited.
std::int32_t CBlockReceiver::TakeFrameInEndPhase() {
  const CBlockData data = ReadDataFrame(frame);
  if (!data.checksumCorrect) {
    Answer(BLOCK_REQUEST, BEFORE_ANSWER);
    return RESULT_OK;
  }
  if (TakeOtherFrame(IsRepeatOfAccepted(data.number)) == COtherFrame::GIVE_UP) {
    return RESULT_BLOCK_OUT_OF_SEQUENCE;
  }
  return RESULT_OK;
}

std::int32_t CBlockReceiver::AwaitFrame(std::uint32_t quietLimit, CBlockArrival& arrival) {
  link.Await(CBlockAwait::FRAME);
  for (;;) {
    if (!FramePass(quietLimit)) return RESULT_ABORTED;
    const bool news = NoteArrivals();
    const bool quiet = QuietMilliseconds() >= quietLimit;
    if (!news && frontExamined && !quiet) continue;  // nothing came: nothing to look at
    arrival = LookForFrame(quiet);
    if (arrival != CBlockArrival::NONE) return RESULT_OK;
    if (quiet) Prompt();
  }
}

// One pass of a frame wait: short while bytes wait to be looked at; otherwise only an arrival or
// the quiet prompt can change anything, and the pass lasts until the line has been quiet for
// quietLimit.
bool CBlockReceiver::FramePass(std::uint32_t quietLimit) {
  if (link.ArrivedCount() != seenArrived || !frontExamined) return link.WaitPass(RECEIVER_PASS);
  return link.WaitUntil(lastActivity + quietLimit);
}

// Resynchronises the front; a whole frame there is copied into `frame` and taken off. After a quiet
// line the frame begun at the front is given up.
CBlockArrival CBlockReceiver::LookForFrame(bool quiet) {
  const CBlockArrival arrival = link.WithReceived([this, quiet](CByteBuffer& received) {
    CBlockArrival found = ExamineFront(received);
    if (found == CBlockArrival::NONE && quiet) {
      DropStaleFrame(received);
      found = ExamineFront(received);
    }
    if (found == CBlockArrival::FRAME) {
      frame.Clear();
      frame.AppendBytes(received.Data(), BLOCK_FRAME_SIZE);
      received.RemoveFront(BLOCK_FRAME_SIZE);
    }
    return found;
  });
  frontExamined = arrival == CBlockArrival::NONE;
  return arrival;
}

// True when bytes arrived since the last look.
bool CBlockReceiver::NoteArrivals() {
  const std::int64_t arrived = link.ArrivedCount();
  if (arrived == seenArrived) return false;
  seenArrived = arrived;
  // When the bytes came, not when this look found them: a wait that they did not end may
  // have gone on since.
  lastActivity = std::max(lastActivity, link.LastArrivalAt());
  return true;
}

// Time since the last byte arrived or the last answer went out.
std::uint32_t CBlockReceiver::QuietMilliseconds() const {
  const std::int64_t quiet = link.Now() - lastActivity;
  return quiet <= 0 ? 0 : static_cast<std::uint32_t>(quiet);
}

// A request for the awaited frame because the line went quiet. Its frame may already be on the way:
// then the sender will send that frame once more than it is answered, which `surplus` remembers.
void CBlockReceiver::Prompt() {
  if (promptedFor != expectedNumber) {
    promptedFor = expectedNumber;
    surplus = 0;
  }
  ++surplus;
  link.SendControl(BLOCK_REQUEST);
  lastActivity = link.Now();
}

// One answer to one frame.
void CBlockReceiver::Answer(std::uint8_t code, std::uint32_t pauseMilliseconds) {
  link.Pause(pauseMilliseconds);
  link.SendControl(code);
  lastActivity = link.Now();
}

// The frame `number` is accepted; the next one is awaited.
void CBlockReceiver::Accepted(std::int32_t number) {
  lastAccepted = number;
  expectedNumber = number >= BLOCK_LAST_NUMBER ? 1 : number + 1;
  outOfSequence = 0;
  if (promptedFor != number) surplus = 0;
}

// A correct frame that is not the awaited one: a repeat of the frame last accepted is accepted
// again without writing (unless a quiet-line request already drew its accept), any other is asked
// for again, up to BLOCK_SEQUENCE_REQUESTS times in a row.
CBlockReceiver::COtherFrame CBlockReceiver::TakeOtherFrame(bool repeat) {
  if (repeat) {
    if (surplus > 0 && promptedFor == lastAccepted) {
      --surplus;  // the sender took the accept already sent for the frame it sent again
    } else {
      Answer(BLOCK_ACCEPT, BEFORE_ANSWER);
    }
    return COtherFrame::ANSWERED;
  }
  if (++outOfSequence > BLOCK_SEQUENCE_REQUESTS) {
    link.SendControl(BLOCK_END);
    return COtherFrame::GIVE_UP;
  }
  Answer(BLOCK_REQUEST, BEFORE_ANSWER);
  return COtherFrame::ANSWERED;
}

// `frame` repeats the frame last accepted (number and payload).
bool CBlockReceiver::IsRepeatOfAccepted(std::int32_t number) const {
  return lastAccepted != 0 && number == lastAccepted &&
         std::memcmp(acceptedPayload, frame.Data() + BLOCK_PAYLOAD_OFFSET, BLOCK_PAYLOAD_SIZE) == 0;
}

void CBlockReceiver::KeepAcceptedPayload() {
  std::memcpy(acceptedPayload, frame.Data() + BLOCK_PAYLOAD_OFFSET, BLOCK_PAYLOAD_SIZE);
}

// The first count payload bytes of `frame` go to the file.
bool CBlockReceiver::WriteBlockData(std::int32_t count) {
  if (count <= 0) return true;
  try {
    file.Write(frame.Data() + BLOCK_PAYLOAD_OFFSET, count);
  } catch (const platform::FileError&) {
    return false;
  }
  bytesWritten += count;
  return true;
}

// True when everything written reached the file.
bool CBlockReceiver::CloseReceived() {
  return link.Host().CommitReceiveFile(file, path, FILE_TIME_UNKNOWN) == RESULT_OK;
}

std::int32_t CBlockReceiver::CloseWith(std::int32_t result) {
  try {
    file.Close();
  } catch (const platform::FileError&) {
    // The run's result stands; a receive checks its close itself.
  }
  return result;
}

}  // namespace pelmora
