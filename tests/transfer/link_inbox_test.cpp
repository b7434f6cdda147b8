// The inbox between the arrivals' thread and an engine's worker: how the front looks to the
// arrivals after each step (its length, first byte, whether an arrival began it and whether it
// came after a quiet gap), and what a drain hands the worker.
#include "transfer/link_inbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace pelmora {
namespace {

constexpr std::int64_t GAP_MS = 100;

// One step: bytes arriving at a moment, or the worker draining (and then taking some away).
struct CInboxStep {
  enum class EKind { ARRIVE, DRAIN, CLEAR } kind;
  std::string bytes;   // ARRIVE: what comes
  std::int64_t at;     // ARRIVE: when
  std::int32_t taken;  // DRAIN: bytes the worker consumes from the front after the drain
};

struct CInboxCase {
  const char* what;
  std::vector<CInboxStep> steps;
  // What the last arrival saw.
  std::int32_t length;
  char lead;
  bool began;
  bool afterGap;
};

CInboxStep Arrive(std::string bytes, std::int64_t at) {
  return {CInboxStep::EKind::ARRIVE, std::move(bytes), at, 0};
}
CInboxStep Drain(std::int32_t taken = 0) { return {CInboxStep::EKind::DRAIN, "", 0, taken}; }
CInboxStep Clear() { return {CInboxStep::EKind::CLEAR, "", 0, 0}; }

TEST(LinkInbox, TheFrontAsTheArrivalsSeeIt) {
  const std::vector<CInboxCase> cases = {
      {"a first arrival after a quiet line begins the content",
       {Arrive("AB", 500)},
       2,
       'A',
       true,
       true},
      {"close behind a run's start: no gap", {Arrive("AB", 50)}, 2, 'A', true, false},
      {"a second arrival begins nothing",
       {Arrive("AB", 500), Arrive("C", 510)},
       3,
       'A',
       false,
       true},
      {"bytes the worker holds lead the front",
       {Arrive("XY", 500), Drain(), Arrive("Z", 900)},
       3,
       'X',
       false,
       false},
      {"the worker took everything: the next arrival begins again",
       {Arrive("XY", 500), Drain(2), Drain(), Arrive("Z", 900)},
       1,
       'Z',
       true,
       true},
      {"a worker that took bytes since its drain is still counted with them (it drains before "
       "it waits)",
       {Arrive("XY", 500), Drain(2), Arrive("Z", 900)},
       3,
       'X',
       false,
       false},
      {"cleared: what waited is gone; the next arrival begins the inbox",
       {Arrive("XY", 500), Clear(), Arrive("Z", 550)},
       1,
       'Z',
       true,
       false},
  };
  for (const CInboxCase& c : cases) {
    SCOPED_TRACE(c.what);
    CLinkInbox inbox(GAP_MS);
    inbox.Reset(0);
    CByteBuffer held;
    CInboxFront front;
    for (const CInboxStep& step : c.steps) {
      switch (step.kind) {
        case CInboxStep::EKind::ARRIVE:
          front = inbox.Append(reinterpret_cast<const std::uint8_t*>(step.bytes.data()),
                               static_cast<std::int32_t>(step.bytes.size()), step.at);
          break;
        case CInboxStep::EKind::DRAIN:
          inbox.Drain(held);
          held.RemoveFront(step.taken);
          break;
        case CInboxStep::EKind::CLEAR:
          inbox.Clear();
          break;
      }
    }
    EXPECT_EQ(front.length, c.length);
    EXPECT_EQ(front.lead, static_cast<std::uint8_t>(c.lead));
    EXPECT_EQ(front.began, c.began);
    EXPECT_EQ(front.afterGap, c.afterGap);
  }
}

TEST(LinkInbox, ADrainHandsOverEverythingInOrderWithItsGap) {
  CLinkInbox inbox(GAP_MS);
  inbox.Reset(0);
  CByteBuffer held;
  held.AppendBytes(reinterpret_cast<const std::uint8_t*>("ab"), 2);
  inbox.Append(reinterpret_cast<const std::uint8_t*>("cd"), 2, 300);
  inbox.Append(reinterpret_cast<const std::uint8_t*>("e"), 1, 310);
  const CInboxDrain first = inbox.Drain(held);
  EXPECT_EQ(first.moved, 3);
  EXPECT_TRUE(first.afterGap);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(held.Data()), held.GetLength()), "abcde");
  const CInboxDrain second = inbox.Drain(held);
  EXPECT_EQ(second.moved, 0);
  EXPECT_EQ(held.GetLength(), 5);
  EXPECT_EQ(inbox.LastArrival(), 310);
}

// A frame's beginning that the worker holds nothing before stays waiting until it is whole, so
// that the arrivals' side sees it whole and alone; anything else is drained as usual. CheckAlone
// sees what waits only while the worker held nothing at its last drain.
TEST(LinkInbox, AShortFrameStaysWaitingUntilWhole) {
  // 'F' begins a frame of 4 bytes; no other byte begins one.
  const InboxFrameLength frameLength = [](std::uint8_t lead) { return lead == 'F' ? 4 : 0; };
  struct CCase {
    const char* what;
    std::string held;     // the worker's bytes before the drain
    std::string arrived;  // what waits
    std::int32_t kept;    // left waiting by DrainUnlessShort
    bool aloneBefore;     // CheckAlone sees "F123" as a whole before the drain
  };
  const CCase cases[] = {
      {"a frame's beginning", "", "F1", 2, false},
      {"a whole frame", "", "F123", 0, true},
      {"a frame and more", "", "F123F", 0, false},
      {"a byte that begins no frame", "", "x1", 0, false},
      {"a frame's beginning behind the worker's bytes", "ab", "F1", 0, false},
  };
  auto text = [](const CByteBuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.GetLength());
  };
  auto whole = [](const std::uint8_t* bytes, std::int32_t length) {
    return std::string(reinterpret_cast<const char*>(bytes), length) == "F123";
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.what);
    CLinkInbox inbox(GAP_MS);
    inbox.Reset(0);
    CByteBuffer held;
    held.AppendBytes(reinterpret_cast<const std::uint8_t*>(c.held.data()),
                     static_cast<std::int32_t>(c.held.size()));
    inbox.Drain(held);  // the worker's bytes as of its last drain
    inbox.Append(reinterpret_cast<const std::uint8_t*>(c.arrived.data()),
                 static_cast<std::int32_t>(c.arrived.size()), 10);
    EXPECT_EQ(inbox.CheckAlone(whole), c.aloneBefore);
    const CInboxDrain drain = inbox.DrainUnlessShort(held, frameLength);
    EXPECT_EQ(drain.kept, c.kept);
    EXPECT_EQ(text(held), c.kept > 0 ? c.held : c.held + c.arrived);
    if (c.kept == 0) continue;
    EXPECT_EQ(drain.keptLead, 'F');
    inbox.Append(reinterpret_cast<const std::uint8_t*>("23"), 2, 20);
    EXPECT_TRUE(inbox.CheckAlone(whole)) << "the frame, completed, is seen whole";
    EXPECT_EQ(inbox.DrainUnlessShort(held, frameLength).moved, 4);
    EXPECT_EQ(text(held), "F123");
    EXPECT_FALSE(inbox.CheckAlone(whole)) << "the worker holds it now";
  }
}

// Under ThreadSanitizer this is the proof that the two sides share only what the lock guards.
TEST(LinkInbox, BytesFromAnotherThreadArriveWholeAndInOrder) {
  constexpr int CHUNKS = 2000;
  CLinkInbox inbox(GAP_MS);
  inbox.Reset(0);
  std::atomic<bool> done{false};
  std::thread arrivals([&] {
    for (int i = 0; i < CHUNKS; ++i) {
      const std::uint8_t chunk[2] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(~i)};
      inbox.Append(chunk, 2, i);
    }
    done = true;
  });
  CByteBuffer held;
  while (!done) inbox.Drain(held);
  inbox.Drain(held);
  arrivals.join();
  ASSERT_EQ(held.GetLength(), 2 * CHUNKS);
  for (int i = 0; i < CHUNKS; ++i) {
    ASSERT_EQ(held.GetAt(2 * i), static_cast<std::uint8_t>(i));
    ASSERT_EQ(held.GetAt(2 * i + 1), static_cast<std::uint8_t>(~i));
  }
}

}  // namespace
}  // namespace pelmora
