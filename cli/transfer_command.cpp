#include "cli/transfer_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

#include "bht/buffer_text.h"
#include "cli/cli_options.h"
#include "cli/current_file.h"
#include "cli/exchange_report.h"
#include "cli/failure_text.h"
#include "cli/line_watch.h"
#include "cli/pre_checks.h"
#include "cli/printable.h"
#include "cli/progress_bar.h"
#include "cli/result_text.h"
#include "cli/saved_line.h"
#include "cli/stop_signals.h"
#include "cli/wake_timer.h"
#include "control/pelmora_ctrl.h"
#include "platform/message_loop.h"
#include "platform/message_window.h"
#include "ymodem/ymodem_frame.h"

namespace pelmora::cli {

namespace {

// While bytes move the line is redrawn at most this often; while nothing changes only its
// clock moves it, once a second.
constexpr std::chrono::milliseconds REDRAW_INTERVAL{250};
// A first stop signal, posted to the run's window by the signal thread.
constexpr std::uint32_t WM_STOP_SIGNAL = platform::FIRST_USER_MESSAGE + 1;
// The engine has told something of the exchange (CExchangeReport), posted by the worker.
constexpr std::uint32_t WM_EXCHANGE_NOTE = platform::FIRST_USER_MESSAGE + 2;
// Bytes behind one step of each engine's progress count.
constexpr std::int64_t YMODEM_STEP_BYTES = 1024;
constexpr std::int64_t BLOCK_STEP_BYTES = 128;
// The XModem engine's progress steps: one per 128 data bytes acknowledged.
constexpr std::int64_t XMODEM_STEP_BYTES = 128;
constexpr int START_BIT = 1;
// The rate is shown once the peer has been answering this long; before, one block's time
// would make it jump.
constexpr double RATE_SETTLING_SECONDS = 2.0;
// The summary names a wait for the peer's first answer from this long on.
constexpr double WAIT_WORTH_SAYING_SECONDS = 1.0;

// The first of SIGINT, SIGTERM and SIGHUP to arrive; 0 for none.
std::atomic<int> caughtSignal{0};
// What a second signal puts back before the process ends: the device's settings as found (set
// once they are saved, cleared once they are restored), and whether a progress line is on the
// terminal.
std::atomic<const CSavedLine*> lineToRestore{nullptr};
std::atomic<bool> progressLineShown{false};

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

// Writes text to stderr with write(2) alone, so that a signal handler may call it.
void WriteAtOnce(const char* text) {
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
}

// A second stop signal while the first one's break is under way: puts the device's settings
// back, says so and ends the process (the kernel releases the port and its lock). Called from
// a signal handler or CStopSignals' thread: only async-signal-safe calls.
[[noreturn]] void EndAtOnce(int signal) {
  if (const CSavedLine* line = lineToRestore.load()) line->RestoreAtOnce();
  if (progressLineShown.load()) WriteAtOnce("\r\x1b[K");
  WriteAtOnce("pelmora: a second ");
  WriteAtOnce(SignalName(signal));
  WriteAtOnce(": ended at once, before the break was through; the line's settings are put back\n");
  _exit(EXIT_SIGNAL_BASE + signal);
}

// The first signal asks for a clean break; a second one, while that break is under way, ends
// the process at once. While a transfer runs the signals go to CStopSignals' thread instead;
// this handler takes those outside it.
extern "C" void OnStopSignal(int signal) {
  int none = 0;
  if (!caughtSignal.compare_exchange_strong(none, signal)) EndAtOnce(signal);
}

// Before the transfer starts.
void InstallSignals() {
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  // A closed stdout makes writes fail; the transfer and its exit status go on regardless.
  std::signal(SIGPIPE, SIG_IGN);
  // A write over the file size limit (ulimit -f) fails with EFBIG instead of killing the
  // process: the receive ends as a failed write (45) and keeps its data in NAME.part.
  std::signal(SIGXFSZ, SIG_IGN);
}

void Say(const std::string& text) { std::fprintf(stderr, "pelmora: %s\n", text.c_str()); }

// Ends the message loop with the transfer's result when its one event arrives.
//
// Threads: every event comes on the main thread, the control's host thread.
class CCommandEvents : public CPelmoraEvents {
 public:
  CCommandEvents(bool print, bool verbose) : print(print), verbose(verbose) {}
  void OnCommEvent(std::int32_t evtype, std::int32_t evdata) override {
    Tell("OnCommEvent " + std::to_string(evtype) + " " + std::to_string(evdata));
  }
  void OnEndRecTransmission(std::int32_t nProtocol) override {
    Finish("OnEndRecTransmission", nProtocol, RESULT_OK);
  }
  void OnEndSendTransmission(std::int32_t nProtocol) override {
    Finish("OnEndSendTransmission", nProtocol, RESULT_OK);
  }
  void OnErrorTransmission(std::int32_t nerror) override {
    Finish("OnErrorTransmission", nerror, nerror);
  }
  // The progress fields changed.
  void OnRepaintRequested() override {
    if (onChange) onChange();
  }
  std::function<void()> onChange;  // empty once the transfer's loop has ended
  std::int32_t result = RESULT_OK;
  bool ended = false;

 private:
  void Tell(const std::string& line) {
    if (print) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
    if (verbose) Say("event " + line);
  }
  void Finish(const char* event, std::int32_t argument, std::int32_t outcome) {
    Tell(std::string(event) + " " + std::to_string(argument));
    result = outcome;
    ended = true;
    platform::PostQuitMessage(0);
  }
  bool print;
  bool verbose;
};

// The run's own window: what other threads hand the host's thread (a stop signal).
//
// Threads: made, destroyed and its messages handled on the main thread; any thread posts.
class CRunWindow : public platform::CMessageWindow {
 public:
  std::function<void(int)> onStopSignal;
  std::function<void()> onExchangeNote;

 protected:
  platform::MessageLong OnMessage(std::uint32_t message, platform::MessageParam wParam,
                                  platform::MessageLong) override {
    if (message == WM_STOP_SIGNAL && onStopSignal) onStopSignal(static_cast<int>(wParam));
    if (message == WM_EXCHANGE_NOTE && onExchangeNote) onExchangeNote();
    return 0;
  }
};

bool ApplyLine(CPelmoraCtrl& control, const CLineOptions& line,
               CReceivePolicy::EExisting existing) {
  control.ResetState();
  bool applied =
      control.SetPortNumber(line.portNumber).Accepted() && control.SetLineRate(line.baudRate) &&
      control.SetParity(line.parity).Accepted() && control.SetDataBits(line.dataBits).Accepted() &&
      control.SetStopBits(line.stopBits).Accepted() && control.SetHardwareFlow(line.hardwareFlow) &&
      // A receiver that polled before the send began is answered at once.
      control.SetKeepPendingPoll(true) &&
      // Received files take their names only once complete (an existing one is kept, replaced
      // or refused as --existing says); the data of a failed file stays in NAME.part.
      control.SetReceivePolicy(CReceivePolicy::Staged(existing));
  if (applied && !line.device.empty()) {
    applied = control.SetPortDevice(line.portNumber, line.device);
  }
  return applied;
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// The YModem engine refuses a directory text shorter than two characters; "." and "/" mean
// the same written longer.
std::string ReceiveDirectory(const std::string& path) {
  if (path.size() >= 2) return path;
  if (path == "/") return "/.";
  return path + "/";
}

// One run of send or receive: the request, the control, and what the terminal is shown.
//
// Threads: everything here runs on the main thread, the control's host thread: the Begin
// call, the message loop, every wake (progress steps, the wake timer, a posted stop signal)
// and the reports. Only the signal thread's note (caughtSignal) crosses threads, atomic.
class CTransferRun {
 public:
  CTransferRun(const CTransferOptions& options, CRunWindow& window)
      : options(options),
        window(window),
        events(options.events, options.verbose),
        control(&events),
        device(DeviceOf(options.line)),
        start(CLineWatch::Clock::now()),
        watch(options.timeoutSeconds, options.line.baudRate, CharacterBits(), start),
        wake([this] { Wake(); }),
        fileFailuresBefore(control.GetLastFileError().sequence),
        exchange(options.send, options.send ? options.paths.size() : 0) {
    for (const std::string& path : options.paths) sizes.push_back(FileSize(path));
  }

  // The whole transfer; returns the exit status.
  int Run();

 private:
  int CharacterBits() const {
    return START_BIT + options.line.dataBits + (options.line.parity != 0 ? 1 : 0) +
           (options.line.stopBits == 0 ? 1 : 2);
  }
  const char* Peer() const {
    if (options.protocol == TRANSFER_BHT || options.protocol == TRANSFER_BHT_BUFFER) {
      return "the terminal";
    }
    return options.send ? "the receiver" : "the sender";
  }
  std::int32_t Begin(std::string& error);
  void Wake();
  void CheckStop(CLineWatch::Clock::time_point now);
  CLineWatch::Clock::time_point ShowProgress(CLineWatch::Clock::time_point now);
  void TrackFile();
  CProgressView View() const;
  std::int64_t ReceivedBefore(std::int32_t shownIndex) const;
  double LineBytesPerSecond() const {
    return static_cast<double>(options.line.baudRate) / CharacterBits();
  }
  double DataSeconds() const;
  double FinalRate() const;
  std::int64_t BytesMoved(std::size_t& files) const;
  void PrintReceived(const std::string& path);
  bool Skipped(const std::string& path) const;
  void PrintNewReceived();
  void SayKeptPartials();
  int Report();
  std::string FailureObject() const;
  std::string SystemReason(std::int32_t result) const;
  void Summary();
  bool WriteBufferOutput();

  const CTransferOptions& options;
  CRunWindow& window;
  CCommandEvents events;
  CPelmoraCtrl control;
  std::string device;
  CLineWatch::Clock::time_point start;
  CLineWatch watch;
  std::unique_ptr<CProgressBar> bar;
  CWakeTimer wake;
  CProgressView drawnView;                  // what the line showed last
  CLineWatch::Clock::time_point drawnAt{};  // when
  std::vector<std::int64_t> sizes;          // of the files to send
  bool waitingShown = false;
  bool breakSent = false;
  bool timedOut = false;
  int stopSignal = 0;
  // The file under way in a send (index into options.paths), found from the progress fields.
  std::size_t currentFile = 0;
  bool fileStarted = false;
  double lastTotal = 0.0;
  std::int32_t lastCount = 0;
  std::vector<std::string> received;  // printed so far
  std::set<std::string> receivedSet;  // and the skipped ones
  // The bytes of each file the receive has finished, in order (0 for a skipped one).
  std::vector<std::int64_t> finishedBytes;
  std::size_t skippedCount = 0;  // --existing skip: files left out because the name is taken
  std::chrono::duration<double> firstAnswer{-1.0};
  CProgressView lastView;  // what the bar showed last
  bool shown = false;
  mutable std::int64_t rateAmount = -1;  // what the rate was last taken at
  mutable double rate = 0;
  std::uint64_t fileFailuresBefore;  // the file layer's failures before this transfer
  CExchangeReport exchange;          // what the engine told of the exchange
  void TellExchange();
};

// Starts the requested transfer; returns the Begin method's result,
// or -1 with a message.
std::int32_t CTransferRun::Begin(std::string& error) {
  if (options.name) control.SetTransmissionName(*options.name);
  if (options.fieldSizesGiven) {
    control.ClearBHTFieldsCounter();
    for (std::int32_t size : options.fieldSizes) control.AddBHTFieldSize(size);
  }
  if (options.send) {
    if (options.bufferFile) {
      std::string bytes;
      if (!ReadWholeFile(*options.bufferFile, bytes)) {
        error = "cannot read " + *options.bufferFile;
        return -1;
      }
      control.SetBHTBuffer(EncodeBufferText(bytes));
      return control.BeginSendBHT();
    }
    if (options.protocol == TRANSFER_YMODEM && options.paths.size() > 1) {
      control.ClearYModemFiles();
      for (const std::string& path : options.paths) {
        if (control.AddYModemFile(path) != 0) {
          error = "too many files for one batch";
          return -1;
        }
      }
      return control.BeginSendFile(std::string(), TRANSFER_YMODEM);
    }
    return control.BeginSendFile(options.paths.front(), options.protocol);
  }
  if (options.protocol == TRANSFER_BHT_BUFFER && options.paths.empty()) {
    return control.BeginReceiveBHT();
  }
  if (options.protocol == TRANSFER_YMODEM) {
    return control.BeginReceiveFile(ReceiveDirectory(options.paths.front()), TRANSFER_YMODEM);
  }
  return control.BeginReceiveFile(options.paths.front(), options.protocol);
}

// Which file of a YModem batch send is under way. Each file sets the
// total to its size in KiB and starts the count again.
void CTransferRun::TrackFile() {
  const double total = control.GetProgressTotal();
  const std::int32_t count = control.GetProgressCount();
  const bool changed = total != lastTotal || count < lastCount;
  lastTotal = total;
  lastCount = count;
  if (!options.send || options.protocol != TRANSFER_YMODEM) return;
  const CCurrentFile told = CurrentFileOf(control);
  if (!told.name.empty() && told.index > 0 &&
      static_cast<std::size_t>(told.index) <= options.paths.size()) {
    currentFile = static_cast<std::size_t>(told.index) - 1;  // the engine says which
    fileStarted = true;
    return;
  }
  if (!changed || total <= 0.0) return;
  std::size_t from = fileStarted ? currentFile + 1 : 0;
  for (std::size_t k = from; k < sizes.size(); ++k) {
    if (sizes[k] / static_cast<double>(YMODEM_STEP_BYTES) == total) {
      currentFile = k;
      fileStarted = true;
      return;
    }
  }
  if (fileStarted && currentFile + 1 < sizes.size()) ++currentFile;
  fileStarted = true;
}

// The bytes of the files received before the one the line shows.
// Once a file is complete it is listed as received while the line may still show it (until
// the next header): shownIndex, the engine's number of the file under way, tells them apart.
std::int64_t CTransferRun::ReceivedBefore(std::int32_t shownIndex) const {
  std::size_t count = finishedBytes.size();
  if (shownIndex > 0) count = std::min(count, static_cast<std::size_t>(shownIndex - 1));
  std::int64_t bytes = 0;
  for (std::size_t k = 0; k < count; ++k) bytes += finishedBytes[k];
  return bytes;
}

CProgressView CTransferRun::View() const {
  CProgressView view;
  view.protocol = ProtocolName(options.protocol);
  const double total = control.GetProgressTotal();
  const std::int64_t count = std::max<std::int32_t>(control.GetProgressCount(), 0);
  const double now = std::chrono::duration<double>(CLineWatch::Clock::now() - start).count();
  view.elapsedSeconds = now;
  std::int64_t before = 0;  // bytes of the files already done
  switch (options.protocol) {
    case TRANSFER_YMODEM:
      if (options.send) {
        view.fileIndex = static_cast<std::int32_t>(currentFile) + 1;
        view.fileCount = static_cast<std::int32_t>(options.paths.size());
        view.name = Printable(YModemSendName(options.paths[currentFile]));
        view.total = sizes[currentFile];
        for (std::size_t k = 0; k < currentFile; ++k) before += sizes[k];
      } else {
        view.fileIndex = static_cast<std::int32_t>(finishedBytes.size()) + 1;
        view.total = total > 0 ? std::llround(total * YMODEM_STEP_BYTES) : -1;
        before = ReceivedBefore(CurrentFileOf(control).index);
      }
      view.done = count * YMODEM_STEP_BYTES;
      if (view.total >= 0) view.done = std::min(view.done, view.total);
      ShowCurrentFile(view, CurrentFileOf(control));  // the name, place and size the engine tells
      break;
    case TRANSFER_XMODEM:
      view.name = Printable(YModemSendName(options.paths.front()));
      view.total = options.send ? sizes.front() : -1;
      view.done = count * XMODEM_STEP_BYTES;
      break;
    case TRANSFER_BLOCK:
      view.name = Printable(options.send ? YModemSendName(options.paths.front())
                                         : options.name.value_or(options.paths.front()));
      view.total = total > 0 ? std::llround(total * BLOCK_STEP_BYTES) : -1;
      view.done = count * BLOCK_STEP_BYTES;
      break;
    default:  // BHT: records
      view.records = true;
      if (!options.paths.empty()) view.name = Printable(YModemSendName(options.paths.front()));
      view.total = total > 0 ? std::llround(total) : -1;
      view.done = count;
      break;
  }
  if (view.total >= 0) view.done = std::min(view.done, view.total);
  // The mean rate since the peer's first answer, taken when the amount done moves: between two
  // steps it holds, so that only the clock redraws the line. A sender counts the blocks it has
  // handed to the driver, which may not have crossed the line yet: the rate never shows more
  // than the line carries.
  const std::int64_t moved = before + view.done;
  if (moved != rateAmount && firstAnswer.count() >= 0 &&
      now - firstAnswer.count() >= RATE_SETTLING_SECONDS) {
    rateAmount = moved;
    rate = static_cast<double>(moved) / (now - firstAnswer.count());
    if (!view.records) rate = std::min(rate, LineBytesPerSecond());
  }
  view.rate = rate;
  return view;
}

void CTransferRun::PrintReceived(const std::string& path) {
  if (!receivedSet.insert(path).second) return;
  if (Skipped(path)) {
    finishedBytes.push_back(0);
    ++skippedCount;
    if (bar) bar->Clear();
    if (!options.quiet) Say("skipped " + Printable(path) + ": the name is taken (--existing skip)");
    return;
  }
  received.push_back(path);
  finishedBytes.push_back(FileSize(path));
  if (bar) bar->Clear();
  std::printf("%s\n", Printable(path).c_str());
  std::fflush(stdout);
}

// Whether the receive left the file for path out, its name taken.
bool CTransferRun::Skipped(const std::string& path) const {
  if (options.existing != CReceivePolicy::EExisting::SKIP) return false;
  for (const CReceivedFile& file : control.GetReceivedFiles()) {
    if (file.skipped && file.path == path) return true;
  }
  return false;
}

// The files received since the last look, each as it completed.
void CTransferRun::PrintNewReceived() {
  if (options.send) return;
  for (const std::string& path : control.TakeReceivedFiles()) PrintReceived(path);
}

// After a failed receive: where the data of each unfinished file is.
void CTransferRun::SayKeptPartials() {
  for (const CReceivedFile& file : control.GetReceivedFiles()) {
    if (file.complete || file.skipped || file.path.empty()) continue;
    Say("the data received for " + Printable(file.requested) + " is kept in " +
        Printable(file.path));
  }
}

// Whenever something may have changed: a progress step, a wake it
// asked for, a stop signal. Looks at everything once and sleeps until the next thing due.
void CTransferRun::Wake() {
  const auto now = CLineWatch::Clock::now();
  watch.Sample(control.GetLineBytesReceived(), control.GetLineBytesSent(), now);
  if (watch.PeerHeard() && firstAnswer.count() < 0) firstAnswer = now - start;
  CheckStop(now);
  TellExchange();
  TrackFile();
  PrintNewReceived();
  const auto redraw = ShowProgress(now);
  wake.WakeAt(
      std::min(breakSent ? CLineWatch::Clock::time_point::max() : watch.NextLook(), redraw));
}

// What the engine told since the last look, as it happened.
void CTransferRun::TellExchange() {
  if (!options.send && !CurrentFileOf(control).name.empty()) exchange.NoteHeaderTaken();
  const std::vector<std::string> lines = exchange.Take(options.verbose);
  if (options.quiet || lines.empty()) return;
  if (bar) bar->Clear();
  for (const std::string& line : lines) Say(line);
  drawnAt = {};  // the progress line comes back at once
  shown = false;
}

// Breaks the transfer off for a stop signal or a silent line.
void CTransferRun::CheckStop(CLineWatch::Clock::time_point now) {
  if (!breakSent && caughtSignal.load() != 0) {
    stopSignal = caughtSignal.load();
    breakSent = true;
    control.BreakTransmission();
  }
  if (!breakSent && watch.TimedOut(now)) {
    timedOut = true;
    breakSent = true;
    control.BreakTransmission();
  }
}

// The view's figures without its clock: what makes the line worth drawing while bytes move.
bool SameFigures(const CProgressView& a, const CProgressView& b) {
  return a.name == b.name && a.fileIndex == b.fileIndex && a.fileCount == b.fileCount &&
         a.done == b.done && a.total == b.total && a.records == b.records && a.rate == b.rate &&
         a.protocol == b.protocol;
}

// The waiting text or the progress line, drawn when it changed and
// at most every REDRAW_INTERVAL; returns when it wants to be drawn again (its clock's next
// second, or the rest of the interval), Clock::time_point::max() for never.
CLineWatch::Clock::time_point CTransferRun::ShowProgress(CLineWatch::Clock::time_point now) {
  constexpr auto NEVER = CLineWatch::Clock::time_point::max();
  if (!watch.PeerHeard()) {
    if (options.quiet) return NEVER;
    const std::string waiting = std::string("waiting for ") + Peer() + " on " + Printable(device) +
                                " (" + DescribeLine(options.line) + ")\u2026";
    if (bar) {
      bar->ShowText(waiting);
    } else if (!waitingShown) {
      Say(waiting);
    }
    waitingShown = true;
    return NEVER;  // the waiting text has no clock
  }
  if (!bar) return NEVER;
  // The control zeroes its progress fields as the engine ends (and as a file of unknown size
  // begins): the line keeps what it showed until the next step.
  if (shown && control.GetProgressTotal() == 0.0 && control.GetProgressCount() == 0) return NEVER;
  lastView = View();  // the last state seen, for the line left at the end
  const bool moved = !shown || !SameFigures(lastView, drawnView);
  const auto elapsed = std::chrono::duration<double>(now - start).count();
  // The clock shows whole seconds rounded: it changes at each half second.
  const auto nextSecond =
      start + std::chrono::duration_cast<CLineWatch::Clock::duration>(
                  std::chrono::duration<double>(std::floor(elapsed + 0.5) + 0.5));
  const bool clockMoved =
      shown && std::lround(lastView.elapsedSeconds) != std::lround(drawnView.elapsedSeconds);
  if (moved && shown && now - drawnAt < REDRAW_INTERVAL) return drawnAt + REDRAW_INTERVAL;
  if (moved || clockMoved) {
    bar->Show(lastView);
    drawnView = lastView;
    drawnAt = now;
    shown = true;
  }
  return nextSecond;
}

// What a failed transfer is about.
std::string CTransferRun::FailureObject() const {
  switch (events.result) {
    case RESULT_PORT_FAILED:
      return device + " (" + DescribeLine(options.line) + ")";
    case RESULT_PEER_ENDED:
    case RESULT_TERMINAL_SILENT:
      return std::string(Peer()) + " on " + device;
    default:
      break;
  }
  if (options.bufferFile) return *options.bufferFile;
  if (options.send && !options.paths.empty()) return options.paths[currentFile];
  if (!options.paths.empty()) return options.paths.front();
  return options.output.value_or("the BHT buffer");
}

// The object of a failure and the operating system's reason for it,
// when the system refused something this transfer asked; "" otherwise.
std::string CTransferRun::SystemReason(std::int32_t result) const {
  switch (result) {
    case RESULT_PORT_FAILED:
      return PortFailureText(control.GetLastPortFailure(), device, DescribeLine(options.line));
    case RESULT_FILE_OPEN_FAILED:
    case RESULT_FILE_WRITE_FAILED:
    case RESULT_FILE_READ_FAILED: {
      const platform::CFileFailure failure = control.GetLastFileError();
      if (failure.sequence <= fileFailuresBefore) return std::string();  // an older one
      return FileFailureText(result, failure);
    }
    default:
      return std::string();
  }
}

// The files and bytes a finished transfer moved (files 0 for the
// BHT buffer).
std::int64_t CTransferRun::BytesMoved(std::size_t& files) const {
  std::int64_t bytes = 0;
  files = 0;
  if (options.send) {
    for (std::int64_t size : sizes) bytes += size;
    files = options.bufferFile ? 0 : options.paths.size();
    if (options.bufferFile) bytes = FileSize(*options.bufferFile);
  } else if (options.protocol == TRANSFER_YMODEM) {
    for (const std::string& path : received) bytes += FileSize(path);
    files = received.size();
  } else if (!options.paths.empty()) {
    bytes = FileSize(options.paths.front());
    files = 1;
  } else {
    bytes = static_cast<std::int64_t>(control.GetBHTBuffer().size());
  }
  return bytes;
}

// The seconds since the peer's first answer (since the start when
// none came): the time the data took, without the wait for the peer.
double CTransferRun::DataSeconds() const {
  const double seconds = std::chrono::duration<double>(CLineWatch::Clock::now() - start).count();
  return firstAnswer.count() >= 0 ? seconds - firstAnswer.count() : seconds;
}

// The mean rate of the whole transfer for the line's last redraw, the
// same as the summary's (records per second for BHT).
double CTransferRun::FinalRate() const {
  const double seconds = DataSeconds();
  if (seconds <= 0) return 0;
  if (lastView.records) return static_cast<double>(lastView.total) / seconds;
  std::size_t files = 0;
  return static_cast<double>(BytesMoved(files)) / seconds;
}

// Files, bytes, time and mean rate of a finished transfer, the time
// and the rate counted from the peer's first answer; a wait for the peer of a second or more
// is said on its own.
void CTransferRun::Summary() {
  std::size_t files = 0;
  const std::int64_t bytes = BytesMoved(files);
  const double seconds = DataSeconds();
  const std::string what = files == 1 ? "1 file, " : std::to_string(files) + " files, ";
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  std::string waited;
  if (firstAnswer.count() >= WAIT_WORTH_SAYING_SECONDS) {
    waited =
        ", after " + CProgressBar::FormatDuration(firstAnswer.count()) + " waiting for " + Peer();
  }
  const std::string skipped =
      skippedCount > 0 ? ", " + std::to_string(skippedCount) + " skipped (the name is taken)" : "";
  Say(std::string(options.send ? "sent " : "received ") + (files > 0 ? what : "") +
      std::to_string(bytes) + " bytes in " + CProgressBar::FormatDuration(seconds) + " (" +
      CProgressBar::FormatRate(rate) + "/s)" + skipped + waited + exchange.SummaryTail());
}

// The records of a bht-buffer receive, to --output or stdout.
bool CTransferRun::WriteBufferOutput() {
  const std::string records = control.GetBHTBuffer();
  if (!options.output) {
    std::fwrite(records.data(), 1, records.size(), stdout);
    std::fflush(stdout);
    return true;
  }
  std::ofstream out(*options.output, std::ios::binary | std::ios::trunc);
  out.write(records.data(), static_cast<std::streamsize>(records.size()));
  out.close();
  if (!out) {
    Say("cannot write " + *options.output + ": " + ResultMeaning(RESULT_FILE_WRITE_FAILED) +
        "; the received records are lost");
    return false;
  }
  return true;
}

// After the event: the messages and the exit status.
int CTransferRun::Report() {
  TellExchange();
  PrintNewReceived();
  if (options.verbose) {
    const CLineStatistics line = control.GetLineStatistics();
    Say("line: " + std::to_string(line.bytesReceived) + " bytes received, " +
        std::to_string(line.bytesSent) + " sent, " + std::to_string(line.bytesDropped) +
        " dropped (the receive store was full)");
  }
  if (!options.send && options.protocol == TRANSFER_YMODEM) {
    // Every file the engine listed, should one have been missed on the way.
    const std::int32_t count = control.GetCountYModemFiles();
    for (std::int32_t index = 0; index < count; ++index)
      PrintReceived(control.GetYModemFile(index));
  }
  const bool succeeded = events.result == RESULT_OK;
  if (succeeded && !options.send && options.protocol == TRANSFER_YMODEM && received.empty() &&
      skippedCount == 0) {
    Say("no file was received: the sender's batch was empty");
    return EXIT_NOTHING_RECEIVED;
  }
  if (succeeded) {
    if (!options.send && options.protocol == TRANSFER_BLOCK) {
      std::printf("%s\n", Printable(control.GetTransmissionName()).c_str());
      std::fflush(stdout);
    }
    if (!options.send && options.protocol == TRANSFER_BHT_BUFFER && options.paths.empty() &&
        !WriteBufferOutput()) {
      return ExitStatusForResult(RESULT_FILE_WRITE_FAILED);
    }
    if (!options.quiet) Summary();
    return EXIT_OK;
  }
  if (!options.send) SayKeptPartials();
  if (stopSignal != 0 && events.result == RESULT_ABORTED) {
    Say(std::string("interrupted by ") + SignalName(stopSignal) + "; the transfer was broken off");
    return EXIT_SIGNAL_BASE + stopSignal;
  }
  if (timedOut && events.result == RESULT_ABORTED) {
    const std::string seconds = std::to_string(options.timeoutSeconds);
    const std::string garbled = exchange.GarbledTimeoutText(options.timeoutSeconds);
    if (!garbled.empty()) {
      Say(garbled);
    } else if (!watch.PeerHeard()) {
      Say(std::string("no answer from ") + Peer() + " on " + Printable(device) + " within " +
          seconds + " s (--timeout); the transfer was broken off");
    } else {
      Say(std::string("the line to ") + Peer() + " on " + Printable(device) + " was silent for " +
          seconds + " s (--timeout); the transfer was broken off");
    }
    return EXIT_TIMED_OUT;
  }
  std::string hint;
  const EPortFailure step = control.GetLastPortFailure().step;
  if (events.result == RESULT_PORT_FAILED && options.line.hardwareFlow &&
      (step == EPortFailure::SETTINGS || step == EPortFailure::NONE)) {
    hint = "; a line without RTS/CTS needs --flow none";
  }
  const std::string reason = SystemReason(events.result);
  const std::string result = " (result " + std::to_string(events.result) + ")";
  const std::string gaveUp =
      events.result == RESULT_PEER_UNRESPONSIVE ? exchange.GiveUpText() : std::string();
  if (!gaveUp.empty()) {
    Say(gaveUp + result + exchange.SummaryTail());
  } else if (!reason.empty()) {
    Say(Printable(reason) + result + hint);
  } else {
    Say(Printable(FailureObject()) + ": " + ResultMeaning(events.result) + result + hint);
  }
  return ExitStatusForResult(events.result);
}

int CTransferRun::Run() {
  if (!ApplyLine(control, options.line, options.existing) ||
      !control.SetTurnaround(options.turnaround) || !control.SetLongNames(true) ||
      // A quiet send shows nothing until its end: its progress need not wake this thread. (A
      // quiet receive still lists each file it received as it comes.)
      !control.SetProgressRepaints(!(options.quiet && options.send)) ||
      !control.SetExchangeObserver([this](const CExchangeNote& note) {
        if (exchange.Add(note)) {
          platform::PostWindowMessage(window.Handle(), WM_EXCHANGE_NOTE, 0, 0);
        }
      })) {
    Say("the line settings were refused");
    return EXIT_USAGE;
  }
  // The tool's own protocols (XModem) with their options; the automation surface has none.
  control.EnableToolProtocols(CXModemSettings{options.blockSize, options.stripPadding});
  if (options.verbose) {
    Say("opening " + Printable(device) + " (" + DescribeLine(options.line) + ") for " +
        ProtocolName(options.protocol) + (options.send ? " send" : " receive"));
  }
  std::string error;
  const std::int32_t begun = Begin(error);
  if (begun != RESULT_OK) {
    if (begun < 0) {
      Say(error);
      return EXIT_USAGE;
    }
    const std::string reason = SystemReason(begun);
    Say("the transfer could not be started: " + (reason.empty() ? ResultMeaning(begun) : reason) +
        " (result " + std::to_string(begun) + ")");
    return ExitStatusForResult(begun);
  }
  if (!options.quiet && isatty(STDERR_FILENO)) {
    bar = std::make_unique<CProgressBar>(stderr, STDERR_FILENO);
    progressLineShown = true;
  }
  events.onChange = [this] { Wake(); };
  window.onStopSignal = [this](int) { Wake(); };
  window.onExchangeNote = [this] { Wake(); };
  Wake();
  platform::RunMessageLoop();
  events.onChange = nullptr;
  window.onStopSignal = nullptr;
  window.onExchangeNote = nullptr;
  wake.Cancel();
  TrackFile();  // the file the engine told last, which no repaint may have brought
  // The control zeroes its progress fields once the transfer is over: the last line drawn
  // stays, completed when the transfer succeeded, with the summary's mean rate (the files
  // received last counted in).
  PrintNewReceived();
  if (bar && shown && events.result == RESULT_OK && lastView.total >= 0) {
    lastView.done = lastView.total;
    lastView.rate = FinalRate();
    bar->Show(lastView);
  }
  if (bar) bar->Finish();
  progressLineShown = false;
  return Report();
}

}  // namespace

int RunTransferCommand(int argc, char** argv) {
  std::string error;
  const std::string command = argv[0];
  auto parsed = ParseTransferOptions(argc, argv, error, std::getenv(DEVICE_VARIABLE));
  if (!parsed) {
    std::fprintf(stderr, "pelmora: %s\nTry 'pelmora %s --help'.\n", error.c_str(), command.c_str());
    return EXIT_USAGE;
  }
  const CTransferOptions& options = *parsed;
  if (options.help) {
    std::printf("%s", TransferUsage(options.send).c_str());
    return EXIT_OK;
  }
  if (options.version) {
    std::printf("%s\n", VersionText().c_str());
    return EXIT_OK;
  }
  if (!CheckRequest(options, error) || !CheckDevice(DeviceOf(options.line), error)) {
    Say(Printable(error));
    return EXIT_USAGE;
  }
  CSavedLine saved;
  saved.Save(DeviceOf(options.line));
  lineToRestore = &saved;
  InstallSignals();
  CRunWindow window;
  if (!window.Create()) {
    Say("no message window for the transfer");
    return EXIT_USAGE;
  }
  int status = EXIT_OK;
  {
    CStopSignals signals(caughtSignal, window.Handle(), WM_STOP_SIGNAL, &EndAtOnce);
    CTransferRun run(options, window);
    status = run.Run();
  }  // the control is gone, and the port with it
  saved.Restore();
  lineToRestore = nullptr;
  return status;
}

}  // namespace pelmora::cli
