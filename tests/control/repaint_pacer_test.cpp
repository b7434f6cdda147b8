// The pacing of the progress bar's repaints on a virtual clock: a step wakes the host's thread
// only when the bar's percent changes, at most once every REPAINT_INTERVAL_MS, and a step held
// inside the interval is painted once it is over.
#include "control/repaint_pacer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelmora {
namespace {

struct CPercentCase {
  std::int32_t count;
  double total;
  std::int32_t percent;
};

TEST(RepaintPacer, ShownPercentIsTheBarsWholePercent) {
  const CPercentCase cases[] = {{0, 10, 0},  {1, 3, 33},       {2, 3, 66},
                                {9, 4, 100}, {1023, 1024, 99}, {1024, 1024, 100},
                                {5, 0, 0},   {5, -2, 0},       {3, 300 / 1024.0, 100}};
  for (const CPercentCase& c : cases) {
    EXPECT_EQ(CRepaintPacer::ShownPercent(c.count, c.total), c.percent)
        << c.count << " of " << c.total;
  }
}

// One thing that happens to the pacer at a virtual time, and what it must answer.
enum class EAction {
  STEP,    // a progress step to percent: expect the step's answer
  POSTED,  // a repaint at once (a range change, a reset, the end of a transfer)
  DUE,     // the worker looks for a held repaint: expect whether it is posted now
};
struct CEvent {
  std::int64_t at;
  EAction action;
  std::int32_t percent;
  ERepaintStep step = ERepaintStep::NONE;  // STEP
  bool due = false;                        // DUE
};
struct CPacingCase {
  std::string name;
  std::vector<CEvent> events;
};

TEST(RepaintPacer, StepsArePaintedWhenThePercentChangesAtMostEveryInterval) {
  constexpr EAction STEP = EAction::STEP;
  constexpr EAction POSTED = EAction::POSTED;
  constexpr EAction DUE = EAction::DUE;
  const CPacingCase cases[] = {
      {"many steps within the interval: one repaint, then the final state after it",
       {{0, STEP, 1, ERepaintStep::POST},
        {5, STEP, 2, ERepaintStep::HOLD},
        {10, STEP, 3},
        {30, STEP, 4},
        {49, DUE, 4, ERepaintStep::NONE, false},
        {50, DUE, 4, ERepaintStep::NONE, true},
        {51, DUE, 4, ERepaintStep::NONE, false},
        {120, DUE, 4, ERepaintStep::NONE, false}}},
      {"a percent change after the interval is painted at once",
       {{0, STEP, 1, ERepaintStep::POST},
        {50, STEP, 2, ERepaintStep::POST},
        {200, STEP, 3, ERepaintStep::POST},
        {300, DUE, 3, ERepaintStep::NONE, false}}},
      {"steps that leave the percent as it is wake nothing, at any pace",
       {{0, POSTED, 0},
        {1, STEP, 0},
        {100, STEP, 0},
        {1000, STEP, 0},
        {2000, DUE, 0, ERepaintStep::NONE, false}}},
      {"a step after the interval takes the held repaint with it",
       {{0, STEP, 1, ERepaintStep::POST},
        {20, STEP, 2, ERepaintStep::HOLD},
        {60, STEP, 3, ERepaintStep::POST},
        {200, DUE, 3, ERepaintStep::NONE, false}}},
      {"a reset inside the interval is painted and shows the held step",
       {{0, STEP, 40, ERepaintStep::POST},
        {10, STEP, 41, ERepaintStep::HOLD},
        {20, POSTED, 0},
        {30, STEP, 0},
        {80, DUE, 0, ERepaintStep::NONE, false},
        {90, STEP, 1, ERepaintStep::POST}}},
      {"a range change restarts the interval",
       {{0, POSTED, 0},
        {10, STEP, 5, ERepaintStep::HOLD},
        {40, POSTED, 2},
        {60, STEP, 3, ERepaintStep::HOLD},
        {89, DUE, 3, ERepaintStep::NONE, false},
        {90, DUE, 3, ERepaintStep::NONE, true}}},
      {"the last step of a transfer is painted, then the end at once",
       {{0, POSTED, 0},
        {60, STEP, 97, ERepaintStep::POST},
        {70, STEP, 98, ERepaintStep::HOLD},
        {80, STEP, 100},
        {110, DUE, 100, ERepaintStep::NONE, true},
        {115, POSTED, 0},
        {300, DUE, 0, ERepaintStep::NONE, false}}},
      {"the first step of a control is painted at once", {{1000, STEP, 1, ERepaintStep::POST}}},
  };
  for (const CPacingCase& c : cases) {
    SCOPED_TRACE(c.name);
    CRepaintPacer pacer;
    for (const CEvent& e : c.events) {
      SCOPED_TRACE(testing::Message() << "at " << e.at << " ms, percent " << e.percent);
      switch (e.action) {
        case STEP:
          EXPECT_EQ(pacer.Step(e.percent, e.at), e.step);
          break;
        case POSTED:
          pacer.NotePosted(e.percent, e.at);
          EXPECT_EQ(pacer.HeldUntil(), std::nullopt) << "nothing held after a repaint at once";
          break;
        case DUE:
          EXPECT_EQ(pacer.TakeDue(e.percent, e.at), e.due);
          break;
      }
    }
  }
}

TEST(RepaintPacer, AHeldRepaintIsDueOneIntervalAfterTheLastRepaint) {
  CRepaintPacer pacer;
  EXPECT_EQ(pacer.HeldUntil(), std::nullopt);
  ASSERT_EQ(pacer.Step(1, 100), ERepaintStep::POST);
  EXPECT_EQ(pacer.HeldUntil(), std::nullopt);
  ASSERT_EQ(pacer.Step(2, 130), ERepaintStep::HOLD);
  EXPECT_EQ(pacer.HeldUntil(), std::optional<std::int64_t>(100 + REPAINT_INTERVAL_MS));
  ASSERT_TRUE(pacer.TakeDue(2, 100 + REPAINT_INTERVAL_MS));
  EXPECT_EQ(pacer.HeldUntil(), std::nullopt);
}

}  // namespace
}  // namespace pelmora
