#include "block/block_sender.h"

#include <utility>

namespace pelmora {

namespace {

constexpr double BLOCKS_PER_BYTE = 0.0078125;  // 1 / 128

// Pauses and wait passes of the send, in milliseconds.
constexpr std::uint32_t RECEIVER_WAIT_PASS = 10;
constexpr std::uint32_t BEFORE_HEADER_SEND = 10;
constexpr std::uint32_t HEADER_PASS = 1;
constexpr std::uint32_t AFTER_HEADER_ACCEPTED = 100;
constexpr std::uint32_t BEFORE_DATA_SEND = 1;  // a turnaround pause
constexpr std::uint32_t DATA_PASS = 10;
constexpr std::uint32_t END_FRAME_REPEAT = 1000;

}  // namespace

std::int32_t CBlockSender::Send(const std::string& sourcePath,
                                const std::string& transmissionName) {
  link.BeginRun();
  for (CByteBuffer& frame : frames) frame.Clear();
  onWire = 0;
  next = ENextFrame::NONE;
  onWireLast = false;
  name = LowerCaseAnsi(transmissionName);
  if (static_cast<std::int32_t>(name.size()) > BLOCK_NAME_LENGTH) return RESULT_NAME_REFUSED;
  const std::int32_t opened = OpenSource(sourcePath);
  if (opened != RESULT_OK) return opened;
  link.Host().ResetProgress();

  std::int32_t result = WaitForReceiver();
  if (result == RESULT_OK) result = ExchangeHeader();
  if (result == RESULT_OK) result = ExchangeData();
  if (result == RESULT_OK) result = EndSend();
  link.Await(CBlockAwait::NOTHING);
  return CloseWith(result);
}

// Opens the file and takes its size.
std::int32_t CBlockSender::OpenSource(const std::string& sourcePath) {
  path = sourcePath;
  if (!file.OpenForReading(path)) return RESULT_FILE_OPEN_FAILED;
  std::int64_t length = 0;
  try {
    file.SeekToBegin();
    length = file.GetLength();
  } catch (const platform::FileError&) {
    return CloseWith(RESULT_FILE_READ_FAILED);
  }
  // The header's size field holds 6 digits: a longer file cannot be announced truthfully.
  if (length < 0 || length > BLOCK_LARGEST_FILE) return CloseWith(RESULT_BLOCK_FILE_TOO_LARGE);
  fileSize = static_cast<std::int32_t>(length);
  return RESULT_OK;
}

// Until the receiver's first request frame; nothing is sent.
std::int32_t CBlockSender::WaitForReceiver() {
  link.Await(CBlockAwait::ANSWER);
  seenArrived = -1;
  for (;;) {
    if (!AnswerPass(RECEIVER_WAIT_PASS)) return RESULT_ABORTED;
    const std::int64_t arrived = link.ArrivedCount();
    if (arrived == seenArrived) continue;  // nothing came since the last look
    seenArrived = arrived;
    const CBlockAnswer answer = link.WithReceived([](CByteBuffer& received) {
      if (received.GetLength() < BLOCK_CONTROL_SIZE) return CBlockAnswer::NONE;
      const bool ready = IsRequestFrame(received);
      received.Clear();
      return ready ? CBlockAnswer::REQUEST : CBlockAnswer::OTHER;
    });
    if (answer == CBlockAnswer::REQUEST) return RESULT_OK;
  }
}

// Sends the header until the receiver accepts it.
std::int32_t CBlockSender::ExchangeHeader() {
  CTransferHost& host = link.Host();
  host.SetProgressTotal(fileSize * BLOCKS_PER_BYTE);
  blockNumber = BLOCK_HEADER_NUMBER + 1;
  bytesRead = 0;
  host.Refresh();
  host.NoteFileStarted(CFileStart{name.empty() ? platform::NamePart(path) : name, fileSize, 1, 1});
  BuildHeaderFrame(OnWire(), fileSize, name);
  CBlockAnswer answer = CBlockAnswer::REQUEST;
  while (answer == CBlockAnswer::REQUEST) {  // a request: the same header once more
    link.Pause(BEFORE_HEADER_SEND);
    link.SendFrame(OnWire());
    const std::int32_t result = AwaitAnswer(HEADER_PASS, true, false, answer);
    if (result != RESULT_OK) return result;
  }
  if (answer == CBlockAnswer::END) return RESULT_PEER_ENDED;
  host.StepProgress();
  link.Pause(AFTER_HEADER_ACCEPTED);
  return RESULT_OK;
}

// One data frame after the other, each until it is accepted. While a new frame is on the wire the
// one after it is built.
std::int32_t CBlockSender::ExchangeData() {
  bool resend = false;
  aheadSent = false;
  for (;;) {
    link.TurnaroundPause(BEFORE_DATA_SEND);
    link.Host().PumpMessages();
    if (!resend && !TakeNextFrame()) return RESULT_FILE_READ_FAILED;
    if (!std::exchange(aheadSent, false)) link.SendFrame(OnWire());
    if (!resend) PrepareNextFrame();
    ArmNextFrame();
    CBlockAnswer answer = CBlockAnswer::NONE;
    const std::int32_t result = AwaitAnswer(DATA_PASS, false, true, answer);
    if (result != RESULT_OK) return result;
    if (answer == CBlockAnswer::END) return RESULT_PEER_ENDED;
    resend = answer == CBlockAnswer::REQUEST;  // the frame on the wire goes out unchanged
    if (resend) continue;
    link.Host().StepProgress();
    if (onWireLast) return RESULT_OK;
  }
}

// The end frame once a second until the receiver accepts it. A request means the receiver still
// awaits the last data frame (its accept was lost or damaged on the way here): that frame goes
// again until accepted, then the end frames resume.
std::int32_t CBlockSender::EndSend() {
  for (;;) {
    link.Pause(END_FRAME_REPEAT);
    link.SendControl(BLOCK_END);
    if (!link.LookPass()) {
      link.SendControl(BLOCK_END);
      return RESULT_ABORTED;
    }
    const CBlockAnswer answer = LookForAnswer(false);
    if (answer == CBlockAnswer::ACCEPT) return RESULT_OK;
    if (answer == CBlockAnswer::END) return RESULT_PEER_ENDED;
    if (answer == CBlockAnswer::REQUEST) {
      const std::int32_t result = ConfirmLastFrame();
      if (result != RESULT_OK) return result;
    }
  }
}

// The last frame again, until the receiver accepts it.
std::int32_t CBlockSender::ConfirmLastFrame() {
  CBlockAnswer answer = CBlockAnswer::REQUEST;
  while (answer == CBlockAnswer::REQUEST) {
    link.TurnaroundPause(BEFORE_DATA_SEND);
    link.SendFrame(OnWire());
    const std::int32_t result = AwaitAnswer(DATA_PASS, false, true, answer);
    if (result != RESULT_OK) return result;
  }
  return answer == CBlockAnswer::END ? RESULT_PEER_ENDED : RESULT_OK;
}

// The armed frame is taken back before anything else goes out. An ACCEPT the arrival handler
// took is seen before what the worker has received: what arrived after it is the next frame's.
std::int32_t CBlockSender::AwaitAnswer(std::uint32_t pass, bool clearOther, bool flushFirst,
                                       CBlockAnswer& answer) {
  link.Await(CBlockAwait::ANSWER);
  for (;;) {
    if (!AnswerPass(pass)) {
      link.TakeBackArmedFrame();  // a frame being sent goes before the end frame
      if (flushFirst) link.Host().FlushInput();
      link.SendControl(BLOCK_END);
      return RESULT_ABORTED;
    }
    if (link.ArmedFrameGone()) {
      answer = Settle(CBlockAnswer::ACCEPT);
      return RESULT_OK;
    }
    answer = LookForAnswer(clearOther);
    if (answer != CBlockAnswer::NONE && answer != CBlockAnswer::OTHER) {
      answer = Settle(answer);
      return RESULT_OK;
    }
  }
}

// Where no turnaround pause comes before a data frame, the frame built ahead is left to the
// arrival handler, which sends it as soon as the ACCEPT for the one on the wire arrives alone.
void CBlockSender::ArmNextFrame() {
  if (next != ENextFrame::READY) return;
  if (link.Host().TurnaroundMilliseconds(BEFORE_DATA_SEND) != 0) return;
  link.ArmFrame(Ahead());
}

CBlockAnswer CBlockSender::Settle(CBlockAnswer answer) {
  if (!link.TakeBackArmedFrame()) return answer;
  aheadSent = true;
  return answer == CBlockAnswer::END ? answer : CBlockAnswer::ACCEPT;
}

// Bytes not yet looked at get the procedure's short pass; otherwise only an arrival can end the
// wait (nothing is due on the line), and the pass lasts until one may, or the idle pass is up.
bool CBlockSender::AnswerPass(std::uint32_t pass) {
  if (link.ArrivedCount() != seenArrived) return link.WaitPass(pass);
  return link.WaitUntil(BLOCK_NO_DEADLINE);
}

// Nothing is looked at when no byte came since a look found none.
CBlockAnswer CBlockSender::LookForAnswer(bool clearOther) {
  const std::int64_t arrived = link.ArrivedCount();
  if (arrived == seenArrived) return CBlockAnswer::NONE;
  const CBlockAnswer answer = link.WithReceived(
      [clearOther](CByteBuffer& received) { return TakeAnswer(received, clearOther); });
  seenArrived = answer == CBlockAnswer::NONE || answer == CBlockAnswer::OTHER ? arrived : -1;
  return answer;
}

// The next frame onto the wire's place: the one built ahead, or (the first) read now. False when
// its read failed.
bool CBlockSender::TakeNextFrame() {
  const ENextFrame taken = std::exchange(next, ENextFrame::NONE);
  switch (taken) {
    case ENextFrame::READY:
      onWire = 1 - onWire;
      onWireLast = aheadLast;
      return true;
    case ENextFrame::READ_FAILED:
      return false;
    case ENextFrame::NONE:
      break;
  }
  return ReadFrame(OnWire(), onWireLast);
}

// Builds the frame after the one just sent, unless that one ends the file. A failed read is kept
// for TakeNextFrame: the frame on the wire may still be asked for again, and is answered first.
void CBlockSender::PrepareNextFrame() {
  if (onWireLast) return;
  next = ReadFrame(Ahead(), aheadLast) ? ENextFrame::READY : ENextFrame::READ_FAILED;
}

// The next 128 bytes of the file framed into `into`; last when they end it. False on a short read
// before the end of the file or a read error.
bool CBlockSender::ReadFrame(CByteBuffer& into, bool& last) {
  if (blockNumber > BLOCK_LAST_NUMBER) blockNumber = 1;
  std::uint8_t work[BLOCK_PAYLOAD_SIZE];
  int count = 0;
  try {
    count = file.Read(work, BLOCK_PAYLOAD_SIZE);
  } catch (const platform::FileError&) {
    return false;
  }
  if (count < 0) return false;
  bytesRead += count;
  if (count != BLOCK_PAYLOAD_SIZE && bytesRead < fileSize) return false;
  BuildDataFrame(into, blockNumber++, work, count);
  last = bytesRead >= fileSize;
  return true;
}

std::int32_t CBlockSender::CloseWith(std::int32_t result) {
  try {
    file.Close();
  } catch (const platform::FileError&) {
    // The run's result stands.
  }
  return result;
}

}  // namespace pelmora
