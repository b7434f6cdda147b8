// CreateEngine: the engine that serves a transfer code.
//
// The control looks an engine up once per accepted request and talks to it only through
// CTransferEngine; this is the only place that names the engines.
#pragma once

#include <cstdint>
#include <memory>

#include "transfer/transfer_engine.h"

namespace pelmora {

// Any thread: a new engine for one transfer of code, or nullptr when no engine serves it.
std::unique_ptr<CTransferEngine> CreateEngine(std::int32_t code);

}  // namespace pelmora
