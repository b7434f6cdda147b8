#include <string>

#include "platform/file.h"

namespace pelmora::platform {

namespace {

#ifdef _WIN32
constexpr char SEPARATOR = '\\';
// Windows takes either slash as a separator.
bool EndsInSeparator(const std::string& text) {
  return !text.empty() && (text.back() == '\\' || text.back() == '/');
}
#else
constexpr char SEPARATOR = '/';
bool EndsInSeparator(const std::string& text) { return !text.empty() && text.back() == '/'; }
#endif

}  // namespace

// An empty directory leaves the name alone (relative to the current
// directory) rather than turning it into a path at the root.
std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (EndsInSeparator(directory)) return directory + name;
  return directory + SEPARATOR + name;
}

}  // namespace pelmora::platform
