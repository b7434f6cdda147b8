// CRegistrar: the type library, the control class and the property page class.
//
// The control is deliberately not marked safe for scripting or initialisation: it reads and
// writes files and opens serial ports named by its caller. Its one component category is
// "Controls", which form designers list.
//
// The x86 and x64 builds register side by side on a 64-bit system. Class keys live in each
// build's own registry view; the ProgIDs and the type library's key are shared by both views.
// So a build's unregistration removes the shared entries only when the other build is not
// registered, and of the type library only its own platform's paths.
#include "ocx/registrar.h"

#include "ocx/com_headers.h"
#include "ocx/com_object.h"
#include "ocx/guids.h"
#include "ocx/module.h"
#include "ocx/registry_key.h"
#include "resources/resource_ids.h"

namespace pelmora::ocx {

namespace {

constexpr wchar_t CONTROL_PROG_ID[] = L"PELMORA.PelmoraCtrl.1";
constexpr wchar_t CONTROL_INDEPENDENT_PROG_ID[] = L"PELMORA.PelmoraCtrl";
// CATID_Control, the "Controls" category.
constexpr wchar_t CONTROL_CATEGORY[] = L"{40FC6ED4-2438-11CF-A3DB-080036F12502}";
// The locales the type library is registered under: its own, and the neutral one that
// LoadRegTypeLib(..., 0, ...) asks for.
constexpr LCID LIBRARY_LOCALES[] = {TYPE_LIBRARY_LOCALE, LOCALE_NEUTRAL};
constexpr wchar_t PAGE_PROG_ID[] = L"PELMORA.PelmoraPropPage.1";
constexpr wchar_t THREADING_MODEL[] = L"Apartment";
constexpr DWORD CONTROL_MISC_STATUS = OLEMISC_SETCLIENTSITEFIRST | OLEMISC_ACTIVATEWHENVISIBLE |
                                      OLEMISC_INSIDEOUT | OLEMISC_CANTLINKINSIDE |
                                      OLEMISC_RECOMPOSEONRESIZE;  // 0x20191
static_assert(CONTROL_MISC_STATUS == 0x20191);

#ifdef _WIN64
constexpr wchar_t LIBRARY_PLATFORM[] = L"win64";
// The registry view of the other build (x86 beside this x64 one).
constexpr REGSAM OTHER_VIEW = KEY_WOW64_32KEY;
#else
constexpr wchar_t LIBRARY_PLATFORM[] = L"win32";
// On a 32-bit system the flag is ignored and names this build's own view.
constexpr REGSAM OTHER_VIEW = KEY_WOW64_64KEY;
#endif

std::wstring ClassKey(REFCLSID clsid) { return L"CLSID\\" + GuidText(clsid); }

std::wstring TypeLibraryKey() {
  return L"TypeLib\\" + GuidText(LIBID_PELMORALib) + L"\\" + std::to_wstring(TYPE_LIBRARY_MAJOR) +
         L"." + std::to_wstring(TYPE_LIBRARY_MINOR);
}

// "409", "0": a locale's key below the library's version key.
std::wstring LocaleKeyName(LCID locale) {
  wchar_t text[16] = {};
  swprintf(text, 16, L"%lX", static_cast<unsigned long>(locale));
  return text;
}

// Whether the class is registered in the other build's registry view. The merged view
// HKEY_CLASSES_ROOT does not take a view flag everywhere; the two stores it merges do.
bool OtherBuildHasClass(REFCLSID clsid) {
  const std::wstring path = L"Software\\Classes\\" + ClassKey(clsid);
  for (const HKEY store : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(store, path.c_str(), 0, KEY_READ | OTHER_VIEW, &opened) == ERROR_SUCCESS) {
      RegCloseKey(opened);
      return true;
    }
  }
  return false;
}

// Whether key holds a subkey other than the given ones.
bool HasSubkeyBesides(HKEY parent, const std::wstring& path,
                      std::initializer_list<const wchar_t*> ignored) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  bool found = false;
  wchar_t name[256];
  for (DWORD index = 0; !found; ++index) {
    DWORD length = 256;
    if (RegEnumKeyExW(opened, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    found = true;
    for (const wchar_t* skip : ignored) {
      if (_wcsicmp(name, skip) == 0) found = false;
    }
  }
  RegCloseKey(opened);
  return found;
}

// Writes every entry or reports the first that fails.
class CClassWriter {
 public:
  bool Key(HKEY parent, const std::wstring& path, const std::wstring& value) {
    if (!ok) return false;
    CRegistryKey key;
    ok = key.Create(parent, path) == ERROR_SUCCESS && key.SetString(std::wstring(), value) == 0;
    return ok;
  }
  bool Value(HKEY parent, const std::wstring& path, const std::wstring& name,
             const std::wstring& value) {
    if (!ok) return false;
    CRegistryKey key;
    ok = key.Create(parent, path) == ERROR_SUCCESS && key.SetString(name, value) == 0;
    return ok;
  }
  HRESULT Result() const { return ok ? S_OK : SELFREG_E_CLASS; }

 private:
  bool ok = true;
};

}  // namespace

std::wstring GuidText(REFGUID guid) {
  wchar_t text[40] = {};
  StringFromGUID2(guid, text, 40);
  return text;
}

HRESULT CRegistrar::Register() {
  HRESULT result = RegisterTypeLibrary();
  if (FAILED(result)) return result;
  result = RegisterControlClass();
  if (FAILED(result)) return result;
  return RegisterPropertyPageClass();
}

HRESULT CRegistrar::Unregister() {
  const HRESULT result = UnregisterTypeLibrary();
  if (FAILED(result)) return result;
  return UnregisterClasses();
}

// The library is registered from the module itself, without a help directory.
HRESULT CRegistrar::RegisterTypeLibrary() {
  const std::wstring path = CModule::Instance().Path();
  CComPtr<ITypeLib> library;
  if (path.empty() || FAILED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.Receive()))) {
    return SELFREG_E_TYPELIB;
  }
  std::wstring modulePath = path;
  if (FAILED(RegisterTypeLib(library.Get(), modulePath.data(), nullptr))) return SELFREG_E_TYPELIB;
  CClassWriter writer;
  for (const LCID locale : LIBRARY_LOCALES) {
    writer.Key(HKEY_CLASSES_ROOT,
               TypeLibraryKey() + L"\\" + LocaleKeyName(locale) + L"\\" + LIBRARY_PLATFORM, path);
  }
  return writer.Result() == S_OK ? S_OK : SELFREG_E_TYPELIB;
}

// A library that is not registered is already gone. This build's paths go; the version key
// and the interfaces' entries go with the last platform registered.
HRESULT CRegistrar::UnregisterTypeLibrary() {
  const std::wstring version = TypeLibraryKey();
  if (!CRegistryKey::Exists(HKEY_CLASSES_ROOT, version)) return S_OK;
  for (const LCID locale : LIBRARY_LOCALES) {
    const std::wstring localeKey = version + L"\\" + LocaleKeyName(locale);
    if (CRegistryKey::DeleteTree(HKEY_CLASSES_ROOT, localeKey + L"\\" + LIBRARY_PLATFORM) !=
        ERROR_SUCCESS) {
      return SELFREG_E_TYPELIB;
    }
    if (!HasSubkeyBesides(HKEY_CLASSES_ROOT, localeKey, {}) &&
        CRegistryKey::DeleteTree(HKEY_CLASSES_ROOT, localeKey) != ERROR_SUCCESS) {
      return SELFREG_E_TYPELIB;
    }
  }
  if (HasSubkeyBesides(HKEY_CLASSES_ROOT, version, {L"FLAGS", L"HELPDIR"})) return S_OK;
  const std::wstring interfaces[] = {L"Interface\\" + GuidText(DIID__DPelmora),
                                     L"Interface\\" + GuidText(DIID__DPelmoraEvents)};
  for (const std::wstring& key : interfaces) {
    if (CRegistryKey::DeleteTree(HKEY_CLASSES_ROOT, key) != ERROR_SUCCESS) return SELFREG_E_TYPELIB;
  }
  if (CRegistryKey::DeleteTree(HKEY_CLASSES_ROOT, version) != ERROR_SUCCESS) {
    return SELFREG_E_TYPELIB;
  }
  if (!HasSubkeyBesides(HKEY_CLASSES_ROOT, L"TypeLib\\" + GuidText(LIBID_PELMORALib), {})) {
    CRegistryKey::DeleteTree(HKEY_CLASSES_ROOT, L"TypeLib\\" + GuidText(LIBID_PELMORALib));
  }
  return S_OK;
}

HRESULT CRegistrar::RegisterControlClass() {
  const std::wstring path = CModule::Instance().Path();
  const std::wstring typeName = CModule::Instance().LoadText(IDS_CONTROL_TYPE_NAME);
  if (path.empty() || typeName.empty()) return SELFREG_E_CLASS;
  const std::wstring key = ClassKey(CLSID_Pelmora);
  const std::wstring miscStatus = std::to_wstring(CONTROL_MISC_STATUS);
  CClassWriter writer;
  writer.Key(HKEY_CLASSES_ROOT, key, typeName);
  writer.Key(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", path);
  writer.Value(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", L"ThreadingModel", THREADING_MODEL);
  writer.Key(HKEY_CLASSES_ROOT, key + L"\\ProgID", CONTROL_PROG_ID);
  writer.Key(HKEY_CLASSES_ROOT, key + L"\\VersionIndependentProgID", CONTROL_INDEPENDENT_PROG_ID);
  writer.Key(HKEY_CLASSES_ROOT, key + L"\\Control", std::wstring());
  writer.Key(HKEY_CLASSES_ROOT, key + L"\\Implemented Categories\\" + CONTROL_CATEGORY,
             std::wstring());
  writer.Key(HKEY_CLASSES_ROOT, key + L"\\ToolboxBitmap32",
             path + L", " + std::to_wstring(IDB_TOOLBOX));
  writer.Key(HKEY_CLASSES_ROOT, key + L"\\MiscStatus", miscStatus);
  writer.Key(HKEY_CLASSES_ROOT, key + L"\\MiscStatus\\1", miscStatus);
  writer.Key(HKEY_CLASSES_ROOT, key + L"\\TypeLib", GuidText(LIBID_PELMORALib));
  writer.Key(HKEY_CLASSES_ROOT, key + L"\\Version",
             std::to_wstring(TYPE_LIBRARY_MAJOR) + L"." + std::to_wstring(TYPE_LIBRARY_MINOR));
  writer.Key(HKEY_CLASSES_ROOT, CONTROL_PROG_ID, typeName);
  writer.Key(HKEY_CLASSES_ROOT, std::wstring(CONTROL_PROG_ID) + L"\\CLSID",
             GuidText(CLSID_Pelmora));
  writer.Key(HKEY_CLASSES_ROOT, CONTROL_INDEPENDENT_PROG_ID, typeName);
  writer.Key(HKEY_CLASSES_ROOT, std::wstring(CONTROL_INDEPENDENT_PROG_ID) + L"\\CLSID",
             GuidText(CLSID_Pelmora));
  writer.Key(HKEY_CLASSES_ROOT, std::wstring(CONTROL_INDEPENDENT_PROG_ID) + L"\\CurVer",
             CONTROL_PROG_ID);
  return writer.Result();
}

HRESULT CRegistrar::RegisterPropertyPageClass() {
  const std::wstring path = CModule::Instance().Path();
  const std::wstring typeName = CModule::Instance().LoadText(IDS_PAGE_TYPE_NAME);
  if (path.empty() || typeName.empty()) return SELFREG_E_CLASS;
  const std::wstring key = ClassKey(CLSID_PELMORA_PROP_PAGE);
  CClassWriter writer;
  writer.Key(HKEY_CLASSES_ROOT, key, typeName);
  writer.Key(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", path);
  writer.Value(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", L"ThreadingModel", THREADING_MODEL);
  writer.Key(HKEY_CLASSES_ROOT, key + L"\\ProgID", PAGE_PROG_ID);
  writer.Key(HKEY_CLASSES_ROOT, PAGE_PROG_ID, typeName);
  writer.Key(HKEY_CLASSES_ROOT, std::wstring(PAGE_PROG_ID) + L"\\CLSID",
             GuidText(CLSID_PELMORA_PROP_PAGE));
  return writer.Result();
}

// The control goes by class identifier and ProgIDs, the page by class identifier (and its
// ProgID, which this module wrote too). The ProgIDs stay while the other build's class is
// registered.
HRESULT CRegistrar::UnregisterClasses() {
  struct CClassKeys {
    REFCLSID clsid;
    std::initializer_list<const wchar_t*> progIds;
  };
  const CClassKeys classes[] = {
      {CLSID_Pelmora, {CONTROL_PROG_ID, CONTROL_INDEPENDENT_PROG_ID}},
      {CLSID_PELMORA_PROP_PAGE, {PAGE_PROG_ID}},
  };
  for (const CClassKeys& entry : classes) {
    if (CRegistryKey::DeleteTree(HKEY_CLASSES_ROOT, ClassKey(entry.clsid)) != ERROR_SUCCESS) {
      return SELFREG_E_CLASS;
    }
    if (OtherBuildHasClass(entry.clsid)) continue;
    for (const wchar_t* progId : entry.progIds) {
      if (CRegistryKey::DeleteTree(HKEY_CLASSES_ROOT, progId) != ERROR_SUCCESS) {
        return SELFREG_E_CLASS;
      }
    }
  }
  return S_OK;
}

}  // namespace pelmora::ocx
