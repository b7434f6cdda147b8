// A scratch folder for one BHT engine test: made fresh under the system's temporary folder with
// a name no other run shares, and removed with everything in it when the object goes, whether
// the test passed or failed. Portable: the engine suites also run in the Windows builds.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace pelmora::testing {

class CBhtScratch {
 public:
  // Runs on the test's thread, inside a test. tag names the suite: pelmora-<tag>-<n>-<test>.
  explicit CBhtScratch(const std::string& tag) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test = info != nullptr ? info->name() : "suite";
    path = std::filesystem::temp_directory_path() /
           ("pelmora-" + tag + "-" + std::to_string(std::random_device{}()) + "-" + test);
    std::error_code error;
    std::filesystem::create_directories(path, error);
    ok = !error;
  }
  CBhtScratch(const CBhtScratch&) = delete;
  CBhtScratch& operator=(const CBhtScratch&) = delete;
  ~CBhtScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }

  bool Ok() const { return ok; }
  std::string File(const std::string& name) const { return (path / name).string(); }

 private:
  std::filesystem::path path;
  bool ok = false;
};

}  // namespace pelmora::testing
