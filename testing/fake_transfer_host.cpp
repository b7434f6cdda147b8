#include "testing/fake_transfer_host.h"

#include <algorithm>

namespace pelmora::testing {

void CFakeTransferHost::Deliver(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(lock);
  pending.insert(pending.end(), bytes.begin(), bytes.end());
}

void CFakeTransferHost::Deliver(const std::string& bytes) {
  Deliver(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::vector<std::uint8_t> CFakeTransferHost::Sent() const {
  std::lock_guard<std::mutex> guard(lock);
  return sent;
}

std::vector<std::uint8_t> CFakeTransferHost::TakeSent() {
  std::lock_guard<std::mutex> guard(lock);
  std::vector<std::uint8_t> taken;
  taken.swap(sent);
  return taken;
}

std::size_t CFakeTransferHost::PendingCount() const {
  std::lock_guard<std::mutex> guard(lock);
  return pending.size();
}

void CFakeTransferHost::SetPeer(std::function<void(const std::vector<std::uint8_t>&)> newPeer) {
  std::lock_guard<std::mutex> guard(lock);
  peer = std::move(newPeer);
}

void CFakeTransferHost::SetPumpHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(lock);
  pumpHook = std::move(hook);
}

std::int32_t CFakeTransferHost::SendBytes(const std::uint8_t* data, std::int32_t length) {
  if (length <= 0) return length;
  std::vector<std::uint8_t> block(data, data + length);
  std::function<void(const std::vector<std::uint8_t>&)> currentPeer;
  {
    std::lock_guard<std::mutex> guard(lock);
    sent.insert(sent.end(), block.begin(), block.end());
    currentPeer = peer;
  }
  if (currentPeer) currentPeer(block);
  return length;
}

std::int32_t CFakeTransferHost::ReceiveBytes(std::uint8_t* buffer, std::int32_t capacity) {
  std::lock_guard<std::mutex> guard(lock);
  std::int32_t count = 0;
  while (count < capacity && !pending.empty()) {
    buffer[count++] = pending.front();
    pending.pop_front();
  }
  return count;
}

std::string CFakeTransferHost::ReceiveString() {
  std::lock_guard<std::mutex> guard(lock);
  std::string all(pending.begin(), pending.end());
  pending.clear();
  return all;
}

void CFakeTransferHost::FlushInput() {
  std::lock_guard<std::mutex> guard(lock);
  pending.clear();
}

void CFakeTransferHost::PumpMessages() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(lock);
    ++pumpCount;
    hook = pumpHook;
    if (timeoutRunning && std::chrono::steady_clock::now() >= timeoutDue) timeoutRunning = false;
  }
  if (hook) hook();
}

void CFakeTransferHost::StepProgress() {
  std::lock_guard<std::mutex> guard(lock);
  ++progressCount;
  ++refreshCount;
}

void CFakeTransferHost::SetProgressRange(std::int32_t recordCount) {
  std::lock_guard<std::mutex> guard(lock);
  progressTotal = recordCount;
  ++refreshCount;
}

void CFakeTransferHost::ResetProgress() {
  std::lock_guard<std::mutex> guard(lock);
  progressCount = 0;
  ++refreshCount;
}

void CFakeTransferHost::SetProgressTotal(double total) {
  std::lock_guard<std::mutex> guard(lock);
  progressTotal = total;
}

void CFakeTransferHost::Refresh() {
  std::lock_guard<std::mutex> guard(lock);
  ++refreshCount;
}

void CFakeTransferHost::StartTimeout(std::uint32_t milliseconds) {
  std::lock_guard<std::mutex> guard(lock);
  timeoutRunning = true;
  timeoutDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

void CFakeTransferHost::StopTimeout() {
  std::lock_guard<std::mutex> guard(lock);
  timeoutRunning = false;
}

bool CFakeTransferHost::IsTimeoutRunning() const {
  std::lock_guard<std::mutex> guard(lock);
  return timeoutRunning;
}

void CFakeTransferHost::ClearBhtData() {
  std::lock_guard<std::mutex> guard(lock);
  bhtData.clear();
  bhtDataPosition = 0;
}

void CFakeTransferHost::SetBhtData(const std::string& data) {
  std::lock_guard<std::mutex> guard(lock);
  bhtData = data;
}

std::int32_t CFakeTransferHost::ReadBhtData(std::uint8_t* buffer, std::int32_t count) {
  std::lock_guard<std::mutex> guard(lock);
  std::int32_t copied = 0;
  while (copied < count && bhtDataPosition < static_cast<std::int32_t>(bhtData.size())) {
    buffer[copied++] = static_cast<std::uint8_t>(bhtData[bhtDataPosition++]);
  }
  return copied;
}

void CFakeTransferHost::AppendBhtData(const std::string& record, std::int32_t length) {
  std::lock_guard<std::mutex> guard(lock);
  if (length <= 0) return;
  bhtData.append(record, 0, std::min<std::size_t>(record.size(), static_cast<std::size_t>(length)));
  bhtDataPosition += length;
}

std::int32_t CFakeTransferHost::GetBhtDataPosition() const {
  std::lock_guard<std::mutex> guard(lock);
  return bhtDataPosition;
}

void CFakeTransferHost::SetBhtDataPosition(std::int32_t position) {
  std::lock_guard<std::mutex> guard(lock);
  bhtDataPosition = position;
}

std::int32_t CFakeTransferHost::GetActiveTransfer() const { return activeTransfer; }
bool CFakeTransferHost::GetBhtUseBuffer() const { return bhtUseBuffer; }
std::string CFakeTransferHost::GetBhtBufferText() const { return bhtBufferText; }

}  // namespace pelmora::testing
