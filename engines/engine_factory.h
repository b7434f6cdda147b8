// CreateEngine: the engine that serves a transfer code; CheckBeforeLine: what is wrong with a
// request before its line opens.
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

// Any thread: the mistakes of a request that its engine would find only with the peer engaged
// (a YModem batch: a file that cannot be opened or announced, or an empty list, 44; a name
// the line cannot carry in 12 bytes, 48; a receive directory that does not exist, 44), as
// that engine reports them; 0 when none. With longNames (CTransferLine::SendsLongNames) a name
// need only be writable in the line's text: whether it fits block 0 the sender decides. Nothing
// goes to a line: the worker asks once the port is open, before the engine runs.
std::int32_t CheckBeforeLine(const CTransferRequest& request, bool send, bool longNames = false);

}  // namespace pelmora
