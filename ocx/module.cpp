// CModule: the server's instance handle, path, string resources and lock count.
#include "ocx/module.h"

#include <algorithm>

namespace pelmora::ocx {

CModule& CModule::Instance() {
  static CModule module;
  return module;
}

void CModule::Attach(HINSTANCE handle) { instance = handle; }

std::wstring CModule::Path() const {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(instance, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::wstring();
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

void CModule::Pin() {
  HMODULE pinned = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&CModule::Instance), &pinned);
}

std::wstring CModule::LoadText(UINT id) const {
  const wchar_t* text = nullptr;
  // With a zero buffer size LoadStringW hands out a pointer into the resource itself.
  const int length = LoadStringW(instance, id, reinterpret_cast<LPWSTR>(&text), 0);
  if (length <= 0 || !text) return std::wstring();
  return std::wstring(text, static_cast<std::size_t>(length));
}

void CModule::AddWindowClass(const wchar_t* name) {
  std::lock_guard<std::mutex> guard(classLock);
  if (std::find(windowClasses.begin(), windowClasses.end(), name) == windowClasses.end()) {
    windowClasses.emplace_back(name);
  }
}

// When the module is unloaded: a class left behind would point
// at code that is gone.
void CModule::UnregisterWindowClasses() {
  std::lock_guard<std::mutex> guard(classLock);
  for (const std::wstring& name : windowClasses) UnregisterClassW(name.c_str(), instance);
  windowClasses.clear();
}

}  // namespace pelmora::ocx
