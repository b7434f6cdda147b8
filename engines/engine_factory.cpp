// CreateEngine: transfer codes to engines.
#include "engines/engine_factory.h"

#include "bht/bht_engine.h"
#include "block/block_engine.h"
#include "transfer/transfer_codes.h"
#include "xmodem/xmodem_engine.h"
#include "ymodem/ymodem_engine.h"

namespace pelmora {

// Any thread.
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

}  // namespace pelmora
