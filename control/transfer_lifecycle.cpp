// CTransferLifecycle: the states of the one transfer the control runs.
#include "control/transfer_lifecycle.h"

#include "transfer/transfer_codes.h"

namespace pelmora {

bool CTransferLifecycle::Begin(std::int32_t newCode, std::int32_t newDirection) {
  platform::CMutexLock guard(lock);
  if (state != ETransferState::IDLE) return false;
  state = ETransferState::STARTING;
  engineRunning = false;
  code = newCode;
  direction = newDirection;
  ++serial;
  token = std::make_shared<CCancelToken>();
  return true;
}

void CTransferLifecycle::Withdraw() {
  platform::CMutexLock guard(lock);
  state = ETransferState::IDLE;
  engineRunning = false;
  direction = 0;
}

void CTransferLifecycle::Run() {
  platform::CMutexLock guard(lock);
  engineRunning = true;
  if (state == ETransferState::STARTING) state = ETransferState::RUNNING;
}

void CTransferLifecycle::End() {
  platform::CMutexLock guard(lock);
  if (state == ETransferState::RUNNING || state == ETransferState::STARTING) {
    state = ETransferState::ENDING;
  }
}

CTransferEnd CTransferLifecycle::Finish() {
  platform::CMutexLock guard(lock);
  const CTransferEnd end{serial, code, direction, state != ETransferState::ABANDONED};
  state = ETransferState::IDLE;
  engineRunning = false;
  direction = 0;
  return end;
}

bool CTransferLifecycle::Cancel() {
  platform::CMutexLock guard(lock);
  if (state == ETransferState::IDLE) return false;
  token->Cancel();
  return true;
}

bool CTransferLifecycle::Abandon() {
  platform::CMutexLock guard(lock);
  abandonedSerial = serial;
  if (state == ETransferState::IDLE) return false;
  state = ETransferState::ABANDONED;
  token->Cancel();
  return true;
}

ETransferState CTransferLifecycle::State() const {
  platform::CMutexLock guard(lock);
  return state;
}

std::int32_t CTransferLifecycle::ActiveCode() const {
  platform::CMutexLock guard(lock);
  if (state == ETransferState::IDLE) return 0;
  return engineRunning ? code : RESULT_BUSY;
}

std::int32_t CTransferLifecycle::Direction() const {
  platform::CMutexLock guard(lock);
  return direction;
}

bool CTransferLifecycle::IsCancelled() const {
  platform::CMutexLock guard(lock);
  return token && token->IsCancelled();
}

std::shared_ptr<CCancelToken> CTransferLifecycle::Token() const {
  platform::CMutexLock guard(lock);
  return token;
}

bool CTransferLifecycle::IsReported(std::uint32_t completionSerial) const {
  platform::CMutexLock guard(lock);
  return completionSerial != abandonedSerial;
}

}  // namespace pelmora
