// `pelmora nullmodem`: options, device lines, links, signals and exit codes.
#include "cli/nullmodem_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/scratch_dir.h"
#include "tests/testing/null_modem_test_support.h"

// Handed to posix_spawn so that the child runs with the test's own environment.
extern char** environ;

namespace pelmora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the command inside the test process, so it suits only calls that return by themselves:
// usage errors, help and a refused link. The pointers in argv refer to the strings in words, so
// they are taken after the insert, which may move the strings.
int RunCommand(std::vector<std::string> words) {
  words.insert(words.begin(), "nullmodem");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The count leaves out the closing null pointer, as main's argc does.
  return RunNullModemCommand(static_cast<int>(words.size()), argv.data());
}

TEST(NullModemCommand, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {{"--baud"},
                                                       {"--baud", "0"},
                                                       {"--baud", "fast"},
                                                       {"--data-bits", "9"},
                                                       {"--parity", "sometimes"},
                                                       {"--stop-bits", "3"},
                                                       {"--ber", "2"},
                                                       {"--drop", "-1"},
                                                       {"--seed", "x"},
                                                       {"--frobnicate"},
                                                       {"stray"},
                                                       {"--unpaced=yes"},
                                                       {"--burst", "10"},
                                                       {"--stall", "a:b"}};
  for (const auto& words : cases) {
    // Status 2 marks a bad command line; a run that fails later, over a link it may not replace,
    // gives 1 in the last test.
    EXPECT_EQ(RunCommand(words), 2) << words[0];
  }
}

TEST(NullModemCommand, HelpExitsZero) { EXPECT_EQ(RunCommand({"--help"}), 0); }

// The command as a child process, its stdout on a pipe.
class CRunningCommand {
 public:
  explicit CRunningCommand(std::vector<std::string> words) {
    words.insert(words.begin(), PELMORA_NULLMODEM_TOOL);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    // A failed pipe leaves child at -1 and output null, so Line returns empty text and the
    // destructor has nothing to do.
    if (::pipe(pipeFds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    // The value of child is unspecified after a failed spawn; -1 keeps the destructor from
    // signalling some other process.
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) child = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // The parent's copy of the write end is closed by now, so Line meets end of file once the
    // child has exited instead of waiting forever.
    output = ::fdopen(pipeFds[0], "r");
  }
  ~CRunningCommand() {
    // Reached with a live child when an assertion leaves the test early. The check matters,
    // because kill with -1 would signal every process the user may signal.
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    if (output) std::fclose(output);
  }
  std::string Line() {
    char text[512] = {};
    // Blocks until the child prints a line or closes its output; the latter gives empty text,
    // which fails the prefix checks in the tests.
    if (!output || !std::fgets(text, sizeof text, output)) return {};
    std::string line = text;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // Sends the signal and returns the exit status (-1 when it did not exit normally).
  int Signal(int number) {
    ::kill(child, number);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child has been reaped and its number may be reused, so the destructor must not kill it
    // again.
    child = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t child = -1;
  std::FILE* output = nullptr;
};

TEST(NullModemCommand, PrintsDevicesRelaysAndCleansUpOnSignal) {
  // Each signal gets its own child and its own scratch folder, so links left by one round cannot
  // affect the other.
  for (int signal : {SIGTERM, SIGINT}) {
    const CScratchDir scratch("nullmodem-command");
    const fs::path links = fs::path(scratch.Path()) / "links";
    CRunningCommand command({"--unpaced", "--link", links.string()});
    // Reading both lines also waits for the child to get going; the links are looked up only
    // afterwards.
    const std::string lineA = command.Line();
    const std::string lineB = command.Line();
    ASSERT_EQ(lineA.rfind("A /dev/", 0), 0u) << lineA;
    ASSERT_EQ(lineB.rfind("B /dev/", 0), 0u) << lineB;
    // Dropping the first two characters turns "A /dev/..." into the bare device path, which the
    // link must point to.
    EXPECT_EQ(fs::read_symlink(links / "a").string(), lineA.substr(2));
    EXPECT_EQ(fs::read_symlink(links / "b").string(), lineB.substr(2));
    {
      // One end is opened through its link and the other by the printed name, so both ways in are
      // tried.
      CCableEnd a((links / "a").string());
      CCableEnd b(lineB.substr(2));
      ASSERT_TRUE(a.Ok() && b.Ok());
      const auto sent = Pattern(1000, 1);
      ASSERT_TRUE(a.Write(sent, 5s));
      EXPECT_EQ(b.Read(sent.size(), 5s), sent);
    }
    EXPECT_EQ(command.Signal(signal), 0);
    // symlink_status does not follow the link. A plain exists would also say no for a link left
    // behind whose device is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(links / "a")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(links / "b")));
  }
}

TEST(NullModemCommand, StaleLinksAreReplacedOtherFilesRefused) {
  const CScratchDir scratch("nullmodem-command");
  const fs::path links = fs::path(scratch.Path()) / "links";
  fs::create_directories(links);
  // A dangling link, like one left by a run that could not clean up; the command must replace it
  // and start.
  fs::create_symlink("/dev/pts/nonexistent", links / "a");
  {
    CRunningCommand command({"--link", links.string()});
    const std::string lineA = command.Line();
    ASSERT_EQ(lineA.rfind("A ", 0), 0u);
    EXPECT_EQ(fs::read_symlink(links / "a").string(), lineA.substr(2));
    EXPECT_EQ(command.Signal(SIGTERM), 0);
  }
  std::FILE* blocker = std::fopen((links / "b").c_str(), "w");
  ASSERT_NE(blocker, nullptr);
  std::fclose(blocker);
  // This call must be refused, since a command that started relaying here would not return to the
  // test.
  EXPECT_EQ(RunCommand({"--link", links.string()}), 1);
  // The refusal must also leave the file in place, not remove it first.
  EXPECT_TRUE(fs::is_regular_file(links / "b"));
}

}  // namespace
}  // namespace pelmora::testing
