// CBlockSender: the send procedure of the block protocol, one file per run.
//
// Waits for the receiver's request, sends the header until it is accepted, then each data
// frame until it is accepted (a request brings the same frame again), then the end frame once
// a second until the receiver accepts it. The next data frame is read and built while the current
// one is on the wire, so an accept only releases bytes already framed; a read that fails there is
// reported once the current frame is accepted, where the send would have read it.
// Everything in it runs on the worker, over a CBlockLink.
#pragma once

#include <cstdint>
#include <string>

#include "block/block_frame.h"
#include "block/block_link.h"
#include "platform/file.h"
#include "serial/byte_buffer.h"

namespace pelmora {

// A file longer than the header's size field can describe is refused before anything goes on
// the line.
constexpr std::int32_t RESULT_BLOCK_FILE_TOO_LARGE = RESULT_NOT_HANDLED;  // 100

class CBlockSender {
 public:
  explicit CBlockSender(CBlockLink& link) : link(link) {}
  CBlockSender(const CBlockSender&) = delete;
  CBlockSender& operator=(const CBlockSender&) = delete;

  // Result code: 0 once the receiver accepted the end frame.
  std::int32_t Send(const std::string& path, const std::string& transmissionName);

 private:
  std::int32_t OpenSource(const std::string& path);
  std::int32_t WaitForReceiver();
  std::int32_t ExchangeHeader();
  std::int32_t ExchangeData();
  std::int32_t EndSend();
  std::int32_t ConfirmLastFrame();
  // Passes until an accept, request or end frame is at the front (it is taken off); on a stop
  // the end frame goes out (after discarding pending input, flushFirst) and the result is 50.
  // Leaves the frame built ahead to the link's arrival handler where it may send it.
  void ArmNextFrame();
  // The answer's reading once the armed frame went (then the receiver's ACCEPT came last).
  CBlockAnswer Settle(CBlockAnswer answer);
  std::int32_t AwaitAnswer(std::uint32_t pass, bool clearOther, bool flushFirst,
                           CBlockAnswer& answer);
  bool AnswerPass(std::uint32_t pass);
  CBlockAnswer LookForAnswer(bool clearOther);
  // What the frame built ahead of the one on the wire is.
  enum class ENextFrame { NONE, READY, READ_FAILED };

  bool TakeNextFrame();
  void PrepareNextFrame();
  bool ReadFrame(CByteBuffer& into, bool& last);
  CByteBuffer& OnWire() { return frames[onWire]; }
  CByteBuffer& Ahead() { return frames[1 - onWire]; }
  std::int32_t CloseWith(std::int32_t result);

  CBlockLink& link;
  platform::CFile file;
  std::string path;
  std::string name;
  std::int32_t fileSize = 0;
  std::int32_t bytesRead = 0;
  std::int32_t blockNumber = 0;   // of the next data frame
  std::int64_t seenArrived = -1;  // ArrivedCount at the last look that found nothing
  // The frame on the wire (sent again on a request) and the one after it, built while the first is
  // on the wire; they trade places when the first is accepted.
  CByteBuffer frames[2];
  int onWire = 0;
  bool onWireLast = false;  // the frame on the wire holds the end of the file
  bool aheadLast = false;
  ENextFrame next = ENextFrame::NONE;
  bool aheadSent = false;  // the arrival handler sent the frame built ahead on the last ACCEPT
};

}  // namespace pelmora
