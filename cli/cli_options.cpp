#include "cli/cli_options.h"

#include <charconv>
#include <cstring>
#include <sstream>

#include "control/pelmora_ctrl.h"
#include "control/transfer_codes.h"

namespace pelmora::cli {

namespace {

std::optional<std::int32_t> ParseInt(const std::string& text) {
  std::int32_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::int32_t>> ParseIntList(const std::string& text) {
  std::vector<std::int32_t> values;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    auto value = ParseInt(item);
    if (!value) return std::nullopt;
    values.push_back(*value);
  }
  if (values.empty()) return std::nullopt;
  return values;
}

}  // namespace

std::optional<std::int32_t> BaudIndexForRate(const std::string& text) {
  auto rate = ParseInt(text);
  if (!rate) return std::nullopt;
  for (std::int32_t index = 0; index < BAUD_RATE_COUNT; ++index) {
    if (BAUD_RATES[index] == *rate) return index;
  }
  return std::nullopt;
}

std::optional<std::int32_t> ParityForName(const std::string& text) {
  static const char* const NAMES[] = {"none", "odd", "even", "mark", "space"};
  for (std::int32_t value = 0; value < 5; ++value) {
    if (text == NAMES[value]) return value;
  }
  return std::nullopt;
}

std::optional<std::int32_t> StopBitsForText(const std::string& text) {
  if (text == "1") return 0;
  if (text == "1.5") return 1;
  if (text == "2") return 2;
  return std::nullopt;
}

std::optional<std::int32_t> ProtocolForName(const std::string& text) {
  if (text == "bht") return TRANSFER_BHT;
  if (text == "bht-buffer") return TRANSFER_BHT_BUFFER;
  if (text == "block") return TRANSFER_BLOCK;
  if (text == "ymodem") return TRANSFER_YMODEM;
  return ParseInt(text);  // any number passes through to the control
}

std::string TransferUsage(bool send) {
  std::string usage;
  if (send) {
    usage =
        "usage: pelmora send [LINE] --protocol P [--name TEXT] [--field-sizes N,N,...]\n"
        "                    [--buffer-file F] [--events] [--quiet] [PATH ...]\n"
        "\n"
        "Sends PATH with protocol P. YModem sends one PATH as it is and several as a batch.\n"
        "BHT: --name is the heading's file name, --field-sizes the record layout; with\n"
        "--buffer-file the bytes of F are sent through the BHTBuffer property.\n";
  } else {
    usage =
        "usage: pelmora receive [LINE] --protocol P [--name TEXT] [--output F] [--events]\n"
        "                       [--quiet] [PATH]\n"
        "\n"
        "Receives into PATH (a file; for ymodem a directory). Block protocol: --name is the\n"
        "name expected (empty accepts any) and the received name is printed. YModem: each\n"
        "received path is printed. bht-buffer: the received records go to F or stdout.\n";
  }
  usage +=
      "\n"
      "LINE:\n"
      "  --device PATH            serial device (e.g. /dev/ttyUSB0 or a null-modem end)\n"
      "  --port N                 port number 1..32 (default 1: /dev/ttyS0)\n"
      "  --baud RATE              110 300 600 1200 2400 4800 9600 14400 19200 38400 57600\n"
      "                           115200 128000 256000 (default 9600)\n"
      "  --parity none|odd|even|mark|space   (default none)\n"
      "  --data-bits 5..8         (default 8)\n"
      "  --stop-bits 1|1.5|2      (default 1)\n"
      "P: bht (1018), bht-buffer (2099), block (4809), ymodem (6201) or a number.\n"
      "--events prints each event as a line on stdout; --quiet prints errors only.\n"
      "Exit status: 0 on success, the transfer's result code (41..147) on failure, 2 for\n"
      "a usage error.\n";
  return usage;
}

std::optional<CTransferOptions> ParseTransferOptions(int argc, char** argv, std::string& error) {
  CTransferOptions options;
  options.send = std::strcmp(argv[0], "send") == 0;
  bool protocolGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = "option " + arg + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return options;
    } else if (arg == "--events") {
      options.events = true;
    } else if (arg == "--quiet" || arg == "-q") {
      options.quiet = true;
    } else if (arg == "--device") {
      if (!value(options.line.device)) return std::nullopt;
      if (options.line.device.empty()) {
        error = "--device needs a path";
        return std::nullopt;
      }
    } else if (arg == "--port") {
      if (!value(text)) return std::nullopt;
      auto port = ParseInt(text);
      if (!port || *port < 1 || *port > 32) {
        error = "--port must be 1..32, not '" + text + "'";
        return std::nullopt;
      }
      options.line.portNumber = *port;
    } else if (arg == "--baud") {
      if (!value(text)) return std::nullopt;
      auto index = BaudIndexForRate(text);
      if (!index) {
        error = "--baud: unsupported rate '" + text + "'";
        return std::nullopt;
      }
      options.line.baudIndex = *index;
    } else if (arg == "--parity") {
      if (!value(text)) return std::nullopt;
      auto parity = ParityForName(text);
      if (!parity) {
        error = "--parity must be none, odd, even, mark or space, not '" + text + "'";
        return std::nullopt;
      }
      options.line.parity = *parity;
    } else if (arg == "--data-bits") {
      if (!value(text)) return std::nullopt;
      auto bits = ParseInt(text);
      if (!bits || *bits < 5 || *bits > 8) {
        error = "--data-bits must be 5..8, not '" + text + "'";
        return std::nullopt;
      }
      options.line.dataBits = *bits;
    } else if (arg == "--stop-bits") {
      if (!value(text)) return std::nullopt;
      auto stop = StopBitsForText(text);
      if (!stop) {
        error = "--stop-bits must be 1, 1.5 or 2, not '" + text + "'";
        return std::nullopt;
      }
      options.line.stopBits = *stop;
    } else if (arg == "--protocol") {
      if (!value(options.protocolName)) return std::nullopt;
      auto code = ProtocolForName(options.protocolName);
      if (!code) {
        error = "--protocol must be bht, bht-buffer, block, ymodem or a number, not '" +
                options.protocolName + "'";
        return std::nullopt;
      }
      options.protocol = *code;
      protocolGiven = true;
    } else if (arg == "--name") {
      if (!value(text)) return std::nullopt;
      options.name = text;
    } else if (arg == "--field-sizes") {
      if (!value(text)) return std::nullopt;
      auto sizes = ParseIntList(text);
      if (!sizes) {
        error = "--field-sizes must be a comma-separated list of numbers, not '" + text + "'";
        return std::nullopt;
      }
      options.fieldSizes = *sizes;
      options.fieldSizesGiven = true;
    } else if (arg == "--buffer-file" && options.send) {
      if (!value(text)) return std::nullopt;
      options.bufferFile = text;
    } else if (arg == "--output" && !options.send) {
      if (!value(text)) return std::nullopt;
      options.output = text;
    } else if (arg.size() > 1 && arg[0] == '-') {
      error = "unknown option " + arg;
      return std::nullopt;
    } else {
      options.paths.push_back(arg);
    }
  }
  if (!protocolGiven) {
    error = "--protocol is required";
    return std::nullopt;
  }
  const bool bufferTransfer =
      options.bufferFile.has_value() ||
      (!options.send && options.protocol == TRANSFER_BHT_BUFFER && options.paths.empty());
  if (options.bufferFile && options.protocol != TRANSFER_BHT) {
    error = "--buffer-file goes with --protocol bht";
    return std::nullopt;
  }
  if (options.bufferFile && !options.paths.empty()) {
    error = "--buffer-file sends the buffer; give no PATH";
    return std::nullopt;
  }
  if (!bufferTransfer && options.paths.empty()) {
    error = "a PATH is required";
    return std::nullopt;
  }
  if (options.paths.size() > 1 && !(options.send && options.protocol == TRANSFER_YMODEM)) {
    error = "only a ymodem send takes several PATHs";
    return std::nullopt;
  }
  return options;
}

}  // namespace pelmora::cli
