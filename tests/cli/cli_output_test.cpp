// What pelmora prints: names made safe for a terminal, the progress line fitted to a width,
// the meaning and exit status of each result, and the silence that --timeout measures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <regex>
#include <string>

#include "cli/current_file.h"
#include "cli/failure_text.h"
#include "cli/line_watch.h"
#include "cli/printable.h"
#include "cli/progress_bar.h"
#include "cli/result_text.h"
#include "transfer/transfer_codes.h"

namespace pelmora::cli {
namespace {

// Checks what the program shows its user and when it counts a line as silent. Names go through
// Printable and are cut by display width, not by bytes. A CProgressView carries the figures of a
// transfer, ShowCurrentFile lays what the control tells about the file over them, and
// CProgressBar::Render makes one line of the result. Result codes and system errors are mapped to
// texts and exit statuses without running a transfer. CLineWatch gets running byte totals with
// explicit times, so the timeout tests reach hours ahead without waiting.
TEST(Printable, EscapesC0C1AndMalformedBytesAndKeepsUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain.txt", "plain.txt"},
      {"a\x1b[2Jb", "a\\x1B[2Jb"},  // C0: ESC
      {"del\x7f", "del\\x7F"},      // DEL
      {"csi\x9b"
       "2J",
       "csi\\x9B2J"},  // a lone 8-bit CSI
      {"c1\xc2\x9b"
       "2J",
       "c1\\xC2\\x9B2J"},                // CSI written in UTF-8
      {"nel\xc2\x85", "nel\\xC2\\x85"},  // NEL, another C1 control
      {"za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87.bin",
       "za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87.bin"},  // zażółć
      {"cut\xc5", "cut\\xC5"},                     // a truncated sequence
      {"over\xc0\xaf", "over\\xC0\\xAF"},          // an overlong slash
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},            // U+00A0 is no control
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(Printable(raw), shown) << shown;
}

TEST(Printable, FitsOnCharacterBoundaries) {
  // Two ASCII letters and four two-byte letters: ten bytes, but six columns.
  EXPECT_EQ(DisplayWidth("za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87"), 6u);
  // FitLeft keeps the end of the text: three dots and the last seven characters make ten columns.
  EXPECT_EQ(FitLeft("report-2024.pdf", 10), "...024.pdf");
  // Five characters have to fit four columns. The dots take three, and the one left holds a whole
  // two-byte character, never half of it.
  EXPECT_EQ(FitLeft("\xc5\xbc\xc5\xbc\xc5\xbc\xc5\xbc\xc5\xbc", 4), "...\xc5\xbc");
  // FitRight keeps the start instead: seven characters and three dots.
  EXPECT_EQ(FitRight("waiting for the receiver", 10), "waiting...");
  EXPECT_EQ(FitRight("short", 10), "short");
}

// The figures behind the expected lines: 51200 of 102400 bytes is 50%, and the 51200 left at 960
// B/s take 53.3 s, shown as ETA 0:53.
CProgressView HalfWay() {
  CProgressView view;
  view.protocol = "ymodem";
  view.name = "report-2024-final.pdf";
  view.fileIndex = 2;
  view.fileCount = 3;
  view.done = 51200;
  view.total = 102400;
  view.elapsedSeconds = 65;
  view.rate = 960;
  return view;
}

TEST(ProgressLine, ShowsEveryFieldWhenThereIsRoom) {
  // The full line takes 105 columns, so nothing has to be cut or dropped at 119. Half of the bar's
  // 20 cells are filled.
  const std::string line = CProgressBar::Render(HalfWay(), 119);
  EXPECT_EQ(line,
            "ymodem 2/3 report-2024-final.pdf  [##########          ] 50%  "
            "50.0 KiB/100.0 KiB  960 B/s  1:05  ETA 0:53");
}

TEST(ProgressLine, NeverWiderThanTheTerminal) {
  // The sweep starts at one column, where not even the protocol's name fits, and passes through
  // the widths at which fields drop out one after another.
  for (std::size_t width = 1; width <= 140; ++width) {
    const std::string line = CProgressBar::Render(HalfWay(), width);
    EXPECT_LE(DisplayWidth(line), width) << width << ": " << line;
  }
}

TEST(ProgressLine, TheBarKeepsItsLengthWhileTheFiguresGrow) {
  CProgressView view = HalfWay();
  view.done = 0;
  view.rate = 0;
  // The name before the bar stays the same, so the place of the closing bracket gives the bar's
  // length. A bar sized from the figures of the moment would shrink once 0 bytes become 50.0 KiB.
  const std::size_t start = CProgressBar::Render(view, 110).find(']');
  view.done = 51200;
  view.rate = 960;
  EXPECT_EQ(CProgressBar::Render(view, 110).find(']'), start);
}

// The terminal's columns less the one cell the line leaves free: 120, 101, 80, 71, 60, 51 and 40
// columns.
TEST(ProgressLine, NarrowLinesGiveUpTheBarNameTotalAndProtocolButKeepTheFigures) {
  const std::pair<std::size_t, std::string> cases[] = {
      {119,
       "ymodem 2/3 report-2024-final.pdf  [##########          ] 50%  50.0 KiB/100.0 KiB  960 B/s  "
       "1:05  ETA 0:53"},
      {100,
       "ymodem 2/3 ...-2024-final.pdf  [#####     ] 50%  50.0 KiB/100.0 KiB  960 B/s  1:05  ETA "
       "0:53"},
      {79, "ymodem 2/3 ...024-final.pdf  50.0 KiB/100.0 KiB  960 B/s  1:05  ETA 0:53"},
      {70, "ymodem 2/3 ...2024-final.pdf  50.0 KiB  960 B/s  1:05  ETA 0:53"},
      {59, "ymodem 2/3  50.0 KiB  960 B/s  1:05  ETA 0:53"},
      {50, "ymodem 2/3 50.0 KiB 960 B/s 1:05 ETA 0:53"},
      {39, "50.0 KiB 960 B/s 1:05 ETA 0:53"},
  };
  for (const auto& [width, line] : cases) EXPECT_EQ(CProgressBar::Render(HalfWay(), width), line);
}

// What a line shows, as flags: the protocol, the name, the bar, the total, the rate, the time
// gone and the ETA.
std::string Parts(const std::string& line) {
  static const std::regex PARTS[] = {
      std::regex("^ymodem"), std::regex("\\.bin"), std::regex("\\[[# ]*\\] ([0-9]+|--)%"),
      std::regex("B/[0-9]"), std::regex("/s"),     std::regex("(^|[^A] )[0-9]+:[0-9]{2}"),
      std::regex("ETA ")};
  std::string flags;
  for (const std::regex& part : PARTS) flags += std::regex_search(line, part) ? '1' : '0';
  return flags;
}

// The files of one batch, each from its start to its end: the line keeps one layout at each
// width however the names, the sizes and the figures differ.
TEST(ProgressLine, OneLayoutForTheWholeBatchAtEachWidth) {
  struct CFile {
    const char* name;
    std::int64_t size;
  };
  const CFile files[] = {{"a.bin", 300},
                         {"a-much-longer-name-of-a-release-image.bin", 5 * 1024 * 1024},
                         {"report-2024.bin", 102400},
                         {"empty.bin", 0}};
  std::vector<CProgressView> views;
  std::int32_t index = 0;
  for (const CFile& file : files) {
    ++index;
    for (double part : {0.0, 0.4, 1.0}) {
      CProgressView view;
      view.protocol = "ymodem";
      view.name = file.name;
      view.fileIndex = index;
      view.fileCount = static_cast<std::int32_t>(std::size(files));
      view.total = file.size;
      view.done = static_cast<std::int64_t>(part * static_cast<double>(file.size));
      view.rate = part == 0.0 ? 0 : 11520 * part;
      view.elapsedSeconds = 3599 * part;
      views.push_back(view);
    }
  }
  for (std::size_t width = 30; width <= 140; ++width) {
    const std::string first = Parts(CProgressBar::Render(views.front(), width));
    for (const CProgressView& view : views) {
      const std::string line = CProgressBar::Render(view, width);
      EXPECT_EQ(Parts(line), first) << width << ": " << line;
      EXPECT_LE(DisplayWidth(line), width) << width << ": " << line;
    }
  }
}

// At 40 columns the amount done, the rate, the time gone and the ETA stay, the last redraw
// (all done) included.
TEST(ProgressLine, FortyColumnsKeepTheBytesRateTimeAndEta) {
  CProgressView view;
  view.protocol = "ymodem";
  view.name = "FIVE.BIN";
  view.fileIndex = 1;
  view.fileCount = 1;
  view.total = 5 * 1024 * 1024;
  view.rate = 11200;
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0 B 10.9 KiB/s 1:05 ETA 7:48"},
      {2 * 1024 * 1024, "2.0 MiB 10.9 KiB/s 1:05 ETA 4:41"},
      {5 * 1024 * 1024, "5.0 MiB 10.9 KiB/s 1:05 ETA 0:00"},
  };
  for (const auto& [done, line] : cases) {
    view.done = done;
    view.elapsedSeconds = 65;
    EXPECT_EQ(CProgressBar::Render(view, 39), line);
  }
}

TEST(ProgressLine, UnknownTotalAndRateAndRecords) {
  CProgressView view;
  view.protocol = "ymodem";
  view.fileIndex = 1;
  view.done = 2048;
  view.elapsedSeconds = 3;
  EXPECT_EQ(CProgressBar::Render(view, 100),
            "ymodem 1  [          ] --%  2.0 KiB  --/s  0:03  ETA --:--");
  CProgressView records;
  records.protocol = "bht";
  records.name = "STOCK.DAT";
  records.records = true;
  records.done = 10;
  records.total = 40;
  records.elapsedSeconds = 4;
  records.rate = 2.5;
  EXPECT_EQ(CProgressBar::Render(records, 100),
            "bht STOCK.DAT  [##        ] 25%  10/40 records  2 rec/s  0:04  ETA 0:12");
  EXPECT_EQ(CProgressBar::Render(records, 39), "10 rec 2 rec/s 0:04 ETA 0:12");
}

TEST(ProgressLine, Formats) {
  // Bytes in the smallest unit that needs at most three digits before the point.
  const std::pair<double, const char*> bytes[] = {
      {0, "0 B"},
      {980, "980 B"},
      {999, "999 B"},
      {1000, "1.0 KiB"},
      {10240, "10.0 KiB"},
      {102400, "100.0 KiB"},
      {1023 * 1024.0, "1.0 MiB"},
      {5 * 1024 * 1024.0, "5.0 MiB"},
      {3.5 * 1024 * 1024 * 4, "14.0 MiB"},
      {1.5 * 1024 * 1024 * 1024, "1.5 GiB"},
  };
  for (const auto& [value, text] : bytes) EXPECT_EQ(CProgressBar::FormatBytes(value), text);
  EXPECT_EQ(CProgressBar::FormatRate(937), "940 B");
  EXPECT_EQ(CProgressBar::FormatRate(11468.8), "11.2 KiB");
  EXPECT_EQ(CProgressBar::FormatDuration(65), "1:05");
  EXPECT_EQ(CProgressBar::FormatDuration(3723), "1:02:03");
}

TEST(ResultText, EveryResultHasAMeaningAndAStatusAShellReadsAsSuch) {
  const std::int32_t results[] = {
      RESULT_PEER_ENDED,        RESULT_PORT_FAILED, RESULT_FILE_OPEN_FAILED,
      RESULT_FILE_WRITE_FAILED, RESULT_BUSY,        RESULT_FILE_READ_FAILED,
      RESULT_NAME_REFUSED,      RESULT_ABORTED,     RESULT_NOT_HANDLED,
      RESULT_TERMINAL_SILENT};
  for (std::int32_t result : results) {
    EXPECT_EQ(ResultMeaning(result).find("unknown"), std::string::npos) << result;
    const int status = ExitStatusForResult(result);
    // Status 1 is left to unknown results such as 4711 below. Shells use 126 and 127 for commands
    // they cannot run and values from 128 for signals, so a result above 125 would be misread.
    EXPECT_GT(status, 2) << result;
    EXPECT_LE(status, 125) << result;
  }
  EXPECT_EQ(ExitStatusForResult(RESULT_TERMINAL_SILENT), 107);
  EXPECT_EQ(ExitStatusForResult(RESULT_FILE_READ_FAILED), 47);
  EXPECT_EQ(ExitStatusForResult(4711), 1);
}

// The control's report of the file under way, as plain values; a control without one leaves
// the line as the progress fields make it.
struct CToldStart {
  std::string name;
  // Stands for an unknown size, as 0 is the size of an empty file.
  std::int64_t size = -1;
  std::int32_t index = 0;
  std::int32_t count = 0;
};
// CurrentFileOf accepts this type and CSilentControl, which share no base class; whether
// GetCurrentFile exists is settled at compile time.
struct CTellingControl {
  CToldStart GetCurrentFile() const { return {"LOG.TXT", 5000, 2, 3}; }
};
struct CSilentControl {};

TEST(CurrentFile, TakenFromTheControlWhenItTells) {
  const CCurrentFile told = CurrentFileOf(CTellingControl{});
  EXPECT_EQ(told.name, "LOG.TXT");
  EXPECT_EQ(told.size, 5000);
  EXPECT_EQ(told.index, 2);
  EXPECT_EQ(told.count, 3);
  const CCurrentFile none = CurrentFileOf(CSilentControl{});
  EXPECT_TRUE(none.name.empty());
  EXPECT_EQ(none.size, -1);
  EXPECT_EQ(none.index, 0);
}

TEST(CurrentFile, TheLineShowsWhatTheFileTellsAndKeepsTheRest) {
  // A YModem receive as the progress fields alone make it: file 2, the total in whole KiB.
  CProgressView fields;
  fields.protocol = "ymodem";
  fields.fileIndex = 2;
  fields.done = 4096;
  fields.total = 5120;
  fields.elapsedSeconds = 3;
  struct CCase {
    const char* what;
    CCurrentFile file;
    const char* line;
  };
  const CCase cases[] = {
      {"nothing told",
       {},
       "ymodem 2  [################    ] 80%  4.0 KiB/5.0 KiB  --/s  0:03  ETA --:--"},
      {"name, size and place",
       {"LOG.TXT", 5000, 2, 3},
       "ymodem 2/3 LOG.TXT  [################    ] 81%  4.0 KiB/4.9 KiB  --/s  0:03  ETA --:--"},
      {"a receive: no count",
       {"LOG.TXT", 5000, 2, 0},
       "ymodem 2 LOG.TXT  [################    ] 81%  4.0 KiB/4.9 KiB  --/s  0:03  ETA --:--"},
      {"no size: the fields' total",
       {"LOG.TXT", -1, 0, 0},
       "ymodem 2 LOG.TXT  [################    ] 80%  4.0 KiB/5.0 KiB  --/s  0:03  ETA --:--"},
      {"the last block past the size",
       {"TINY", 100, 1, 1},
       "ymodem 1/1 TINY  [####################] 100%  100 B/100 B  --/s  0:03  ETA --:--"},
      {"a name that would steer the terminal",
       {"a\x1b[2Jb", 5000, 2, 0},
       "ymodem 2 a\\x1B[2Jb  [################    ] 81%  4.0 KiB/4.9 KiB  --/s  0:03  ETA --:--"},
  };
  for (const CCase& c : cases) {
    CProgressView view = fields;
    ShowCurrentFile(view, c.file);
    EXPECT_EQ(CProgressBar::Render(view, 120), c.line) << c.what;
  }
}

TEST(FailureText, ThePortWithTheSystemsReason) {
  const std::string device = "/dev/ttyUSB0";
  const std::string line = "9600 8N1, rts/cts";
  struct CCase {
    CPortFailure failure;
    std::string text;
  };
  // A busy device has a wording of its own in place of the system's text. A lost line is described
  // even with an error number of 0, since a hang-up need not come with one. The line's settings
  // appear only when setting them failed.
  const CCase cases[] = {
      {{EPortFailure::OPEN, EACCES}, "cannot open /dev/ttyUSB0: Permission denied"},
      {{EPortFailure::OPEN, ENOENT}, "cannot open /dev/ttyUSB0: No such file or directory"},
      {{EPortFailure::OPEN, EWOULDBLOCK}, "cannot open /dev/ttyUSB0: in use by another program"},
      {{EPortFailure::OPEN, EBUSY}, "cannot open /dev/ttyUSB0: in use by another program"},
      {{EPortFailure::SETTINGS, EINVAL},
       "cannot set /dev/ttyUSB0 to 9600 8N1, rts/cts: Invalid argument"},
      {{EPortFailure::LINE, EIO}, "the line on /dev/ttyUSB0 went away: Input/output error"},
      {{EPortFailure::LINE, 0}, "the line on /dev/ttyUSB0 went away (hung up or removed)"},
      // Without a reason of the system the result's meaning says it.
      {{EPortFailure::OPEN, 0}, ""},
      {{EPortFailure::SETTINGS, 0}, ""},
      {{EPortFailure::NONE, 0}, ""},
  };
  for (const CCase& c : cases) {
    EXPECT_EQ(PortFailureText(c.failure, device, line), c.text) << c.text;
  }
}

TEST(FailureText, TheFileWithTheSystemsReasonForItsOwnResult) {
  struct CCase {
    std::int32_t result;
    platform::CFileFailure failure;
    std::string text;
  };
  // The operation has to belong to the result: create, open and rename explain a failed open,
  // write and flush a failed write, and read a failed read. It also picks the verb, so rename
  // reads as "store the file as" and flush as "save".
  const CCase cases[] = {
      {RESULT_FILE_OPEN_FAILED,
       {"create", "./x.bin", ENOSPC, 1},
       "cannot create ./x.bin: No space left on device"},
      {RESULT_FILE_OPEN_FAILED,
       {"open", "stock.dat", EWOULDBLOCK, 1},
       "cannot open stock.dat: in use by another program"},
      {RESULT_FILE_OPEN_FAILED,
       {"rename", "in/ONE.BIN", EISDIR, 1},
       "cannot store the file as in/ONE.BIN: Is a directory"},
      {RESULT_FILE_WRITE_FAILED,
       {"write", "in/BIG.BIN", EFBIG, 1},
       "cannot write in/BIG.BIN: File too large"},
      {RESULT_FILE_WRITE_FAILED,
       {"flush", "in/BIG.BIN", EIO, 1},
       "cannot save in/BIG.BIN: Input/output error"},
      {RESULT_FILE_READ_FAILED,
       {"read", "/sys/x", EINVAL, 1},
       "cannot read /sys/x: Invalid argument"},
      // A failure of another kind than the result, or without a reason, explains nothing.
      {RESULT_FILE_WRITE_FAILED, {"create", "./x.bin", ENOSPC, 1}, ""},
      {RESULT_FILE_READ_FAILED, {"write", "./x.bin", EIO, 1}, ""},
      {RESULT_FILE_OPEN_FAILED, {"read", "./x.bin", EIO, 1}, ""},
      {RESULT_FILE_OPEN_FAILED, {"create", "./x.bin", 0, 1}, ""},
      {RESULT_FILE_OPEN_FAILED, {"set the time of", "./x.bin", EPERM, 1}, ""},
      {RESULT_NAME_REFUSED, {"create", "./x.bin", ENOSPC, 1}, ""},
  };
  for (const CCase& c : cases) {
    EXPECT_EQ(FileFailureText(c.result, c.failure), c.text)
        << c.result << " " << c.failure.operation;
  }
}

TEST(LineWatch, PollsDoNotKeepASilentLineAliveButAPeersByteDoes) {
  using namespace std::chrono_literals;
  const auto t0 = CLineWatch::Clock::now();
  // The arguments are the timeout in seconds, the bit rate, the bits per character and the start.
  // Sample takes the totals received and sent so far, not what was added since the last call.
  CLineWatch watch(2, 9600, 10, t0);
  std::uint64_t sent = 0;
  // A receiver's C every 200 ms for 2.1 s: one ms of wire time each.
  for (int pass = 1; pass <= 10; ++pass) watch.Sample(0, ++sent, t0 + pass * 200ms);
  // Ten polls add about 10 ms of wire time to the 2 s deadline, so it falls between these two
  // checks. Had each poll restarted the timeout, it would lie near 4 s.
  EXPECT_FALSE(watch.TimedOut(t0 + 1900ms));
  EXPECT_TRUE(watch.TimedOut(t0 + 2100ms));
  watch.Sample(1, sent, t0 + 2100ms);  // the peer answers
  EXPECT_TRUE(watch.PeerHeard());
  // The answer at 2.1 s moves the deadline to about 4.1 s.
  EXPECT_FALSE(watch.TimedOut(t0 + 4000ms));
  EXPECT_TRUE(watch.TimedOut(t0 + 4200ms));
}

TEST(LineWatch, ALongBlockAtASlowRateIsNoSilence) {
  using namespace std::chrono_literals;
  const auto t0 = CLineWatch::Clock::now();
  CLineWatch watch(60, 110, 10, t0);
  watch.Sample(1, 0, t0);
  // The total received stays at 1, so only the sent bytes count: 1029 characters of 10 bits at 110
  // bit/s. Their wire time plus the 60 s timeout puts the deadline near 153.5 s.
  watch.Sample(1, 1029, t0 + 100ms);  // 93.5 s on the wire at 110 bit/s
  EXPECT_FALSE(watch.TimedOut(t0 + 150s));
  EXPECT_TRUE(watch.TimedOut(t0 + 154s));
  CLineWatch never(0, 9600, 10, t0);
  EXPECT_FALSE(never.TimedOut(t0 + 100000s));
}

// The watch is looked at when it asks: at its deadline, and while a timeout runs at least every
// tenth of it (a second at least), so that a byte nothing announced is dated that closely.
TEST(LineWatch, AsksToBeLookedAtOnlyAsOftenAsItsDeadlineNeeds) {
  using namespace std::chrono_literals;
  const auto t0 = CLineWatch::Clock::now();
  const auto never = CLineWatch::Clock::time_point::max();
  struct CCase {
    std::int32_t timeoutSeconds;
    // A tenth of 60 s is 6 s; a tenth of 5 s would be half a second and is raised to 1 s.
    CLineWatch::Clock::duration slack;
  } cases[] = {{0, 0s}, {1, 1s}, {5, 1s}, {60, 6s}, {3600, 360s}};
  for (const CCase& c : cases) {
    CLineWatch watch(c.timeoutSeconds, 115200, 10, t0);
    // Without a timeout both times are the clock's maximum, and the steps below presume a deadline
    // that can be reached.
    if (c.timeoutSeconds == 0) {
      EXPECT_EQ(watch.Deadline(), never);
      EXPECT_EQ(watch.NextLook(), never);
      continue;
    }
    const auto timeout = std::chrono::seconds(c.timeoutSeconds);
    EXPECT_EQ(watch.LookSlack(), c.slack) << c.timeoutSeconds;
    EXPECT_EQ(watch.Deadline(), t0 + timeout) << c.timeoutSeconds;
    // The type is spelled out because the two durations differ in type and std::min could not
    // deduce one for both.
    EXPECT_EQ(watch.NextLook(), t0 + std::min<CLineWatch::Clock::duration>(timeout, c.slack));
    // A silent sample moves the next look on, never the deadline; the last look before the
    // deadline is the deadline itself, where the watch times out.
    auto look = watch.NextLook();
    int looks = 0;
    // The bound of 100 turns a next look that does not advance into a failure instead of an
    // endless loop. With 60 s the looks fall at 6, 12 and so on up to 54 s, nine in all.
    while (look < watch.Deadline() && looks < 100) {
      watch.Sample(0, 0, look);
      EXPECT_FALSE(watch.TimedOut(look));
      look = watch.NextLook();
      ++looks;
    }
    EXPECT_EQ(look, t0 + timeout) << c.timeoutSeconds;
    EXPECT_LE(looks, 10) << c.timeoutSeconds;
    EXPECT_TRUE(watch.TimedOut(look));
    // A byte from the peer at a look puts the deadline a whole timeout after it.
    CLineWatch heard(c.timeoutSeconds, 115200, 10, t0);
    // A new watch is needed, as the first has run out. With 60 s, bytes heard at 0.5 s give a
    // deadline of 60.5 s and a next look at 6.5 s.
    heard.Sample(3, 0, t0 + 500ms);
    EXPECT_EQ(heard.Deadline(), t0 + 500ms + timeout);
    EXPECT_EQ(heard.NextLook(),
              t0 + 500ms + std::min<CLineWatch::Clock::duration>(timeout, c.slack));
  }
}

}  // namespace
}  // namespace pelmora::cli
