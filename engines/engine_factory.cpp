// CreateEngine: transfer codes to engines.
#include "engines/engine_factory.h"

#include <string>
#include <vector>

#include "bht/bht_engine.h"
#include "block/block_engine.h"
#include "platform/file.h"
#include "platform/text.h"
#include "transfer/transfer_codes.h"
#include "xmodem/xmodem_engine.h"
#include "ymodem/ymodem_engine.h"
#include "ymodem/ymodem_frame.h"

namespace pelmora {

std::unique_ptr<CTransferEngine> CreateEngine(std::int32_t code, CEngineScope scope) {
  switch (code) {
    case TRANSFER_BHT:
    case TRANSFER_BHT_BUFFER:
      return std::make_unique<CBhtEngine>();
    case TRANSFER_BLOCK:
      return std::make_unique<CBlockEngine>();
    case TRANSFER_YMODEM:
      return std::make_unique<CYModemEngine>();
    case TRANSFER_XMODEM:
      if (scope != CEngineScope::TOOL) return nullptr;
      return std::make_unique<CXModemEngine>();
    default:
      return nullptr;
  }
}

namespace {

// The name block 0 would carry can be written in the line's text and, unless long names are
// allowed, fits the automation surface's 12 bytes.
bool YModemNameFits(const std::string& path, bool longNames) {
  std::string name;
  if (!platform::LineTextFromUtf8(YModemSendName(path), name)) return false;
  return longNames || name.size() <= YMODEM_MAX_NAME;
}

// The batch as the sender checks it before its first block: names first, then the files.
std::int32_t CheckYModemBatch(const CTransferRequest& request, bool longNames) {
  const std::vector<std::string> files =
      request.path.empty() ? request.batchFiles : std::vector<std::string>{request.path};
  if (files.empty()) return RESULT_FILE_OPEN_FAILED;
  for (const std::string& entry : files) {
    if (!YModemNameFits(entry, longNames)) return RESULT_NAME_REFUSED;
  }
  for (const std::string& entry : files) {
    platform::CFile file;
    if (!file.OpenForReading(entry)) return RESULT_FILE_OPEN_FAILED;
    try {
      const std::int64_t length = file.GetLength();
      if (length < 0 || length > YMODEM_MAX_FILE_SIZE) return RESULT_FILE_OPEN_FAILED;
    } catch (const platform::FileError&) {
      return RESULT_FILE_OPEN_FAILED;
    }
  }
  return RESULT_OK;
}

// A directory text too short for the receiver is its own refusal (100), left to it.
constexpr std::size_t YMODEM_SHORTEST_DIRECTORY = 2;

std::int32_t CheckYModemDirectory(const std::string& directory) {
  if (directory.size() < YMODEM_SHORTEST_DIRECTORY) return RESULT_OK;
  const bool exists = platform::NameExists(platform::JoinPath(directory, "."));
  return exists ? RESULT_OK : RESULT_FILE_OPEN_FAILED;
}

}  // namespace

std::int32_t CheckBeforeLine(const CTransferRequest& request, bool send, bool longNames) {
  if (request.code != TRANSFER_YMODEM) return RESULT_OK;
  return send ? CheckYModemBatch(request, longNames) : CheckYModemDirectory(request.path);
}

}  // namespace pelmora
