// Registration as regsvr32 leaves it, read in the registry view of this build's bitness:
// every entry present after DllRegisterServer, none left after DllUnregisterServer.
#include <string>
#include <vector>

#include "tests/win/ocx_test_support.h"

namespace pelmora::testing {
namespace {

// Both paths are relative to HKEY_CLASSES_ROOT. The type library key ends in its version, 1.0,
// which is also what LoadRegTypeLib is asked for below.
const std::wstring CLSID_KEY = L"CLSID\\{4351D421-F56C-4FBE-896E-F9D09019ABA3}";
const std::wstring TYPELIB_KEY = L"TypeLib\\{8B4C1ED5-9F98-4243-91AB-35D9F10258EE}\\1.0";
#ifdef _WIN64
// Below each locale the type library has a subkey per platform, so the expected name follows the
// bitness of this build.
const std::wstring TYPELIB_PLATFORM = L"win64";
#else
const std::wstring TYPELIB_PLATFORM = L"win32";
#endif

const std::wstring CATID_CONTROL = L"{40FC6ED4-2438-11CF-A3DB-080036F12502}";
// {8B4C1ED5-9F98-4243-91AB-35D9F10258EE}
constexpr GUID LIBID_PELMORA = {
    0x8b4c1ed5, 0x9f98, 0x4243, {0x91, 0xab, 0x35, 0xd9, 0xf1, 0x02, 0x58, 0xee}};

// Any failure to open the key for reading counts as absent.
bool KeyExists(const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

// The string value (default when name is empty); "<missing>" when absent.
std::wstring Value(const std::wstring& path, const std::wstring& name = std::wstring()) {
  // The size passed to RegGetValueW is in bytes, not characters. A value that does not fit, or one
  // of another type such as a DWORD, also gives "<missing>".
  wchar_t buffer[1024] = {};
  DWORD bytes = sizeof buffer;
  if (RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), name.empty() ? nullptr : name.c_str(),
                   RRF_RT_REG_SZ, nullptr, buffer, &bytes) != ERROR_SUCCESS) {
    return L"<missing>";
  }
  return buffer;
}

// The names of the subkeys of path.
std::vector<std::wstring> Subkeys(const std::wstring& path) {
  std::vector<std::wstring> names;
  HKEY key = nullptr;
  // An absent key gives an empty list, which fails a comparison with any expected subkey.
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return names;
  }
  wchar_t name[256];
  for (DWORD index = 0;; ++index) {
    // The length is both input and output: the call replaces it with the length of the name found.
    // Without the reset, a short name would leave too little room for a longer one after it. 256
    // holds the longest key name, 255 characters, and its terminator.
    DWORD length = 256;
    if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    names.emplace_back(name);
  }
  RegCloseKey(key);
  return names;
}

// Windows paths compare without regard to case, so both sides of a path comparison go through
// this.
std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

// The module's path, as the test runner passes it (Windows form).
std::wstring ModulePath() {
  wchar_t buffer[1024] = {};
  const DWORD length = GetEnvironmentVariableW(L"PELMORA_OCX_PATH", buffer, 1024);
  // 0 means unset or empty. When the buffer is too small the call returns the size needed, so 1024
  // or more means that no usable path was copied.
  if (length == 0 || length >= 1024) return std::wstring();
  wchar_t full[1024] = {};
  // A relative path is made absolute against the current directory, to match the full path
  // expected in the registry.
  GetFullPathNameW(buffer, 1024, full, nullptr);
  return full;
}

// Nothing is registered here: DllRegisterServer must have run beforehand. This test and
// UnregisteredServerLeavesNothing expect opposite states, so they cannot both pass in one run
// without a change of registration between them.
TEST(RegistryTest, RegisteredServerHasEveryEntry) {
  const std::wstring module = ModulePath();
  ASSERT_FALSE(module.empty()) << "PELMORA_OCX_PATH names the module";
  EXPECT_EQ(Value(CLSID_KEY), L"Pelmora Control");
  EXPECT_EQ(Lower(Value(CLSID_KEY + L"\\InprocServer32")), Lower(module));
  EXPECT_EQ(Value(CLSID_KEY + L"\\InprocServer32", L"ThreadingModel"), L"Apartment");
  EXPECT_EQ(Value(CLSID_KEY + L"\\ProgID"), L"PELMORA.PelmoraCtrl.1");
  EXPECT_EQ(Value(CLSID_KEY + L"\\VersionIndependentProgID"), L"PELMORA.PelmoraCtrl");
  EXPECT_TRUE(KeyExists(CLSID_KEY + L"\\Control"));
  EXPECT_FALSE(KeyExists(CLSID_KEY + L"\\Insertable"));
  // The value is the module path, a comma and a resource number, as in "c:\dir\name.ocx, 1".
  EXPECT_EQ(Lower(Value(CLSID_KEY + L"\\ToolboxBitmap32")), Lower(module + L", 1"));
  // The registry holds the flags as decimal text: 0x20191 is written "131473". The subkey 1 stands
  // for DVASPECT_CONTENT, and the key's own default value serves the other aspects.
  EXPECT_EQ(Value(CLSID_KEY + L"\\MiscStatus\\1"), std::to_wstring(0x20191));
  EXPECT_EQ(Value(CLSID_KEY + L"\\MiscStatus"), std::to_wstring(0x20191));
  EXPECT_EQ(Value(CLSID_KEY + L"\\TypeLib"), L"{8B4C1ED5-9F98-4243-91AB-35D9F10258EE}");
  EXPECT_EQ(Value(CLSID_KEY + L"\\Version"), L"1.0");
  EXPECT_EQ(Value(L"PELMORA.PelmoraCtrl.1"), L"Pelmora Control");
  EXPECT_EQ(Value(L"PELMORA.PelmoraCtrl.1\\CLSID"), L"{4351D421-F56C-4FBE-896E-F9D09019ABA3}");
  EXPECT_EQ(Value(L"PELMORA.PelmoraCtrl"), L"Pelmora Control");
  EXPECT_EQ(Value(L"PELMORA.PelmoraCtrl\\CLSID"), L"{4351D421-F56C-4FBE-896E-F9D09019ABA3}");
  EXPECT_EQ(Value(L"PELMORA.PelmoraCtrl\\CurVer"), L"PELMORA.PelmoraCtrl.1");
  // One component category, "Controls"; not marked safe for scripting or initialisation.
  EXPECT_EQ(Subkeys(CLSID_KEY + L"\\Implemented Categories"),
            std::vector<std::wstring>{CATID_CONTROL});

  // The property page is a COM class of its own, served by the same module.
  const std::wstring page = L"CLSID\\{BBFC6644-1D2F-476F-8BF0-122BAE560EE2}";
  EXPECT_EQ(Value(page), L"Pelmora W\u0142a\u015bciwo\u015bci");
  EXPECT_EQ(Lower(Value(page + L"\\InprocServer32")), Lower(module));
  EXPECT_EQ(Value(L"PELMORA.PelmoraPropPage.1\\CLSID"), L"{BBFC6644-1D2F-476F-8BF0-122BAE560EE2}");

  EXPECT_EQ(Value(TYPELIB_KEY), L"Pelmora ActiveX Control module");
  // Locale subkeys are named in hexadecimal without a prefix: 409 is US English, 0 is neutral.
  EXPECT_EQ(Lower(Value(TYPELIB_KEY + L"\\409\\" + TYPELIB_PLATFORM)), Lower(module));
  EXPECT_EQ(Lower(Value(TYPELIB_KEY + L"\\0\\" + TYPELIB_PLATFORM)), Lower(module));
  // A client that asks for the library without a locale, or in another one, finds it.
  for (const LCID locale : {LCID{0}, LCID{0x0409}, LCID{0x0415}}) {
    CRef<ITypeLib> library;
    // Polish, 0x0415, is not among the locales checked above; the lookup falls back to the neutral
    // entry, 0.
    EXPECT_EQ(LoadRegTypeLib(LIBID_PELMORA, 1, 0, locale, library.Receive()), S_OK) << locale;
  }

  // A client finds the class by either ProgID.
  for (const wchar_t* progId : {L"PELMORA.PelmoraCtrl.1", L"PELMORA.PelmoraCtrl"}) {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
    EXPECT_EQ(GuidText(clsid), L"{4351D421-F56C-4FBE-896E-F9D09019ABA3}");
  }
}

// Expects DllUnregisterServer to have run. The type library is checked at this build's platform
// subkeys, since one library key can hold win32 and win64 side by side.
TEST(RegistryTest, UnregisteredServerLeavesNothing) {
  EXPECT_FALSE(KeyExists(CLSID_KEY));
  EXPECT_FALSE(KeyExists(L"PELMORA.PelmoraCtrl.1"));
  EXPECT_FALSE(KeyExists(L"CLSID\\{BBFC6644-1D2F-476F-8BF0-122BAE560EE2}"));
  EXPECT_FALSE(KeyExists(L"PELMORA.PelmoraPropPage.1"));
  EXPECT_FALSE(KeyExists(TYPELIB_KEY + L"\\409\\" + TYPELIB_PLATFORM));
  EXPECT_FALSE(KeyExists(TYPELIB_KEY + L"\\0\\" + TYPELIB_PLATFORM));
  EXPECT_FALSE(KeyExists(L"PELMORA.PelmoraCtrl"));
  CLSID clsid{};
  // Any result but S_OK will do, as the test does not depend on which error the lookup reports.
  EXPECT_NE(CLSIDFromProgID(L"PELMORA.PelmoraCtrl.1", &clsid), S_OK);
  EXPECT_NE(CLSIDFromProgID(L"PELMORA.PelmoraCtrl", &clsid), S_OK);
}

}  // namespace
}  // namespace pelmora::testing
