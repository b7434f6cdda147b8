// CBhtReplies: the terminal's answers to a send, collected on the host's thread as they arrive
// and looked at by the send worker after each pass. The lock and what it guards live here and
// nowhere else.
//
// Threads: Collect runs on the host's thread, everything else on the send worker; rxBytes is
// guarded by rxLock (checked by clang).
#pragma once

#include <cstdint>

#include "platform/annotated_mutex.h"
#include "serial/byte_buffer.h"
#include "transfer/transfer_host.h"

namespace pelmora {

class CBhtReplies {
 public:
  CBhtReplies() = default;
  CBhtReplies(const CBhtReplies&) = delete;
  CBhtReplies& operator=(const CBhtReplies&) = delete;

  void Collect(CTransferLine& line);  // host's thread: takes every pending byte
  bool IsEmpty();                     // send worker
  std::int32_t First();               // send worker: the first byte, -1 when empty
  void DropFirst();                   // send worker
  void Clear();                       // send worker

 private:
  platform::CMutex rxLock;
  CByteBuffer rxBytes GUARDED_BY(rxLock);
};

}  // namespace pelmora
