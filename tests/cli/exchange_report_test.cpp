// CExchangeReport: what the engine told of the exchange, in the words the tool prints.
#include "cli/exchange_report.h"

#include <gtest/gtest.h>

namespace pelmora::cli {
namespace {

CExchangeNote Retry(ERetryCause cause, std::int64_t block, const std::string& name) {
  return {EExchangeNote::RETRY, cause, block, name};
}

// Each retry on -v with its place and cause; none without -v; the count in the summary.
TEST(ExchangeReport, RetriesAreNamedOnVerboseAndCounted) {
  CExchangeReport report(false, 0);
  EXPECT_TRUE(report.Add(Retry(ERetryCause::CRC, 5, "A.BIN")));
  EXPECT_FALSE(report.Add(Retry(ERetryCause::SEQUENCE, 0, "A.BIN")));
  report.Add(Retry(ERetryCause::TIMEOUT, -1, "A.BIN"));
  report.Add(Retry(ERetryCause::GARBAGE, 7, "A.BIN"));
  report.Add(Retry(ERetryCause::REFUSED, 8, "A.BIN"));
  const std::vector<std::string> expected = {
      "retry 1: block 5 of A.BIN: CRC",     "retry 2: A.BIN's header: sequence",
      "retry 3: the end of A.BIN: timeout", "retry 4: block 7 of A.BIN: garbage",
      "retry 5: block 8 of A.BIN: NAK",
  };
  EXPECT_EQ(report.Take(true), expected);
  EXPECT_EQ(report.SummaryTail(), "; 5 retries");
  report.Add(Retry(ERetryCause::CRC, 9, "A.BIN"));
  EXPECT_TRUE(report.Take(false).empty()) << "retries are said on -v only";
  EXPECT_EQ(report.Retries(), 6);

  CExchangeReport quiet(true, 1);
  EXPECT_EQ(quiet.SummaryTail(), "") << "nothing to add without retries";
  quiet.Add(Retry(ERetryCause::CRC, 1, "B.BIN"));
  quiet.Take(false);
  EXPECT_EQ(quiet.SummaryTail(), "; 1 retry");
}

// A size the sender did not give is said whether or not -v, and again in the summary.
TEST(ExchangeReport, SizeNotGivenIsSaidAndSummed) {
  CExchangeReport report(false, 0);
  report.Add({EExchangeNote::SIZE_NOT_GIVEN, ERetryCause::NONE, 0, "N.BIN"});
  EXPECT_EQ(report.Take(false),
            std::vector<std::string>{
                "the sender gave no size for N.BIN: it may end in up to 1 023 bytes of padding"});
  EXPECT_EQ(report.SummaryTail(), "; no size given for N.BIN (it may end in padding)");
}

// What a give-up says: what was delivered and after what the peer stopped, or that the line
// garbled everything when nothing got through.
TEST(ExchangeReport, GiveUpSaysWhatWasDeliveredOrThatTheLineIsGarbled) {
  struct CCase {
    const char* label;
    bool send;
    std::vector<CExchangeNote> notes;
    bool headerTaken;
    std::string text;
  };
  const CExchangeNote delivered{EExchangeNote::FILE_DELIVERED, ERetryCause::NONE, -1, "FIRST.BIN"};
  const CCase cases[] = {
      {"a one-file receiver",
       true,
       {delivered,
        Retry(ERetryCause::GARBAGE, 0, "SECOND.BIN"),
        {EExchangeNote::GAVE_UP, ERetryCause::GARBAGE, 0, "SECOND.BIN"}},
       false,
       "1 of 2 files delivered; the receiver stopped answering after SECOND.BIN's header"},
      {"a silent receiver after a file's end",
       true,
       {{EExchangeNote::GAVE_UP, ERetryCause::TIMEOUT, -1, "FIRST.BIN"}},
       false,
       "0 of 2 files delivered; the receiver stopped answering after the end of FIRST.BIN"},
      {"a garbled line, sending",
       true,
       {Retry(ERetryCause::GARBAGE, 0, "A.BIN"),
        Retry(ERetryCause::SEQUENCE, 0, "A.BIN"),
        {EExchangeNote::GAVE_UP, ERetryCause::GARBAGE, 0, "A.BIN"}},
       false,
       "every answer from the receiver was garbled: check the baud rate and line settings"},
      {"a garbled line, receiving",
       false,
       {Retry(ERetryCause::CRC, 0, ""),
        Retry(ERetryCause::TIMEOUT, 0, ""),
        Retry(ERetryCause::TIMEOUT, 0, ""),
        {EExchangeNote::GAVE_UP, ERetryCause::TIMEOUT, 0, ""}},
       false,
       "every block from the sender was garbled: check the baud rate and line settings"},
      {"a sender gone silent after a header",
       false,
       {Retry(ERetryCause::CRC, 3, "A.BIN"),
        {EExchangeNote::GAVE_UP, ERetryCause::TIMEOUT, 4, "A.BIN"}},
       true,
       "the sender stopped answering after block 4 of A.BIN"},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.label);
    CExchangeReport report(c.send, c.send ? 2 : 0);
    for (const CExchangeNote& note : c.notes) report.Add(note);
    if (c.headerTaken) report.NoteHeaderTaken();
    report.Take(false);
    EXPECT_EQ(report.GiveUpText(), c.text);
  }
  CExchangeReport none(true, 1);
  EXPECT_EQ(none.GiveUpText(), "") << "no give-up told";
}

// A break by --timeout over a line that only brought garbled bytes says so; over a line that
// was merely silent it says nothing of its own.
TEST(ExchangeReport, TimeoutOverAGarbledLine) {
  CExchangeReport garbled(true, 1);
  garbled.Add({EExchangeNote::GARBLED, ERetryCause::GARBAGE, -1, "A.BIN"});
  garbled.Take(false);
  EXPECT_EQ(garbled.GarbledTimeoutText(60),
            "every answer from the receiver was garbled for 60 s (--timeout): check the baud rate "
            "and line settings; the transfer was broken off");
  CExchangeReport silent(true, 1);
  silent.Add(Retry(ERetryCause::TIMEOUT, 0, "A.BIN"));
  silent.Take(false);
  EXPECT_EQ(silent.GarbledTimeoutText(60), "");
}

}  // namespace
}  // namespace pelmora::cli
