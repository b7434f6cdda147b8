// CBhtSender: the send of one BHT file to a terminal, on the send worker: the opening ENQ
// exchange, the heading and one data frame per record, each answered, and the closing EOT
// exchange. One object per send, made and run on the send worker: everything in it runs there; only
// the replies (CBhtReplies) are filled on the host's thread. Every wait is a row of 100 ms passes
// (Pass: pause, pump, test the break, then look at the replies), the terminal's own timing; the
// replies arrive through CBhtReplies.
//
// Decisions this send takes where a host could hand it something malformed:
//  - It refuses with 100, before any byte goes out, a declaration that cannot be written as a
//    well-formed heading: more than 99 fields, a field size below 0 or above 99, a record
//    length of 0, or more than 99999 records; and data that does not end with a whole record
//    (the rest would otherwise be lost without a word).
//  - Records of any declared length (up to 99 x 99 bytes) are staged in areas of their own
//    length; no fixed-size area is ever written past.
//  - The closing phase waits for the terminal's ACK to its own EOT, and without that ACK the
//    send ends with 147, never with success (see ClosingPhase).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "bht/bht_replies.h"
#include "platform/file.h"
#include "serial/byte_buffer.h"
#include "transfer/cancel_token.h"
#include "transfer/engine_link.h"
#include "transfer/transfer_host.h"

namespace pelmora {

// Send: the data does not end with a whole record; refused before any traffic.
constexpr std::int32_t RESULT_BHT_PARTIAL_RECORD = RESULT_NOT_HANDLED;  // 100

class CBhtSender {
 public:
  // breakFlag and cancel (may be null) request a break; sizes are the declared field sizes.
  CBhtSender(CTransferHost& host, CBhtReplies& replies, const std::atomic<bool>& breakFlag,
             std::shared_ptr<const CCancelToken> cancel, const std::int32_t* sizes,
             std::int32_t fieldCount);
  CBhtSender(const CBhtSender&) = delete;
  CBhtSender& operator=(const CBhtSender&) = delete;

  // The whole send; the result code.
  std::int32_t Run(const std::string& path, const std::string& transmissionName);

 private:
  // The local state of the record phase.
  struct CRecordState {
    bool headingPending = true;
    bool resend = false;  // the next frame is the last one again (after a NAK)
    bool silent = false;  // the last wait ended after 31 passes without ACK, NAK or EOT
    int naks = 0;         // NAKs since the last ACK
    int queries = 0;      // ENQs since the last frame went out
  };
  enum class CClosingWait { ACKED, SILENT, BROKEN };

  std::int32_t PrepareSend(const std::string& path, const std::string& transmissionName);
  std::int32_t OpenData(const std::string& path);
  bool DeclarationIsWellFormed() const;
  std::int32_t OpeningPhase();
  bool AwaitAnyReply(bool& broken);
  std::int32_t RecordPhase();
  std::int32_t SendNext(CRecordState& state);
  std::int32_t AwaitAnswer(CRecordState& state);
  std::int32_t OnAck(CRecordState& state);
  std::int32_t OnNak(CRecordState& state);
  std::int32_t ClosingPhase(std::int32_t outcome);
  CClosingWait AwaitEotAck();
  std::int32_t EndClosing(std::int32_t outcome);
  std::int32_t ReadRecord(bool again);
  std::int32_t ReadRecordBytes(std::uint8_t* area, bool again);
  void SendFrame();
  void SendByte(std::uint8_t byte);
  bool Pass();
  std::int32_t Broken();
  std::int32_t EndWithEot(std::int32_t outcome);
  void CloseFile();

  CTransferHost& host;
  CBhtReplies& replies;
  CEngineLink link;  // host, the run's token and breakFlag: the passes and pauses
  const std::int32_t* sizes;
  std::int32_t fieldCount;
  std::string fileName;  // the heading's name: the upper-cased transmission name
  std::int32_t recordCount = 0;
  std::int32_t recordLength = 0;
  std::int32_t recordIndex = 0;  // records read so far
  std::int64_t dataLength = 0;   // bytes available for records
  platform::CFile file;
  CByteBuffer txFrame;
};

}  // namespace pelmora
