// A scratch folder for one test or one suite: made fresh under the system's temporary folder
// with a unique name, and removed with everything in it when the object goes, whether the test
// passed or failed.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace pelmora::testing {

class CScratchDir {
 public:
  // Runs on the test's thread. tag names the suite in the folder's name: pelmora-<tag>-XXXXXX.
  explicit CScratchDir(const std::string& tag) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
#ifdef _WIN32
    // No mkdtemp here: a random name, made only if it is not there yet.
    std::random_device seed;
    for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
      const std::filesystem::path candidate =
          base / ("pelmora-" + tag + "-" + std::to_string(seed()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) path = candidate.string();
    }
#else
    std::string pattern = (base / ("pelmora-" + tag + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
#endif
  }
  CScratchDir(const CScratchDir&) = delete;
  CScratchDir& operator=(const CScratchDir&) = delete;
  // Runs on the test's thread.
  ~CScratchDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }

  bool Ok() const { return !path.empty(); }
  const std::string& Path() const { return path; }
  std::string File(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

}  // namespace pelmora::testing
