#include "block/block_transfer.h"

#include <algorithm>
#include <cstring>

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

}  // namespace

CBlockTransfer::CBlockTransfer() = default;

CBlockTransfer::~CBlockTransfer() = default;

// Runs on the worker thread.
void CBlockTransfer::SetOwner(CTransferHost* newOwner) { owner = newOwner; }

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
  owner->ResetProgress();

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
  owner->SetProgressTotal(fileSize * BLOCKS_PER_BYTE);
  blockNumber = 1;
  bytesRead = 0;
  owner->Refresh();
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
  owner->StepProgress();
  platform::Sleep(AFTER_HEADER_ACCEPTED);
  return RESULT_OK;
}

// Runs on the worker thread. One data frame after the other, each until it is accepted.
int CBlockTransfer::ExchangeData() {
  bool resend = false;
  for (;;) {
    platform::Sleep(BEFORE_DATA_SEND);
    Pump();
    if (!resend && !BuildDataFrame()) return RESULT_FILE_READ_FAILED;
    SendFrame();
    CBlockAnswer answer = CBlockAnswer::NONE;
    while (answer == CBlockAnswer::NONE || answer == CBlockAnswer::OTHER) {
      if (!Pass(DATA_PASS)) {
        owner->FlushInput();
        SendControl(BLOCK_END);
        return RESULT_ABORTED;
      }
      answer = TakeAnswer(false);
    }
    if (answer == CBlockAnswer::END) return RESULT_PEER_ENDED;
    resend = answer == CBlockAnswer::REQUEST;  // the frame in txBuffer goes out unchanged
    if (resend) continue;
    owner->StepProgress();
    if (bytesRead >= fileSize) return RESULT_OK;
  }
}

// Runs on the worker thread. The end frame once a second until the receiver accepts it.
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
      default:
        break;
    }
  }
}

// Runs on the worker thread. Classifies the control frame at the front and removes it; bytes
// that form no control frame are dropped: all of them when clearOther, else three.
CBlockTransfer::CBlockAnswer CBlockTransfer::TakeAnswer(bool clearOther) {
  std::lock_guard<std::mutex> guard(rxLock);
  if (rxBuffer.GetLength() < CONTROL_FRAME_SIZE) return CBlockAnswer::NONE;
  CBlockAnswer answer = CBlockAnswer::OTHER;
  if (rxBuffer.IsAcceptFrame()) {
    answer = CBlockAnswer::ACCEPT;
  } else if (rxBuffer.IsRequestFrame()) {
    answer = CBlockAnswer::REQUEST;
  } else if (rxBuffer.IsEndFrame()) {
    answer = CBlockAnswer::END;
  }
  if (answer == CBlockAnswer::OTHER && clearOther) {
    rxBuffer.Clear();
  } else {
    rxBuffer.RemoveFront(CONTROL_FRAME_SIZE);
  }
  return answer;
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
  currentPath = path;
  if (!owner->OpenReceiveFile(file, currentPath)) return RESULT_FILE_OPEN_FAILED;
  owner->FlushInput();
  {
    std::lock_guard<std::mutex> guard(rxLock);
    rxBuffer.Clear();
  }
  txBuffer.Clear();

  int result = AnnounceReadiness();
  if (result == RESULT_OK) {
    bytesWritten = 0;
    result = TakeHeader(expectedName, receivedName);
  }
  if (result == RESULT_OK) {
    owner->SetProgressTotal(fileSize * BLOCKS_PER_BYTE);
    owner->ResetProgress();
    result = TakeData();
  }
  if (result == RESULT_OK) return EndReceive();  // closes the file itself
  return CloseWith(result);
}

// Runs on the worker thread. A request frame every 200 ms until a frame starts to arrive.
int CBlockTransfer::AnnounceReadiness() {
  for (;;) {
    Pump();
    owner->PumpMessages();
    SendControl(BLOCK_REQUEST);
    if (abortRequested) {
      SendControl(BLOCK_END);
      return RESULT_ABORTED;
    }
    {
      std::lock_guard<std::mutex> guard(rxLock);
      if (rxBuffer.StartsBlockFrame()) return RESULT_OK;
      rxBuffer.RemoveFront(1);
    }
    platform::Sleep(READINESS_PASS);
  }
}

// Runs on the worker thread. Takes the first correct header, accepts it and checks its name.
int CBlockTransfer::TakeHeader(const std::string& expectedName, std::string& receivedName) {
  for (;;) {
    if (!Pass(RECEIVER_PASS)) {
      SendControl(BLOCK_END);
      return RESULT_ABORTED;
    }
    bool correct = false;
    {
      std::lock_guard<std::mutex> guard(rxLock);
      if (!rxBuffer.HoldsBlockFrame()) {
        if (rxBuffer.IsEndFrame()) return RESULT_PEER_ENDED;
        continue;
      }
      ParseHeaderFrame();
      correct = ReceivedChecksum() == rxChecksum;
      if (correct) {
        std::memcpy(acceptedHeader, rxBuffer.Data() + BLOCK_PAYLOAD_OFFSET, BLOCK_PAYLOAD_SIZE);
      }
      rxBuffer.RemoveFront(BLOCK_FRAME_SIZE);
    }
    platform::Sleep(BEFORE_ANSWER);
    if (correct) break;
    SendControl(BLOCK_REQUEST);
  }
  // A size below 0 cannot be written: the sender is told to stop instead.
  if (fileSize < 0) {
    SendControl(BLOCK_END);
    return RESULT_BLOCK_BAD_SIZE;
  }
  SendControl(BLOCK_ACCEPT);
  receivedName = currentName;
  if (!expectedName.empty() && expectedName != currentName) {
    SendControl(BLOCK_END);
    return RESULT_NAME_REFUSED;
  }
  return RESULT_OK;
}

// Runs on the worker thread. Writes each correct data frame until the announced size is in.
int CBlockTransfer::TakeData() {
  enum class CTaken { BAD_CHECKSUM, REPEATED_HEADER, WRITTEN };
  for (;;) {
    if (!Pass(RECEIVER_PASS)) {
      SendControl(BLOCK_END);
      return RESULT_ABORTED;
    }
    CTaken taken = CTaken::WRITTEN;
    {
      std::lock_guard<std::mutex> guard(rxLock);
      if (!rxBuffer.HoldsBlockFrame()) {
        if (rxBuffer.IsEndFrame()) return RESULT_PEER_ENDED;
        continue;
      }
      ParseDataFrame();
      if (ReceivedChecksum() != rxChecksum) {
        taken = CTaken::BAD_CHECKSUM;
      } else if (rxBlockNumber == 1 && IsAcceptedHeader()) {
        taken = CTaken::REPEATED_HEADER;
      } else {
        const std::int32_t count = std::min(BLOCK_PAYLOAD_SIZE, fileSize - bytesWritten);
        if (!WriteBlockData(count)) return RESULT_FILE_WRITE_FAILED;
      }
      rxBuffer.RemoveFront(BLOCK_FRAME_SIZE);
    }
    switch (taken) {
      case CTaken::BAD_CHECKSUM:
        platform::Sleep(BEFORE_ANSWER);
        SendControl(BLOCK_REQUEST);
        break;
      case CTaken::REPEATED_HEADER:
        // The sender sent it again for a request it had already been answered for; its
        // accept is on its way. A second accept would be taken for the next data frame's.
        break;
      case CTaken::WRITTEN:
        platform::Sleep(BEFORE_DATA_ACCEPT);
        SendControl(BLOCK_ACCEPT);
        owner->StepProgress();
        if (bytesWritten >= fileSize) return RESULT_OK;
        break;
    }
  }
}

// Runs on the worker thread. Waits for the sender's end frame and answers it.
int CBlockTransfer::EndReceive() {
  for (;;) {
    if (!Pass(RECEIVER_PASS)) {
      SendControl(BLOCK_END);
      return CloseWith(RESULT_ABORTED);
    }
    {
      std::lock_guard<std::mutex> guard(rxLock);
      if (!rxBuffer.IsEndFrame()) continue;
      rxBuffer.RemoveFront(CONTROL_FRAME_SIZE);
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

// Runs on the worker thread, rxLock held: the frame at the front carries the header taken.
bool CBlockTransfer::IsAcceptedHeader() const {
  return std::memcmp(acceptedHeader, rxBuffer.Data() + BLOCK_PAYLOAD_OFFSET, BLOCK_PAYLOAD_SIZE) ==
         0;
}

// ---------------------------------------------------------------------------------------------
// Link operations

// Runs on the worker thread.
void CBlockTransfer::SendByte(std::uint8_t byte) { owner->SendBytes(&byte, 1); }

// Runs on the worker thread.
void CBlockTransfer::SendFrame() { owner->SendBytes(txBuffer.Data(), txBuffer.GetLength()); }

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
void CBlockTransfer::Pump() { owner->PumpMessages(); }

// Runs on the worker thread. One turn of a wait loop: pause, pump, then the abort test.
bool CBlockTransfer::Pass(unsigned pauseMilliseconds) {
  if (pauseMilliseconds > 0) platform::Sleep(pauseMilliseconds);
  Pump();
  return !abortRequested;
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
  return owner->CommitReceiveFile(file, currentPath) == RESULT_OK;
}

// ---------------------------------------------------------------------------------------------
// Host's thread

// Runs on the host's thread.
void CBlockTransfer::OnBytesArrived() {
  if (owner == nullptr) return;
  std::uint8_t work[ARRIVAL_CHUNK];
  for (;;) {
    const std::int32_t count = owner->ReceiveBytes(work, ARRIVAL_CHUNK);
    {
      std::lock_guard<std::mutex> guard(rxLock);
      for (std::int32_t i = 0; i < count; ++i) rxBuffer.Append(work[i]);
    }
    if (count < ARRIVAL_CHUNK) return;
  }
}

// Runs on the host's thread.
void CBlockTransfer::Abort() { abortRequested = true; }

}  // namespace pelmora
