// The command line of send and receive: what it accepts, and the usage errors it refuses.
#include "cli/cli_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/pelmora_ctrl.h"
#include "transfer/transfer_codes.h"

namespace pelmora::cli {
namespace {

// Runs the parser on one command line given as words, the first being send or receive. The words
// are taken by value, since argv points into their writable storage, which has to live through the
// call. A null deviceVariable means that no default device is set.
std::optional<CTransferOptions> Parse(std::vector<std::string> words, std::string& error,
                                      const char* deviceVariable = nullptr) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  return ParseTransferOptions(static_cast<int>(argv.size()), argv.data(), error, deviceVariable);
}

TEST(CliOptions, LineAndProtocolOptions) {
  std::string error;
  auto options = Parse({"send", "--device", "/dev/ttyUSB0", "--baud", "115200", "--parity", "space",
                        "--data-bits", "7", "--stop-bits", "1.5", "--protocol", "ymodem", "a", "b"},
                       error);
  // An assertion, not an expectation: the lines below dereference options, which must not happen
  // when it is empty. The parser's message is printed instead.
  ASSERT_TRUE(options) << error;
  EXPECT_TRUE(options->send);
  EXPECT_EQ(options->line.device, "/dev/ttyUSB0");
  EXPECT_EQ(options->line.baudRate, 115200);
  // Parity and stop bits are held as codes: space is 4, even 2 and none 0, while 1.5 stop bits is
  // 1 and a single stop bit 0.
  EXPECT_EQ(options->line.parity, 4);
  EXPECT_EQ(options->line.dataBits, 7);
  EXPECT_EQ(options->line.stopBits, 1);
  EXPECT_EQ(options->protocol, TRANSFER_YMODEM);
  EXPECT_EQ(options->paths, (std::vector<std::string>{"a", "b"}));
}

TEST(CliOptions, EqualsFormsDoubleDashAndShortFlags) {
  std::string error;
  auto options = Parse({"send", "--device=/dev/ttyUSB1", "--baud=115200", "--protocol=YModem",
                        "--timeout=0", "--flow=none", "-v", "-q", "--", "-x.bin", "--quiet"},
                       error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->line.device, "/dev/ttyUSB1");
  EXPECT_EQ(options->line.baudRate, 115200);
  EXPECT_EQ(options->protocol, TRANSFER_YMODEM);
  EXPECT_EQ(options->timeoutSeconds, 0);
  EXPECT_FALSE(options->line.hardwareFlow);
  EXPECT_TRUE(options->verbose);
  EXPECT_TRUE(options->quiet);
  // After the double dash each word is a path, even with a leading dash. So --quiet here is a file
  // name, and the quiet flag above comes from -q.
  EXPECT_EQ(options->paths, (std::vector<std::string>{"-x.bin", "--quiet"}));
  // No data bits, parity or stop bits were given, so 8N1 comes from the defaults; the handshake
  // text follows --flow=none.
  EXPECT_EQ(DescribeLine(options->line), "115200 8N1, no handshake");
}

// --turnaround: none by default, the prescribed pauses, or a length of its own.
TEST(CliOptions, TurnaroundSettings) {
  // 0 and 100 are the ends of the accepted range: -1 and 101 are among the command lines refused
  // in the last test. The word none gives 0 too, the same as no option.
  const struct {
    std::vector<std::string> words;
    std::int32_t expected;
  } cases[] = {
      {{}, 0},
      {{"--turnaround", "none"}, 0},
      {{"--turnaround", "pause"}, TURNAROUND_AS_PRESCRIBED},
      {{"--turnaround=25"}, 25},
      {{"--turnaround", "0"}, 0},
      {{"--turnaround", "100"}, 100},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"send", "--protocol", "ymodem"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    words.push_back("x");
    std::string error;
    const auto options = Parse(words, error);
    ASSERT_TRUE(options) << error;
    // back() is undefined on an empty vector, and the first case has no words.
    EXPECT_EQ(options->turnaround, c.expected) << (c.words.empty() ? "" : c.words.back());
  }
}

// The device is chosen in this order: --device or --port on the command line, then the variable,
// then the default port. Port numbers start at 1 and device numbers at 0, so --port 3 is
// /dev/ttyS2 and the default port 1 is /dev/ttyS0.
TEST(CliOptions, TheDefaultDevice) {
  std::string error;
  auto fromVariable = Parse({"receive", "--protocol", "ymodem"}, error, "/dev/ttyACM0");
  ASSERT_TRUE(fromVariable) << error;
  EXPECT_EQ(DeviceOf(fromVariable->line), "/dev/ttyACM0");
  EXPECT_EQ(fromVariable->paths, (std::vector<std::string>{"."}));  // a YModem receive's default
  auto device = Parse({"receive", "--protocol", "ymodem", "--device", "/dev/x"}, error, "/dev/y");
  ASSERT_TRUE(device) << error;
  EXPECT_EQ(DeviceOf(device->line), "/dev/x");
  auto port = Parse({"receive", "--protocol", "ymodem", "--port", "3"}, error, "/dev/y");
  ASSERT_TRUE(port) << error;
  EXPECT_EQ(DeviceOf(port->line), "/dev/ttyS2");
  auto none = Parse({"receive", "--protocol", "ymodem"}, error);
  ASSERT_TRUE(none) << error;
  EXPECT_EQ(DeviceOf(none->line), "/dev/ttyS0");
  // The hardware handshake is on unless --flow none is given.
  EXPECT_EQ(DescribeLine(none->line), "9600 8N1, rts/cts");
  EXPECT_EQ(none->timeoutSeconds, DEFAULT_TIMEOUT_SECONDS);
}

TEST(CliOptions, DefaultsAreTheControlsResetDefaults) {
  std::string error;
  // A path is given because a block receive without one is refused.
  auto options = Parse({"receive", "--protocol", "block", "out"}, error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->line.portNumber, 1);
  EXPECT_EQ(options->line.baudRate, 9600);
  EXPECT_EQ(options->line.parity, 0);
  EXPECT_EQ(options->line.dataBits, 8);
  EXPECT_EQ(options->line.stopBits, 0);
}

// A name is matched in any case. A whole number, sign included, is passed on as the protocol code
// itself, so 7 gives 7 and -3 gives -3.
TEST(CliOptions, ProtocolNamesAndNumbers) {
  const std::pair<const char*, std::int32_t> cases[] = {{"bht", TRANSFER_BHT},
                                                        {"bht-buffer", TRANSFER_BHT_BUFFER},
                                                        {"block", TRANSFER_BLOCK},
                                                        {"ymodem", TRANSFER_YMODEM},
                                                        {"YMODEM", TRANSFER_YMODEM},
                                                        {"XModem", TRANSFER_XMODEM},
                                                        {"Bht-Buffer", TRANSFER_BHT_BUFFER},
                                                        {"7", 7},
                                                        {"-3", -3}};
  for (const auto& [name, code] : cases) {
    EXPECT_EQ(ProtocolForName(name), code) << name;
  }
  EXPECT_FALSE(ProtocolForName("zmodem"));
  // Starting with digits is not enough; the word has to be a number to its end.
  EXPECT_FALSE(ProtocolForName("12x"));
}

TEST(CliOptions, BhtOptions) {
  std::string error;
  // --buffer-file stands in for PATH in a bht send: this command line has none, and one that gives
  // both is refused in the last test.
  auto send = Parse({"send", "--protocol", "bht", "--name", "STOCK", "--field-sizes", "10,5",
                     "--buffer-file", "records"},
                    error);
  ASSERT_TRUE(send) << error;
  // The sizes keep the order of the list; an empty entry, as in 10,,5, is refused in the last
  // test.
  EXPECT_EQ(send->fieldSizes, (std::vector<std::int32_t>{10, 5}));
  EXPECT_EQ(send->bufferFile, "records");
  auto receive = Parse({"receive", "--protocol", "bht-buffer", "--output", "r.bin"}, error);
  ASSERT_TRUE(receive) << error;
  EXPECT_EQ(receive->output, "r.bin");
  // Unlike a YModem receive, which falls back to the current directory, a bht-buffer receive
  // without a path keeps the list empty.
  EXPECT_TRUE(receive->paths.empty());
}

// Any rate in bit/s, not only the control's table; what is no rate is refused with a message
// that names the option, the range and the word given.
TEST(CliOptions, AnyPositiveRate) {
  // 1 and 4000000 are the two ends of the accepted range.
  for (const std::int32_t rate : {110, 9600, 14400, 230400, 250000, 460800, 921600, 4000000, 1}) {
    std::string error;
    const auto options =
        Parse({"send", "--protocol", "ymodem", "--baud", std::to_string(rate), "x"}, error);
    ASSERT_TRUE(options) << rate << ": " << error;
    EXPECT_EQ(options->line.baudRate, rate);
    // rfind with position 0 tests for a prefix, since it can match only at the start. The text for
    // 110 has to begin with "110 8N1"; the space keeps a longer number from matching.
    EXPECT_EQ(DescribeLine(options->line).rfind(std::to_string(rate) + " 8N1", 0), 0u);
  }
  // 0 and 4000001 lie just outside the range, and 99999999999 does not fit in 32 bits. An
  // exponent, a fraction, a trailing letter, a leading space and an empty word are refused as
  // well, though some begin like a valid rate. -9600 is read as the option's value, not as another
  // option.
  for (const std::string word :
       {"0", "-9600", "fast", "", "9600x", "1e6", "4000001", "99999999999", " 9600", "96.00"}) {
    std::string error;
    EXPECT_FALSE(Parse({"send", "--protocol", "ymodem", "--baud", word, "x"}, error)) << word;
    // The word is quoted exactly as given, so the empty one shows as two quotes with nothing
    // between.
    EXPECT_EQ(error, "--baud must be a rate in bit/s, 1..4000000, not '" + word + "'") << word;
  }
}

TEST(CliOptions, XModemOptions) {
  std::string error;
  auto send = Parse({"send", "--protocol", "xmodem", "--block-size", "128", "x"}, error);
  ASSERT_TRUE(send) << error;
  EXPECT_EQ(send->blockSize, 128);
  auto byDefault = Parse({"send", "--protocol", "xmodem", "x"}, error);
  ASSERT_TRUE(byDefault) << error;
  // Without --block-size a send uses 1024; 128 is accepted above, and 512 is refused in the last
  // test.
  EXPECT_EQ(byDefault->blockSize, 1024);
  auto receive = Parse({"receive", "--protocol", "xmodem", "--strip-padding", "in"}, error);
  ASSERT_TRUE(receive) << error;
  EXPECT_TRUE(receive->stripPadding);
  auto kept = Parse({"receive", "--protocol", "xmodem", "in"}, error);
  ASSERT_TRUE(kept) << error;
  EXPECT_FALSE(kept->stripPadding);  // binaries may end in 0x1A: kept unless asked
}

// Value words are read in any case, as protocol names are.
TEST(CliOptions, ValueWordsInAnyCase) {
  std::string error;
  auto options = Parse({"receive", "--protocol", "ymodem", "--flow=RTSCTS", "--parity", "Even",
                        "--turnaround", "PAUSE", "--existing", "Skip"},
                       error);
  ASSERT_TRUE(options) << error;
  EXPECT_TRUE(options->line.hardwareFlow);
  EXPECT_EQ(options->line.parity, 2);
  EXPECT_EQ(options->turnaround, TURNAROUND_AS_PRESCRIBED);
  EXPECT_EQ(options->existing, CReceivePolicy::EExisting::SKIP);
  // The handshake is on by default, so this second command line shows the word switching it off.
  auto none = Parse({"send", "--protocol", "ymodem", "--flow", "None", "x"}, error);
  ASSERT_TRUE(none) << error;
  EXPECT_FALSE(none->line.hardwareFlow);
}

// KEEP is the default. --overwrite is a short form of --existing overwrite: both give REPLACE.
TEST(CliOptions, ExistingWords) {
  const std::pair<std::vector<std::string>, CReceivePolicy::EExisting> cases[] = {
      {{}, CReceivePolicy::EExisting::KEEP},
      {{"--existing", "keep"}, CReceivePolicy::EExisting::KEEP},
      {{"--existing", "overwrite"}, CReceivePolicy::EExisting::REPLACE},
      {{"--overwrite"}, CReceivePolicy::EExisting::REPLACE},
      {{"--existing=skip"}, CReceivePolicy::EExisting::SKIP},
      {{"--existing", "refuse"}, CReceivePolicy::EExisting::REFUSE},
  };
  for (const auto& [words, existing] : cases) {
    // A YModem receive needs no path, so the words under test can end the command line.
    std::vector<std::string> all = {"receive", "--protocol", "ymodem"};
    all.insert(all.end(), words.begin(), words.end());
    std::string error;
    const auto options = Parse(all, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->existing, existing) << (words.empty() ? "" : words.back());
  }
}

// -d and -b, and a first operand that is a terminal, as tio takes the line (/dev/ptmx is a
// terminal on every Linux machine; /dev/null is a character device but none).
TEST(CliOptions, ShortLineOptionsAndAPositionalDevice) {
  struct CCase {
    std::vector<std::string> words;
    std::string device;
    std::vector<std::string> paths;
  };
  // A first operand taken as the device leaves the list of paths. In the YModem receive no operand
  // remains, so the path becomes the default dot; in the block receive out.dat is left. Where
  // /etc/hostname or /dev/null stays a path, the device is the default /dev/ttyS0.
  const CCase cases[] = {
      {{"send", "-d", "/dev/ttyUSB3", "-b", "115200", "--protocol", "ymodem", "x"},
       "/dev/ttyUSB3",
       {"x"}},
      {{"send", "/dev/ptmx", "--protocol", "ymodem", "x", "y"}, "/dev/ptmx", {"x", "y"}},
      {{"receive", "/dev/ptmx", "--protocol", "ymodem"}, "/dev/ptmx", {"."}},
      {{"receive", "--protocol", "block", "/dev/ptmx", "out.dat"}, "/dev/ptmx", {"out.dat"}},
      // With --device or --port named, every operand is a path (the checks refuse a device).
      {{"send", "--device", "/dev/ttyS1", "--protocol", "ymodem", "/dev/ptmx"},
       "/dev/ttyS1",
       {"/dev/ptmx"}},
      {{"send", "--port", "2", "--protocol", "ymodem", "/dev/ptmx"}, "/dev/ttyS1", {"/dev/ptmx"}},
      // A file or a device that is no terminal stays a path.
      {{"send", "--protocol", "ymodem", "/etc/hostname"}, "/dev/ttyS0", {"/etc/hostname"}},
      {{"receive", "--protocol", "bht", "/dev/null"}, "/dev/ttyS0", {"/dev/null"}},
  };
  for (const CCase& c : cases) {
    std::string error;
    const auto options = Parse(c.words, error);
    ASSERT_TRUE(options) << error << " " << c.words.back();
    EXPECT_EQ(DeviceOf(options->line), c.device) << c.words.back();
    EXPECT_EQ(options->paths, c.paths) << c.words.back();
    // Only the first case gives -d and -b. Each case has at least two words, so index 1 exists.
    if (c.words[1] == "-d") {
      EXPECT_EQ(options->line.baudRate, 115200);
    }
  }
}

// Options that the protocol and direction do not use are refused, with the reason.
TEST(CliOptions, OptionsThatDoNotApplyAreRefused) {
  // Each case pairs a command line with its full message, so a new wording in the parser has to be
  // made here too. The values are valid in themselves, as 5 is for --field-sizes, so the refusal
  // comes from the combination.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"send", "--protocol", "ymodem", "--name", "X", "a"},
       "--name does not apply to --protocol ymodem: YModem carries each file's own name"},
      {{"receive", "--protocol", "ymodem", "--name", "X"},
       "--name does not apply to --protocol ymodem: YModem carries each file's own name"},
      {{"send", "--protocol", "block", "--field-sizes", "5", "a"},
       "--field-sizes does not apply to --protocol block: it is the BHT record layout"},
      {{"send", "--protocol", "bht", "--field-sizes", "5", "--turnaround", "pause", "a"},
       "--turnaround does not apply to --protocol bht: it is for ymodem and block"},
      {{"receive", "--protocol", "bht-buffer", "--overwrite"},
       "--existing and --overwrite do not apply to a bht-buffer receive without PATH"},
  };
  for (const auto& [words, message] : cases) {
    std::string error;
    EXPECT_FALSE(Parse(words, error)) << message;
    EXPECT_EQ(error, message);
  }
  std::string error;
  // --name is refused by protocol, not in general: a block transfer takes it in both directions.
  EXPECT_TRUE(Parse({"send", "--protocol", "block", "--name", "X", "a"}, error)) << error;
  EXPECT_TRUE(Parse({"receive", "--protocol", "block", "--name", "X", "a"}, error)) << error;
}

TEST(CliOptions, UsageErrorsAreRefusedWithAMessage) {
  // Here it is enough that the parser refuses and says something; the wording is not compared.
  // Several values have accepted counterparts in the tests above: port 3 against 0 and 33, a
  // turnaround of 100 against 101, a block size of 128 against 512.
  const std::vector<std::vector<std::string>> refused = {
      {"send", "x"},                              // no protocol
      {"send", "--protocol", "ymodem"},           // no path
      {"send", "--protocol", "zmodem", "x"},      // unknown protocol
      {"send", "--protocol", "block", "a", "b"},  // several paths, not ymodem
      {"send", "--protocol", "ymodem", "--port", "33", "x"},
      {"send", "--protocol", "ymodem", "--port", "0", "x"},
      {"send", "--protocol", "ymodem", "--data-bits", "9", "x"},
      {"send", "--protocol", "ymodem", "--stop-bits", "3", "x"},
      {"send", "--protocol", "ymodem", "--parity", "p", "x"},
      {"send", "--protocol", "bht", "--field-sizes", "10,,5", "x"},
      {"send", "--protocol", "block", "--buffer-file", "f"},  // buffer goes with bht
      {"send", "--protocol", "bht", "--buffer-file", "f", "x"},
      {"receive", "--protocol", "ymodem", "--buffer-file", "f", "x"},
      {"send", "--protocol", "ymodem", "--device"},  // missing value
      {"send", "--protocol", "ymodem", "--bogus", "x"},
      {"send", "--protocol", "ymodem", "--timeout", "-1", "x"},
      {"send", "--protocol", "ymodem", "--timeout", "soon", "x"},
      {"send", "--protocol", "ymodem", "--flow", "xonxoff", "x"},
      {"send", "--protocol", "ymodem", "--turnaround", "always", "x"},
      {"send", "--protocol", "ymodem", "--turnaround", "-1", "x"},
      {"send", "--protocol", "ymodem", "--turnaround", "101", "x"},
      {"send", "--protocol", "ymodem", "--turnaround", "5ms", "x"},
      {"send", "--protocol", "ymodem", "--events=1", "x"},
      {"send", "--protocol=", "x"},
      {"receive", "--protocol", "block"},  // a block receive names its file
      {"receive", "--protocol", "ymodem", "--output", "f"},
      {"receive", "--protocol", "xmodem"},  // XModem carries no name: the receive needs PATH
      {"send", "--protocol", "xmodem", "a", "b"},
      {"send", "--protocol", "xmodem", "--block-size", "512", "x"},
      {"send", "--protocol", "ymodem", "--block-size", "128", "x"},  // xmodem only
      {"receive", "--protocol", "block", "--strip-padding", "x"},
      {"receive", "--protocol", "xmodem", "--strip-padding=yes", "x"},
      {"send", "--protocol", "xmodem", "--strip-padding", "x"},  // a receive option
      {"receive", "--protocol", "ymodem", "--existing", "ask"},
      {"send", "--protocol", "ymodem", "--existing", "skip", "x"},  // a receive option
      {"send", "--protocol", "ymodem", "-b", "0", "x"},
      {"send", "--protocol", "ymodem", "-d"},
  };
  for (const auto& words : refused) {
    // Fresh for each command line, so a message found below comes from this parse.
    std::string error;
    std::string joined;
    // A failure prints the whole command line, since the table gives its cases no names.
    for (const auto& w : words) joined += w + " ";
    EXPECT_FALSE(Parse(words, error)) << joined;
    EXPECT_FALSE(error.empty()) << joined;
  }
}

}  // namespace
}  // namespace pelmora::cli
