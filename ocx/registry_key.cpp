// CRegistryKey: creating, writing and removing registry keys.
#include "ocx/registry_key.h"

namespace pelmora::ocx {

// Closes the key held so far before asking for another, since the new handle is written over the
// same member and the old one would leak.
LSTATUS CRegistryKey::Create(HKEY parent, const std::wstring& path) {
  Close();
  return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
}

LSTATUS CRegistryKey::SetString(const std::wstring& name, const std::wstring& value) {
  // The size counts the terminating null: "1.0" is stored as (3 + 1) * 2 = 8 bytes.
  const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  return RegSetValueExW(key, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(value.c_str()), bytes);
}

LSTATUS CRegistryKey::CreateWithDefault(const std::wstring& path, const std::wstring& value) {
  CRegistryKey child;
  // The child closes its handle on return, so this key stays the open one.
  const LSTATUS created = child.Create(key, path);
  if (created != ERROR_SUCCESS) return created;
  return child.SetString(std::wstring(), value);
}

void CRegistryKey::Close() {
  if (key) RegCloseKey(key);
  key = nullptr;
}

LSTATUS CRegistryKey::DeleteTree(HKEY parent, const std::wstring& path) {
  const LSTATUS deleted = RegDeleteTreeW(parent, path.c_str());
  // Nothing to delete counts as done, so unregistering twice succeeds.
  if (deleted == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (deleted != ERROR_SUCCESS) return deleted;
  // RegDeleteTree empties the key; the key itself goes with RegDeleteKey.
  const LSTATUS removed = RegDeleteKeyW(parent, path.c_str());
  return removed == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : removed;
}

bool CRegistryKey::Exists(HKEY parent, const std::wstring& path) {
  HKEY opened = nullptr;
  // Any failure to open answers false, a denied access as well as a missing key.
  if (RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  RegCloseKey(opened);
  return true;
}

}  // namespace pelmora::ocx
