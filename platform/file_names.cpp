// Names and paths of the file layer: the parts of a path, and the names Windows keeps for
// devices (a file opened under one of them would be the device).
#include <cctype>
#include <string>

#include "platform/file.h"

namespace pelmora::platform {

namespace {

bool IsSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// A char8_t text is UTF-8 to the standard library on every system.
std::filesystem::path FileSystemPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string DirectoryPart(const std::string& path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1])) return path.substr(0, i);
  }
  return std::string();
}

std::string NamePart(const std::string& path) { return path.substr(DirectoryPart(path).size()); }

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name devices in every directory,
// whatever follows them after a dot (NUL.txt) and in any case; a name ending in a dot or a
// space loses that end when Windows opens it, so it would name another file.
bool IsWindowsDeviceName(const std::string& name) {
  if (name.empty()) return false;
  if (name.back() == '.' || name.back() == ' ') return true;
  std::string stem = Upper(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0)) {
    return stem[3] >= '1' && stem[3] <= '9';
  }
  return false;
}

// Every part of the path is looked at; "." and ".." are parts of a path,
// not names. The device namespace (\\.\) is refused as a whole.
bool IsUsableWindowsPath(const std::string& path) {
  if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && path[end] != '\\' && path[end] != '/') ++end;
    const std::string part = path.substr(start, end - start);
    const bool drive = part.size() == 2 && part[1] == ':';
    if (!part.empty() && part != "." && part != ".." && part != "?" && !drive &&
        IsWindowsDeviceName(part)) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool IsUsableFileName(const std::string& path) {
#ifdef _WIN32
  return IsUsableWindowsPath(path);
#else
  (void)path;
  return true;
#endif
}

}  // namespace pelmora::platform
