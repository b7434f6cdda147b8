/*
 * Plays a scripted terminal over a CBhtLine, once as receiver and once as sender, and records what
 * happened. CReceiver::Run collects bytes in a buffer, and Step takes one control byte or one
 * whole frame off its front and answers as the script says. CSender::Run opens each file with ENQ,
 * passes the heading and the records through SendFrame, and closes with EOT. Both sides share the
 * frame layout and checksum of CBhtFrames, and both measure time through the line's own Now(), so
 * a fake line can drive the clock.
 */
#include "testing/bht_terminal.h"

#include <algorithm>
#include <cstdio>

namespace pelmora::testing {

namespace {

// These share names with the CBhtAnswer enumerators; that enum is scoped, so a bare ACK here is
// always the byte.
constexpr char SOH = 0x01;
constexpr char STX = 0x02;
constexpr char ETX = 0x03;
constexpr char EOT = 0x04;
constexpr char ENQ = 0x05;
constexpr char ACK = 0x06;
constexpr char NAK = 0x15;

using Clock = std::chrono::steady_clock;
// Longest single wait in Read, so that the loops get back to their deadlines, and the receiver to
// stop(), between reads.
constexpr std::chrono::milliseconds READ_SLICE{20};

// Reads a fixed-width decimal field, or gives -1 when a non-digit is in it. A field cut short by
// the end of the text yields the digits that are there, so callers check the length first.
int Digits(const std::string& text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count && i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

void Answer(CBhtLine& line, CBhtAnswer answer) {
  switch (answer) {
    case CBhtAnswer::ACK:
      line.Write(std::string(1, ACK));
      break;
    case CBhtAnswer::NAK:
      line.Write(std::string(1, NAK));
      break;
    case CBhtAnswer::EOT:
      line.Write(std::string(1, EOT));
      break;
    case CBhtAnswer::SILENCE:
      break;
  }
}

}  // namespace

#ifndef _WIN32
// ---------------------------------------------------------------------------------------------
// The device line

// Runs on the calling thread.
void CBhtDeviceLine::Write(const std::string& bytes) {
  // The size goes along because a frame may contain zero bytes, its BCC among them.
  endpoint.Write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

#endif  // _WIN32

// ---------------------------------------------------------------------------------------------
// Frames

std::uint8_t CBhtFrames::Bcc(const std::string& frame) {
  // The XOR leaves out the first byte (SOH or STX) and the last, which is the BCC's own place. A
  // frame must therefore already have a byte in that place: for STX 'A' ETX and the BCC, the
  // result is 0x41 ^ 0x03 = 0x42.
  std::uint8_t bcc = 0;
  for (std::size_t i = 1; i + 1 < frame.size(); ++i) bcc ^= static_cast<std::uint8_t>(frame[i]);
  return bcc;
}

std::string CBhtFrames::RawHeading(const std::string& body) {
  std::string frame(1, SOH);
  frame += body;
  frame += ETX;
  // Holds the BCC's place; without it Bcc would take ETX for the last byte and leave it out.
  frame += '\0';
  frame.back() = static_cast<char>(Bcc(frame));
  return frame;
}

std::string CBhtFrames::Heading(const std::string& name, int recordCount,
                                const std::vector<int>& fieldSizes) {
  // The name field is exactly 12 bytes: longer names are cut, shorter ones padded with spaces.
  std::string body = name.substr(0, 12);
  body.resize(12, ' ');
  char digits[16];
  // The precision pads with zeros: 42 records and 2 fields give "0004202". It is a minimum width
  // only, so a count above 99999 takes more digits and shifts the fields behind it.
  std::snprintf(digits, sizeof digits, "%.5d%.2d", recordCount,
                static_cast<int>(fieldSizes.size()));
  body += digits;
  for (int size : fieldSizes) {
    std::snprintf(digits, sizeof digits, "%.2d", size);
    body += digits;
  }
  return RawHeading(body);
}

std::string CBhtFrames::Data(const std::string& record) {
  std::string frame(1, STX);
  frame += record;
  frame += ETX;
  frame += '\0';
  frame.back() = static_cast<char>(Bcc(frame));
  return frame;
}

std::string CBhtFrames::WithWrongBcc(const std::string& frame) {
  std::string wrong = frame;
  // XOR with a nonzero value changes the byte whatever it was, so the BCC can't come out right by
  // chance. The frame must not be empty.
  wrong.back() = static_cast<char>(wrong.back() ^ 0x5A);
  return wrong;
}

// ---------------------------------------------------------------------------------------------
// The terminal receives

namespace {

// State of one reception. It keeps references to the line and the script, so both must outlive it.
class CReceiver {
 public:
  CReceiver(CBhtLine& line, const CBhtReceiveScript& script) : line(line), script(script) {}

  // Handles what `in` holds; false when a frame waits for more bytes.
  bool Step() {
    const char first = in[0];
    if (first == ENQ) {
      in.erase(0, 1);
      OnEnq();
    } else if (first == EOT) {
      in.erase(0, 1);
      ++file.eots;
      file.ended = true;
      // Each further EOT starts the linger time anew.
      lingerUntil = line.Now() + script.linger;
      if (script.eotAnswer == CBhtAnswer::ACK) Answer(line, CBhtAnswer::ACK);
    } else if (first == SOH) {
      return OnHeading();
    } else if (first == STX) {
      return OnData();
    } else {
      in.erase(0, 1);  // noise
    }
    return true;
  }

  void OnEnq() {
    if (opened) {
      ++file.queries;
      // An ACK to the sender's query accepts a record whose frame was left unanswered.
      if (script.queryAnswer == CBhtAnswer::ACK && !unanswered.empty()) {
        file.records.push_back(unanswered);
      }
      // After a NAK the held record is dropped and stays unaccepted, so its repeat is taken under
      // the same frame number.
      unanswered.clear();
      Answer(line, script.queryAnswer);
      return;
    }
    const std::size_t index = static_cast<std::size_t>(file.enqs++);
    const CBhtAnswer answer =
        index < script.enqAnswers.size() ? script.enqAnswers[index] : CBhtAnswer::ACK;
    if (answer == CBhtAnswer::ACK) opened = true;
    Answer(line, answer);
  }

  // Counts the transmissions per frame number. With {2: [NAK, SILENCE]}, record 2 gets NAK, then
  // silence, then ACK from the third time on. Frames that fail the BCC or ETX check never get here
  // and use up no scripted answer.
  CBhtAnswer Scripted(int frame) {
    const int attempt = attempts[frame]++;
    auto it = script.frameAnswers.find(frame);
    if (it == script.frameAnswers.end() || attempt >= static_cast<int>(it->second.size())) {
      return CBhtAnswer::ACK;
    }
    return it->second[static_cast<std::size_t>(attempt)];
  }

  bool OnHeading() {
    // The field count sits at offsets 18 and 19, behind SOH, 12 name bytes and 5 count digits; the
    // full length can't be known before these 20 bytes are in.
    if (in.size() < 20) return false;
    const int fields = Digits(in, 18, 2);
    if (fields < 0) {  // not a heading this terminal can read
      ++file.badFrames;
      // Only the SOH goes, and no answer is sent; Step then searches the remaining bytes for the
      // next control byte.
      in.erase(0, 1);
      return true;
    }
    // 20 bytes up to the field count, two digits per field, then ETX and BCC: 3 fields make 28
    // bytes.
    const std::size_t length = 22 + 2 * static_cast<std::size_t>(fields);
    if (in.size() < length) return false;
    const std::string frame = in.substr(0, length);
    in.erase(0, length);
    ++file.frames;
    if (frame[length - 2] != ETX ||
        CBhtFrames::Bcc(frame) != static_cast<std::uint8_t>(frame.back())) {
      ++file.badFrames;
      Answer(line, CBhtAnswer::NAK);
      return true;
    }
    const CBhtAnswer answer = Scripted(0);
    if (answer == CBhtAnswer::ACK) {
      file.heading = frame;
      file.name = frame.substr(1, 12);
      file.recordCount = Digits(frame, 13, 5);
      file.fieldSizes.clear();
      recordLength = 0;
      for (int k = 0; k < fields; ++k) {
        file.fieldSizes.push_back(Digits(frame, 20 + 2 * static_cast<std::size_t>(k), 2));
        // The sum fixes the length of every data frame that follows: fields of 12 and 6 give 18,
        // hence frames of 21 bytes. A size that isn't a number counts as 0.
        recordLength += static_cast<std::size_t>(std::max(file.fieldSizes.back(), 0));
      }
    }
    Answer(line, answer);
    return true;
  }

  bool OnData() {
    // The length comes from the heading, not from a search for ETX, so a record may contain any
    // byte value. A frame that arrives short takes in the bytes behind it until the length is
    // reached.
    const std::size_t length = recordLength + 3;
    if (in.size() < length) return false;
    const std::string frame = in.substr(0, length);
    in.erase(0, length);
    ++file.frames;
    if (frame[length - 2] != ETX ||
        CBhtFrames::Bcc(frame) != static_cast<std::uint8_t>(frame.back())) {
      ++file.badFrames;
      Answer(line, CBhtAnswer::NAK);
      return true;
    }
    // The number follows from the records accepted so far: with two stored, the next frame is 3,
    // and it stays 3 through repeats until one is accepted.
    const CBhtAnswer answer = Scripted(static_cast<int>(file.records.size()) + 1);
    unanswered.clear();
    if (answer == CBhtAnswer::ACK) file.records.push_back(frame.substr(1, recordLength));
    if (answer == CBhtAnswer::SILENCE) unanswered = frame.substr(1, recordLength);
    Answer(line, answer);
    return true;
  }

  CBhtReceivedFile Run(const std::function<bool()>& stop) {
    const auto deadline = line.Now() + script.limit;
    for (;;) {
      if (stop && stop()) return file;
      const auto now = line.Now();
      // Checked before the limit, so a finished exchange isn't reported as timed out.
      if (file.ended && now >= lingerUntil) return file;
      if (now >= deadline) {
        file.timedOut = true;
        return file;
      }
      const std::string chunk = line.Read(READ_SLICE);
      file.trace += chunk;
      in += chunk;
      // Step returns false for an incomplete frame, which stays in the buffer until the next chunk
      // completes it.
      while (!in.empty() && Step()) {
      }
    }
  }

 private:
  CBhtLine& line;
  const CBhtReceiveScript& script;
  CBhtReceivedFile file;
  std::string in;
  bool opened = false;
  std::map<int, int> attempts;
  std::size_t recordLength = 0;
  std::string unanswered;  // the last record, when its frame got no answer
  Clock::time_point lingerUntil{};
};

}  // namespace

CBhtReceivedFile ReceiveFile(CBhtLine& line, const CBhtReceiveScript& script,
                             const std::function<bool()>& stop) {
  CReceiver receiver(line, script);
  return receiver.Run(stop);
}

// ---------------------------------------------------------------------------------------------
// The terminal sends

namespace {

class CSender {
 public:
  CSender(CBhtLine& line, const CBhtSendScript& script) : line(line), script(script) {}

  // The first ACK, NAK or EOT that arrives within wait; 0 when none.
  char WaitAnswer(std::chrono::milliseconds wait) {
    const auto deadline = line.Now() + wait;
    for (;;) {
      // Bytes already read are looked at before the clock, so an answer that is there counts even
      // when the wait is over. Other bytes are dropped.
      while (!pending.empty()) {
        const char c = pending[0];
        pending.erase(0, 1);
        if (c == ACK || c == NAK || c == EOT) return c;
      }
      const auto now = line.Now();
      if (now >= deadline) return 0;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      const std::string chunk = line.Read(std::min(left, READ_SLICE));
      report.answers += chunk;
      pending += chunk;
    }
  }

  // The receiver broke off with EOT: answer with EOT and take its ACK.
  void ReceiverEnded() {
    report.receiverEnded = true;
    line.Write(std::string(1, EOT));
    report.eotAcknowledged = WaitAnswer(script.answerWait) == ACK;
  }

  // An EOT that came right behind the last answer (a receiver giving up after its ACK).
  bool EotPending() {
    const std::string chunk = line.Read(std::chrono::milliseconds(10));
    report.answers += chunk;
    pending += chunk;
    // Only looks: the bytes stay in pending for the caller or the next WaitAnswer.
    return pending.find(EOT) != std::string::npos;
  }

  // False when the exchange ended here.
  bool Open() {
    // NAK and silence both lead to another ENQ, NAK at once and silence after the full answerWait.
    for (int tries = 0; tries < script.maxTries; ++tries) {
      line.Write(std::string(1, ENQ));
      const char answer = WaitAnswer(script.answerWait);
      if (answer == ACK) return true;
      if (answer == EOT) {
        ReceiverEnded();
        return false;
      }
    }
    report.failure = "no ACK to ENQ";
    return false;
  }

  // False when the exchange ended here.
  bool SendFrame(const CBhtSendFile& file, int k, const std::string& frame) {
    if (k == file.eotInsteadOfFrame) {
      line.Write(std::string(1, EOT));
      report.eotAcknowledged = WaitAnswer(script.answerWait) == ACK;
      return false;
    }
    if (EotPending()) {
      // The EOT found here must go, or ReceiverEnded would read it as the answer to its own EOT.
      pending.clear();
      ReceiverEnded();
      return false;
    }
    bool enquire = false;
    bool ackLost = false;
    // Frames and queries share one attempt count. Silence on attempt 0 makes attempt 1 an ENQ; an
    // ACK to it completes the frame, while a NAK makes attempt 2 send the frame again, now without
    // the one-time faults.
    for (int attempt = 0;; ++attempt) {
      std::string out;
      if (enquire) {
        out = std::string(1, ENQ);
        ++report.queries;
      } else {
        if (attempt == 0) {
          auto noise = file.noiseBefore.find(k);
          if (noise != file.noiseBefore.end()) out += noise->second;
        }
        std::string copy = frame;
        if (attempt == 0 && file.corruptOnce.count(k)) copy = CBhtFrames::WithWrongBcc(frame);
        // Cuts off ETX and BCC, so a receiver that goes by length keeps waiting for two more
        // bytes.
        if (attempt == 0 && file.truncateOnce.count(k)) copy.resize(copy.size() - 2);
        // Only the frame itself is lost; scripted noise in front of it or an EOT behind it is
        // still written.
        if (attempt == 0 && file.lostOnce.count(k)) copy.clear();
        out += copy;
        if (k == file.eotBehindFrame) out += EOT;
      }
      if (!out.empty()) line.Write(out);
      char answer = WaitAnswer(script.answerWait);
      // The wait above still collects what arrives into report.answers, but no answer changes the
      // outcome.
      if (k == file.eotBehindFrame) return false;
      if (answer == ACK && file.ackLostOnce.count(k) && !ackLost) {
        ackLost = true;
        // Treated as silence from here on, so the next attempt asks with ENQ.
        answer = 0;
      }
      // On the last attempt silence falls through to the failure at the end of the loop.
      if (answer == 0 && attempt + 1 < script.maxTries) {
        enquire = true;  // no answer: ask for it
        continue;
      }
      enquire = false;
      if (answer == ACK) return true;
      if (answer == EOT) {
        ReceiverEnded();
        return false;
      }
      if (answer == NAK) {
        ++report.naks;
        if (attempt + 1 < script.maxTries) continue;
        report.failure = "too many NAKs for frame " + std::to_string(k);
        return false;
      }
      report.failure = "no answer to frame " + std::to_string(k);
      return false;
    }
  }

  CBhtSendReport Run() {
    for (const CBhtSendFile& file : script.files) {
      if (!Open()) return report;
      const int count =
          file.declaredCount >= 0 ? file.declaredCount : static_cast<int>(file.records.size());
      const std::string heading = file.headingBody.empty()
                                      ? CBhtFrames::Heading(file.name, count, file.fieldSizes)
                                      : CBhtFrames::RawHeading(file.headingBody);
      if (!SendFrame(file, 0, heading)) return report;
      for (std::size_t r = 0; r < file.records.size(); ++r) {
        if (!SendFrame(file, static_cast<int>(r) + 1, CBhtFrames::Data(file.records[r]))) {
          return report;
        }
      }
      // The closing EOT is sent once, without repeats; if its ACK doesn't come, the remaining
      // files are not sent.
      line.Write(std::string(1, EOT));
      report.eotAcknowledged = WaitAnswer(script.answerWait) == ACK;
      if (!report.eotAcknowledged) {
        report.failure = "no ACK to EOT";
        return report;
      }
      ++report.filesCompleted;
    }
    return report;
  }

 private:
  CBhtLine& line;
  const CBhtSendScript& script;
  CBhtSendReport report;
  std::string pending;
};

}  // namespace

CBhtSendReport SendFiles(CBhtLine& line, const CBhtSendScript& script) {
  CSender sender(line, script);
  return sender.Run();
}

}  // namespace pelmora::testing
