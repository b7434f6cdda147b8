// CLinkInbox: the one hand-off of received bytes from the thread that delivers arrivals to an
// engine's worker. The arrivals' side appends what came and learns how the front will look to
// the worker; the worker drains everything into a buffer that only it touches, so its reading of
// the bytes takes no lock.
//
// Thread rules: Append, TakeFrom, TakeLoneByte and CheckAlone on the thread that delivers arrivals
// (one call at a time); Reset, Drain, DrainUnlessShort and Clear on the worker; LastArrival on any
// thread. The inbox's bytes, the worker's front as last drained, and the gap flag are under
// inboxLock, which only this class takes.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/annotated_mutex.h"
#include "serial/byte_buffer.h"
#include "transfer/transfer_host.h"

namespace pelmora {

// The front as the worker will see it after its next drain, as an arrival left it.
struct CInboxFront {
  std::int32_t length = 0;  // the worker's bytes and the inbox's together
  std::uint8_t lead = 0;    // the first of them (with length 0: none)
  bool began = false;     // this arrival began the content: the worker held nothing, nor the inbox
  bool afterGap = false;  // the content's first arrival came after a quiet gap
};

// What a drain moved.
struct CInboxDrain {
  std::int32_t moved = 0;
  bool afterGap = false;  // the moved bytes' first arrival came after a quiet gap
  // DrainUnlessShort: the bytes left waiting (the beginning of a frame) and the first of them.
  std::int32_t kept = 0;
  std::uint8_t keptLead = 0;
};

// The length of the whole frame that a lead byte begins; 0 when it begins none.
using InboxFrameLength = std::int32_t (*)(std::uint8_t lead);

class CLinkInbox {
 public:
  // quietGapMs: a pause before an arrival that makes it "after a quiet gap".
  explicit CLinkInbox(std::int64_t quietGapMs) : quietGap(quietGapMs) {}
  // For a link without a gap rule: no arrival comes after a quiet gap.
  CLinkInbox() : quietGap(INT64_MAX) {}
  CLinkInbox(const CLinkInbox&) = delete;
  CLinkInbox& operator=(const CLinkInbox&) = delete;

  // A run begins at now: nothing held, nothing waiting, the last arrival now.
  void Reset(std::int64_t now) EXCLUDES(inboxLock);
  // Bytes that arrived at now.
  CInboxFront Append(const std::uint8_t* data, std::int32_t count, std::int64_t now)
      EXCLUDES(inboxLock);
  // Appends everything the host has received, at the host's time; whether anything came, and
  // the front it left (began: the first of these bytes began it).
  bool TakeFrom(CTransferHost& host, CInboxFront& front) EXCLUDES(inboxLock);
  // Moves what waits to the end of held (the worker's buffer) and notes how held now begins.
  CInboxDrain Drain(CByteBuffer& held) EXCLUDES(inboxLock);
  // As Drain, except that when held is empty and what waits is the beginning of a frame still
  // short of its whole length (frameLength), it stays waiting: the arrivals' side then sees that
  // frame whole once it is in. held's length and first byte are noted either way.
  CInboxDrain DrainUnlessShort(CByteBuffer& held, InboxFrameLength frameLength) EXCLUDES(inboxLock);
  // Takes what waits when it is exactly one byte and the worker held nothing at its last drain:
  // an answer that came alone, which the arrivals' side may act on itself.
  bool TakeLoneByte(std::uint8_t byte) EXCLUDES(inboxLock);
  // Whether the worker held nothing at its last drain and check(bytes, length) holds for
  // everything that waits, looked at as a whole (check runs under inboxLock; nothing moves): a
  // frame that came alone, which the arrivals' side may answer itself.
  template <typename Check>
  bool CheckAlone(Check check) EXCLUDES(inboxLock) {
    const platform::CMutexLock guard(inboxLock);
    return heldLength == 0 && check(waiting.Data(), waiting.GetLength());
  }
  // Drops what waits (the worker drops its own bytes itself).
  void Clear() EXCLUDES(inboxLock);
  // The host's clock when bytes last arrived.
  std::int64_t LastArrival() const { return lastArrival.load(); }

 private:
  const std::int64_t quietGap;
  std::atomic<std::int64_t> lastArrival{0};

  // held's length and first byte, under inboxLock.
  void NoteHeld(const CByteBuffer& held) REQUIRES(inboxLock);

  platform::CMutex inboxLock;
  CByteBuffer waiting GUARDED_BY(inboxLock);
  bool waitingAfterGap GUARDED_BY(inboxLock) = false;
  // The worker's buffer as of its last drain: its length and first byte.
  std::int32_t heldLength GUARDED_BY(inboxLock) = 0;
  std::uint8_t heldLead GUARDED_BY(inboxLock) = 0;
};

}  // namespace pelmora
