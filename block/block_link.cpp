#include "block/block_link.h"

#include "block/block_frame.h"

namespace pelmora {

namespace {

// Received bytes are taken from the host in pieces of at most this many.
constexpr std::int32_t ARRIVAL_CHUNK = 2000;

}  // namespace

void CBlockLink::BeginRun() {
  abortRequested = false;
  armedFrame.TakeBack();  // nothing armed from a run before
  awaiting = CBlockAwait::NOTHING;
  WithReceived([](CByteBuffer& received) { received.Clear(); });
}

bool CBlockLink::StopAsked() const { return run.Cancelled(); }

// All bytes of the frame in one send.
void CBlockLink::SendFrame(const CByteBuffer& frame) {
  Host().SendBytes(frame.Data(), frame.GetLength());
}

// STX, the code and ETX, as three sends.
void CBlockLink::SendControl(std::uint8_t code) {
  for (const std::uint8_t byte : {BLOCK_STX, code, BLOCK_ETX}) Host().SendBytes(&byte, 1);
}

bool CBlockLink::WaitUntil(std::int64_t deadline) {
  return run.WaitUntil(CLinkDeadline(deadline), BLOCK_IDLE_PASS);
}

// Bulk appends; the bytes are not examined beyond the wake test.
bool CBlockLink::OnBytesArrived() {
  CTransferHost* const current = run.HostOrNull();
  if (current == nullptr) return false;
  std::uint8_t work[ARRIVAL_CHUNK];
  std::int32_t missing = -1;
  bool any = false;
  for (;;) {
    const std::int32_t count = current->ReceiveBytes(work, ARRIVAL_CHUNK);
    if (count > 0) {
      any = true;
      lastArrivalAt = current->NowMilliseconds();
      missing = WithReceived([this, &work, count](CByteBuffer& received) {
        received.AppendBytes(work, count);
        // More than any frame a peer may send unanswered: the oldest bytes are of no use.
        const std::int32_t excess = received.GetLength() - BLOCK_RX_LIMIT;
        if (excess > 0) received.RemoveFront(excess);
        arrivedCount += count;
        return MissingForWait(received);
      });
    }
    if (count < ARRIVAL_CHUNK) break;
  }
  if (!any) return false;
  // An ACCEPT with nothing else waiting releases the armed frame.
  const auto acceptAlone = [this] {
    return WithReceived([](CByteBuffer& received) {
      if (received.GetLength() != BLOCK_CONTROL_SIZE || !IsAcceptFrame(received)) return false;
      received.Clear();
      return true;
    });
  };
  if (armedFrame.SendIfReleased(run, acceptAlone)) return true;
  if (missing >= 0) current->AwaitBytes(missing);
  return missing == 0;
}

// Tells the host what the wait announced needs first.
void CBlockLink::Await(CBlockAwait what) {
  awaiting = what;
  const std::int32_t missing =
      WithReceived([this](const CByteBuffer& received) { return MissingForWait(received); });
  if (missing >= 0) Host().AwaitBytes(missing);
}

// With rxLock held: the bytes the announced wait still needs before an arrival can end it (0: it
// can end now); -1 while no wait is announced.
std::int32_t CBlockLink::MissingForWait(const CByteBuffer& received) const {
  switch (awaiting.load()) {
    case CBlockAwait::ANSWER:
      return AnswerWaitMissing(received);
    case CBlockAwait::FRAME_START:
      return FrameStartWaitMissing(received);
    case CBlockAwait::FRAME:
      return FrameWaitMissing(received);
    case CBlockAwait::NOTHING:
      break;
  }
  return -1;
}

}  // namespace pelmora
