/*
 * Turns the words after a send or receive command into one checked set of transfer options, and
 * holds the usage text that describes them. ParseTransferOptions drives the work: it scans word by
 * word, hands each option to ApplyOption, collects the rest as paths, and then has
 * CheckCombination judge what single options cannot show. A failing step returns at once with its
 * message in the shared error string, so the first problem found is the one reported. The small
 * converters between words and stored codes serve both the parsing and the texts shown to the
 * user.
 */
#include "cli/cli_options.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cctype>
#include <charconv>
#include <cstring>
#include <sstream>

#include "cli/option_scanner.h"
#include "control/pelmora_ctrl.h"
#include "serial/port_map.h"
#include "transfer/transfer_codes.h"

namespace pelmora::cli {

namespace {

// The whole text must be one decimal number: from_chars skips no white space and takes no plus
// sign, and the end test refuses a tail, so "12x", " 12" and "+12" all fail while "-5" passes. A
// value outside 32 bits comes back as an error instead of being wrapped, so callers only need to
// test their own range.
std::optional<std::int32_t> ParseInt(const std::string& text) {
  std::int32_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last || text.empty()) return std::nullopt;
  return value;
}

// One bad item refuses the whole list. "5,10" gives {5, 10}; "5,,10" fails on the empty item
// between the commas; "5,10," gives {5, 10}, because getline finds nothing more after the last
// comma.
std::optional<std::vector<std::int32_t>> ParseIntList(const std::string& text) {
  std::vector<std::int32_t> values;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    auto value = ParseInt(item);
    if (!value) return std::nullopt;
    values.push_back(*value);
  }
  // Empty text never enters the loop, so it is caught here rather than by ParseInt.
  if (values.empty()) return std::nullopt;
  return values;
}

// Value words are read in any case, as protocol names are ("--flow=RTSCTS").
std::string Lower(const std::string& text) {
  std::string lower;
  // tolower is undefined for negative values other than EOF, which a plain char can hold for bytes
  // from 0x80 up; the cast keeps the argument in 0..255.
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

// The rate need not be one of the customary steps: every whole number from 1 up to the limit
// passes, 12345 as well as 9600.
std::optional<std::int32_t> LineRateForText(const std::string& text) {
  auto rate = ParseInt(text);
  if (!rate || *rate < 1 || *rate > LINE_RATE_HIGHEST) return std::nullopt;
  return rate;
}

// The stored code is the position in NAMES: "none" is 0, "even" is 2, "space" is 4. DescribeLine
// indexes its letters with the same code, so both arrays must keep the same order.
std::optional<std::int32_t> ParityForName(const std::string& text) {
  static const char* const NAMES[] = {"none", "odd", "even", "mark", "space"};
  for (std::int32_t value = 0; value < 5; ++value) {
    if (Lower(text) == NAMES[value]) return value;
  }
  return std::nullopt;
}

// The result is a code and not a count of bits: "1" gives 0, "1.5" gives 1, "2" gives 2. The text
// must match exactly, so "1.0" is refused. DescribeLine turns the code back into text with an
// array in this order.
std::optional<std::int32_t> StopBitsForText(const std::string& text) {
  if (text == "1") return 0;
  if (text == "1.5") return 1;
  if (text == "2") return 2;
  return std::nullopt;
}

// A known name in any case gives its code; other text must be a whole number, which is passed on
// as it stands, even a negative one. Only text that is neither gives nullopt.
std::optional<std::int32_t> ProtocolForName(const std::string& text) {
  const std::string lower = Lower(text);
  if (lower == "bht") return TRANSFER_BHT;
  if (lower == "bht-buffer") return TRANSFER_BHT_BUFFER;
  if (lower == "block") return TRANSFER_BLOCK;
  if (lower == "ymodem") return TRANSFER_YMODEM;
  if (lower == "xmodem") return TRANSFER_XMODEM;
  return ParseInt(text);  // a transfer code; the checks before opening judge it
}

// The way back from ProtocolForName, for messages: a known code is shown by its name even when the
// user typed the number, and any other code as its decimal digits.
std::string ProtocolName(std::int32_t code) {
  switch (code) {
    case TRANSFER_BHT:
      return "bht";
    case TRANSFER_BHT_BUFFER:
      return "bht-buffer";
    case TRANSFER_BLOCK:
      return "block";
    case TRANSFER_YMODEM:
      return "ymodem";
    case TRANSFER_XMODEM:
      return "xmodem";
    default:
      return std::to_string(code);
  }
}

// A path always wins over the port number. An empty path therefore has to mean that none was
// given, which is why ApplyOption refuses an empty --device.
std::string DeviceOf(const CLineOptions& line) {
  if (!line.device.empty()) return line.device;
  return CPortMap::DefaultDevice(line.portNumber);
}

// With 9600 bit/s, 8 data bits, parity 0, stop bits 0 and the handshake on, the text is "9600 8N1,
// rts/cts". Parity and stop bits index the arrays without a range test, so they must hold codes
// that ParityForName (0..4) and StopBitsForText (0..2) can return.
std::string DescribeLine(const CLineOptions& line) {
  static const char PARITY_LETTERS[] = {'N', 'O', 'E', 'M', 'S'};
  static const char* const STOP_TEXTS[] = {"1", "1.5", "2"};
  std::string text = std::to_string(line.baudRate) + " " + std::to_string(line.dataBits) +
                     PARITY_LETTERS[line.parity] + STOP_TEXTS[line.stopBits];
  return text + (line.hardwareFlow ? ", rts/cts" : ", no handshake");
}

std::string VersionText() { return std::string("pelmora ") + PELMORA_VERSION; }

// The text is put together from a head for the direction, the shared LINE and OPTIONS parts, the
// options of that direction, and a shared tail with the exit statuses. The ranges in it are typed
// out, while the error messages insert constants such as LINE_RATE_HIGHEST and
// TURNAROUND_LONGEST_MS; a changed limit has to be changed here by hand.
std::string TransferUsage(bool send) {
  std::string usage;
  if (send) {
    usage =
        "Usage: pelmora send [LINE] [DEVICE] --protocol P [OPTIONS] [--] PATH ...\n"
        "       pelmora send [LINE] [DEVICE] --protocol bht --buffer-file F [OPTIONS]\n"
        "\n"
        "Sends PATH with protocol P. YModem sends one PATH as it is and several as a batch;\n"
        "each name it sends has at most 12 bytes. BHT: --name is the heading's file name (at\n"
        "most 12 bytes), --field-sizes the record layout (required; the file must hold whole\n"
        "records); with --buffer-file the bytes of F are sent through the BHTBuffer property.\n"
        "Block: --name is the transmission name (at most 14 bytes). XModem: one PATH, in\n"
        "1024-byte blocks when the receiver asks for CRC-16 (--block-size 128 for receivers\n"
        "that take only short ones), 128-byte blocks with the checksum; the last block is\n"
        "padded with 0x1A.\n";
  } else {
    usage =
        "Usage: pelmora receive [LINE] [DEVICE] --protocol P [OPTIONS] [--] [PATH]\n"
        "\n"
        "Receives into PATH: for ymodem a directory (default: the current one), else a file.\n"
        "Block protocol: --name is the name expected (empty accepts any) and the received\n"
        "name is printed. YModem: each received path is printed as it completes. bht-buffer\n"
        "without PATH: the received records go to --output F or stdout. XModem carries no\n"
        "name or size: PATH names the file, which keeps the sender's 0x1A padding unless\n"
        "--strip-padding is given (a file that really ends in 0x1A bytes loses them then).\n";
  }
  usage +=
      "\n"
      "LINE:\n"
      "  -d, --device PATH        serial device (e.g. /dev/ttyUSB0 or a null-modem end);\n"
      "                           default: $PELMORA_DEVICE, else /dev/ttyS0. Without --device\n"
      "                           and --port, a first operand that is a terminal is the line\n"
      "  --port N                 port number 1..32 (port N is /dev/ttyS(N-1))\n"
      "  -b, --baud RATE          line rate in bit/s, any rate 1..4000000, e.g. 115200 or\n"
      "                           921600 (default 9600)\n"
      "  --parity none|odd|even|mark|space   (default none)\n"
      "  --data-bits 5..8         (default 8)\n"
      "  --stop-bits 1|1.5|2      (default 1)\n"
      "  --flow rtscts|none       CTS/RTS handshake (default rtscts)\n"
      "\n"
      "OPTIONS:\n"
      "  --protocol P             bht (1018), bht-buffer (2099), block (4809), ymodem (6201),\n"
      "                           xmodem (6100, this tool only), or the transfer code;\n"
      "                           every value word is read in any case\n";
  // The options listed here and in the other branch are the ones ApplyOption ties to a direction,
  // plus --name and its meaning there. A new option for one direction belongs in both places.
  if (send) {
    usage +=
        "  --name TEXT              BHT heading name or block transmission name\n"
        "  --field-sizes N,N,...    BHT record layout: field sizes 0..99\n"
        "  --buffer-file F          BHT: send the bytes of F through BHTBuffer\n"
        "  --block-size 128|1024    xmodem: data bytes per block in CRC mode (default 1024)\n";
  } else {
    usage +=
        "  --name TEXT              block: the name expected\n"
        "  --output F               bht-buffer: write the records to F\n"
        "  --strip-padding          xmodem: remove trailing 0x1A bytes of the last block\n"
        "  --existing keep|overwrite|skip|refuse\n"
        "                           a received file whose name is taken: keep the old file and\n"
        "                           store the arrival as NAME.1, NAME.2, ... (default), replace\n"
        "                           it, skip the arrival (its data is received and dropped, a\n"
        "                           batch goes on with the next file), or refuse the file (44;\n"
        "                           a batch stops there)\n"
        "  --overwrite              the same as --existing overwrite\n"
        "A received file takes its name only once it is complete; the data of a file that\n"
        "failed stays in NAME.part.\n";
  }
  usage +=
      "  --turnaround pause|none|MS\n"
      "                           the short pauses before each data answer (10 ms) and each\n"
      "                           data block (1 ms): pause makes them, for devices that need\n"
      "                           the gap (e.g. half-duplex converters); MS makes each of\n"
      "                           them MS milliseconds long (0..100); none (default) not\n"
      "  --timeout SECONDS        break off after SECONDS without a byte on the line\n"
      "                           (default 60; 0 waits for ever)\n"
      "  --events                 print each event as a line on stdout\n"
      "  -v, --verbose            tell what happens on stderr (the events included)\n"
      "  -q, --quiet              print errors only\n"
      "  -h, --help               show this text\n"
      "  --version                show the version\n"
      "Options take their value as --name VALUE or --name=VALUE; -- ends the options. An\n"
      "option the protocol does not use (--name with ymodem) is refused.\n"
      "\n"
      "Exit status:\n"
      "  0    success\n"
      "  2    usage error, or a check before the line was opened failed (nothing was opened)\n"
      "  3    a YModem receive got no file: the sender's batch was empty\n"
      "  41   the peer ended or cancelled the transfer\n"
      "  42   the peer stopped answering: pelmora gave up after its retries\n"
      "  43   the serial port cannot be used: it cannot be opened with these settings, or the\n"
      "       line went away during the transfer\n"
      "  44   a file cannot be opened or created (or is no regular file, or --existing refuse)\n"
      "  45   a write, flush or close of the destination file failed (a file size limit,\n"
      "       ulimit -f, included)\n"
      "  46   another transfer is running\n"
      "  47   a file cannot be read to its end\n"
      "  48   a name is too long or not the one expected\n"
      "  50   the transfer was aborted (YModem receive: also 200 files received)\n"
      "  100  the transfer code is not handled in that direction, or nothing to send\n"
      "  107  the BHT terminal does not cooperate (result 147)\n"
      "  124  no byte crossed the line for --timeout seconds\n"
      "  129, 130, 143  SIGHUP, SIGINT (Ctrl-C), SIGTERM: the transfer was broken off and\n"
      "       the peer told (a second signal ends pelmora at once, the tty's settings put\n"
      "       back)\n"
      "  1    a result this version does not know (its number is printed)\n";
  return usage;
}

namespace {

// Applies one option of send or receive; false with a message.
bool ApplyOption(COptionScanner& scanner, CTransferOptions& options, bool& protocolGiven,
                 std::string& error) {
  const std::string arg = scanner.Word();
  // For options that are a bare word: the target is set only if the scanner finds no value
  // attached, so a form such as --quiet=yes does not switch it on.
  auto flag = [&](bool& target) {
    if (!scanner.RefuseValue(error)) return false;
    target = true;
    return true;
  };
  std::string text;
  // Every option with a value fetches it through this into the shared text, so text is only
  // meaningful after a call that returned true.
  auto value = [&]() { return scanner.TakeValue(text, error); };
  if (arg == "--help" || arg == "-h") return flag(options.help);
  if (arg == "--version") return flag(options.version);
  if (arg == "--events") return flag(options.events);
  if (arg == "--quiet" || arg == "-q") return flag(options.quiet);
  if (arg == "--verbose" || arg == "-v") return flag(options.verbose);
  if (arg == "--device" || arg == "-d") {
    if (!value()) return false;
    if (text.empty()) {
      error = "--device needs a path";
      return false;
    }
    options.line.device = text;
    // Recorded apart from the path, because TakePositionalDevice must know whether the line was
    // named by an option before it may treat an operand as the line.
    options.line.deviceGiven = true;
  } else if (arg == "--port") {
    if (!value()) return false;
    auto port = ParseInt(text);
    if (!port || *port < 1 || *port > 32) {
      error = "--port must be 1..32, not '" + text + "'";
      return false;
    }
    options.line.portNumber = *port;
    options.line.portGiven = true;
  } else if (arg == "--baud" || arg == "-b") {
    if (!value()) return false;
    auto rate = LineRateForText(text);
    if (!rate) {
      error = "--baud must be a rate in bit/s, 1.." + std::to_string(LINE_RATE_HIGHEST) +
              ", not '" + text + "'";
      return false;
    }
    options.line.baudRate = *rate;
  } else if (arg == "--parity") {
    if (!value()) return false;
    auto parity = ParityForName(text);
    if (!parity) {
      error = "--parity must be none, odd, even, mark or space, not '" + text + "'";
      return false;
    }
    options.line.parity = *parity;
  } else if (arg == "--data-bits") {
    if (!value()) return false;
    auto bits = ParseInt(text);
    if (!bits || *bits < 5 || *bits > 8) {
      error = "--data-bits must be 5..8, not '" + text + "'";
      return false;
    }
    options.line.dataBits = *bits;
  } else if (arg == "--stop-bits") {
    if (!value()) return false;
    auto stop = StopBitsForText(text);
    if (!stop) {
      error = "--stop-bits must be 1, 1.5 or 2, not '" + text + "'";
      return false;
    }
    options.line.stopBits = *stop;
  } else if (arg == "--flow") {
    if (!value()) return false;
    if (Lower(text) == "rtscts") {
      options.line.hardwareFlow = true;
    } else if (Lower(text) == "none") {
      options.line.hardwareFlow = false;
    } else {
      error = "--flow must be rtscts or none, not '" + text + "'";
      return false;
    }
  } else if (arg == "--turnaround") {
    if (!value()) return false;
    // Read ahead of the comparisons so that the number can be one more branch of the chain; for
    // the words "pause" and "none" it is simply empty. "none" and "0" store the same value.
    const auto milliseconds = ParseInt(text);
    options.turnaroundGiven = true;
    if (Lower(text) == "pause") {
      options.turnaround = TURNAROUND_AS_PRESCRIBED;
    } else if (Lower(text) == "none") {
      options.turnaround = 0;
    } else if (milliseconds && *milliseconds >= 0 && *milliseconds <= TURNAROUND_LONGEST_MS) {
      options.turnaround = static_cast<std::int32_t>(*milliseconds);
    } else {
      error = "--turnaround must be pause, none or 0.." + std::to_string(TURNAROUND_LONGEST_MS) +
              " (milliseconds), not '" + text + "'";
      return false;
    }
  } else if (arg == "--timeout") {
    if (!value()) return false;
    auto seconds = ParseInt(text);
    // 0 is a valid value with a meaning of its own, no time limit, so only negative numbers and
    // those above the maximum are refused.
    if (!seconds || *seconds < 0 || *seconds > MAX_TIMEOUT_SECONDS) {
      error = "--timeout must be 0.." + std::to_string(MAX_TIMEOUT_SECONDS) + " seconds, not '" +
              text + "'";
      return false;
    }
    options.timeoutSeconds = *seconds;
  } else if (arg == "--protocol") {
    if (!value()) return false;
    // Keeps the word as the user typed it; the code derived from it is stored separately below.
    options.protocolName = text;
    auto code = ProtocolForName(text);
    if (!code) {
      error = "--protocol must be bht, bht-buffer, block, ymodem, xmodem or a number, not '" +
              text + "'";
      return false;
    }
    options.protocol = *code;
    protocolGiven = true;
  } else if (arg == "--name") {
    if (!value()) return false;
    // An empty value still counts as given, so --name= with ymodem is refused just as a real name
    // is.
    options.name = text;
  } else if (arg == "--field-sizes") {
    if (!value()) return false;
    auto sizes = ParseIntList(text);
    if (!sizes) {
      error = "--field-sizes must be a comma-separated list of numbers, not '" + text + "'";
      return false;
    }
    options.fieldSizes = *sizes;
    options.fieldSizesGiven = true;
  } else if (arg == "--buffer-file" && options.send) {
    // The direction is part of the condition here and in the branches below: in a receive the test
    // fails, the chain runs on to its end, and the option is reported as unknown.
    if (!value()) return false;
    options.bufferFile = text;
  } else if (arg == "--output" && !options.send) {
    if (!value()) return false;
    options.output = text;
  } else if (arg == "--block-size" && options.send) {
    if (!value()) return false;
    // Compared as text, so that other spellings of the same number, such as 0128, are refused and
    // the conversion below has just two cases.
    if (text != "128" && text != "1024") {
      error = "--block-size must be 128 or 1024, not '" + text + "'";
      return false;
    }
    options.blockSize = text == "128" ? 128 : 1024;
    options.blockSizeGiven = true;
  } else if (arg == "--strip-padding" && !options.send) {
    return flag(options.stripPadding);
  } else if (arg == "--overwrite" && !options.send) {
    // Sets a policy rather than a bool, so it cannot go through flag and refuses an attached value
    // itself. It writes the same field as --existing, so the later of the two on the command line
    // decides: "--overwrite --existing keep" ends with KEEP.
    if (!scanner.RefuseValue(error)) return false;
    options.existing = CReceivePolicy::EExisting::REPLACE;
    options.existingGiven = true;
  } else if (arg == "--existing" && !options.send) {
    if (!value()) return false;
    const std::string word = Lower(text);
    options.existingGiven = true;
    if (word == "keep") {
      options.existing = CReceivePolicy::EExisting::KEEP;
    } else if (word == "overwrite") {
      options.existing = CReceivePolicy::EExisting::REPLACE;
    } else if (word == "refuse") {
      options.existing = CReceivePolicy::EExisting::REFUSE;
    } else if (word == "skip") {
      options.existing = CReceivePolicy::EExisting::SKIP;
    } else {
      error = "--existing must be keep, overwrite, skip or refuse, not '" + text + "'";
      return false;
    }
  } else {
    error = "unknown option " + arg;
    return false;
  }
  return true;
}

// An option given that the protocol and direction do not use: refused rather than ignored.
bool RefuseWhatDoesNotApply(const CTransferOptions& options, std::string& error) {
  // Both BHT codes count as one family here, so --field-sizes passes and --turnaround is refused
  // for either of them.
  const bool bht = options.protocol == TRANSFER_BHT || options.protocol == TRANSFER_BHT_BUFFER;
  // The middle part shared by the messages below, as in "--field-sizes does not apply to
  // --protocol block: it is the BHT record layout".
  const std::string protocol = " does not apply to --protocol " + ProtocolName(options.protocol);
  if (options.name && options.protocol == TRANSFER_YMODEM) {
    error = "--name" + protocol + ": YModem carries each file's own name";
    return false;
  }
  if (options.fieldSizesGiven && !bht) {
    error = "--field-sizes" + protocol + ": it is the BHT record layout";
    return false;
  }
  if (options.turnaroundGiven && bht) {
    error = "--turnaround" + protocol + ": it is for ymodem and block";
    return false;
  }
  // Without PATH the records go to --output or stdout, so there is no received file whose name
  // could be taken. This relies on a positional device having been removed from paths already.
  if (options.existingGiven && options.protocol == TRANSFER_BHT_BUFFER && options.paths.empty()) {
    error = "--existing and --overwrite do not apply to a bht-buffer receive without PATH";
    return false;
  }
  return true;
}

// Whether path names a terminal device: a character device that is a terminal, or one that
// cannot be opened to ask (the device check then says why). /dev/null and its kind are none.
bool IsTerminalDevice(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return false;  // the transfer commands run on POSIX; a COM port is no operand there
#else
  struct stat st {};
  // stat follows symbolic links, so a link to a serial device qualifies too. A path that does not
  // exist or is a regular file or directory ends here and stays an ordinary PATH, without being
  // opened.
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  // O_NONBLOCK keeps the open from waiting for carrier on a serial line, and O_NOCTTY keeps the
  // terminal from becoming the controlling terminal of this process, which would expose it to that
  // line's signals.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;
  const bool terminal = ::isatty(fd) != 0;
  ::close(fd);
  return terminal;
#endif
}

// A first operand that is a terminal device is the line, as `tio /dev/ttyUSB0` takes it, when
// neither --device nor --port names one: no file to send and no place to receive into is a
// terminal.
void TakePositionalDevice(CTransferOptions& options) {
  // With the line already named by an option, a terminal among the operands is left in paths.
  if (options.line.deviceGiven || options.line.portGiven || options.paths.empty()) return;
  if (!IsTerminalDevice(options.paths.front())) return;
  options.line.device = options.paths.front();
  options.line.deviceGiven = true;
  // The remaining operands move up and become the PATHs: "send /dev/ttyUSB0 data.txt" leaves only
  // data.txt. For a receive this may leave the list empty, which the checks that follow take as no
  // PATH given.
  options.paths.erase(options.paths.begin());
}

// What the options say together; false with a message.
bool CheckCombination(CTransferOptions& options, std::string& error) {
  // Has to come first: nearly every check below asks whether paths is empty or how many it holds,
  // and a device still in the list would be counted as a file.
  TakePositionalDevice(options);
  if (!RefuseWhatDoesNotApply(options, error)) return false;
  // The two cases that work without a PATH: a send whose bytes come from --buffer-file, and a
  // bht-buffer receive that delivers records instead of a file.
  const bool bufferTransfer =
      options.bufferFile.has_value() ||
      (!options.send && options.protocol == TRANSFER_BHT_BUFFER && options.paths.empty());
  if (options.bufferFile && options.protocol != TRANSFER_BHT) {
    error = "--buffer-file goes with --protocol bht";
    return false;
  }
  if (options.bufferFile && !options.paths.empty()) {
    error = "--buffer-file sends the buffer; give no PATH";
    return false;
  }
  // A PATH and --output would name two destinations for the same records, so --output is accepted
  // only where no PATH is given.
  if (options.output && !(options.protocol == TRANSFER_BHT_BUFFER && options.paths.empty())) {
    error = "--output goes with --protocol bht-buffer and no PATH";
    return false;
  }
  if (options.blockSizeGiven && options.protocol != TRANSFER_XMODEM) {
    error = "--block-size goes with --protocol xmodem";
    return false;
  }
  if (options.stripPadding && options.protocol != TRANSFER_XMODEM) {
    error = "--strip-padding goes with --protocol xmodem";
    return false;
  }
  // A YModem receive without PATH goes into the current directory.
  if (!options.send && options.protocol == TRANSFER_YMODEM && options.paths.empty()) {
    // Must precede the test for a missing PATH, which would otherwise refuse this receive.
    options.paths.push_back(".");
  }
  if (!bufferTransfer && options.paths.empty()) {
    error = options.send ? "a PATH to send is required" : "a PATH to receive into is required";
    return false;
  }
  // Counted after the device has been taken out, so "send /dev/ttyUSB0 data.txt" has one PATH and
  // passes for every protocol.
  if (options.paths.size() > 1 && !(options.send && options.protocol == TRANSFER_YMODEM)) {
    error = "only a ymodem send takes several PATHs";
    return false;
  }
  return true;
}

}  // namespace

// argv[0] must be the command word itself, so argc is at least 1; any word but "send" is treated
// as a receive. On nullopt, error holds the message. deviceVariable is the value of the
// environment variable and not its name, and may be null.
std::optional<CTransferOptions> ParseTransferOptions(int argc, char** argv, std::string& error,
                                                     const char* deviceVariable) {
  CTransferOptions options;
  // Set before scanning starts, since ApplyOption decides by it which options exist.
  options.send = std::strcmp(argv[0], "send") == 0;
  // A flag of its own is needed because any 32-bit number is accepted as a transfer code, so no
  // value of options.protocol could stand for "not given".
  bool protocolGiven = false;
  COptionScanner scanner(argc, argv);
  while (scanner.Next()) {
    if (!scanner.IsOption()) {
      // Operands may stand before, between or after options; their order is kept, which matters
      // for the first one, as it may be the device.
      options.paths.push_back(scanner.Word());
      continue;
    }
    if (!ApplyOption(scanner, options, protocolGiven, error)) return std::nullopt;
    // Returns before the checks below, so --help works without --protocol. Words after it are not
    // looked at, but a faulty option before it is still reported.
    if (options.help || options.version) return options;
  }
  if (!protocolGiven) {
    error = "--protocol is required";
    return std::nullopt;
  }
  if (!CheckCombination(options, error)) return std::nullopt;
  // The variable is the last choice: it is used only after CheckCombination has had the chance to
  // take a device from the operands. With --port it must stay out, because DeviceOf prefers any
  // path to the port number and the port would be ignored. deviceGiven stays false, as the user
  // named no device on the command line.
  if (options.line.device.empty() && !options.line.portGiven && deviceVariable != nullptr &&
      *deviceVariable != '\0') {
    options.line.device = deviceVariable;
  }
  return options;
}

}  // namespace pelmora::cli
