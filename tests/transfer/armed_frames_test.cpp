// The armed frames on the fake host: which answers send which frame, in what order, what the
// worker learns when it takes them, and that a frame taken back never goes.
#include "transfer/armed_frames.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_transfer_host.h"

namespace pelmora {
namespace {

using testing::CFakeTransferHost;

// One step of a sequence, on the worker ('a' arm the next frame, 'g' take what went, 'b' take
// back) or on the arrivals' thread ('r' an answer that releases, 'x' one that does not).
struct CArmedCase {
  const char* what;
  std::string steps;
  std::string sent;                 // the frames on the line, by letter
  std::vector<std::int32_t> taken;  // what each 'g' or 'b' returned, in order
};

class ArmedFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link.Attach(host, nullptr);
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i].Append('A' + static_cast<int>(i));
  }
  std::string SentLetters() const {
    const std::vector<std::uint8_t> sent = host.Sent();
    return std::string(sent.begin(), sent.end());
  }

  CFakeTransferHost host;
  CEngineLink link;
  CArmedFrames armed;
  std::array<CByteBuffer, CArmedFrames::CAPACITY + 1> frames;
};

TEST_F(ArmedFramesTest, SequencesOfArmingReleasingAndTaking) {
  const std::vector<CArmedCase> cases = {
      {"nothing armed: an answer sends nothing", "r", "", {}},
      {"one armed, released once", "arg", "A", {1}},
      {"an answer that does not release", "axg", "", {0}},
      {"in order, one per answer", "aaarrg", "AB", {2}},
      {"taking what went keeps the rest armed", "aaargrg", "AB", {1, 1}},
      {"more answers than frames", "aarrrg", "AB", {2}},
      {"taken back: nothing more goes", "aarbr", "A", {1}},
      {"taken back, then armed anew", "aabaarg", "C", {0, 1}},
      {"a take counts only what went since the last", "arggarg", "AB", {1, 0, 1}},
  };
  for (const CArmedCase& c : cases) {
    SCOPED_TRACE(c.what);
    host.TakeSent();
    armed.TakeBack();
    std::size_t nextFrame = 0;
    std::vector<std::int32_t> taken;
    for (const char step : c.steps) {
      switch (step) {
        case 'a':
          ASSERT_TRUE(armed.Arm(frames.at(nextFrame++)));
          break;
        case 'r':
        case 'x':
          armed.SendIfReleased(link, [step] { return step == 'r'; });
          break;
        case 'g':
          taken.push_back(armed.TakeGone());
          break;
        case 'b':
          taken.push_back(armed.TakeBack());
          break;
      }
    }
    EXPECT_EQ(SentLetters(), c.sent);
    EXPECT_EQ(taken, c.taken);
  }
}

// The release tells how many are left, which is what the wake rule reads; the answer is taken
// only when a frame goes.
TEST_F(ArmedFramesTest, AReleaseTellsWhatIsLeftAndTakesTheAnswerOnlyWhenAFrameGoes) {
  int answersTaken = 0;
  auto release = [&answersTaken] {
    ++answersTaken;
    return true;
  };
  EXPECT_FALSE(armed.SendIfReleased(link, release).has_value());
  EXPECT_EQ(answersTaken, 0) << "nothing armed: the answer is not looked at";
  armed.Arm(frames[0]);
  armed.Arm(frames[1]);
  EXPECT_EQ(armed.SendIfReleased(link, release), 1);
  EXPECT_EQ(armed.Gone(), 1);
  EXPECT_EQ(armed.SendIfReleased(link, release), 0);
  EXPECT_EQ(armed.Gone(), 2) << "Gone does not take";
  EXPECT_EQ(answersTaken, 2);
}

TEST_F(ArmedFramesTest, AFullQueueRefusesTheFrameAndKeepsTheOthers) {
  for (std::int32_t i = 0; i < CArmedFrames::CAPACITY; ++i) {
    ASSERT_TRUE(armed.Arm(frames.at(static_cast<std::size_t>(i))));
  }
  EXPECT_FALSE(armed.Arm(frames.at(CArmedFrames::CAPACITY)));
  for (std::int32_t i = 0; i < CArmedFrames::CAPACITY + 1; ++i) {
    armed.SendIfReleased(link, [] { return true; });
  }
  std::string expected;
  for (std::int32_t i = 0; i < CArmedFrames::CAPACITY; ++i) expected += static_cast<char>('A' + i);
  EXPECT_EQ(SentLetters(), expected);
  EXPECT_EQ(armed.TakeBack(), CArmedFrames::CAPACITY);
}

// Frames released from another thread while the worker takes what went and arms more: every
// frame goes once, in order, and the takes add up to what went.
TEST_F(ArmedFramesTest, ReleasesFromAnotherThreadAddUpAndKeepTheOrder) {
  constexpr int ROUNDS = 2000;
  std::array<CByteBuffer, 4> ring;
  for (std::size_t i = 0; i < ring.size(); ++i) ring[i].Append('0' + static_cast<int>(i));
  std::atomic<int> released{0};
  std::thread arrivals([&] {
    while (released.load() < ROUNDS) {
      if (armed.SendIfReleased(link, [] { return true; })) ++released;
      std::this_thread::yield();
    }
  });
  int armedSoFar = 0;
  int goneSoFar = 0;
  while (goneSoFar < ROUNDS) {
    goneSoFar += armed.TakeGone();
    // At most two armed ahead of the one that may be on its way: the ring slots never overlap.
    while (armedSoFar - goneSoFar < 2 && armedSoFar < ROUNDS) {
      armed.Arm(ring[static_cast<std::size_t>(armedSoFar % 4)]);
      ++armedSoFar;
    }
    std::this_thread::yield();
  }
  arrivals.join();
  goneSoFar += armed.TakeBack();
  EXPECT_EQ(goneSoFar, ROUNDS);
  const std::string sent = SentLetters();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(ROUNDS));
  for (int i = 0; i < ROUNDS; ++i) {
    ASSERT_EQ(sent[static_cast<std::size_t>(i)], '0' + i % 4) << "frame " << i;
  }
}

}  // namespace
}  // namespace pelmora
