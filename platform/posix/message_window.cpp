#include "platform/message_window.h"

#include <memory>

#include "platform/posix/message_registry.h"

namespace pelmora::platform {

using posix::CMessageRegistry;
using posix::CSentMessage;
using posix::CThreadQueue;
using posix::CurrentQueue;

CMessageWindow::CMessageWindow() = default;

CMessageWindow::~CMessageWindow() { Destroy(); }

bool CMessageWindow::Create() {
  if (handle != 0) return true;
  handle = CMessageRegistry::Instance().RegisterWindow(CurrentQueue(), this);
  return true;
}

// Sends still waiting for the window are released with 0.
void CMessageWindow::Destroy() {
  if (handle == 0) return;
  OnDestroy();
  const WindowHandle gone = handle;
  handle = 0;
  std::shared_ptr<CThreadQueue> owner = CMessageRegistry::Instance().UnregisterWindow(gone);
  if (!owner) return;
  for (const auto& message : owner->Purge(gone)) CThreadQueue::Complete(*message, 0);
}

bool PostWindowMessage(WindowHandle window, std::uint32_t message, MessageParam wParam,
                       MessageLong lParam) {
  if (window == 0) return false;
  return CMessageRegistry::Instance().Post({window, message, wParam, lParam});
}

// From another thread than the owner's it waits for the result, handling
// the messages sent to the calling thread meanwhile.
MessageLong SendWindowMessage(WindowHandle window, std::uint32_t message, MessageParam wParam,
                              MessageLong lParam) {
  if (window == 0) return 0;
  const std::shared_ptr<CThreadQueue>& self = CurrentQueue();
  auto sent = std::make_shared<CSentMessage>();
  sent->body = {window, message, wParam, lParam};
  sent->sender = self;
  CMessageWindow* direct = nullptr;
  switch (CMessageRegistry::Instance().QueueSend(sent, &direct)) {
    case CMessageRegistry::SendRoute::GONE:
      return 0;
    case CMessageRegistry::SendRoute::DIRECT:
      return CWindowDispatch::Call(direct, message, wParam, lParam);
    case CMessageRegistry::SendRoute::QUEUED:
      break;
  }
  while (std::shared_ptr<CSentMessage> incoming = self->WaitForReplyOrSent(*sent)) {
    posix::DispatchSent(self, *incoming);
  }
  // The reply was written under this thread's queue lock, which WaitForReplyOrSent took.
  return sent->result;
}

// Queued with the sent messages, so it keeps their order; nobody waits.
bool NotifyWindowMessage(WindowHandle window, std::uint32_t message, MessageParam wParam,
                         MessageLong lParam) {
  if (window == 0) return false;
  auto sent = std::make_shared<CSentMessage>();
  sent->body = {window, message, wParam, lParam};
  sent->sender = CurrentQueue();
  sent->noReply = true;
  CMessageWindow* direct = nullptr;
  switch (CMessageRegistry::Instance().QueueSend(sent, &direct)) {
    case CMessageRegistry::SendRoute::GONE:
      return false;
    case CMessageRegistry::SendRoute::DIRECT:
      CWindowDispatch::Call(direct, message, wParam, lParam);
      return true;
    case CMessageRegistry::SendRoute::QUEUED:
      break;
  }
  return true;
}

}  // namespace pelmora::platform
