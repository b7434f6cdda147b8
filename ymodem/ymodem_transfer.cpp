#include "ymodem/ymodem_transfer.h"

namespace pelmora {

// Runs on the thread that creates the control.
CYModemTransfer::CYModemTransfer() = default;

// Runs on the thread that destroys the control; the file objects close themselves.
CYModemTransfer::~CYModemTransfer() = default;

// Runs on the worker thread.
void CYModemTransfer::SetOwner(CTransferHost* newOwner) { owner = newOwner; }

// Runs on the worker thread.
void CYModemTransfer::SetCancelToken(std::shared_ptr<const CCancelToken> token) {
  cancel = std::move(token);
}

// Runs on the send worker.
int CYModemTransfer::SendBatch(std::string path) {
  if (owner == nullptr) return RESULT_NOT_HANDLED;
  abortRequested = false;
  link.Begin(*owner, cancel, &abortRequested);
  return sender.Run(path, files);
}

// Runs on the receive worker.
int CYModemTransfer::ReceiveBatch(std::string directory) {
  if (owner == nullptr) return RESULT_NOT_HANDLED;
  abortRequested = false;
  ClearFiles();
  link.Begin(*owner, cancel, &abortRequested);
  const int result = receiver.Run(directory);
  files = receiver.Files();
  return result;
}

// Runs on the host's thread.
bool CYModemTransfer::OnBytesArrived() { return link.OnBytesArrived(); }

// Runs on the host's thread, or on the receive worker during a receive.
void CYModemTransfer::ClearFiles() { std::vector<std::string>().swap(files); }

// Runs on the host's thread.
int CYModemTransfer::AddFile(std::string path) {
  if (static_cast<std::int32_t>(files.size()) > YMODEM_LIST_LIMIT) return 1;
  files.push_back(std::move(path));
  return 0;
}

// Runs on the host's thread.
int CYModemTransfer::GetFileCount() const { return static_cast<int>(files.size()); }

// Runs on the host's thread.
std::string CYModemTransfer::GetFile(int index) const {
  if (index < 0 || index >= GetFileCount()) return std::string();
  return files[static_cast<std::size_t>(index)];
}

}  // namespace pelmora
