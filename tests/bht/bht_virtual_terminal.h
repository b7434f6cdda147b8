// A scripted BHT terminal that takes a sent file in virtual time: it answers on the engine's
// own thread as each of the engine's blocks goes out (the engine sends every frame, ENQ and
// EOT in one call), so that a send runs on the fake host's virtual clock against it. The
// script and the report are the scripted terminal's (testing/bht_terminal.h): each ENQ of the
// opening phase, each transmission of each frame (0 the heading, k the k-th record), each ENQ
// after a frame and each EOT gets the answer the script gives it, ACK when it gives none.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testing/bht_terminal.h"
#include "testing/fake_transfer_host.h"

namespace pelmora::testing {

class CVirtualBhtTerminal {
 public:
  CVirtualBhtTerminal(CFakeTransferHost& host, CBhtReceiveScript script)
      : host(host), script(std::move(script)) {
    host.SetPeer([this](const std::vector<std::uint8_t>& block) { OnSent(block); });
  }
  ~CVirtualBhtTerminal() { host.SetPeer({}); }
  CVirtualBhtTerminal(const CVirtualBhtTerminal&) = delete;
  CVirtualBhtTerminal& operator=(const CVirtualBhtTerminal&) = delete;

  CBhtReceivedFile got;
  std::vector<std::int64_t> enqTimes;    // the virtual clock at each ENQ, ms
  std::vector<std::int64_t> eotTimes;    // the virtual clock at each EOT, ms
  std::vector<std::int64_t> frameTimes;  // the virtual clock at each frame, ms

 private:
  static constexpr char SOH = 0x01;
  static constexpr char STX = 0x02;
  static constexpr char EOT = 0x04;
  static constexpr char ENQ = 0x05;

  // Runs on the engine's thread, as a block goes out.
  void OnSent(const std::vector<std::uint8_t>& block) {
    const std::string bytes(block.begin(), block.end());
    got.trace += bytes;
    if (bytes.empty()) return;
    switch (bytes[0]) {
      case ENQ:
        OnEnq();
        break;
      case EOT:
        ++got.eots;
        got.ended = true;
        eotTimes.push_back(host.NowMilliseconds());
        Answer(script.eotAnswer);
        break;
      case SOH:
      case STX:
        OnFrame(bytes);
        break;
      default:
        break;
    }
  }

  void OnEnq() {
    enqTimes.push_back(host.NowMilliseconds());
    if (!opened) {
      const std::size_t index = static_cast<std::size_t>(got.enqs++);
      const CBhtAnswer answer =
          index < script.enqAnswers.size() ? script.enqAnswers[index] : CBhtAnswer::ACK;
      opened = answer == CBhtAnswer::ACK;
      Answer(answer);
      return;
    }
    ++got.queries;
    // The frame left unanswered was taken: an ACK now is its acknowledgement.
    if (script.queryAnswer == CBhtAnswer::ACK && unanswered) Accept(lastFrame);
    unanswered = false;
    Answer(script.queryAnswer);
  }

  void OnFrame(const std::string& frame) {
    ++got.frames;
    frameTimes.push_back(host.NowMilliseconds());
    const int index = nextFrame;
    const std::size_t transmission = static_cast<std::size_t>(transmissions[index]++);
    const bool whole = frame.size() >= 3 && frame[frame.size() - 2] == 0x03 &&
                       static_cast<std::uint8_t>(frame.back()) == CBhtFrames::Bcc(frame);
    if (!whole) ++got.badFrames;
    const auto answers = script.frameAnswers.find(index);
    CBhtAnswer answer = CBhtAnswer::ACK;
    if (answers != script.frameAnswers.end() && transmission < answers->second.size()) {
      answer = answers->second[transmission];
    }
    if (!whole && answer == CBhtAnswer::ACK) answer = CBhtAnswer::NAK;
    lastFrame = frame;
    unanswered = answer == CBhtAnswer::SILENCE;
    if (answer == CBhtAnswer::ACK) Accept(frame);
    Answer(answer);
  }

  void Accept(const std::string& frame) {
    if (frame[0] == SOH) {
      got.heading = frame;
      got.name = frame.substr(1, 12);
      got.recordCount = std::stoi(frame.substr(13, 5));
      const int fields = std::stoi(frame.substr(18, 2));
      got.fieldSizes.clear();
      for (int k = 0; k < fields; ++k) {
        got.fieldSizes.push_back(std::stoi(frame.substr(20 + 2 * static_cast<std::size_t>(k), 2)));
      }
    } else {
      got.records.push_back(frame.substr(1, frame.size() - 3));
    }
    ++nextFrame;
  }

  void Answer(CBhtAnswer answer) {
    switch (answer) {
      case CBhtAnswer::ACK:
        host.Deliver(std::string(1, '\x06'));
        break;
      case CBhtAnswer::NAK:
        host.Deliver(std::string(1, '\x15'));
        break;
      case CBhtAnswer::EOT:
        host.Deliver(std::string(1, '\x04'));
        break;
      case CBhtAnswer::SILENCE:
        break;
    }
  }

  CFakeTransferHost& host;
  CBhtReceiveScript script;
  bool opened = false;
  int nextFrame = 0;
  std::map<int, int> transmissions;
  std::string lastFrame;
  bool unanswered = false;
};

}  // namespace pelmora::testing
