// CBlockReceiver: the receive procedure of the block protocol, one file per run.
//
// Announces readiness with request frames, takes the first correct header, accepts it and
// checks its name, accepts each awaited data frame and then writes it, until the announced size
// is in (a write that fails ends the transfer with the end frame before another frame is
// accepted), and answers the sender's end frame once the file is safely closed. A quiet line brings
// a request for the awaited frame; frames out of sequence are asked for again, a bounded number of
// times. Everything in it runs on the worker, over a CBlockLink.
#pragma once

#include <cstdint>
#include <string>

#include "block/block_frame.h"
#include "block/block_link.h"
#include "platform/file.h"
#include "serial/byte_buffer.h"

namespace pelmora {

// A header announcing a size below 0, or no digits at all, is answered with the end frame.
constexpr std::int32_t RESULT_BLOCK_BAD_SIZE = RESULT_FILE_WRITE_FAILED;  // 45
// The sender kept sending frames out of sequence although they were asked for again; the
// receiver ends the transfer with the end frame.
constexpr std::int32_t RESULT_BLOCK_OUT_OF_SEQUENCE = RESULT_TERMINAL_SILENT;  // 147
// Frames out of sequence asked for again, one after the other, before the receiver gives up.
constexpr std::int32_t BLOCK_SEQUENCE_REQUESTS = 10;

class CBlockReceiver {
 public:
  explicit CBlockReceiver(CBlockLink& link) : link(link) {}
  CBlockReceiver(const CBlockReceiver&) = delete;
  CBlockReceiver& operator=(const CBlockReceiver&) = delete;

  // Receives one file into path; an empty transmission name takes any announced name. receivedName
  // is set once a header has been accepted.
  std::int32_t Receive(const std::string& path, const std::string& transmissionName,
                       std::string& receivedName);

 private:
  // What became of a correct frame that was not the one awaited.
  enum class COtherFrame { ANSWERED, GIVE_UP };
  // What a data frame at the front was.
  enum class CTaken { BAD_CHECKSUM, AWAITED, REPEAT, OTHER };

  void BeginRun();
  std::int32_t AnnounceReadiness();
  bool ReadinessPass(bool idle, std::int64_t lastRequest);
  bool LookForFrameStart(bool& idle);
  std::int32_t TakeHeader(const std::string& expectedName, std::string& receivedName);
  std::int32_t AwaitHeader(CBlockHeader& header);
  std::int32_t TakeData();
  CTaken TakeDataFrame(std::int32_t& number);
  std::int32_t EndReceive();
  std::int32_t TakeFrameInEndPhase();

  // Passes until a complete frame (copied into `frame` and taken off) or the sender's end frame
  // is at the front. A line quiet for quietLimit drops what cannot complete and asks for the
  // frame again. RESULT_ABORTED once a stop is asked for.
  std::int32_t AwaitFrame(std::uint32_t quietLimit, CBlockArrival& arrival);
  bool FramePass(std::uint32_t quietLimit);
  CBlockArrival LookForFrame(bool quiet);
  bool NoteArrivals();
  std::uint32_t QuietMilliseconds() const;
  void Prompt();
  void Answer(std::uint8_t code, std::uint32_t pauseMilliseconds);
  void Accepted(std::int32_t number);
  COtherFrame TakeOtherFrame(bool repeat);
  bool IsRepeatOfAccepted(std::int32_t number) const;
  void KeepAcceptedPayload();
  bool WriteBlockData(std::int32_t count);
  bool CloseReceived();
  std::int32_t CloseWith(std::int32_t result);

  CBlockLink& link;
  platform::CFile file;
  std::string path;
  std::string currentName;
  std::int32_t fileSize = 0;
  std::int32_t bytesWritten = 0;
  CByteBuffer frame;                                      // the frame last taken off the front
  std::uint8_t acceptedPayload[BLOCK_PAYLOAD_SIZE] = {};  // of the frame last accepted

  // The frame sequence. Each frame the sender sends waits for exactly one answer; a request
  // sent because the line went quiet may cross a frame already on its way, and the sender then
  // sends that frame once more than the receiver answers: `surplus` counts such prompts for
  // the frame `promptedFor`, and a repeat of that frame after it was accepted is taken without
  // a second accept (which the sender would take for its next frame's).
  std::int32_t expectedNumber = 1;
  std::int32_t lastAccepted = 0;  // 0 before the header
  std::int32_t promptedFor = 0;
  std::int32_t surplus = 0;
  std::int32_t outOfSequence = 0;
  std::int64_t seenArrived = 0;   // ArrivedCount at the last look
  std::int64_t lastActivity = 0;  // host clock: last arrival or answer
  bool frontExamined = false;     // the last look found nothing usable and nothing came since
};

}  // namespace pelmora
