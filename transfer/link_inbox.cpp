#include "transfer/link_inbox.h"

namespace pelmora {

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

CInboxDrain CLinkInbox::Drain(CByteBuffer& held) {
  const platform::CMutexLock guard(inboxLock);
  CInboxDrain drain;
  drain.moved = waiting.GetLength();
  drain.afterGap = waitingAfterGap;
  if (drain.moved > 0) held.AppendBytes(waiting.Data(), drain.moved);
  waiting.Clear();
  waitingAfterGap = false;
  heldLength = held.GetLength();
  heldLead = heldLength > 0 ? held.GetAt(0) : 0;
  return drain;
}

void CLinkInbox::Clear() {
  const platform::CMutexLock guard(inboxLock);
  waiting.Clear();
  waitingAfterGap = false;
}

}  // namespace pelmora
