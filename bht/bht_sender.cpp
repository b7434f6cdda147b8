#include "bht/bht_sender.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "bht/bht_frame.h"
#include "bht/bht_wire.h"
#include "bht/buffer_text.h"

namespace pelmora {

using namespace bht;

namespace {

constexpr std::uint32_t PASS_MS = 100;  // one pass of every send wait
constexpr int WAIT_PASSES = 31;         // a wait without an answer lasts 31 passes
constexpr int OPENING_TRIES = 10;       // non-ACK answers to ENQ before giving up
constexpr int MAX_NAKS = 10;            // NAKs since the last ACK before giving up
constexpr int MAX_QUERIES = 10;         // ENQs after a silence before giving up
constexpr int MAX_EOTS = 11;            // EOTs of the closing phase
constexpr std::int32_t GO_ON = -1;      // a step's answer: the exchange goes on

}  // namespace

CBhtSender::CBhtSender(CTransferHost& host, CBhtReplies& replies,
                       const std::atomic<bool>& breakFlag,
                       std::shared_ptr<const CCancelToken> cancel, const std::int32_t* sizes,
                       std::int32_t fieldCount)
    : host(host), replies(replies), sizes(sizes), fieldCount(fieldCount) {
  link.Attach(host, std::move(cancel), &breakFlag);
}

std::int32_t CBhtSender::Run(const std::string& path, const std::string& transmissionName) {
  replies.Clear();
  txFrame.Clear();
  const std::int32_t prepared = PrepareSend(path, transmissionName);
  if (prepared != RESULT_OK) return prepared;
  const std::int32_t opened = OpeningPhase();
  if (opened != RESULT_OK) return opened;
  return RecordPhase();
}

// ---------------------------------------------------------------------------------------------
// Preparation

bool CBhtSender::DeclarationIsWellFormed() const {
  if (fieldCount > MAX_FIELD_COUNT) return false;
  for (std::int32_t k = 0; k < fieldCount; ++k) {
    if (sizes[k] < 0 || sizes[k] > MAX_FIELD_SIZE) return false;
  }
  return recordLength > 0;
}

// Returns 0 when there is something to send, else the result.
std::int32_t CBhtSender::PrepareSend(const std::string& path, const std::string& transmissionName) {
  std::int64_t sum = 0;
  for (std::int32_t k = 0; k < fieldCount; ++k) sum += sizes[k];
  recordLength = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(sum, -1, std::numeric_limits<std::int32_t>::max()));
  fileName = transmissionName;
  for (char& c : fileName) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (static_cast<std::int32_t>(fileName.size()) > NAME_LENGTH) return RESULT_NAME_REFUSED;

  host.ClearBhtData();
  // A declaration that no heading can carry is refused before any traffic.
  if (!DeclarationIsWellFormed()) return RESULT_NOT_HANDLED;
  const std::int32_t opened = OpenData(path);
  if (opened != RESULT_OK) return opened;
  const std::int64_t records = dataLength / recordLength;
  if (dataLength <= 0 || records == 0 || records > MAX_RECORD_COUNT) {
    CloseFile();
    return RESULT_NOT_HANDLED;
  }
  // Data that ends in part of a record is refused before any traffic: sending only the whole
  // records would lose the rest without a word, and filling the last record up would hand the
  // terminal a record that the data does not hold.
  if (dataLength % recordLength != 0) {
    CloseFile();
    return RESULT_BHT_PARTIAL_RECORD;
  }
  recordCount = static_cast<std::int32_t>(records);
  host.FlushInput();
  replies.Clear();
  host.SetProgressRange(recordCount);
  return RESULT_OK;
}

// The records' source, the buffer's decoded text or the file.
std::int32_t CBhtSender::OpenData(const std::string& path) {
  if (host.GetBhtUseBuffer()) {
    const std::string data = DecodeBufferText(host.GetBhtBufferText());
    host.SetBhtData(data);
    host.SetBhtDataPosition(0);
    dataLength = static_cast<std::int64_t>(data.size());
    return RESULT_OK;
  }
  if (!file.OpenForReading(path)) return RESULT_FILE_OPEN_FAILED;
  try {
    dataLength = file.GetLength();
    file.SeekToBegin();
  } catch (const platform::FileError&) {
    CloseFile();
    return RESULT_FILE_READ_FAILED;
  }
  return RESULT_OK;
}

// ---------------------------------------------------------------------------------------------
// Passes and ends

// Pause, pump, test the break request. False when a break is asked.
bool CBhtSender::Pass() { return link.PausePass(PASS_MS); }

// The answer to a break request.
std::int32_t CBhtSender::Broken() { return EndWithEot(RESULT_ABORTED); }

// One EOT that expects no answer, then the end. The pause lets the EOT leave before the control
// closes the port, which drops bytes still queued for it.
std::int32_t CBhtSender::EndWithEot(std::int32_t outcome) {
  SendByte(EOT);
  CloseFile();
  link.Pause(PASS_MS);
  return outcome;
}

void CBhtSender::CloseFile() { file.Close(); }

// The frame goes out straight from txFrame, which holds it whole at any length: no fixed-size
// staging area can be overrun.
void CBhtSender::SendFrame() {
  CompleteFrame(txFrame);
  host.SendBytes(txFrame.Data(), txFrame.GetLength());
}

void CBhtSender::SendByte(std::uint8_t byte) { host.SendBytes(&byte, 1); }

// ---------------------------------------------------------------------------------------------
// Opening phase

// ENQ until the terminal answers ACK.
std::int32_t CBhtSender::OpeningPhase() {
  for (int tries = 1;; ++tries) {
    replies.Clear();
    SendByte(ENQ);
    bool broken = false;
    const bool answered = AwaitAnyReply(broken);
    if (broken) return Broken();
    if (!answered) continue;  // a silent terminal is asked again, without limit
    if (replies.First() == ACK) return RESULT_OK;
    // From the 10th ENQ on, any other answer ends the send (a terminal that stayed silent for
    // a while and then refuses must not be asked forever).
    if (tries >= OPENING_TRIES) return EndWithEot(RESULT_TERMINAL_SILENT);
  }
}

// Up to 31 passes, ending at the first after which a reply is there.
bool CBhtSender::AwaitAnyReply(bool& broken) {
  for (int passes = 0; passes < WAIT_PASSES; ++passes) {
    if (!Pass()) {
      broken = true;
      return false;
    }
    if (!replies.IsEmpty()) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Record phase

// The heading, then one frame per record, each answered.
std::int32_t CBhtSender::RecordPhase() {
  replies.Clear();
  CRecordState state;
  host.SetProgressRange(recordCount);
  for (;;) {
    host.PumpMessages();
    const std::int32_t sent = SendNext(state);
    if (sent != GO_ON) return sent;
    const std::int32_t answered = AwaitAnswer(state);
    if (answered != GO_ON) return answered;
  }
}

// The next frame, the last one again, or after a silence the ENQ that asks for the last answer
// again.
std::int32_t CBhtSender::SendNext(CRecordState& state) {
  if (state.silent) {
    if (state.queries > MAX_QUERIES) return EndWithEot(RESULT_TERMINAL_SILENT);
    SendByte(ENQ);
    ++state.queries;
    return GO_ON;
  }
  state.queries = 0;
  if (state.headingPending) {
    BuildHeading(txFrame, fileName, recordCount, sizes, fieldCount);
  } else if (ReadRecord(state.resend) != 0) {
    CloseFile();
    return RESULT_FILE_READ_FAILED;
  }
  SendFrame();
  state.resend = false;
  return GO_ON;
}

// The passes until ACK, NAK or EOT, one unexpected byte looked at per pass; after 31 passes without
// them the terminal is silent.
std::int32_t CBhtSender::AwaitAnswer(CRecordState& state) {
  for (int passes = 1;; ++passes) {
    if (!Pass()) return Broken();
    const std::int32_t reply = replies.First();
    if (reply == ACK) return OnAck(state);
    if (reply == NAK) return OnNak(state);
    if (reply == EOT) {
      CloseFile();
      return RESULT_PEER_ENDED;
    }
    if (reply >= 0) replies.DropFirst();
    if (passes >= WAIT_PASSES) {
      state.silent = true;
      return GO_ON;
    }
  }
}

// An ACK after a silence counts as the last frame's.
std::int32_t CBhtSender::OnAck(CRecordState& state) {
  state.headingPending = false;
  state.naks = 0;
  state.silent = false;
  if (recordIndex >= recordCount) return ClosingPhase(RESULT_OK);
  replies.Clear();
  host.StepProgress();
  return GO_ON;
}

// The heading goes again while it is pending, else the last record.
std::int32_t CBhtSender::OnNak(CRecordState& state) {
  ++state.naks;
  state.silent = false;
  if (state.naks > MAX_NAKS) return ClosingPhase(RESULT_TERMINAL_SILENT);
  state.resend = true;
  replies.Clear();
  return GO_ON;
}

// TxFrame := STX and one record; again reads the last record once more.
std::int32_t CBhtSender::ReadRecord(bool again) {
  txFrame.Clear();
  txFrame.Append(STX);
  std::vector<std::uint8_t> area(static_cast<std::size_t>(recordLength), 0);
  const std::int32_t got = ReadRecordBytes(area.data(), again);
  if (!again) ++recordIndex;
  if (got < recordLength) return -1;
  txFrame.AppendBytes(area.data(), recordLength);
  return 0;
}

// Up to recordLength bytes of the next record, or of the last one again; -1 after a file error.
std::int32_t CBhtSender::ReadRecordBytes(std::uint8_t* area, bool again) {
  const std::int64_t lastStart =
      recordIndex == 0 ? 0 : static_cast<std::int64_t>(recordIndex - 1) * recordLength;
  if (host.GetBhtUseBuffer()) {
    if (again) host.SetBhtDataPosition(static_cast<std::int32_t>(lastStart));
    return host.ReadBhtData(area, recordLength);
  }
  try {
    if (again) file.Seek(lastStart);
    return file.Read(area, recordLength);
  } catch (const platform::FileError&) {
    return -1;
  }
}

// ---------------------------------------------------------------------------------------------
// Closing phase

// EOT until the terminal acknowledges it, at most 11 times; 11 unanswered EOTs end the send with
// 147 even when every record was acknowledged.
//
// The reply that ended the record phase is discarded first, and only a fresh ACK to this
// side's own EOT ends the phase. Taking the last record's ACK as the answer would end the send
// with success although the EOT may have been lost on the line, and a receiver (ours included)
// waits for that EOT without any limit. Waiting costs nothing with a terminal that answers,
// since its ACK is seen at the first pass, and at most 11 silent waits with one that does not;
// the outcome is the same either way.
std::int32_t CBhtSender::ClosingPhase(std::int32_t outcome) {
  replies.Clear();
  for (int eots = 1;; ++eots) {
    SendByte(EOT);
    host.PumpMessages();
    switch (AwaitEotAck()) {
      case CClosingWait::BROKEN:
        return Broken();
      case CClosingWait::ACKED:
        return EndClosing(outcome);
      case CClosingWait::SILENT:
        // No ACK confirmed the end: the terminal may not hold the file (it did not
        // acknowledge its end), so the send is no success.
        if (eots >= MAX_EOTS) {
          return EndClosing(outcome == RESULT_OK ? RESULT_TERMINAL_SILENT : outcome);
        }
        break;
    }
  }
}

// 31 passes for the ACK to an EOT; any other reply is forgotten and the full wait begins again.
CBhtSender::CClosingWait CBhtSender::AwaitEotAck() {
  for (int passes = 1;; ++passes) {
    if (!Pass()) return CClosingWait::BROKEN;
    const std::int32_t reply = replies.First();
    if (reply == ACK) return CClosingWait::ACKED;
    if (reply >= 0) {
      replies.Clear();
      passes = 0;
      continue;
    }
    if (passes >= WAIT_PASSES) return CClosingWait::SILENT;
  }
}

std::int32_t CBhtSender::EndClosing(std::int32_t outcome) {
  CloseFile();
  host.FlushInput();
  return outcome;
}

}  // namespace pelmora
