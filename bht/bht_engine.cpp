#include "bht/bht_engine.h"

#include <vector>

#include "platform/text.h"

namespace pelmora {

namespace {

constexpr std::uint32_t END_WAIT_PASS_MS = 100;  // one pass of the worker's wait for the end
constexpr std::uint32_t BROKEN_PASS_MS = 10;     // the same, once the token is set
constexpr double SEND_PROGRESS_TOTAL = 10.0;     // the bar's total until the records are known

}  // namespace

// Runs on the worker thread: what every run needs before it begins.
void CBhtEngine::Prepare(CTransferHost& host, const CTransferRequest& request) {
  transfer.SetOwner(&host);
  transfer.SetCancel(request.cancel);
}

// Runs on the worker thread, with the port open: the whole send of one BHT file.
std::int32_t CBhtEngine::Send(CTransferHost& host, const CTransferRequest& request) {
  if (request.code != TRANSFER_BHT || !request.cancel) return RESULT_NOT_HANDLED;
  Prepare(host, request);
  transfer.ClearFieldSizes();
  for (const std::int32_t size : request.fieldSizes) transfer.AddFieldSize(size);
  host.SetProgressTotal(SEND_PROGRESS_TOTAL);
  host.Refresh();
  run = CRun::SEND;
  std::string name;
  if (!platform::LineTextFromUtf8(request.transmissionName, name)) return RESULT_NAME_REFUSED;
  return transfer.Send(request.path, name);
}

// Runs on the worker thread, with the port open: arms the receive, waits for its end flag
// while the host's thread drives it, and ends it.
std::int32_t CBhtEngine::Receive(CTransferHost& host, const CTransferRequest& request,
                                 CReceiveReport& report) {
  static_cast<void>(report);  // a BHT receive names no files of its own
  const bool known = request.code == TRANSFER_BHT || request.code == TRANSFER_BHT_BUFFER;
  if (!known || !request.cancel) return RESULT_NOT_HANDLED;
  Prepare(host, request);
  host.SetBhtBufferText(std::string());  // BHTBuffer keeps nothing of an earlier run
  run = request.code == TRANSFER_BHT_BUFFER ? CRun::BUFFER_RECEIVE : CRun::RECEIVE;
  const std::int32_t armed = Arm(request);
  if (armed != RESULT_OK) {
    transfer.EndReceive();
    return armed;
  }
  WaitForEnd(host, *request.cancel);
  transfer.EndReceive();  // the destination file is committed or given up here
  const std::int32_t outcome = Outcome();
  PublishBufferData(host);
  return outcome;
}

// Runs on the worker thread.
std::int32_t CBhtEngine::Arm(const CTransferRequest& request) {
  return run == CRun::BUFFER_RECEIVE ? transfer.BeginBufferReceive(request.path)
                                     : transfer.BeginReceive(request.path);
}

// Runs on the worker thread: until the receive's end flag is set. A token set before the
// receive was armed found nothing to break on the host's thread: the worker breaks it itself,
// once, and waits out the closing wait that the break may begin.
void CBhtEngine::WaitForEnd(CTransferHost& host, const CCancelToken& cancel) {
  bool breakTried = false;
  for (;;) {
    host.PumpMessages();
    if (!breakTried && cancel.IsCancelled()) {
      breakTried = true;
      if (transfer.BreakFromWorker()) {
        transfer.WaitOutWorkerBreak();
        return;
      }
    }
    if (Ended()) return;
    // Once the token is set a wait pass ends at once: the host's thread is breaking the
    // receive (its closing wait), and its end is seen after short pauses instead.
    if (breakTried) {
      host.Pause(BROKEN_PASS_MS);
    } else {
      host.WaitForPeer(END_WAIT_PASS_MS);
    }
  }
}

// Any thread: the end flag of the running receive.
bool CBhtEngine::Ended() const {
  return run == CRun::BUFFER_RECEIVE ? transfer.bufferFinished.load() : transfer.finished.load();
}

// Runs on the worker thread, once the receive has ended.
std::int32_t CBhtEngine::Outcome() const {
  return run == CRun::BUFFER_RECEIVE ? transfer.bufferResult.load() : transfer.result.load();
}

// Runs on the worker thread. After a receive into the buffer BHTBuffer holds the records
// received, also when the receive failed: the error event tells the host they are not all.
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

// Runs on the host's thread: the arrival goes to the send's replies or to the receive.
bool CBhtEngine::OnBytesArrived() {
  switch (run.load()) {
    case CRun::SEND:
      // The send looks at its replies after prescribed 100 ms pauses only: nothing to wake.
      if (transfer.sendActive.load()) transfer.CollectReplies();
      return false;
    case CRun::RECEIVE:
    case CRun::BUFFER_RECEIVE: {
      const bool endedBefore = Ended();
      const bool closingBefore = transfer.IsClosingEotPending();
      if (run == CRun::RECEIVE) {
        transfer.OnBytesArrived();
      } else {
        transfer.OnBufferBytesArrived();
      }
      // The worker waits for the end flag, or (after a write failure) for the sender's EOT.
      return (!endedBefore && Ended()) || (closingBefore && !transfer.IsClosingEotPending());
    }
    default:
      return false;  // not started yet: the bytes stay pending
  }
}

// Runs on the host's thread, after the token was set.
void CBhtEngine::OnCancel() {
  switch (run.load()) {
    case CRun::SEND:
      transfer.finished = true;  // the send's break flag, tested at its next pass
      break;
    case CRun::RECEIVE:
    case CRun::BUFFER_RECEIVE:
      transfer.BreakReceive();
      break;
    default:
      break;  // the run tests the token when it begins
  }
}

// Any thread.
bool CBhtEngine::RunsOnHostThread() const {
  const CRun current = run.load();
  return current == CRun::RECEIVE || current == CRun::BUFFER_RECEIVE;
}

}  // namespace pelmora
