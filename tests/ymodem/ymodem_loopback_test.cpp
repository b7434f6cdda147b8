// Our sender wired to our receiver through two fake hosts: each host hands what its engine
// sends straight to the other host, whose arrival handler calls its engine, as the control
// does on arrival. Real time: both engines run free.
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/file.h"
#include "testing/scratch_dir.h"
#include "tests/ymodem/peer_blocks.h"
#include "tests/ymodem/ymodem_side.h"

namespace pelmora::testing {
namespace {

class YModemLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.Ok());
    std::filesystem::create_directories(scratch.File("in"));
    std::filesystem::create_directories(scratch.File("out/d2"));
    receiver.request.path = InDirectory();
    sender.host.SetPeer([this](const Bytes& bytes) { receiver.host.Deliver(bytes); });
    receiver.host.SetPeer([this](const Bytes& bytes) { sender.host.Deliver(bytes); });
  }
  std::string WriteFile(const std::string& name, const Bytes& content) {
    const std::string path = scratch.File("out/" + name);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    return path;
  }
  Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static Bytes Random(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
    return bytes;
  }
  void AddFile(const std::string& path) { sender.request.batchFiles.push_back(path); }
  std::string InDirectory() const { return scratch.File("in"); }
  std::string In(const std::string& name) const { return platform::JoinPath(InDirectory(), name); }

  CScratchDir scratch{"ymodem-loopback"};
  CSide sender;
  CSide receiver;
};

TEST_F(YModemLoopback, BatchOfAwkwardSizesArrivesExact) {
  const std::vector<std::size_t> sizes = {0, 1, 1023, 1024, 1025, 200000};
  std::vector<Bytes> contents;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    contents.push_back(Random(sizes[i], static_cast<unsigned>(100 + i)));
    AddFile(WriteFile("F" + std::to_string(i) + ".BIN", contents.back()));
  }
  receiver.StartReceive();
  sender.StartSend();
  EXPECT_EQ(sender.Finish(60s), RESULT_OK);
  EXPECT_EQ(receiver.Finish(5s), RESULT_OK);
  ASSERT_EQ(receiver.report.receivedFiles.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string name = "F" + std::to_string(i) + ".BIN";
    EXPECT_EQ(receiver.report.receivedFiles[i], In(name));
    EXPECT_EQ(ReadFile(In(name)), contents[i]) << name;
  }
}

// Two files with the same last name in one batch: both are received, the later replaces the
// earlier, the report shows every arrival, and both sides end with success.
TEST_F(YModemLoopback, SameNameTwiceInABatchIsReceivedTwice) {
  AddFile(WriteFile("A.BIN", Random(10, 1)));
  AddFile(WriteFile("B.BIN", Random(10, 2)));
  Bytes later = Random(3000, 3);
  AddFile(WriteFile("d2/A.BIN", later));
  receiver.StartReceive();
  sender.StartSend();
  EXPECT_EQ(sender.Finish(30s), RESULT_OK);
  EXPECT_EQ(receiver.Finish(5s), RESULT_OK);
  ASSERT_EQ(receiver.report.receivedFiles.size(), 3u);
  EXPECT_EQ(receiver.report.receivedFiles[2], In("A.BIN"));
  EXPECT_EQ(ReadFile(In("A.BIN")), later);
}

// Each local failure cancels at once, so that the other side ends with 41 instead of waiting.
TEST_F(YModemLoopback, LocalFailureEndsThePeerWith41) {
  std::filesystem::remove_all(InDirectory());  // the receive cannot create its file
  AddFile(WriteFile("A.BIN", Random(10, 4)));
  receiver.StartReceive();
  sender.StartSend();
  EXPECT_EQ(receiver.Finish(10s), RESULT_FILE_OPEN_FAILED);
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(sender.Finish(2s), RESULT_PEER_ENDED);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

}  // namespace
}  // namespace pelmora::testing
