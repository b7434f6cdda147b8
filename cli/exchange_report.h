// CExchangeReport: what the engine saw of a transfer beyond its progress (CExchangeNote), told
// to the person: each retry on -v, the count in the summary, what was delivered, a size the
// sender did not give, and what a give-up or a silent-looking line really was.
//
// Rules: Add runs on the worker thread (the control's exchange observer); every other member
// runs on the main thread. The notes cross under noteLock only.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/annotated_mutex.h"
#include "transfer/transfer_host.h"

namespace pelmora::cli {

class CExchangeReport {
 public:
  // send: this side sends (the peer is the receiver); fileCount: the files to send (0 for a
  // receive).
  CExchangeReport(bool send, std::size_t fileCount) : send(send), fileCount(fileCount) {}

  // Keeps the note for the main thread; true when it is the first one not yet taken.
  bool Add(const CExchangeNote& note) EXCLUDES(noteLock);
  // Takes the notes that came since the last call and counts them; returns the lines to say
  // as they happen: each retry when verbose, and always what a person must know (a size the
  // sender did not give, a receiver that asked for no further file).
  std::vector<std::string> Take(bool verbose) EXCLUDES(noteLock);

  // A receive's engine has taken a file's header: something of the sender got through.
  void NoteHeaderTaken() { headerTaken = true; }
  std::int64_t Retries() const { return retries; }
  // For the summary: "; 12 retries" and each size not given; "" when there is nothing to say.
  std::string SummaryTail() const;
  // The failure text for RESULT_PEER_UNRESPONSIVE: what was delivered and after what the peer
  // stopped, or that every answer was garbled; "" when the engine told no give-up.
  std::string GiveUpText() const;
  // For a break by --timeout of `seconds`: "" unless what came meanwhile was garbled.
  std::string GarbledTimeoutText(std::int32_t seconds) const;

  // The padding a file without a given size may end in.
  static constexpr int MAX_PADDING = 1023;

 private:
  std::string Peer() const { return send ? "the receiver" : "the sender"; }
  // "block 5 of A.BIN", "A.BIN's header", "the end of A.BIN".
  static std::string Place(const CExchangeNote& note);
  static const char* CauseText(ERetryCause cause);
  static bool Garbled(ERetryCause cause) {
    return cause == ERetryCause::CRC || cause == ERetryCause::GARBAGE;
  }
  // Nothing got through and what came was garbled: a send whose retries were mostly for
  // garbled answers and that delivered nothing; a receive that saw garbled bytes and took no
  // header (its retries for silence follow from the garbled blocks).
  bool MostlyGarbled() const;
  // "every answer from the receiver was garbled<during>: check ..."
  std::string GarbledText(const std::string& during) const;

  const bool send;
  const std::size_t fileCount;
  platform::CMutex noteLock;
  std::vector<CExchangeNote> pending GUARDED_BY(noteLock);

  // Main thread only.
  std::int64_t retries = 0;
  std::int64_t garbled = 0;  // retries and waits that saw garbled bytes
  std::int64_t clean = 0;    // retries for any other cause
  std::size_t delivered = 0;
  std::vector<std::string> sizeNotGiven;
  bool headerTaken = false;
  bool gaveUp = false;
  CExchangeNote giveUp;
};

}  // namespace pelmora::cli
