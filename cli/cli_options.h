// The command line of `pelmora send` and `pelmora receive`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::cli {

constexpr int EXIT_USAGE = 2;

struct CLineOptions {
  std::string device;           // --device PATH: fills the port map for the port in use
  std::int32_t portNumber = 1;  // --port N
  std::int32_t baudIndex = 6;   // --baud RATE, kept as the BaudRate index (9600)
  std::int32_t parity = 0;      // --parity none|odd|even|mark|space
  std::int32_t dataBits = 8;    // --data-bits 5..8
  std::int32_t stopBits = 0;    // --stop-bits 1|1.5|2
};

struct CTransferOptions {
  bool send = true;
  CLineOptions line;
  std::int32_t protocol = 0;  // transfer code
  std::string protocolName;   // as given
  std::optional<std::string> name;
  std::vector<std::int32_t> fieldSizes;
  bool fieldSizesGiven = false;
  std::optional<std::string> bufferFile;
  std::optional<std::string> output;
  std::vector<std::string> paths;
  bool events = false;
  bool quiet = false;
  bool help = false;
};

// Parses argv[1..] of "send" or "receive" (argv[0] is the command). On a usage error returns
// nothing and puts the message in error.
std::optional<CTransferOptions> ParseTransferOptions(int argc, char** argv, std::string& error);

// Parses a rate in bit/s into its BaudRate index; nothing for a rate outside the table.
std::optional<std::int32_t> BaudIndexForRate(const std::string& text);
std::optional<std::int32_t> ParityForName(const std::string& text);
std::optional<std::int32_t> StopBitsForText(const std::string& text);
std::optional<std::int32_t> ProtocolForName(const std::string& text);

std::string TransferUsage(bool send);

}  // namespace pelmora::cli
