// pelmora_script_host: runs a VBScript (.vbs) or JScript (.js) file as the system's console
// script host does, with the WScript members the samples use, and connects objects' events to
// the script (which Wine's own host cannot). For the samples and the test command under Wine:
//
//   pelmora_script_host SCRIPT [ARGUMENTS ...]
//
// Exit status: what the script gives WScript.Quit; 0 when it ends by itself; 1 after a script
// error (reported on the standard error) or when the script cannot be read; 2 on a usage error.
#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/win/script_host/script_site.h"

namespace {

using pelmora::script_host::WriteLine;

// The script as text: UTF-8 (with or without its byte-order mark) or UTF-16 with its mark.
bool ReadScript(const std::wstring& path, std::wstring& code) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
    code.assign(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
    return true;
  }
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  const int size = static_cast<int>(bytes.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, nullptr, 0);
  code.assign(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, code.data(), length);
  return true;
}

// The engine for a file name's extension; empty for none it knows.
std::wstring LanguageOf(const std::wstring& path) {
  const std::size_t dot = path.find_last_of(L'.');
  if (dot == std::wstring::npos) return std::wstring();
  const std::wstring extension = path.substr(dot);
  if (CompareStringOrdinal(extension.c_str(), -1, L".vbs", -1, TRUE) == CSTR_EQUAL) {
    return L"VBScript";
  }
  if (CompareStringOrdinal(extension.c_str(), -1, L".js", -1, TRUE) == CSTR_EQUAL) {
    return L"JScript";
  }
  return std::wstring();
}

}  // namespace

int main() {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!words || count < 2) {
    WriteLine(STD_ERROR_HANDLE, L"usage: pelmora_script_host SCRIPT.vbs|SCRIPT.js [ARGUMENTS ...]");
    return 2;
  }
  const std::wstring path = words[1];
  const std::vector<std::wstring> arguments(words + 2, words + count);
  LocalFree(words);
  const std::wstring language = LanguageOf(path);
  if (language.empty()) {
    WriteLine(STD_ERROR_HANDLE, L"not a .vbs or .js file: " + path);
    return 2;
  }
  std::wstring code;
  if (!ReadScript(path, code)) {
    WriteLine(STD_ERROR_HANDLE, L"cannot read " + path);
    return 1;
  }
  if (FAILED(CoInitialize(nullptr))) return 1;
  auto* site = new pelmora::script_host::CScriptSite(path, arguments);
  const int status = site->Run(language, code);
  site->Release();
  CoUninitialize();
  return status;
}
