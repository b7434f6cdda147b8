// CreateEngine: the engine that serves a transfer code.
//
// The control looks an engine up once per accepted request and talks to it only through
// CTransferEngine; this is the only place that names the engines.
#pragma once

#include <cstdint>
#include <memory>

#include "transfer/transfer_engine.h"

namespace pelmora {

// Which codes a host may run: those of the automation surface, or also the command-line tool's
// own (XModem).
enum class CEngineScope { AUTOMATION, TOOL };

// Any thread: a new engine for one transfer of code, or nullptr when no engine serves it in
// that scope.
std::unique_ptr<CTransferEngine> CreateEngine(std::int32_t code,
                                              CEngineScope scope = CEngineScope::AUTOMATION);

}  // namespace pelmora
