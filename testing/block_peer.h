// CBlockPeer: a scripted block-protocol peer for tests.
//
// It builds frames on its own (independently of the engine), talks over a CBlockPeerLink (a
// pseudo-terminal, or a test's fake host) and plays either side of a transfer with scripted
// faults: a frame sent first with a wrong checksum, a request frame in answer to a good frame,
// the header sent again in the data phase, an end frame out of turn. Every wait is bounded by
// a deadline. Runs on the thread that calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/pty_endpoint.h"

namespace pelmora::testing {

using CBytes = std::vector<std::uint8_t>;

// The peer's end of the line.
class CBlockPeerLink {
 public:
  virtual ~CBlockPeerLink() = default;
  virtual void Write(const CBytes& bytes) = 0;
  // Whatever has arrived, waiting at most `wait` for the first byte; empty when nothing came.
  virtual CBytes Read(std::chrono::milliseconds wait) = 0;
};

#ifndef _WIN32
// A serial device (a pseudo-terminal end) in raw mode.
class CDevicePeerLink : public CBlockPeerLink {
 public:
  CDevicePeerLink() = default;
  CDevicePeerLink(const CDevicePeerLink&) = delete;
  CDevicePeerLink& operator=(const CDevicePeerLink&) = delete;
  bool Open(const std::string& path) { return endpoint.Open(path); }
  void Write(const CBytes& bytes) override { endpoint.Write(bytes.data(), bytes.size()); }
  CBytes Read(std::chrono::milliseconds wait) override;

 private:
  CPtyEndpoint endpoint;
};
#endif

// Frames, built the way the protocol describes them.
struct CBlockFrames {
  static constexpr std::uint8_t REQUEST = 0x0E;
  static constexpr std::uint8_t ACCEPT = 0x0F;
  static constexpr std::uint8_t END = 0x12;
  static constexpr std::size_t FRAME_SIZE = 142;
  static constexpr std::size_t PAYLOAD_SIZE = 128;

  static CBytes Control(std::uint8_t code);
  // STX 0x01, number, length, the payload filled up with spaces to 128, checksum, ETX.
  static CBytes Block(int number, int length, const CBytes& payload);
  // The header: sizeText goes into the 7-byte size field as it stands (space padded).
  static CBytes Header(const std::string& sizeText, const std::string& name);
  static CBytes Header(std::int64_t size, const std::string& name);
  // The data frames of a file, numbered from 2.
  static std::vector<CBytes> Data(const CBytes& file);
  static CBytes WithWrongChecksum(const CBytes& frame);
  static std::uint8_t Checksum(const CBytes& frame);  // XOR of bytes 10 to 137
  static int Field(const CBytes& frame, std::size_t offset, std::size_t width);
};

// Faults that the peer's sending role injects. Frame indexes count data frames from 0; each
// fault strikes the first time that frame goes out (or is answered).
struct CSenderScript {
  static constexpr int HEADER = -1;  // for acceptHeardAsRequest: the header's accept
  int wrongChecksumFrame = -1;       // sent with a bad checksum
  int endAfterFrames = -1;           // after this many accepted data frames, send the end frame
  int acceptHeardAsRequest = -2;     // its accept arrives as a request (one bit flipped)
  int acceptLostFrame = -1;          // its accept is lost: the peer waits on
  int damagedNumberFrame = -1;       // sent with another block number (outside the checksum)
  int strayByteBeforeFrame = -1;     // one stray byte on the line just before it
  int truncatedFrame = -1;           // sent without its last byte (141 bytes)
  int lostFrame = -1;                // lost on the line: not sent
  bool extraFrameAfterFile = false;  // one more frame, numbered on, before the end frame
};

// Faults that the peer's receiving role injects.
struct CReceiverScript {
  int requestAgainFrame = -1;     // data frame index answered once with a request frame
  int endAfterFrames = -1;        // after this many accepted data frames, send the end frame
  bool endDuringHeader = false;   // answer the header with the end frame
  int endFramesBeforeAccept = 0;  // let this many of the sender's end frames go unanswered
  int acceptHeardAsRequest = -1;  // data frame written, but the sender hears a request: the
                                  // frame comes again and its repeat is accepted
};

struct CPeerOutcome {
  bool finished = false;  // the exchange ran to its scripted end before the deadline
  std::string failure;    // why not, when not finished
  CBytes file;            // receiving role: the bytes written from the data frames
  std::string name;       // receiving role: the announced name
  std::int64_t announcedSize = -1;
  int requestsSent = 0;
  int resendsIdentical = 0;  // receiving role: frames asked again that came back byte-exact
  int endFramesSeen = 0;     // receiving role: end frames before the peer accepted one
  std::vector<std::chrono::steady_clock::time_point> endFrameTimes;
  CBytes tail;  // bytes that arrived after the scripted end, within the closing quiet time
};

class CBlockPeer {
 public:
  explicit CBlockPeer(CBlockPeerLink& link) : link(link) {}

  // Line level.
  void Send(const CBytes& bytes) { link.Write(bytes); }
  void SendControl(std::uint8_t code) { link.Write(CBlockFrames::Control(code)); }
  // The next `count` bytes, or nothing when they do not arrive before the deadline.
  std::optional<CBytes> Take(std::size_t count, std::chrono::milliseconds timeout);
  // Drops bytes until the control frame `code` has arrived; false at the deadline.
  bool WaitForControl(std::uint8_t code, std::chrono::milliseconds timeout);
  // Drops bytes until a header or data frame starts, then takes all 142 of it.
  std::optional<CBytes> TakeBlockFrame(std::chrono::milliseconds timeout);
  // A request frame every 200 ms until a header or data frame starts; then takes it whole.
  std::optional<CBytes> RequestFrame(std::chrono::milliseconds timeout);
  // Everything that arrives within `quiet`.
  CBytes Collect(std::chrono::milliseconds quiet);

  // Plays the sending side: waits for a request, sends header and data, then the end frame
  // until accepted. finished is true once the accept for the end frame came.
  CPeerOutcome PlaySender(const CBytes& file, const std::string& name, const CSenderScript& script,
                          std::chrono::milliseconds timeout);
  // Plays the receiving side: requests, takes the header and the data, answers the end frame.
  CPeerOutcome PlayReceiver(const CReceiverScript& script, std::chrono::milliseconds timeout);

 private:
  bool AnnounceReadiness(std::chrono::steady_clock::time_point deadline, int& requests);
  bool Fill(std::size_t count, std::chrono::steady_clock::time_point deadline);
  std::optional<std::uint8_t> NextControl(std::chrono::steady_clock::time_point deadline);

  CBlockPeerLink& link;
  CBytes inbox;
};

}  // namespace pelmora::testing
