// CRegistryKey: one open registry key, closed when it goes.
//
// Threads: the caller's; one key per object.
#pragma once

#include <string>

#include "ocx/com_headers.h"

namespace pelmora::ocx {

class CRegistryKey {
 public:
  CRegistryKey() = default;
  ~CRegistryKey() { Close(); }
  CRegistryKey(const CRegistryKey&) = delete;
  CRegistryKey& operator=(const CRegistryKey&) = delete;

  // Opens or creates parent\path for writing.
  LSTATUS Create(HKEY parent, const std::wstring& path);
  // Sets a string value; an empty name is the key's default value.
  LSTATUS SetString(const std::wstring& name, const std::wstring& value);
  // Creates path below this key with the given default value.
  LSTATUS CreateWithDefault(const std::wstring& path, const std::wstring& value);
  HKEY Get() const { return key; }
  void Close();

  // Removes parent\path and everything below it; a missing key is not an error.
  static LSTATUS DeleteTree(HKEY parent, const std::wstring& path);
  static bool Exists(HKEY parent, const std::wstring& path);

 private:
  HKEY key = nullptr;
};

}  // namespace pelmora::ocx
