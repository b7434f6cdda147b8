/*
 * Arrivals collect in waiting under inboxLock until a drain moves them into the worker's own
 * buffer. Each drain also notes that buffer's length and first byte, and Append joins the note
 * with waiting to describe the front without touching the buffer. The note is as old as the last
 * drain: bytes the worker has used up since then still count as held.
 */
#include "transfer/link_inbox.h"

namespace pelmora {

namespace {

constexpr std::int32_t WORK_AREA = 2000;  // bytes taken from the host per ReceiveBytes call

}  // namespace

void CLinkInbox::Reset(std::int64_t now) {
  const platform::CMutexLock guard(inboxLock);
  waiting.Clear();
  waitingAfterGap = false;
  heldLength = 0;
  heldLead = 0;
  lastArrival = now;
}

CInboxFront CLinkInbox::Append(const std::uint8_t* data, std::int32_t count, std::int64_t now) {
  const platform::CMutexLock guard(inboxLock);
  CInboxFront front;
  if (count > 0) {
    if (waiting.GetLength() == 0) {
      // Must come before lastArrival is overwritten below. With a quietGap of 100 and the last
      // arrival at 1000, bytes at 1100 set the flag and bytes at 1099 do not.
      waitingAfterGap = now - lastArrival.load() >= quietGap;
      front.began = heldLength == 0;
    }
    waiting.AppendBytes(data, count);
    lastArrival = now;
  }
  front.length = heldLength + waiting.GetLength();
  if (front.length > 0) front.lead = heldLength > 0 ? heldLead : waiting.GetAt(0);
  front.afterGap = heldLength == 0 && waitingAfterGap;
  return front;
}

// Bulk appends, one lock per chunk.
bool CLinkInbox::TakeFrom(CTransferHost& host, CInboxFront& front) {
  std::uint8_t work[WORK_AREA];
  bool any = false;
  for (;;) {
    const std::int32_t count = host.ReceiveBytes(work, WORK_AREA);
    if (count > 0) {
      const CInboxFront now = Append(work, count, host.NowMilliseconds());
      // 4500 pending bytes come as 2000, 2000 and 500; only the first piece finds the inbox empty,
      // so its began is carried over the later ones.
      front = {now.length, now.lead, now.began || (any && front.began), now.afterGap};
      any = true;
    }
    if (count < WORK_AREA) break;
  }
  return any;
}

CInboxDrain CLinkInbox::Drain(CByteBuffer& held) {
  const platform::CMutexLock guard(inboxLock);
  CInboxDrain drain;
  drain.moved = waiting.GetLength();
  drain.afterGap = waitingAfterGap;
  if (drain.moved > 0) held.AppendBytes(waiting.Data(), drain.moved);
  waiting.Clear();
  waitingAfterGap = false;
  NoteHeld(held);
  return drain;
}

CInboxDrain CLinkInbox::DrainUnlessShort(CByteBuffer& held, InboxFrameLength frameLength) {
  {
    const platform::CMutexLock guard(inboxLock);
    const std::int32_t length = waiting.GetLength();
    // A frame of 133 bytes with 60 waiting stays here; a lead that begins no frame gives 0 and is
    // drained.
    if (held.GetLength() == 0 && length > 0 && frameLength(waiting.GetAt(0)) > length) {
      NoteHeld(held);
      CInboxDrain drain;
      drain.afterGap = waitingAfterGap;
      drain.kept = length;
      drain.keptLead = waiting.GetAt(0);
      return drain;
    }
  }
  // The lock is released by now because Drain takes it itself; bytes that arrive in between are
  // moved too.
  return Drain(held);
}

void CLinkInbox::NoteHeld(const CByteBuffer& held) {
  heldLength = held.GetLength();
  heldLead = heldLength > 0 ? held.GetAt(0) : 0;
}

bool CLinkInbox::TakeLoneByte(std::uint8_t byte) {
  const platform::CMutexLock guard(inboxLock);
  if (heldLength != 0 || waiting.GetLength() != 1 || waiting.GetAt(0) != byte) return false;
  waiting.Clear();
  waitingAfterGap = false;
  return true;
}

void CLinkInbox::Clear() {
  const platform::CMutexLock guard(inboxLock);
  waiting.Clear();
  waitingAfterGap = false;
}

}  // namespace pelmora
