#include "platform/text.h"

#include <windows.h>

#include <utility>
#include <vector>

namespace pelmora::platform {

namespace {

std::wstring WideFrom(UINT codePage, const std::string& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string NarrowFrom(UINT codePage, const std::wstring& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // No best-fit guesses: what the code page lacks becomes '?'. UTF-8 takes no such flags.
  const DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const char* fallback = codePage == CP_UTF8 ? nullptr : "?";
  const int length =
      WideCharToMultiByte(codePage, flags, text.data(), size, nullptr, 0, fallback, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(codePage, flags, text.data(), size, narrow.data(), length, fallback, nullptr);
  return narrow;
}

}  // namespace

std::string ToUpperAnsi(const std::string& text) {
  std::string upper = text;
  if (!upper.empty()) CharUpperBuffA(upper.data(), static_cast<DWORD>(upper.size()));
  return upper;
}

std::wstring WideFromAnsi(const std::string& text) { return WideFrom(CP_ACP, text); }

std::string AnsiFromWide(const std::wstring& text) { return NarrowFrom(CP_ACP, text); }

std::string AnsiFromUtf8(const std::string& utf8) { return AnsiFromWide(WideFrom(CP_UTF8, utf8)); }

std::string Utf8FromAnsi(const std::string& ansi) {
  return NarrowFrom(CP_UTF8, WideFromAnsi(ansi));
}

// Runs on any thread. Invalid UTF-8 becomes U+FFFD on the way, which no ANSI code page holds.
bool LineTextFromUtf8(const std::string& utf8, std::string& line) {
  line.clear();
  const std::wstring wide = WideFrom(CP_UTF8, utf8);
  if (wide.empty()) return true;
  const int size = static_cast<int>(wide.size());
  BOOL lossy = FALSE;
  const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, nullptr,
                                         0, nullptr, &lossy);
  if (lossy || length <= 0) return false;
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, narrow.data(), length,
                      nullptr, &lossy);
  if (lossy) return false;
  line = std::move(narrow);
  return true;
}

// Runs on any thread.
std::string Utf8FromLineText(const std::string& line) { return Utf8FromAnsi(line); }

}  // namespace pelmora::platform
