// CBhtTerminal: a scripted BHT handheld terminal for tests.
//
// It plays the terminal's side of both exchanges over a CBhtLine (a pseudo-terminal end, or a
// test's fake host), building and checking frames on its own, independently of the engine:
//  - ReceiveFile: the terminal takes a file that the system sends. Each ENQ of the opening
//    phase and each transmission of each frame gets the answer the script gives it (ACK, NAK,
//    silence or EOT); an EOT is answered with ACK or left unanswered.
//  - SendFiles: the terminal sends files: ENQ, heading, records, EOT, each answered; the script
//    can give a heading of its own, corrupt a frame's BCC once, put noise in front of a frame,
//    write EOT right behind a frame or instead of it, lose a frame, cut its end off, or lose
//    its ACK. A frame left without an answer is followed by ENQ, as a terminal asks again:
//    ACK then counts as the frame's, NAK sends it again.
// Every wait is bounded. Runs on the thread that calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/pty_endpoint.h"

namespace pelmora::testing {

// The terminal's end of the line.
class CBhtLine {
 public:
  virtual ~CBhtLine() = default;
  virtual void Write(const std::string& bytes) = 0;
  // Whatever has arrived, waiting at most `wait` for the first byte; empty when nothing came.
  virtual std::string Read(std::chrono::milliseconds wait) = 0;
  // The clock the terminal measures its waits by: the steady clock, or a fake line's own.
  virtual std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }
};

#ifndef _WIN32
// A serial device (a pseudo-terminal end) in raw mode.
class CBhtDeviceLine : public CBhtLine {
 public:
  CBhtDeviceLine() = default;
  CBhtDeviceLine(const CBhtDeviceLine&) = delete;
  CBhtDeviceLine& operator=(const CBhtDeviceLine&) = delete;
  bool Open(const std::string& path) { return endpoint.Open(path); }
  void Write(const std::string& bytes) override;
  std::string Read(std::chrono::milliseconds wait) override { return endpoint.Read(wait); }

 private:
  CPtyEndpoint endpoint;
};
#endif

enum class CBhtAnswer { ACK, NAK, SILENCE, EOT };

// Frames built the way the protocol describes them.
struct CBhtFrames {
  static std::string Heading(const std::string& name, int recordCount,
                             const std::vector<int>& fieldSizes);
  // SOH, body, ETX, BCC: a heading with any content.
  static std::string RawHeading(const std::string& body);
  static std::string Data(const std::string& record);
  static std::string WithWrongBcc(const std::string& frame);
  static std::uint8_t Bcc(const std::string& frame);  // over bytes 1 .. ETX
};

// --- the terminal receives ---
struct CBhtReceiveScript {
  std::vector<CBhtAnswer> enqAnswers;  // to successive ENQs of the opening phase; then ACK
  // To successive transmissions of frame k (0 is the heading, k the k-th record); then ACK.
  std::map<int, std::vector<CBhtAnswer>> frameAnswers;
  CBhtAnswer queryAnswer = CBhtAnswer::ACK;  // to an ENQ after a frame (the sender asks again)
  CBhtAnswer eotAnswer = CBhtAnswer::ACK;    // ACK or SILENCE
  // After an EOT: keep listening this long (to count repeated EOTs), then return.
  std::chrono::milliseconds linger{0};
  std::chrono::milliseconds limit{60000};
};

struct CBhtReceivedFile {
  std::string heading;  // the last heading frame received, SOH through BCC
  std::string name;     // its 12 name bytes
  int recordCount = -1;
  std::vector<int> fieldSizes;
  std::vector<std::string> records;  // acknowledged records, in order
  int enqs = 0;                      // ENQs of the opening phase
  int queries = 0;                   // ENQs after the opening phase
  int eots = 0;
  int frames = 0;      // frame transmissions
  int badFrames = 0;   // frames with a wrong BCC or layout
  std::string trace;   // every byte that arrived
  bool ended = false;  // an EOT came
  bool timedOut = false;
};

// Runs on the calling thread until the exchange ends, stop() says so, or the limit passes.
CBhtReceivedFile ReceiveFile(CBhtLine& line, const CBhtReceiveScript& script,
                             const std::function<bool()>& stop = {});

// --- the terminal sends ---
struct CBhtSendFile {
  std::string name;
  std::vector<int> fieldSizes;
  std::vector<std::string> records;
  int declaredCount = -1;     // the heading's count; -1: the number of records
  std::string headingBody;    // when set: the heading is SOH, this, ETX, BCC
  std::set<int> corruptOnce;  // frames (0 heading, k record k) sent first with a wrong BCC
  std::map<int, std::string> noiseBefore;  // bytes in the same write in front of frame k
  int eotBehindFrame = -1;                 // EOT in the same write right behind frame k, then stop
  int eotInsteadOfFrame = -1;              // EOT in place of frame k, then stop
  std::set<int> lostOnce;                  // frames lost on the line the first time: not sent
  std::set<int> truncateOnce;  // frames sent the first time without their last two bytes
  std::set<int> ackLostOnce;   // frames whose first ACK is lost on the line
};

struct CBhtSendScript {
  std::vector<CBhtSendFile> files;
  std::chrono::milliseconds answerWait{3000};
  int maxTries = 10;
};

struct CBhtSendReport {
  std::string answers;  // every byte that arrived
  int naks = 0;
  int queries = 0;               // ENQs sent after a silence, asking for the last answer
  int filesCompleted = 0;        // files whose closing EOT was acknowledged
  bool receiverEnded = false;    // the receiver sent EOT (answered with EOT)
  bool eotAcknowledged = false;  // the last EOT this side sent got ACK
  std::string failure;           // empty unless the exchange went off the script
};

// Runs on the calling thread.
CBhtSendReport SendFiles(CBhtLine& line, const CBhtSendScript& script);

}  // namespace pelmora::testing
