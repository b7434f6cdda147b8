// The command line of `pelmora send` and `pelmora receive`.
//
// Threads: plain values and functions of the main thread (the parse reads the file system
// for a positional device; the rest is pure).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/receive_policy.h"

namespace pelmora::cli {

constexpr int EXIT_USAGE = 2;
// --timeout: seconds without a byte on the line before the transfer is broken off.
constexpr std::int32_t DEFAULT_TIMEOUT_SECONDS = 60;
constexpr std::int32_t MAX_TIMEOUT_SECONDS = 24 * 3600;
// Where the default line comes from when neither --device nor --port is given.
constexpr const char* DEVICE_VARIABLE = "PELMORA_DEVICE";

struct CLineOptions {
  std::string device;            // --device PATH: fills the port map for the port in use
  bool deviceGiven = false;      // --device, -d or a first operand that is a device
  bool portGiven = false;        // --port N was given
  std::int32_t portNumber = 1;   // --port N
  std::int32_t baudRate = 9600;  // --baud RATE in bit/s: any rate, not only the control's table
  std::int32_t parity = 0;       // --parity none|odd|even|mark|space
  std::int32_t dataBits = 8;     // --data-bits 5..8
  std::int32_t stopBits = 0;     // --stop-bits 1|1.5|2
  bool hardwareFlow = true;      // --flow rtscts|none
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
  // receive: what happens when a received file's name is taken (--existing, --overwrite).
  CReceivePolicy::EExisting existing = CReceivePolicy::EExisting::KEEP;
  bool existingGiven = false;
  std::vector<std::string> paths;
  // xmodem: the send's block data length (--block-size 128|1024) and the receive's
  // --strip-padding (trailing 0x1A bytes of the last block removed).
  std::int32_t blockSize = 1024;
  bool blockSizeGiven = false;
  bool stripPadding = false;
  std::int32_t timeoutSeconds = DEFAULT_TIMEOUT_SECONDS;  // --timeout; 0 waits for ever
  std::int32_t turnaround = 0;  // --turnaround: -1 pause (as prescribed), 0 none, else ms
  bool turnaroundGiven = false;
  bool events = false;
  bool verbose = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
};

// Parses argv[1..] of "send" or "receive" (argv[0] is the command). On a usage error returns
// nothing and puts the message in error. deviceVariable is the value of PELMORA_DEVICE (or
// null): the device when neither --device nor --port is given.
std::optional<CTransferOptions> ParseTransferOptions(int argc, char** argv, std::string& error,
                                                     const char* deviceVariable = nullptr);

// The device the line opens: --device, else the device of the port number.
std::string DeviceOf(const CLineOptions& line);
// "9600 8N1, rts/cts": the line as a person reads it.
std::string DescribeLine(const CLineOptions& line);
// The protocol's lower-case name ("ymodem"), or the code as digits.
std::string ProtocolName(std::int32_t code);

// Parses a line rate in bit/s: any whole number 1 .. LINE_RATE_HIGHEST; nothing otherwise.
std::optional<std::int32_t> LineRateForText(const std::string& text);
std::optional<std::int32_t> ParityForName(const std::string& text);
std::optional<std::int32_t> StopBitsForText(const std::string& text);
std::optional<std::int32_t> ProtocolForName(const std::string& text);

std::string TransferUsage(bool send);
// "pelmora 1.0.0".
std::string VersionText();

}  // namespace pelmora::cli
