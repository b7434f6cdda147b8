#include "bht/bht_engine.h"

#include <utility>
#include <vector>

#include "platform/text.h"
#include "transfer/engine_link.h"

namespace pelmora {

namespace {

// One pass of the worker's wait for the end. The end wakes the wait itself (the arrival that
// ends the receive, the token), so a pass that nothing ends early only looks at the lost line
// again: a silent terminal costs the worker one wake a second.
constexpr std::uint32_t END_WAIT_PASS_MS = 1000;
constexpr std::uint32_t BROKEN_PASS_MS = 10;  // the same, once the token is set
constexpr double SEND_PROGRESS_TOTAL = 10.0;  // the bar's total until the records are known

}  // namespace

// What every run needs before it begins.
void CBhtEngine::Prepare(CTransferHost& host, const CTransferRequest& request) {
  transfer.SetOwner(&host);
  transfer.SetCancel(request.cancel);
}

// With the port open: the whole send of one BHT file.
std::int32_t CBhtEngine::Send(CTransferHost& host, const CTransferRequest& request) {
  if (request.code != TRANSFER_BHT || !request.cancel) return RESULT_NOT_HANDLED;
  Prepare(host, request);
  transfer.ClearFieldSizes();
  for (const std::int32_t size : request.fieldSizes) transfer.AddFieldSize(size);
  host.SetProgressTotal(SEND_PROGRESS_TOTAL);
  host.Refresh();
  run = ERun::SEND;
  std::string name;
  if (!platform::LineTextFromUtf8(request.transmissionName, name)) return RESULT_NAME_REFUSED;
  return transfer.Send(request.path, name);
}

// With the port open: arms the receive, waits for its end flag while the host's thread drives it,
// and ends it.
std::int32_t CBhtEngine::Receive(CTransferHost& host, const CTransferRequest& request,
                                 CReceiveReport& report) {
  static_cast<void>(report);  // a BHT receive names no files of its own
  const bool known = request.code == TRANSFER_BHT || request.code == TRANSFER_BHT_BUFFER;
  if (!known || !request.cancel) return RESULT_NOT_HANDLED;
  Prepare(host, request);
  host.SetBhtBufferText(std::string());  // BHTBuffer keeps nothing of an earlier run
  run = request.code == TRANSFER_BHT_BUFFER ? ERun::BUFFER_RECEIVE : ERun::RECEIVE;
  const std::int32_t armed = Arm(request);
  if (armed != RESULT_OK) {
    transfer.EndReceive();
    return armed;
  }
  WaitForEnd(host, request.cancel);
  transfer.EndReceive();  // the destination file is committed or given up here
  const std::int32_t outcome = Outcome().value_or(RESULT_ABORTED);  // ended: it has one
  PublishBufferData(host);
  return outcome;
}

std::int32_t CBhtEngine::Arm(const CTransferRequest& request) {
  return run == ERun::BUFFER_RECEIVE ? transfer.BeginBufferReceive(request.path)
                                     : transfer.BeginReceive(request.path);
}

// Until the receive's end flag is set. The wait passes end at once on what ends the receive: an
// arrival that sets the flag wakes them (OnBytesArrived answers true), and so does the token.
// A token set before the receive was armed found nothing to break on the host's thread: the
// worker breaks it itself, once, and waits out the closing wait that the break may begin.
void CBhtEngine::WaitForEnd(CTransferHost& host, std::shared_ptr<const CCancelToken> cancel) {
  CEngineLink link;
  link.Attach(host, std::move(cancel));
  bool breakTried = false;
  bool goOn = link.LookPass();
  for (;;) {
    if (!breakTried && !goOn) {
      breakTried = true;
      if (transfer.BreakFromWorker()) {
        transfer.WaitOutWorkerBreak();
        return;
      }
    }
    if (Ended()) return;
    // Once the token is set a wait pass ends at once: the host's thread is breaking the
    // receive (its closing wait), and its end is seen after short pauses instead.
    goOn = breakTried ? link.PausePass(BROKEN_PASS_MS) : link.WaitPass(END_WAIT_PASS_MS);
  }
}

// The end flag of the running receive.
bool CBhtEngine::Ended() const { return Outcome().has_value(); }

// The running receive's result once it has ended.
std::optional<std::int32_t> CBhtEngine::Outcome() const {
  return run == ERun::BUFFER_RECEIVE ? transfer.BufferOutcome() : transfer.FileOutcome();
}

// After a receive into the buffer BHTBuffer holds the records received, also when the receive
// failed: the error event tells the host they are not all.
void CBhtEngine::PublishBufferData(CTransferHost& host) {
  if (!host.GetBhtUseBuffer()) return;
  // The receive cleared the data and every record advanced the position by its length.
  const std::int32_t length = host.GetBhtDataPosition();
  std::vector<std::uint8_t> data(static_cast<std::size_t>(length > 0 ? length : 0));
  host.SetBhtDataPosition(0);
  const std::int32_t read = host.ReadBhtData(data.data(), static_cast<std::int32_t>(data.size()));
  host.SetBhtDataPosition(length);
  host.SetBhtBufferText(std::string(data.begin(), data.begin() + read));
}

// The arrival goes to the send's replies or to the receive.
bool CBhtEngine::OnBytesArrived() {
  switch (run.load()) {
    case ERun::SEND:
      // The send looks at its replies after prescribed 100 ms pauses only: nothing to wake.
      if (transfer.IsSendActive()) transfer.CollectReplies();
      return false;
    case ERun::RECEIVE:
    case ERun::BUFFER_RECEIVE: {
      const bool endedBefore = Ended();
      const bool closingBefore = transfer.IsClosingEotPending();
      if (run == ERun::RECEIVE) {
        transfer.OnBytesArrived();
      } else {
        transfer.OnBufferBytesArrived();
      }
      // The worker waits for the end flag, or (after a write failure) for the sender's EOT.
      return (!endedBefore && Ended()) || (closingBefore && !transfer.IsClosingEotPending());
    }
    case ERun::NONE:
      return false;  // not started yet: the bytes stay pending
  }
  return false;
}

// After the token was set.
void CBhtEngine::OnCancel() {
  switch (run.load()) {
    case ERun::SEND:
      transfer.RequestSendBreak();
      break;
    case ERun::RECEIVE:
    case ERun::BUFFER_RECEIVE:
      transfer.BreakReceive();
      break;
    case ERun::NONE:
      break;  // the run tests the token when it begins
  }
}

bool CBhtEngine::RunsOnHostThread() const {
  const ERun current = run.load();
  return current == ERun::RECEIVE || current == ERun::BUFFER_RECEIVE;
}

}  // namespace pelmora
