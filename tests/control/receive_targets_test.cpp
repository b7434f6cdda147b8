// CReceiveTargets: how each policy creates, commits and gives up received files, on a real
// directory. fdatasync is wrapped at link time (see CMakeLists.txt) to inject a flush failure.
#include "control/receive_targets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "transfer/transfer_codes.h"

// Armed by a test for a single flush. It is global because the wrapper below has C linkage and no
// access to the fixture.
std::atomic<bool> failNextSync{false};

extern "C" {
int __real_fdatasync(int fd);
// exchange reads and clears the flag in one step, so one armed flag fails exactly one flush and
// later calls go to the real function. EIO is the reason that FailuresNameTheReceivedFile expects
// to see again.
int __wrap_fdatasync(int fd) {
  if (failNextSync.exchange(false)) {
    errno = EIO;
    return -1;
  }
  return __real_fdatasync(fd);
}
}

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using EExisting = CReceivePolicy::EExisting;
using Names = std::vector<std::string>;

// Each test gets its own root. Files are received into root/in, which leaves room beside it for
// things a receive must not touch, such as the outside directory of the planted link test.
class ReceiveTargetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id keeps test processes running at the same time apart, and the counter does so
    // for the tests within one process.
    root = fs::temp_directory_path() /
           ("pelmora-targets-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::create_directories(root / "in");
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed removal cannot turn a finished
    // test into an error.
    fs::remove_all(root, ignored);
  }
  std::string In(const std::string& name) const { return (root / "in" / name).string(); }
  static void WriteRaw(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The names in the receive directory, hidden ones included.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "in")) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order. Sorting lets the tests compare whole lists and rely
    // on positions in them.
    std::sort(names.begin(), names.end());
    return names;
  }
  void Start(const CReceivePolicy& policy) {
    targets.SetPolicy(policy);
    targets.BeginRun();
  }

  fs::path root;
  CReceiveTargets targets;
  platform::CFile file;
};

TEST_F(ReceiveTargetsTest, InPlaceKeepsAnExistingFileUntilTheFirstByte) {
  WriteRaw(In("f.txt"), "the user's file");
  Start(CReceivePolicy::InPlace());
  ASSERT_TRUE(targets.Open(file, In("f.txt")));
  file.Close();  // the receive ends before its data (broken off, a wrong name)
  targets.EndRun();
  EXPECT_EQ(ReadRaw(In("f.txt")), "the user's file");

  targets.BeginRun();
  ASSERT_TRUE(targets.Open(file, In("f.txt")));
  // The new content is shorter than the old on purpose. If the old file were overwritten without
  // being cut, it would read "new user's file" afterwards.
  file.Write("new", 3);
  // Commit takes the wanted name in this variable and puts the name the data ended up under into
  // it. The tests therefore set it afresh before each commit and check it afterwards.
  std::string path = In("f.txt");
  EXPECT_EQ(targets.Commit(file, path), RESULT_OK);
  targets.EndRun();
  EXPECT_EQ(path, In("f.txt"));
  EXPECT_EQ(ReadRaw(In("f.txt")), "new");
  ASSERT_EQ(targets.Files().size(), 1u);
  EXPECT_TRUE(targets.Files()[0].complete);
  EXPECT_EQ(Listing(), Names{"f.txt"});
}

TEST_F(ReceiveTargetsTest, StagedFileTakesItsNameOnlyOnSuccess) {
  WriteRaw(In("f.txt"), "old");
  Start(CReceivePolicy::Staged(EExisting::REPLACE));
  ASSERT_TRUE(targets.Open(file, In("f.txt")));
  file.Write("new data", 8);
  EXPECT_EQ(ReadRaw(In("f.txt")), "old") << "the final name changes only at the commit";
  // Taken between the write and the commit, when the old file and the temporary exist side by
  // side. The dot sorts before the letter f, so the temporary is entry 0.
  const Names during = Listing();
  ASSERT_EQ(during.size(), 2u);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The rest of
  // the temporary's name is left open.
  EXPECT_EQ(during[0].rfind(".f.txt.", 0), 0u) << "a hidden temporary beside the target";
  std::string path = In("f.txt");
  EXPECT_EQ(targets.Commit(file, path), RESULT_OK);
  targets.EndRun();
  EXPECT_EQ(ReadRaw(In("f.txt")), "new data");
  EXPECT_EQ(Listing(), Names{"f.txt"});
}

TEST_F(ReceiveTargetsTest, StagedFailureKeepsThePartialDataApart) {
  WriteRaw(In("kept.txt"), "the user's file");
  Start(CReceivePolicy::Staged(EExisting::REPLACE));
  ASSERT_TRUE(targets.Open(file, In("new.txt")));
  file.Write("half", 4);
  file.Close();  // the line went, the peer cancelled
  ASSERT_TRUE(targets.Open(file, In("kept.txt")));
  file.Write("other", 5);
  // Neither file reaches Commit. A close without a commit counts as a failure, and once the run
  // has ended the bytes received so far stand under NAME.part, whether or not NAME itself exists.
  file.Close();
  targets.EndRun();
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(Listing(), (Names{"kept.txt", "kept.txt.part", "new.txt.part"}));
  EXPECT_EQ(ReadRaw(In("new.txt.part")), "half");
  EXPECT_EQ(ReadRaw(In("kept.txt")), "the user's file");
  for (const CReceivedFile& f : targets.Files()) EXPECT_FALSE(f.complete) << f.path;
}

TEST_F(ReceiveTargetsTest, StagedFailureBeforeAnyDataLeavesNothing) {
  Start(CReceivePolicy::Staged(EExisting::KEEP));
  ASSERT_TRUE(targets.Open(file, In("f.txt")));
  // Unlike the test above, no byte was written. An empty attempt leaves no .part file and no entry
  // in Files().
  file.Close();
  targets.EndRun();
  EXPECT_TRUE(Listing().empty());
  EXPECT_TRUE(targets.Files().empty());
}

TEST_F(ReceiveTargetsTest, KeepPutsTheArrivalBesideAnExistingFile) {
  // KEEP must choose the same name in both modes, so one body runs for each. The directory is
  // rebuilt every round, because the f.txt.2 of the first round would push the second one on to
  // another name.
  for (const CReceivePolicy& policy :
       {CReceivePolicy::Staged(EExisting::KEEP),
        CReceivePolicy{CReceivePolicy::EMode::IN_PLACE, EExisting::KEEP}}) {
    fs::remove_all(root / "in");
    fs::create_directories(root / "in");
    WriteRaw(In("f.txt"), "first");
    WriteRaw(In("f.txt.1"), "second");
    Start(policy);
    ASSERT_TRUE(targets.Open(file, In("f.txt")));
    file.Write("third", 5);
    std::string path = In("f.txt");
    EXPECT_EQ(targets.Commit(file, path), RESULT_OK);
    targets.EndRun();
    // f.txt and f.txt.1 are both taken, so the first free number is 2.
    EXPECT_EQ(path, In("f.txt.2"));
    EXPECT_EQ(ReadRaw(In("f.txt")), "first");
    EXPECT_EQ(ReadRaw(In("f.txt.1")), "second");
    EXPECT_EQ(ReadRaw(In("f.txt.2")), "third");
    ASSERT_EQ(targets.Files().size(), 1u);
    EXPECT_EQ(targets.Files()[0].path, In("f.txt.2"));
    // The entry holds both names: path is where the data is, requested is what was asked for. They
    // differ as soon as KEEP moves an arrival aside.
    EXPECT_EQ(targets.Files()[0].requested, In("f.txt"));
  }
}

TEST_F(ReceiveTargetsTest, RefuseLeavesATakenNameAlone) {
  WriteRaw(In("f.txt"), "mine");
  Start(CReceivePolicy::Staged(EExisting::REFUSE));
  // REFUSE is applied twice. Here the name is already taken at the open, so no data is accepted at
  // all; below it becomes taken only before the commit.
  EXPECT_FALSE(targets.Open(file, In("f.txt")));
  // A name taken while the file was on its way: the arrival is kept apart, the result says so.
  ASSERT_TRUE(targets.Open(file, In("g.txt")));
  file.Write("data", 4);
  WriteRaw(In("g.txt"), "came meanwhile");
  std::string path = In("g.txt");
  // The data is complete but may not have its name. The commit reports a failure, and path comes
  // back as the .part name, so the caller can still find the bytes.
  EXPECT_EQ(targets.Commit(file, path), RESULT_FILE_OPEN_FAILED);
  targets.EndRun();
  EXPECT_EQ(path, In("g.txt.part"));
  EXPECT_EQ(ReadRaw(In("g.txt")), "came meanwhile");
  EXPECT_EQ(ReadRaw(In("g.txt.part")), "data");
  EXPECT_EQ(ReadRaw(In("f.txt")), "mine");
}

// Skip: a taken name keeps its file and the arrival's data is dropped, committed or not; a
// free name is received as usual. In both modes.
TEST_F(ReceiveTargetsTest, SkipReceivesATakenNameIntoNothing) {
  for (const CReceivePolicy& policy :
       {CReceivePolicy::Staged(EExisting::SKIP),
        CReceivePolicy{CReceivePolicy::EMode::IN_PLACE, EExisting::SKIP}}) {
    fs::remove_all(root / "in");
    fs::create_directories(root / "in");
    WriteRaw(In("f.txt"), "mine");
    WriteRaw(In("h.txt"), "mine too");
    Start(policy);
    ASSERT_TRUE(targets.Open(file, In("f.txt")));
    file.Write("new data", 8);
    std::string path = In("f.txt");
    EXPECT_EQ(targets.Commit(file, path), RESULT_OK);
    EXPECT_EQ(path, In("f.txt"));
    ASSERT_TRUE(targets.Open(file, In("g.txt")));
    file.Write("fresh", 5);
    path = In("g.txt");
    EXPECT_EQ(targets.Commit(file, path), RESULT_OK);
    ASSERT_TRUE(targets.Open(file, In("h.txt")));  // the run ends before this one is complete
    file.Write("half", 4);
    file.Close();
    targets.EndRun();
    EXPECT_EQ(ReadRaw(In("f.txt")), "mine");
    EXPECT_EQ(ReadRaw(In("g.txt")), "fresh");
    EXPECT_EQ(ReadRaw(In("h.txt")), "mine too");
    EXPECT_EQ(Listing(), (Names{"f.txt", "g.txt", "h.txt"}));  // no hidden file, no NAME.part
    ASSERT_EQ(targets.Files().size(), 2u);
    EXPECT_TRUE(targets.Files()[0].skipped);
    EXPECT_FALSE(targets.Files()[0].complete);
    EXPECT_EQ(targets.Files()[0].path, In("f.txt"));
    EXPECT_FALSE(targets.Files()[1].skipped);
    EXPECT_TRUE(targets.Files()[1].complete);
  }
}

TEST_F(ReceiveTargetsTest, DataThatMayNotBeOnTheDiskIsAWriteFailure) {
  for (const CReceivePolicy& policy :
       {CReceivePolicy::InPlace(), CReceivePolicy::Staged(EExisting::REPLACE)}) {
    fs::remove_all(root / "in");
    fs::create_directories(root / "in");
    Start(policy);
    ASSERT_TRUE(targets.Open(file, In("f.txt")));
    file.Write("data", 4);
    // Armed after the write and directly before Commit, so that the flush inside the commit is the
    // one that fails. The write itself has succeeded, yet the file must not count as complete.
    failNextSync = true;
    std::string path = In("f.txt");
    EXPECT_EQ(targets.Commit(file, path), RESULT_FILE_WRITE_FAILED);
    targets.EndRun();
    ASSERT_EQ(targets.Files().size(), 1u);
    EXPECT_FALSE(targets.Files()[0].complete);
    // A staged failure must leave the .part file alone in the directory: no hidden temporary and
    // no f.txt.
    if (policy.mode == CReceivePolicy::EMode::STAGED) {
      EXPECT_EQ(Listing(), Names{"f.txt.part"});
    }
  }
}

// A link or a FIFO planted under the target's name: in place, the open is refused at once; a
// staged file replaces the name itself at its commit. Nothing outside is touched either way.
TEST_F(ReceiveTargetsTest, PlantedLinksAndFifosTurnNothingAgainstTheUser) {
  fs::create_directories(root / "outside");
  const std::string victim = (root / "outside" / "victim").string();
  WriteRaw(victim, "outside");
  fs::create_symlink(victim, In("link"));
  // Opening a FIFO for writing normally blocks until a reader comes, and there is none here. An
  // open that did not guard against that would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(In("fifo").c_str(), 0600), 0);
  Start(CReceivePolicy::InPlace());
  EXPECT_FALSE(targets.Open(file, In("link")));
  EXPECT_FALSE(targets.Open(file, In("fifo")));
  EXPECT_FALSE(targets.Open(file, root.string() + "/in/"));  // no name at all
  targets.EndRun();

  Start(CReceivePolicy::Staged(EExisting::REPLACE));
  for (const char* name : {"link", "fifo"}) {
    ASSERT_TRUE(targets.Open(file, In(name)));
    file.Write("x", 1);
    std::string path = In(name);
    EXPECT_EQ(targets.Commit(file, path), RESULT_OK);
    // symlink_status looks at the name itself. A check that follows links would also accept a link
    // still pointing at the regular file outside.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(In(name)))) << name;
    EXPECT_EQ(ReadRaw(In(name)), "x");
  }
  targets.EndRun();
  // Read after both modes have run, so a write through the link in either of them would show.
  EXPECT_EQ(ReadRaw(victim), "outside");
}

// The sender's time goes to the complete file under its final name, in every mode; none given
// (-1, or 0 as a YModem sender writes it) leaves the time of the write.
TEST_F(ReceiveTargetsTest, ACompleteFileTakesTheSendersTime) {
  // Far enough in the past that it cannot be mistaken for the time of a write made during the
  // test.
  constexpr std::int64_t SENT = 1262347200;  // 2010-01-01 12:00 UTC
  struct CCase {
    const char* what;
    CReceivePolicy policy;
    bool taken;  // f.txt is there before
    const char* expectedName;
  };
  const CCase cases[] = {
      {"staged", CReceivePolicy::Staged(EExisting::REPLACE), false, "f.txt"},
      {"staged, replacing", CReceivePolicy::Staged(EExisting::REPLACE), true, "f.txt"},
      {"staged, kept apart", CReceivePolicy::Staged(EExisting::KEEP), true, "f.txt.1"},
      {"in place", CReceivePolicy::InPlace(), false, "f.txt"},
      {"in place, kept apart", CReceivePolicy{CReceivePolicy::EMode::IN_PLACE, EExisting::KEEP},
       true, "f.txt.1"},
  };
  for (const CCase& c : cases) {
    fs::remove_all(root / "in");
    fs::create_directories(root / "in");
    if (c.taken) WriteRaw(In("f.txt"), "old");
    // Read before the receive starts, so a time stamped on the wrong file shows as a change. The
    // -1 is never compared, since the check below needs c.taken.
    const std::int64_t oldTime = c.taken ? platform::GetModifiedTime(In("f.txt")) : -1;
    Start(c.policy);
    ASSERT_TRUE(targets.Open(file, In("f.txt"))) << c.what;
    file.Write("data", 4);
    std::string path = In("f.txt");
    EXPECT_EQ(targets.Commit(file, path, SENT), RESULT_OK) << c.what;
    targets.EndRun();
    EXPECT_EQ(path, In(c.expectedName)) << c.what;
    EXPECT_EQ(platform::GetModifiedTime(path), SENT) << c.what;
    // Only KEEP leaves the old file in place next to the arrival. With REPLACE the name f.txt
    // belongs to the new file, which has just been checked.
    if (c.taken && path != In("f.txt")) {
      EXPECT_EQ(platform::GetModifiedTime(In("f.txt")), oldTime) << c.what << ": the old file";
    }
  }
  for (const std::int64_t none : {std::int64_t{-1}, std::int64_t{0}}) {
    Start(CReceivePolicy::Staged(EExisting::REPLACE));
    ASSERT_TRUE(targets.Open(file, In("g.txt")));
    file.Write("data", 4);
    std::string path = In("g.txt");
    const std::int64_t before = static_cast<std::int64_t>(::time(nullptr));
    EXPECT_EQ(targets.Commit(file, path, none), RESULT_OK);
    targets.EndRun();
    // File times can come from a coarser clock that lags slightly behind time(), so a file written
    // just after a second begins may carry the second before. One second of slack allows for that.
    EXPECT_GE(platform::GetModifiedTime(path), before - 1) << none << ": the time of the write";
  }
}

// A failed file gets no time: its data (NAME.part) is what arrived, not the sender's file.
TEST_F(ReceiveTargetsTest, AFailedFileKeepsTheTimeOfItsWrite) {
  Start(CReceivePolicy::Staged(EExisting::REPLACE));
  ASSERT_TRUE(targets.Open(file, In("f.txt")));
  file.Write("data", 4);
  failNextSync = true;
  std::string path = In("f.txt");
  EXPECT_EQ(targets.Commit(file, path, 1262347200), RESULT_FILE_WRITE_FAILED);
  targets.EndRun();
  EXPECT_EQ(path, In("f.txt.part"));
  // The same time is stamped in the test above when the commit succeeds, so here its absence comes
  // from the failed flush.
  EXPECT_NE(platform::GetModifiedTime(path), 1262347200);
}

// The file layer's last failure, as the host shows it: the name the file was received for,
// never the staged temporary, with the system's reason; a refused taken name says so.
TEST_F(ReceiveTargetsTest, FailuresNameTheReceivedFile) {
  Start(CReceivePolicy::Staged(EExisting::REPLACE));
  ASSERT_TRUE(targets.Open(file, In("f.txt")));
  file.Write("data", 4);
  failNextSync = true;
  std::string path = In("f.txt");
  EXPECT_EQ(targets.Commit(file, path), RESULT_FILE_WRITE_FAILED);
  // Kept in a variable so that the system's own record can be compared with the translated one.
  // Shown replaces the path and passes the error and the sequence number through unchanged.
  const platform::CFileFailure raw = platform::LastFileFailure();
  EXPECT_EQ(raw.operation, "flush");
  EXPECT_NE(raw.path, In("f.txt")) << "the system failed on the temporary";
  const platform::CFileFailure shown = targets.Shown(raw);
  EXPECT_EQ(shown.path, In("f.txt"));
  EXPECT_EQ(shown.osError, EIO);
  EXPECT_EQ(shown.sequence, raw.sequence);
  targets.EndRun();

  WriteRaw(In("mine.txt"), "mine");
  Start(CReceivePolicy::Staged(EExisting::REFUSE));
  EXPECT_FALSE(targets.Open(file, In("mine.txt")));
  EXPECT_EQ(targets.Shown(platform::LastFileFailure()).path, In("mine.txt"));
  // A refusal is recorded like a failed create, with EEXIST as its reason, so a host can show it
  // the same way as an error from the system.
  EXPECT_EQ(platform::LastFileFailure().osError, EEXIST);
  EXPECT_EQ(platform::LastFileFailure().operation, "create");

  // The receive directory is gone: the create fails with the system's reason.
  fs::remove_all(root / "in");
  // No new Start: the REFUSE run from above is still open. f.txt is not taken, so the refusal
  // cannot be what fails here; the missing parent directory gives ENOENT.
  EXPECT_FALSE(targets.Open(file, In("f.txt")));
  EXPECT_EQ(targets.Shown(platform::LastFileFailure()).path, In("f.txt"));
  EXPECT_EQ(platform::LastFileFailure().osError, ENOENT);
  targets.EndRun();
}

}  // namespace
}  // namespace pelmora
