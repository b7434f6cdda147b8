// Transfer codes (nProtocol) and the result codes shared by the control and the engines.
#pragma once

#include <cstdint>

namespace pelmora {

constexpr std::int32_t TRANSFER_BHT = 1018;
constexpr std::int32_t TRANSFER_BHT_BUFFER = 2099;
constexpr std::int32_t TRANSFER_BLOCK = 4809;
constexpr std::int32_t TRANSFER_YMODEM = 6201;
// XModem (CRC-16 or checksum, 128- and 1024-byte blocks): a code of the command-line tool only.
// The automation methods refuse it as they refuse any code no engine serves
// (engines/engine_factory.h, CEngineScope).
constexpr std::int32_t TRANSFER_XMODEM = 6100;

constexpr std::int32_t RESULT_OK = 0;
constexpr std::int32_t RESULT_PEER_ENDED = 41;  // EOT / end frame out of turn / CAN
// The peer stopped answering, or kept answering with what the exchange cannot take, through
// every retry: the engine gave up (and told the peer with its cancel).
constexpr std::int32_t RESULT_PEER_UNRESPONSIVE = 42;
// The port cannot be used: it cannot be opened, does not take the settings (read back after
// applying them), or the line went away during the transfer (hung up, removed, failed).
constexpr std::int32_t RESULT_PORT_FAILED = 43;
constexpr std::int32_t RESULT_FILE_OPEN_FAILED = 44;   // open or create failed; empty list
constexpr std::int32_t RESULT_FILE_WRITE_FAILED = 45;  // a write, flush or close failed
constexpr std::int32_t RESULT_BUSY = 46;               // also activeTransfer while starting
constexpr std::int32_t RESULT_FILE_READ_FAILED = 47;
constexpr std::int32_t RESULT_NAME_REFUSED = 48;  // too long, or another name than expected
// No byte came from the peer for the control's IdleTimeout: the transfer was broken off the
// protocol's way, as a break is.
constexpr std::int32_t RESULT_IDLE_TIMEOUT = 49;
constexpr std::int32_t RESULT_ABORTED = 50;
constexpr std::int32_t RESULT_NOT_HANDLED = 100;      // also: thread not created, bad request
constexpr std::int32_t RESULT_TERMINAL_SILENT = 147;  // the BHT terminal does not cooperate

}  // namespace pelmora
