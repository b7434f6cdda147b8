#include "block/block_transfer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "block/block_frame.h"
#include "platform/message_loop.h"

namespace pelmora {

namespace {

constexpr std::uint8_t SPACE = 0x20;
constexpr std::int32_t CONTROL_FRAME_SIZE = 3;
constexpr std::int32_t ARRIVAL_CHUNK = 2000;
constexpr double BLOCKS_PER_BYTE = 0.0078125;  // 1 / 128

// Pauses of the exchanges, in milliseconds.
constexpr unsigned SENDER_WAIT_PASS = 10;
constexpr unsigned BEFORE_HEADER_SEND = 10;
constexpr unsigned HEADER_PASS = 1;
constexpr unsigned AFTER_HEADER_ACCEPTED = 100;
constexpr unsigned BEFORE_DATA_SEND = 1;
constexpr unsigned DATA_PASS = 10;
constexpr unsigned END_FRAME_REPEAT = 1000;
constexpr unsigned READINESS_PASS = 200;
constexpr unsigned RECEIVER_PASS = 10;
constexpr unsigned BEFORE_ANSWER = 100;
constexpr unsigned BEFORE_DATA_ACCEPT = 10;
// Receive: a line quiet this long while a frame is awaited brings a request. In the end phase
// the sender repeats its end frame every second, so only a longer quiet means it is stuck.
constexpr unsigned QUIET_PROMPT = 1000;
constexpr unsigned END_QUIET_PROMPT = 2500;

}  // namespace

CBlockTransfer::CBlockTransfer() = default;

CBlockTransfer::~CBlockTransfer() = default;

// Runs on the worker thread.
void CBlockTransfer::SetOwner(CTransferHost* newOwner) { owner = newOwner; }

// Runs on the worker thread.
void CBlockTransfer::SetCancelToken(std::shared_ptr<const CCancelToken> token) {
  cancel = std::move(token);
}

// ---------------------------------------------------------------------------------------------
// Send

// Runs on the worker thread.
int CBlockTransfer::Send(std::string path, std::string transmissionName) {
  {
    std::lock_guard<std::mutex> guard(rxLock);
    rxBuffer.Clear();
  }
  txBuffer.Clear();
  const std::string name = LowerCaseAnsi(transmissionName);
  if (static_cast<std::int32_t>(name.size()) > BLOCK_NAME_LENGTH) return RESULT_NAME_REFUSED;
  currentName = name;
  currentPath = path;
  if (!file.OpenForReading(currentPath)) return RESULT_FILE_OPEN_FAILED;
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
  abortRequested = false;
  owner.load()->ResetProgress();

  int result = WaitForReceiver();
  if (result == RESULT_OK) result = ExchangeHeader();
  if (result == RESULT_OK) result = ExchangeData();
  if (result == RESULT_OK) result = EndSend();
  return CloseWith(result);
}

// Runs on the worker thread. Until the receiver's first request frame; nothing is sent.
int CBlockTransfer::WaitForReceiver() {
  for (;;) {
    if (!Pass(SENDER_WAIT_PASS)) return RESULT_ABORTED;
    std::lock_guard<std::mutex> guard(rxLock);
    if (rxBuffer.GetLength() < CONTROL_FRAME_SIZE) continue;
    const bool ready = rxBuffer.IsRequestFrame();
    rxBuffer.Clear();
    if (ready) return RESULT_OK;
  }
}

// Runs on the worker thread. Sends the header until the receiver accepts it.
int CBlockTransfer::ExchangeHeader() {
  owner.load()->SetProgressTotal(fileSize * BLOCKS_PER_BYTE);
  blockNumber = 1;
  bytesRead = 0;
  owner.load()->Refresh();
  BuildHeaderFrame();
  for (;;) {
    platform::Sleep(BEFORE_HEADER_SEND);
    SendFrame();
    CBlockAnswer answer = CBlockAnswer::NONE;
    while (answer == CBlockAnswer::NONE || answer == CBlockAnswer::OTHER) {
      if (!Pass(HEADER_PASS)) {
        SendControl(BLOCK_END);
        return RESULT_ABORTED;
      }
      answer = TakeAnswer(true);
    }
    if (answer == CBlockAnswer::END) return RESULT_PEER_ENDED;
    if (answer == CBlockAnswer::ACCEPT) break;
    // A request: the same header once more.
  }
  owner.load()->StepProgress();
  platform::Sleep(AFTER_HEADER_ACCEPTED);
  return RESULT_OK;
}

// Runs on the worker thread. One data frame after the other, each until it is accepted.
int CBlockTransfer::ExchangeData() {
  bool resend = false;
  for (;;) {
    if (owner.load()->TurnaroundPauses()) platform::Sleep(BEFORE_DATA_SEND);
    Pump();
    if (!resend && !BuildDataFrame()) return RESULT_FILE_READ_FAILED;
    SendFrame();
    CBlockAnswer answer = CBlockAnswer::NONE;
    while (answer == CBlockAnswer::NONE || answer == CBlockAnswer::OTHER) {
      if (!Pass(DATA_PASS)) {
        owner.load()->FlushInput();
        SendControl(BLOCK_END);
        return RESULT_ABORTED;
      }
      answer = TakeAnswer(false);
    }
    if (answer == CBlockAnswer::END) return RESULT_PEER_ENDED;
    resend = answer == CBlockAnswer::REQUEST;  // the frame in txBuffer goes out unchanged
    if (resend) continue;
    owner.load()->StepProgress();
    if (bytesRead >= fileSize) return RESULT_OK;
  }
}

// Runs on the worker thread. The end frame once a second until the receiver accepts it. A
// request means the receiver still awaits the last data frame (its accept was lost or
// damaged on the way here): that frame goes again until accepted, then the end frames resume.
int CBlockTransfer::EndSend() {
  for (;;) {
    platform::Sleep(END_FRAME_REPEAT);
    SendControl(BLOCK_END);
    if (!Pass(0)) {
      SendControl(BLOCK_END);
      return RESULT_ABORTED;
    }
    switch (TakeAnswer(false)) {
      case CBlockAnswer::ACCEPT:
        return RESULT_OK;
      case CBlockAnswer::END:
        return RESULT_PEER_ENDED;
      case CBlockAnswer::REQUEST: {
        const int result = ConfirmLastFrame();
        if (result != RESULT_OK) return result;
        break;
      }
      default:
        break;
    }
  }
}

// Runs on the worker thread. The frame in txBuffer again, until the receiver accepts it.
int CBlockTransfer::ConfirmLastFrame() {
  for (;;) {
    if (owner.load()->TurnaroundPauses()) platform::Sleep(BEFORE_DATA_SEND);
    SendFrame();
    CBlockAnswer answer = CBlockAnswer::NONE;
    while (answer == CBlockAnswer::NONE || answer == CBlockAnswer::OTHER) {
      if (!Pass(DATA_PASS)) {
        owner.load()->FlushInput();
        SendControl(BLOCK_END);
        return RESULT_ABORTED;
      }
      answer = TakeAnswer(false);
    }
    if (answer == CBlockAnswer::END) return RESULT_PEER_ENDED;
    if (answer == CBlockAnswer::ACCEPT) return RESULT_OK;
  }
}

// Runs on the worker thread. Classifies the control frame at the front and removes it. Before
// the header is accepted everything else is dropped (clearOther); later, bytes up to the next
// STX that begins a control frame are dropped, so a stray byte does not hide the answer.
CBlockTransfer::CBlockAnswer CBlockTransfer::TakeAnswer(bool clearOther) {
  std::lock_guard<std::mutex> guard(rxLock);
  for (;;) {
    if (rxBuffer.GetLength() < CONTROL_FRAME_SIZE) return CBlockAnswer::NONE;
    CBlockAnswer answer = CBlockAnswer::OTHER;
    if (rxBuffer.IsAcceptFrame()) {
      answer = CBlockAnswer::ACCEPT;
    } else if (rxBuffer.IsRequestFrame()) {
      answer = CBlockAnswer::REQUEST;
    } else if (rxBuffer.IsEndFrame()) {
      answer = CBlockAnswer::END;
    }
    if (answer != CBlockAnswer::OTHER) {
      rxBuffer.RemoveFront(CONTROL_FRAME_SIZE);
      return answer;
    }
    if (clearOther) {
      rxBuffer.Clear();
      return answer;
    }
    const std::int32_t next = rxBuffer.Find(BLOCK_STX, 1);
    rxBuffer.RemoveFront(next < 0 ? rxBuffer.GetLength() : next);
  }
}

// ---------------------------------------------------------------------------------------------
// Receive

// Runs on the worker thread.
int CBlockTransfer::Receive(std::string path, std::string transmissionName,
                            std::string& receivedName) {
  abortRequested = false;
  const std::string expectedName = LowerCaseAnsi(transmissionName);
  if (static_cast<std::int32_t>(expectedName.size()) > BLOCK_NAME_LENGTH) {
    return RESULT_NAME_REFUSED;
  }
  if (!OpenReceivedFile(path)) return RESULT_FILE_OPEN_FAILED;
  owner.load()->FlushInput();
  {
    std::lock_guard<std::mutex> guard(rxLock);
    rxBuffer.Clear();
    seenArrived = arrivedCount;
  }
  txBuffer.Clear();
  expectedNumber = 1;
  lastAccepted = 0;
  promptedFor = 0;
  surplus = 0;
  outOfSequence = 0;
  lastActivity = std::chrono::steady_clock::now();

  int result = AnnounceReadiness();
  if (result == RESULT_OK) {
    bytesWritten = 0;
    result = TakeHeader(expectedName, receivedName);
  }
  if (result == RESULT_OK) {
    owner.load()->SetProgressTotal(fileSize * BLOCKS_PER_BYTE);
    owner.load()->ResetProgress();
    result = TakeData();
  }
  if (result == RESULT_OK) return EndReceive();  // closes the file itself
  return CloseWith(result);
}

// Runs on the worker thread. The one place a receive opens its file, as the host's receive
// policy creates it.
bool CBlockTransfer::OpenReceivedFile(const std::string& path) {
  currentPath = path;
  return owner.load()->OpenReceiveFile(file, currentPath);
}

// Runs on the worker thread. A request frame every 200 ms until a frame starts to arrive. No
// request goes out once the first bytes of a frame are in (a request then would cross the
// header and have it sent twice); bytes that cannot begin a frame are dropped at once.
int CBlockTransfer::AnnounceReadiness() {
  auto lastRequest = std::chrono::steady_clock::now();
  bool requested = false;
  for (;;) {
    Pump();
    if (StopAsked()) {
      SendControl(BLOCK_END);
      return RESULT_ABORTED;
    }
    bool idle = false;
    {
      std::lock_guard<std::mutex> guard(rxLock);
      NoteArrivals();
      DropUnusableFront();
      while (rxBuffer.IsEndFrame()) {  // nothing to end yet
        rxBuffer.RemoveFront(CONTROL_FRAME_SIZE);
        DropUnusableFront();
      }
      if (rxBuffer.StartsBlockFrame()) return RESULT_OK;
      // A lone STX may begin a frame; after a quiet second it does not.
      if (rxBuffer.GetLength() > 0 && QuietMilliseconds() >= QUIET_PROMPT) rxBuffer.Clear();
      idle = rxBuffer.GetLength() == 0;
    }
    const auto now = std::chrono::steady_clock::now();
    if (idle && (!requested || now - lastRequest >= std::chrono::milliseconds(READINESS_PASS))) {
      SendControl(BLOCK_REQUEST);
      lastRequest = now;
      // Only the first request starts the sender; each later one may cross the header.
      if (requested) ++surplus;
      requested = true;
      promptedFor = 1;
    }
    platform::Sleep(RECEIVER_PASS);
  }
}

// Runs on the worker thread. Takes the first correct header, accepts it and checks its name.
int CBlockTransfer::TakeHeader(const std::string& expectedName, std::string& receivedName) {
  bool sizeReadable = false;
  for (;;) {
    CArrival arrival = CArrival::NONE;
    if (AwaitFrame(QUIET_PROMPT, arrival) != RESULT_OK) {
      SendControl(BLOCK_END);
      return RESULT_ABORTED;
    }
    if (arrival == CArrival::END) return RESULT_PEER_ENDED;
    bool correct = false;
    bool isHeader = false;
    std::int32_t number = 0;
    {
      std::lock_guard<std::mutex> guard(rxLock);
      ParseHeaderFrame();
      number = rxBlockNumber;
      correct = ReceivedChecksum() == rxChecksum;
      isHeader = correct && number == 1;
      if (isHeader) {
        std::memcpy(acceptedPayload, rxBuffer.Data() + BLOCK_PAYLOAD_OFFSET, BLOCK_PAYLOAD_SIZE);
        sizeReadable = SizeFieldHasDigits();
      }
      rxBuffer.RemoveFront(BLOCK_FRAME_SIZE);
    }
    if (isHeader) break;
    if (!correct) {
      Answer(BLOCK_REQUEST, BEFORE_ANSWER);
    } else if (TakeOtherFrame(false) == COtherFrame::GIVE_UP) {
      return RESULT_BLOCK_OUT_OF_SEQUENCE;
    }
  }
  // A size below 0, or one without digits, cannot be written: the sender is told to stop.
  if (fileSize < 0 || !sizeReadable) {
    platform::Sleep(BEFORE_ANSWER);
    SendControl(BLOCK_END);
    return RESULT_BLOCK_BAD_SIZE;
  }
  Answer(BLOCK_ACCEPT, BEFORE_ANSWER);
  Accepted(1);
  receivedName = currentName;
  if (!expectedName.empty() && expectedName != currentName) {
    SendControl(BLOCK_END);
    return RESULT_NAME_REFUSED;
  }
  return RESULT_OK;
}

// Runs on the worker thread. Writes each awaited data frame until the announced size is in.
int CBlockTransfer::TakeData() {
  enum class CTaken { BAD_CHECKSUM, WRITTEN, REPEAT, OTHER };
  for (;;) {
    CArrival arrival = CArrival::NONE;
    if (AwaitFrame(QUIET_PROMPT, arrival) != RESULT_OK) {
      SendControl(BLOCK_END);
      return RESULT_ABORTED;
    }
    if (arrival == CArrival::END) {
      // The file is incomplete: the sender, which may think otherwise, hears it is over.
      SendControl(BLOCK_END);
      return RESULT_PEER_ENDED;
    }
    CTaken taken = CTaken::OTHER;
    std::int32_t number = 0;
    {
      std::lock_guard<std::mutex> guard(rxLock);
      ParseDataFrame();
      number = rxBlockNumber;
      if (ReceivedChecksum() != rxChecksum) {
        taken = CTaken::BAD_CHECKSUM;
      } else if (number == expectedNumber) {
        const std::int32_t count = std::min(BLOCK_PAYLOAD_SIZE, fileSize - bytesWritten);
        if (!WriteBlockData(count)) {
          SendControl(BLOCK_END);
          return RESULT_FILE_WRITE_FAILED;
        }
        std::memcpy(acceptedPayload, rxBuffer.Data() + BLOCK_PAYLOAD_OFFSET, BLOCK_PAYLOAD_SIZE);
        taken = CTaken::WRITTEN;
      } else if (IsRepeatOfAccepted()) {
        taken = CTaken::REPEAT;
      }
      rxBuffer.RemoveFront(BLOCK_FRAME_SIZE);
    }
    switch (taken) {
      case CTaken::BAD_CHECKSUM:
        Answer(BLOCK_REQUEST, BEFORE_ANSWER);
        break;
      case CTaken::WRITTEN:
        Answer(BLOCK_ACCEPT, owner.load()->TurnaroundPauses() ? BEFORE_DATA_ACCEPT : 0);
        owner.load()->StepProgress();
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

// Runs on the worker thread. Waits for the sender's end frame and answers it. The last frame
// sent again (its accept was lost or damaged) is accepted again.
int CBlockTransfer::EndReceive() {
  for (;;) {
    CArrival arrival = CArrival::NONE;
    if (AwaitFrame(END_QUIET_PROMPT, arrival) != RESULT_OK) {
      SendControl(BLOCK_END);
      return CloseWith(RESULT_ABORTED);
    }
    if (arrival == CArrival::FRAME) {
      bool correct = false;
      bool repeat = false;
      {
        std::lock_guard<std::mutex> guard(rxLock);
        ParseDataFrame();
        correct = ReceivedChecksum() == rxChecksum;
        repeat = correct && IsRepeatOfAccepted();
        rxBuffer.RemoveFront(BLOCK_FRAME_SIZE);
      }
      if (!correct) {
        Answer(BLOCK_REQUEST, BEFORE_ANSWER);
      } else if (TakeOtherFrame(repeat) == COtherFrame::GIVE_UP) {
        return CloseWith(RESULT_BLOCK_OUT_OF_SEQUENCE);
      }
      continue;
    }
    platform::Sleep(BEFORE_ANSWER);
    // The file is complete only once it is safely closed; otherwise the sender hears so.
    if (!CloseReceived()) {
      SendControl(BLOCK_END);
      return RESULT_FILE_WRITE_FAILED;
    }
    SendControl(BLOCK_ACCEPT);
    return RESULT_OK;
  }
}

// Runs on the worker thread. Passes until a complete frame or the sender's end frame is at the
// front (the end frame is taken off). A line quiet for quietLimit drops what cannot complete
// and asks for the frame again. RESULT_ABORTED when an abort is asked for.
int CBlockTransfer::AwaitFrame(unsigned quietLimit, CArrival& arrival) {
  for (;;) {
    if (!Pass(RECEIVER_PASS)) return RESULT_ABORTED;
    {
      std::lock_guard<std::mutex> guard(rxLock);
      arrival = ExamineFront();
      if (arrival != CArrival::NONE) return RESULT_OK;
      if (QuietMilliseconds() < quietLimit) continue;
      DropStaleFrame();
      arrival = ExamineFront();
      if (arrival != CArrival::NONE) return RESULT_OK;
    }
    Prompt();
  }
}

// Runs on the worker thread, rxLock held. Resynchronises the front: bytes that cannot begin a
// frame are dropped, and so is the STX of a frame whose 142nd byte is no ETX.
CBlockTransfer::CArrival CBlockTransfer::ExamineFront() {
  NoteArrivals();
  for (;;) {
    DropUnusableFront();
    if (rxBuffer.IsEndFrame()) {
      rxBuffer.RemoveFront(CONTROL_FRAME_SIZE);
      return CArrival::END;
    }
    if (!rxBuffer.StartsBlockFrame() || rxBuffer.GetLength() < BLOCK_FRAME_SIZE) {
      return CArrival::NONE;
    }
    if (rxBuffer.HoldsBlockFrame()) return CArrival::FRAME;
    rxBuffer.RemoveFront(1);
  }
}

// Runs on the worker thread, rxLock held. Drops bytes until the front may begin a header or
// data frame or the end frame (an STX alone may still become one).
void CBlockTransfer::DropUnusableFront() {
  for (;;) {
    const std::int32_t stx = rxBuffer.Find(BLOCK_STX, 0);
    if (stx < 0) {
      rxBuffer.Clear();
      return;
    }
    rxBuffer.RemoveFront(stx);
    const std::int32_t length = rxBuffer.GetLength();
    if (length < 2) return;
    const std::uint8_t second = rxBuffer.GetAt(1);
    if (second == BLOCK_MARK) return;
    if (second == BLOCK_END && (length < CONTROL_FRAME_SIZE || rxBuffer.GetAt(2) == BLOCK_ETX)) {
      return;
    }
    rxBuffer.RemoveFront(1);
  }
}

// Runs on the worker thread, rxLock held. The line has been quiet: the frame begun at the front
// will not complete. It is dropped; a complete frame or end frame behind it stays.
void CBlockTransfer::DropStaleFrame() {
  while (rxBuffer.GetLength() > 0) {
    rxBuffer.RemoveFront(1);
    DropUnusableFront();
    if (rxBuffer.IsEndFrame() || rxBuffer.HoldsBlockFrame()) return;
  }
}

// Runs on the worker thread, rxLock held. True when bytes arrived since the last look.
bool CBlockTransfer::NoteArrivals() {
  if (arrivedCount == seenArrived) return false;
  seenArrived = arrivedCount;
  lastActivity = std::chrono::steady_clock::now();
  return true;
}

// Runs on the worker thread. Time since the last byte arrived or the last answer went out.
unsigned CBlockTransfer::QuietMilliseconds() const {
  const auto quiet = std::chrono::steady_clock::now() - lastActivity;
  return static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count());
}

// Runs on the worker thread. A request for the awaited frame because the line went quiet. Its
// frame may already be on the way: then the sender will send that frame once more than it is
// answered, which `surplus` remembers.
void CBlockTransfer::Prompt() {
  if (promptedFor != expectedNumber) {
    promptedFor = expectedNumber;
    surplus = 0;
  }
  ++surplus;
  SendControl(BLOCK_REQUEST);
  lastActivity = std::chrono::steady_clock::now();
}

// Runs on the worker thread. One answer to one frame.
void CBlockTransfer::Answer(std::uint8_t code, unsigned pauseMilliseconds) {
  if (pauseMilliseconds > 0) platform::Sleep(pauseMilliseconds);
  SendControl(code);
  lastActivity = std::chrono::steady_clock::now();
}

// Runs on the worker thread. The frame `number` is accepted; the next one is awaited.
void CBlockTransfer::Accepted(std::int32_t number) {
  lastAccepted = number;
  expectedNumber = number >= BLOCK_LAST_NUMBER ? 1 : number + 1;
  outOfSequence = 0;
  if (promptedFor != number) surplus = 0;
}

// Runs on the worker thread. A correct frame that is not the awaited one: a repeat of the frame
// last accepted is accepted again without writing (unless a quiet-line request already drew
// its accept), any other is asked for again, up to BLOCK_SEQUENCE_REQUESTS times in a row.
CBlockTransfer::COtherFrame CBlockTransfer::TakeOtherFrame(bool repeat) {
  if (repeat) {
    if (surplus > 0 && promptedFor == lastAccepted) {
      --surplus;  // the sender took the accept already sent for the frame it sent again
    } else {
      Answer(BLOCK_ACCEPT, BEFORE_ANSWER);
    }
    return COtherFrame::ANSWERED;
  }
  if (++outOfSequence > BLOCK_SEQUENCE_REQUESTS) {
    SendControl(BLOCK_END);
    return COtherFrame::GIVE_UP;
  }
  Answer(BLOCK_REQUEST, BEFORE_ANSWER);
  return COtherFrame::ANSWERED;
}

// ---------------------------------------------------------------------------------------------
// Frames

// Runs on the worker thread. The caller has set blockNumber to 1.
void CBlockTransfer::BuildHeaderFrame() {
  txBuffer.Clear();
  txBuffer.Append(BLOCK_STX);
  txBuffer.Append(BLOCK_MARK);
  WriteNumberField(blockNumber, BLOCK_NUMBER_DIGITS, BLOCK_LENGTH_OFFSET);
  ++blockNumber;
  WriteNumberField(BLOCK_PAYLOAD_SIZE, BLOCK_LENGTH_DIGITS, BLOCK_PAYLOAD_OFFSET);
  WriteNumberField(fileSize, BLOCK_SIZE_DIGITS, BLOCK_NAME_OFFSET);
  for (char c : currentName) txBuffer.Append(static_cast<std::uint8_t>(c));
  txBuffer.PadTo(BLOCK_CHECKSUM_OFFSET, SPACE);
  WriteNumberField(FrameChecksum(), BLOCK_CHECKSUM_DIGITS, BLOCK_ETX_OFFSET);
  txBuffer.Append(BLOCK_ETX);
}

// Runs on the worker thread. False on a short read before the end of the file or a read error.
bool CBlockTransfer::BuildDataFrame() {
  if (blockNumber > BLOCK_LAST_NUMBER) blockNumber = 1;
  txBuffer.Clear();
  txBuffer.Append(BLOCK_STX);
  txBuffer.Append(BLOCK_MARK);
  WriteNumberField(blockNumber, BLOCK_NUMBER_DIGITS, BLOCK_LENGTH_OFFSET);
  ++blockNumber;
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
  WriteNumberField(count, BLOCK_LENGTH_DIGITS, BLOCK_PAYLOAD_OFFSET);
  for (int i = 0; i < count; ++i) txBuffer.Append(work[i]);
  txBuffer.PadTo(BLOCK_CHECKSUM_OFFSET, SPACE);
  WriteNumberField(FrameChecksum(), BLOCK_CHECKSUM_DIGITS, BLOCK_ETX_OFFSET);
  txBuffer.Append(BLOCK_ETX);
  return true;
}

// Runs on the worker thread.
void CBlockTransfer::WriteNumberField(std::int32_t value, std::int32_t digits,
                                      std::int32_t column) {
  AppendNumberField(txBuffer, value, digits, column);
}

// Runs on the worker thread.
std::uint8_t CBlockTransfer::FrameChecksum() const { return PayloadChecksum(txBuffer); }

// Runs on the worker thread, rxLock held.
std::uint8_t CBlockTransfer::ReceivedChecksum() const { return PayloadChecksum(rxBuffer); }

// Runs on the worker thread, rxLock held.
void CBlockTransfer::ParseHeaderFrame() {
  rxBlockNumber = FieldValue(rxBuffer, BLOCK_NUMBER_OFFSET, BLOCK_NUMBER_DIGITS);
  fileSize = FieldValue(rxBuffer, BLOCK_PAYLOAD_OFFSET, BLOCK_SIZE_FIELD_WIDTH);
  std::string name(reinterpret_cast<const char*>(rxBuffer.Data()) + BLOCK_NAME_OFFSET,
                   BLOCK_NAME_FIELD_WIDTH);
  const std::size_t last = name.find_last_not_of(static_cast<char>(SPACE));
  name.erase(last == std::string::npos ? 0 : last + 1);
  currentName = LowerCaseAnsi(name);
  rxChecksum = FieldValue(rxBuffer, BLOCK_CHECKSUM_OFFSET, BLOCK_CHECKSUM_DIGITS);
}

// Runs on the worker thread, rxLock held.
void CBlockTransfer::ParseDataFrame() {
  rxBlockNumber = FieldValue(rxBuffer, BLOCK_NUMBER_OFFSET, BLOCK_NUMBER_DIGITS);
  rxChecksum = FieldValue(rxBuffer, BLOCK_CHECKSUM_OFFSET, BLOCK_CHECKSUM_DIGITS);
}

// Runs on the worker thread, rxLock held: the frame at the front repeats the frame last
// accepted (its number and its payload).
bool CBlockTransfer::IsRepeatOfAccepted() const {
  return lastAccepted != 0 && rxBlockNumber == lastAccepted &&
         std::memcmp(acceptedPayload, rxBuffer.Data() + BLOCK_PAYLOAD_OFFSET, BLOCK_PAYLOAD_SIZE) ==
             0;
}

// Runs on the worker thread, rxLock held: the header's size field holds at least one digit
// (after white space and a sign, as it is read).
bool CBlockTransfer::SizeFieldHasDigits() const {
  return FieldHasDigits(rxBuffer, BLOCK_PAYLOAD_OFFSET, BLOCK_SIZE_FIELD_WIDTH);
}

// ---------------------------------------------------------------------------------------------
// Link operations

// Runs on the worker thread.
void CBlockTransfer::SendByte(std::uint8_t byte) { owner.load()->SendBytes(&byte, 1); }

// Runs on the worker thread.
void CBlockTransfer::SendFrame() { owner.load()->SendBytes(txBuffer.Data(), txBuffer.GetLength()); }

// Runs on the worker thread.
void CBlockTransfer::SendControl(std::uint8_t code) {
  SendByte(BLOCK_STX);
  SendByte(code);
  SendByte(BLOCK_ETX);
}

// Runs on the worker thread, rxLock held.
bool CBlockTransfer::WriteBlockData(std::int32_t count) {
  if (count <= 0) return true;
  try {
    file.Write(rxBuffer.Data() + BLOCK_PAYLOAD_OFFSET, count);
  } catch (const platform::FileError&) {
    return false;
  }
  bytesWritten += count;
  return true;
}

// Runs on the worker thread: dispatches the worker thread's own messages (it stops on quit).
void CBlockTransfer::Pump() { owner.load()->PumpMessages(); }

// Runs on the worker thread. One turn of a wait loop: pause, pump, then the abort test.
bool CBlockTransfer::Pass(unsigned pauseMilliseconds) {
  if (pauseMilliseconds > 0) platform::Sleep(pauseMilliseconds);
  Pump();
  return !StopAsked();
}

// Runs on the worker thread.
bool CBlockTransfer::StopAsked() const {
  return abortRequested || (cancel != nullptr && cancel->IsCancelled());
}

// Runs on the worker thread.
int CBlockTransfer::CloseWith(int result) {
  try {
    file.Close();
  } catch (const platform::FileError&) {
    // The run's result stands; a receive checks its close itself.
  }
  return result;
}

// Runs on the worker thread. True when everything written reached the file.
bool CBlockTransfer::CloseReceived() {
  return owner.load()->CommitReceiveFile(file, currentPath, FILE_TIME_UNKNOWN) == RESULT_OK;
}

// ---------------------------------------------------------------------------------------------
// Host's thread

// Runs on the host's thread.
bool CBlockTransfer::OnBytesArrived() {
  CTransferHost* const host = owner;
  if (host == nullptr) return false;
  std::uint8_t work[ARRIVAL_CHUNK];
  for (;;) {
    const std::int32_t count = host->ReceiveBytes(work, ARRIVAL_CHUNK);
    {
      std::lock_guard<std::mutex> guard(rxLock);
      rxBuffer.AppendBytes(work, count);
      arrivedCount += count > 0 ? count : 0;
      // More than any frame a peer may send unanswered: the oldest bytes are of no use.
      const std::int32_t excess = rxBuffer.GetLength() - BLOCK_RX_LIMIT;
      if (excess > 0) rxBuffer.RemoveFront(excess);
    }
    if (count < ARRIVAL_CHUNK) return true;
  }
}

// Runs on the host's thread.
void CBlockTransfer::Abort() { abortRequested = true; }

}  // namespace pelmora
