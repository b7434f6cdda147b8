/*
 * WaitUntil, WaitPass and PausePass all end in LookPass, which pumps messages before it tests the
 * stop, so a stop set by a dispatched message is seen in the same pass. False means stop; true
 * does not say why the pass ended, so the caller has to look at its bytes and its deadline again.
 */
#include "transfer/engine_link.h"

#include <algorithm>
#include <utility>

namespace pelmora {

std::uint32_t CLinkDeadline::PassFrom(std::int64_t now, std::uint32_t longest) const {
  if (!IsSet()) return longest;
  // With moment 1200 and longest 500, now 600 gives 500, now 1000 gives 200 and now 1300 gives 0;
  // without the lower bound a past moment would turn into a huge unsigned pass.
  const std::int64_t left = std::clamp<std::int64_t>(moment - now, 0, longest);
  return static_cast<std::uint32_t>(left);
}

void CEngineLink::Attach(CTransferHost& runHost, std::shared_ptr<const CCancelToken> runToken,
                         const std::atomic<bool>* runBreak) {
  SetHost(&runHost);
  SetCancelToken(std::move(runToken));
  SetBreakFlag(runBreak);
}

std::int64_t CEngineLink::Now() const {
  const CTransferHost* const current = host.load();
  return current == nullptr ? 0 : current->NowMilliseconds();
}

bool CEngineLink::Cancelled() const {
  return (breakFlag != nullptr && breakFlag->load()) || (token && token->IsCancelled());
}

void CEngineLink::Pause(std::uint32_t milliseconds) const {
  if (milliseconds > 0) Host().Pause(milliseconds);
}

void CEngineLink::TurnaroundPause(std::uint32_t prescribed) const {
  Pause(Host().TurnaroundMilliseconds(prescribed));
}

void CEngineLink::Send(const std::uint8_t* bytes, std::int32_t count) {
  NoteSent();
  Host().SendBytes(bytes, count);
}

bool CEngineLink::LookPass() const {
  Host().PumpMessages();
  return !Cancelled();
}

bool CEngineLink::WaitPass(std::uint32_t milliseconds) const {
  Host().WaitForPeer(milliseconds);
  return LookPass();
}

bool CEngineLink::WaitUntil(CLinkDeadline deadline, std::uint32_t longest) const {
  return WaitPass(deadline.PassFrom(Now(), longest));
}

bool CEngineLink::PausePass(std::uint32_t milliseconds) const {
  Pause(milliseconds);
  return LookPass();
}

}  // namespace pelmora
