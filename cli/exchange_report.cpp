/*
 * Queues the notes of a running transfer and turns them into lines for the person and into
 * counters. Add puts a note in the queue, Take empties it and does the counting, and the summary
 * and failure texts are built from what Take stored. They know nothing of a note still queued, so
 * Take has to run once more before a final text is asked for.
 */
#include "cli/exchange_report.h"

#include "cli/printable.h"

namespace pelmora::cli {

bool CExchangeReport::Add(const CExchangeNote& note) {
  const platform::CMutexLock guard(noteLock);
  pending.push_back(note);
  // True only when the queue was empty before, so a burst of notes gives one true until Take
  // empties it.
  return pending.size() == 1;
}

std::vector<std::string> CExchangeReport::Take(bool verbose) {
  std::vector<CExchangeNote> notes;
  {
    const platform::CMutexLock guard(noteLock);
    // The swap keeps the lock short: the text is built after it, while Add can already queue
    // again.
    notes.swap(pending);
  }
  std::vector<std::string> lines;
  for (const CExchangeNote& note : notes) {
    switch (note.kind) {
      case EExchangeNote::RETRY:
        ++retries;
        // The conditional yields the counter itself, so a CRC retry raises garbled and a TIMEOUT
        // retry raises clean.
        ++(Garbled(note.cause) ? garbled : clean);
        if (verbose) {
          lines.push_back("retry " + std::to_string(retries) + ": " + Place(note) + ": " +
                          CauseText(note.cause));
        }
        break;
      case EExchangeNote::GARBLED:
        ++garbled;
        if (verbose) lines.push_back("garbled bytes from " + Peer());
        break;
      case EExchangeNote::FILE_DELIVERED:
        ++delivered;
        if (verbose) lines.push_back(Printable(note.name) + " acknowledged by the receiver");
        break;
      case EExchangeNote::SIZE_NOT_GIVEN:
        sizeNotGiven.push_back(note.name);
        lines.push_back("the sender gave no size for " + Printable(note.name) +
                        ": it may end in up to 1 023 bytes of padding");
        break;
      case EExchangeNote::NO_NEXT_REQUEST:
        lines.push_back("the receiver acknowledged " + Printable(note.name) +
                        " and asked for no further file (a receiver of one file); the transfer "
                        "ends there");
        break;
      case EExchangeNote::GAVE_UP:
        gaveUp = true;
        giveUp = note;
        // The give-up's cause is weighed too but is no retry: ten CRC retries and a CRC give-up
        // leave retries at 10 and garbled at 11.
        ++(Garbled(note.cause) ? garbled : clean);
        break;
    }
  }
  return lines;
}

std::string CExchangeReport::Place(const CExchangeNote& note) {
  // The name is tested first, since without one the block number has nothing to refer to.
  if (note.name.empty()) return "the first header";
  const std::string name = Printable(note.name);
  if (note.block == 0) return name + "'s header";
  if (note.block < 0) return "the end of " + name;
  return "block " + std::to_string(note.block) + " of " + name;
}

const char* CExchangeReport::CauseText(ERetryCause cause) {
  switch (cause) {
    case ERetryCause::CRC:
      return "CRC";
    case ERetryCause::SEQUENCE:
      return "sequence";
    case ERetryCause::TIMEOUT:
      return "timeout";
    case ERetryCause::GARBAGE:
      return "garbage";
    case ERetryCause::REFUSED:
      return "NAK";
    case ERetryCause::NONE:
      break;
  }
  return "retry";
}

std::string CExchangeReport::SummaryTail() const {
  std::string tail;
  if (retries > 0) {
    tail += "; " + std::to_string(retries) + (retries == 1 ? " retry" : " retries");
  }
  for (const std::string& name : sizeNotGiven) {
    tail += "; no size given for " + Printable(name) + " (it may end in padding)";
  }
  return tail;
}

bool CExchangeReport::MostlyGarbled() const {
  if (garbled == 0) return false;
  // A tie counts as garbled in a send: 3 garbled against 3 clean with no file delivered is true,
  // and one delivered file makes it false. A receive ignores clean.
  return send ? garbled >= clean && delivered == 0 : !headerTaken;
}

std::string CExchangeReport::GarbledText(const std::string& during) const {
  return std::string("every ") + (send ? "answer from the receiver" : "block from the sender") +
         " was garbled" + during + ": check the baud rate and line settings";
}

std::string CExchangeReport::GiveUpText() const {
  if (!gaveUp) return std::string();
  if (MostlyGarbled()) return GarbledText("");
  std::string text;
  if (send) {
    text = std::to_string(delivered) + " of " + std::to_string(fileCount) +
           (fileCount == 1 ? " file" : " files") + " delivered; ";
  }
  return text + Peer() + " stopped answering after " + Place(giveUp);
}

std::string CExchangeReport::GarbledTimeoutText(std::int32_t seconds) const {
  if (!MostlyGarbled()) return std::string();
  return GarbledText(" for " + std::to_string(seconds) + " s (--timeout)") +
         "; the transfer was broken off";
}

}  // namespace pelmora::cli
