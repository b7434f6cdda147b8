/*
 * Acts out the sending or the receiving end of a block transfer in which three-byte control frames
 * request, accept or end, and larger numbered blocks carry a header and the file data. Bytes from
 * the link collect in a shared inbox, from which one method takes control frames and another takes
 * blocks. Each drops leading bytes that don't start what it looks for, so the caller has to know
 * which kind is due. The sender waits for a request, sends header, data and end frame; the
 * receiver mirrors these steps. One deadline covers a whole role, apart from a short closing
 * listen.
 */
#include "testing/block_peer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace pelmora::testing {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t ETX = 0x03;
// Second byte of a block frame; it tells blocks from control frames, so no control code may have
// this value.
constexpr std::uint8_t MARK = 0x01;
// Pause before the readiness request is sent again.
constexpr milliseconds READINESS_INTERVAL{200};
// How long an end frame waits for an answer before it is repeated.
constexpr milliseconds END_INTERVAL{1000};
constexpr milliseconds CLOSING_QUIET{300};

// Writes text left-aligned, padded with spaces and cut at width: "2" in width 5 becomes '2' and
// four spaces.
void AppendField(CBytes& frame, const std::string& text, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    frame.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0x20);
  }
}

// Never negative, so a passed deadline turns into a read that doesn't wait.
milliseconds Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return std::max(left, milliseconds(0));
}

}  // namespace

#ifndef _WIN32
// ---------------------------------------------------------------------------------------------
// CDevicePeerLink

// Runs on the calling thread.
CBytes CDevicePeerLink::Read(milliseconds wait) {
  const std::string bytes = endpoint.Read(wait);
  return CBytes(bytes.begin(), bytes.end());
}

#endif  // _WIN32

// ---------------------------------------------------------------------------------------------
// CBlockFrames

CBytes CBlockFrames::Control(std::uint8_t code) { return {STX, code, ETX}; }

// With 128 payload bytes the layout is STX, MARK, number at 2, length at 7, payload at 10,
// checksum at 138 and ETX at 141. The length is written as given, without comparing it with the
// payload.
CBytes CBlockFrames::Block(int number, int length, const CBytes& payload) {
  CBytes frame{STX, MARK};
  AppendField(frame, std::to_string(number), 5);
  AppendField(frame, std::to_string(length), 3);
  for (std::size_t i = 0; i < PAYLOAD_SIZE; ++i) {
    frame.push_back(i < payload.size() ? payload[i] : 0x20);
  }
  // Computed once the payload is in place and before its own field is added. One byte is at most
  // 255, so three digits hold it.
  AppendField(frame, std::to_string(Checksum(frame)), 3);
  frame.push_back(ETX);
  return frame;
}

// Takes the size as text so that a test can announce something that isn't a number. Size and name
// fill 21 bytes, and Block pads the rest with spaces.
CBytes CBlockFrames::Header(const std::string& sizeText, const std::string& name) {
  CBytes payload;
  AppendField(payload, sizeText, 7);
  AppendField(payload, name, 14);
  return Block(1, 128, payload);
}

CBytes CBlockFrames::Header(std::int64_t size, const std::string& name) {
  return Header(std::to_string(size), name);
}

std::vector<CBytes> CBlockFrames::Data(const CBytes& file) {
  std::vector<CBytes> frames;
  std::size_t at = 0;
  // The header is block 1, so data starts at 2. With 128-byte payloads, 300 bytes become blocks 2,
  // 3 and 4 with lengths 128, 128 and 44.
  int number = 2;
  // The body runs before the test, so an empty file still yields one block, of length 0.
  do {
    const std::size_t count = std::min(PAYLOAD_SIZE, file.size() - at);
    const auto first = file.begin() + static_cast<std::ptrdiff_t>(at);
    frames.push_back(Block(number++, static_cast<int>(count),
                           CBytes(first, first + static_cast<std::ptrdiff_t>(count))));
    at += count;
  } while (at < file.size());
  return frames;
}

CBytes CBlockFrames::WithWrongChecksum(const CBytes& frame) {
  CBytes damaged(frame);
  damaged[10] = static_cast<std::uint8_t>(damaged[10] ^ 0x40);  // payload changed, field kept
  return damaged;
}

std::uint8_t CBlockFrames::Checksum(const CBytes& frame) {
  std::uint8_t checksum = 0;
  // Covers only the payload; the number and length fields can change without the checksum
  // noticing.
  for (std::size_t i = 10; i < 138 && i < frame.size(); ++i) checksum ^= frame[i];
  return checksum;
}

int CBlockFrames::Field(const CBytes& frame, std::size_t offset, std::size_t width) {
  std::string text;
  for (std::size_t i = offset; i < offset + width && i < frame.size(); ++i) {
    text.push_back(static_cast<char>(frame[i]));
  }
  // atoi stops at the padding, so "44 " gives 44, and a field without digits gives 0.
  return std::atoi(text.c_str());
}

// ---------------------------------------------------------------------------------------------
// CBlockPeer: line level

bool CBlockPeer::Fill(std::size_t count, Clock::time_point deadline) {
  while (inbox.size() < count) {
    const auto wait = Remaining(deadline);
    const CBytes more = link.Read(std::min(wait, milliseconds(20)));
    inbox.insert(inbox.end(), more.begin(), more.end());
    // Gives up only after an empty read with no time left, so bytes already waiting are still
    // collected when the deadline has passed.
    if (more.empty() && wait.count() == 0) return false;
  }
  return true;
}

std::optional<CBytes> CBlockPeer::Take(std::size_t count, milliseconds timeout) {
  if (!Fill(count, Clock::now() + timeout)) return std::nullopt;
  CBytes taken(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(count));
  inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(count));
  return taken;
}

// Slides a three-byte window over the inbox, dropping one byte at a time until STX, code, ETX
// lines up. A block in front is consumed this way too.
std::optional<std::uint8_t> CBlockPeer::NextControl(Clock::time_point deadline) {
  for (;;) {
    if (!Fill(3, deadline)) return std::nullopt;
    if (inbox[0] == STX && inbox[2] == ETX && inbox[1] != MARK) {
      const std::uint8_t code = inbox[1];
      inbox.erase(inbox.begin(), inbox.begin() + 3);
      return code;
    }
    inbox.erase(inbox.begin());
  }
}

bool CBlockPeer::WaitForControl(std::uint8_t code, milliseconds timeout) {
  // One deadline for all tries, so a stream of other control frames can't prolong the wait.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto next = NextControl(deadline);
    if (!next) return false;
    if (*next == code) return true;
  }
}

// Drops bytes up to a block start, then waits for the whole frame. The checksum is left to the
// caller.
std::optional<CBytes> CBlockPeer::TakeBlockFrame(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!Fill(2, deadline)) return std::nullopt;
    if (inbox[0] == STX && inbox[1] == MARK) break;
    inbox.erase(inbox.begin());
  }
  if (!Fill(CBlockFrames::FRAME_SIZE, deadline)) return std::nullopt;
  return Take(CBlockFrames::FRAME_SIZE, milliseconds(0));
}

// Repeats the request until a block start shows up in the inbox, and leaves it there for
// TakeBlockFrame.
bool CBlockPeer::AnnounceReadiness(Clock::time_point deadline, int& requests) {
  for (;;) {
    if (Clock::now() >= deadline) return false;
    SendControl(CBlockFrames::REQUEST);
    ++requests;
    const auto until = std::min(deadline, Clock::now() + READINESS_INTERVAL);
    while (Clock::now() < until) {
      const CBytes more = link.Read(std::min(Remaining(until), milliseconds(20)));
      inbox.insert(inbox.end(), more.begin(), more.end());
      // Searches from the front each time, since STX and MARK can arrive in separate reads.
      for (std::size_t i = 0; i + 1 < inbox.size(); ++i) {
        if (inbox[i] == STX && inbox[i + 1] == MARK) return true;
      }
    }
  }
}

std::optional<CBytes> CBlockPeer::RequestFrame(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int requests = 0;
  if (!AnnounceReadiness(deadline, requests)) return std::nullopt;
  return TakeBlockFrame(Remaining(deadline));
}

CBytes CBlockPeer::Collect(milliseconds quiet) {
  // A fixed window: arriving bytes don't extend it. The result includes anything left in the inbox
  // from before.
  const auto deadline = Clock::now() + quiet;
  while (Clock::now() < deadline) {
    const CBytes more = link.Read(std::min(Remaining(deadline), milliseconds(20)));
    inbox.insert(inbox.end(), more.begin(), more.end());
  }
  CBytes all;
  all.swap(inbox);
  return all;
}

// ---------------------------------------------------------------------------------------------
// CBlockPeer: the sending role

CPeerOutcome CBlockPeer::PlaySender(const CBytes& file, const std::string& name,
                                    const CSenderScript& script, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  CPeerOutcome outcome;
  // Returns a copy of the outcome as it stands, so counts gathered before the failure are kept.
  const auto fail = [&outcome](const char* why) {
    outcome.failure = why;
    return outcome;
  };
  if (!WaitForControl(CBlockFrames::REQUEST, Remaining(deadline))) return fail("no request");
  // The receiver may have repeated its request meanwhile; a leftover one would be read as a
  // refusal of the header.
  inbox.clear();
  const CBytes header = CBlockFrames::Header(static_cast<std::int64_t>(file.size()), name);
  bool headerFlipDone = false;
  for (bool accepted = false; !accepted;) {
    Send(header);
    // Unknown codes are passed over; a request leads back to sending the header.
    for (;;) {
      const auto answer = NextControl(deadline);
      if (!answer) return fail("no answer to the header");
      if (*answer == CBlockFrames::END) return fail("end frame during the header");
      if (*answer == CBlockFrames::REQUEST) break;
      if (*answer == CBlockFrames::ACCEPT) {
        if (script.acceptHeardAsRequest == CSenderScript::HEADER && !headerFlipDone) {
          headerFlipDone = true;
          break;  // heard as a request: the header goes again
        }
        accepted = true;
        break;
      }
    }
  }
  std::vector<CBytes> frames = CBlockFrames::Data(file);
  if (script.extraFrameAfterFile) {
    // Continues the numbering: after three data blocks, numbered 2 to 4, the extra one is 5, with
    // length 0.
    frames.push_back(CBlockFrames::Block(static_cast<int>(frames.size()) + 2, 0, {}));
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const int index = static_cast<int>(i);
    // The index equals the number of frames accepted so far, so 0 ends the transfer before the
    // first data block.
    if (index == script.endAfterFrames) {
      SendControl(CBlockFrames::END);
      outcome.finished = true;
      outcome.tail = Collect(CLOSING_QUIET);
      return outcome;
    }
    const bool extra = script.extraFrameAfterFile && i + 1 == frames.size();
    // Faults go into this copy only; resends use the intact frames[i].
    CBytes first = frames[i];
    if (index == script.wrongChecksumFrame) first = CBlockFrames::WithWrongChecksum(frames[i]);
    if (index == script.damagedNumberFrame) {
      // Same payload, so the checksum still matches and only the header fields are off: the first
      // block claims number 77 instead of 2.
      first = CBlockFrames::Block(index + 2 + 75, 128,
                                  CBytes(frames[i].begin() + 10, frames[i].begin() + 138));
    }
    if (index == script.truncatedFrame) first.pop_back();
    if (index == script.strayByteBeforeFrame) Send({0x55});
    // A lost frame is not repeated on a timer; the loop below waits for the receiver to request
    // it.
    if (index != script.lostFrame) Send(first);
    bool flipDone = false;
    bool lossDone = false;
    for (;;) {
      const auto answer = NextControl(deadline);
      if (!answer) return fail("no answer to a data frame");
      if (*answer == CBlockFrames::END) {
        outcome.failure = "end frame during the data";
        outcome.tail = Collect(CLOSING_QUIET);
        return outcome;
      }
      // The first accept is ignored, as if it never came, and the loop waits for another answer.
      if (*answer == CBlockFrames::ACCEPT && index == script.acceptLostFrame && !lossDone) {
        lossDone = true;
        continue;
      }
      if (*answer == CBlockFrames::ACCEPT && index == script.acceptHeardAsRequest && !flipDone) {
        flipDone = true;
        Send(frames[i]);
        continue;
      }
      if (*answer == CBlockFrames::ACCEPT) break;
      if (*answer == CBlockFrames::REQUEST) {
        ++outcome.requestsSent;  // here: requests received
        if (extra) break;        // the extra frame was refused: on to the end frame
        Send(frames[i]);
      }
    }
  }
  for (;;) {
    if (Clock::now() >= deadline) return fail("end frame never accepted");
    SendControl(CBlockFrames::END);
    // The shorter of the two limits, so the last try doesn't outlast the deadline.
    const auto answer = NextControl(std::min(deadline, Clock::now() + END_INTERVAL));
    if (answer && *answer == CBlockFrames::ACCEPT) break;
    if (answer && *answer == CBlockFrames::REQUEST) ++outcome.requestsSent;
    if (answer && *answer == CBlockFrames::END) return fail("end frame answered with an end frame");
  }
  outcome.finished = true;
  outcome.tail = Collect(CLOSING_QUIET);
  return outcome;
}

// ---------------------------------------------------------------------------------------------
// CBlockPeer: the receiving role

CPeerOutcome CBlockPeer::PlayReceiver(const CReceiverScript& script, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  CPeerOutcome outcome;
  const auto fail = [&outcome](const char* why) {
    outcome.failure = why;
    return outcome;
  };
  if (!AnnounceReadiness(deadline, outcome.requestsSent)) return fail("no header");
  CBytes header;
  for (;;) {
    const auto frame = TakeBlockFrame(Remaining(deadline));
    if (!frame) return fail("header incomplete");
    if (CBlockFrames::Checksum(*frame) == CBlockFrames::Field(*frame, 138, 3)) {
      header = *frame;
      break;
    }
    SendControl(CBlockFrames::REQUEST);
  }
  // The payload starts at 10: seven bytes of size, then fourteen of name from 17 to 30.
  outcome.announcedSize = CBlockFrames::Field(header, 10, 7);
  std::string name(header.begin() + 17, header.begin() + 31);
  // For a name of spaces only, the search gives npos, and npos + 1 wraps to 0, so the whole text
  // is erased.
  name.erase(name.find_last_not_of(' ') + 1);
  outcome.name = name;
  if (script.endDuringHeader) {
    SendControl(CBlockFrames::END);
    outcome.finished = true;
    outcome.tail = Collect(CLOSING_QUIET);
    return outcome;
  }
  SendControl(CBlockFrames::ACCEPT);
  const std::size_t size =
      static_cast<std::size_t>(std::max<std::int64_t>(outcome.announcedSize, 0));
  int accepted = 0;
  bool askedAgain = false;
  CBytes askedFrame;
  // Starting with the header means a repeated header is simply accepted again.
  CBytes lastAccepted = header;
  // Even an announced size of 0 takes one data block, matching what CBlockFrames::Data sends for
  // an empty file.
  while (accepted == 0 || outcome.file.size() < size) {
    if (accepted == script.endAfterFrames) {
      SendControl(CBlockFrames::END);
      outcome.finished = true;
      outcome.tail = Collect(CLOSING_QUIET);
      return outcome;
    }
    const auto frame = TakeBlockFrame(Remaining(deadline));
    if (!frame) return fail("data frame incomplete");
    if (CBlockFrames::Checksum(*frame) != CBlockFrames::Field(*frame, 138, 3)) {
      SendControl(CBlockFrames::REQUEST);
      continue;
    }
    // Compares whole frames, so neighbouring blocks with equal payloads still differ by their
    // number.
    if (*frame == lastAccepted) {  // the frame last accepted again: accepted again
      SendControl(CBlockFrames::ACCEPT);
      continue;
    }
    if (askedAgain) {
      if (*frame == askedFrame) ++outcome.resendsIdentical;
      askedAgain = false;
    } else if (accepted == script.requestAgainFrame && askedFrame.empty()) {
      askedFrame = *frame;
      askedAgain = true;
      SendControl(CBlockFrames::REQUEST);
      continue;
    }
    // Goes by the announced size, not by the block's length field: for 300 bytes the third block
    // gives min(128, 300 - 256) = 44.
    const std::size_t count = std::min(CBlockFrames::PAYLOAD_SIZE, size - outcome.file.size());
    outcome.file.insert(outcome.file.end(), frame->begin() + 10,
                        frame->begin() + 10 + static_cast<std::ptrdiff_t>(count));
    ++accepted;
    lastAccepted = *frame;
    // The block is already stored when the request goes out, so its resend matches lastAccepted
    // and is accepted without being stored twice.
    SendControl(accepted - 1 == script.acceptHeardAsRequest ? CBlockFrames::REQUEST
                                                            : CBlockFrames::ACCEPT);
  }
  for (;;) {
    if (!Fill(2, deadline)) return fail("no end frame");
    // Looked at before NextControl, which would throw the block away byte by byte.
    if (inbox[0] == STX && inbox[1] == MARK) {  // the last frame again: accepted again
      const auto frame = TakeBlockFrame(Remaining(deadline));
      if (!frame) return fail("no end frame");
      if (*frame == lastAccepted) SendControl(CBlockFrames::ACCEPT);
      continue;
    }
    const auto code = NextControl(deadline);
    if (!code) return fail("no end frame");
    if (*code != CBlockFrames::END) continue;
    outcome.endFrameTimes.push_back(Clock::now());
    // Compares the count before adding one: with endFramesBeforeAccept at 1, the first end frame
    // stays unanswered and the second is accepted.
    if (outcome.endFramesSeen++ >= script.endFramesBeforeAccept) break;
  }
  SendControl(CBlockFrames::ACCEPT);
  outcome.finished = true;
  outcome.tail = Collect(CLOSING_QUIET);
  return outcome;
}

}  // namespace pelmora::testing
