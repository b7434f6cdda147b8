// CRegistrar: the type library, the control class and the property page class.
//
// The control is deliberately not marked safe for scripting or initialisation: it reads and
// writes files and opens serial ports named by its caller.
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
constexpr wchar_t PAGE_PROG_ID[] = L"PELMORA.PelmoraPropPage.1";
constexpr wchar_t THREADING_MODEL[] = L"Apartment";
constexpr DWORD CONTROL_MISC_STATUS = OLEMISC_SETCLIENTSITEFIRST | OLEMISC_ACTIVATEWHENVISIBLE |
                                      OLEMISC_INSIDEOUT | OLEMISC_CANTLINKINSIDE |
                                      OLEMISC_RECOMPOSEONRESIZE;  // 0x20191
static_assert(CONTROL_MISC_STATUS == 0x20191);

#ifdef _WIN64
constexpr SYSKIND LIBRARY_SYSKIND = SYS_WIN64;
#else
constexpr SYSKIND LIBRARY_SYSKIND = SYS_WIN32;
#endif

std::wstring ClassKey(REFCLSID clsid) { return L"CLSID\\" + GuidText(clsid); }

std::wstring TypeLibraryKey() {
  return L"TypeLib\\" + GuidText(LIBID_PELMORALib) + L"\\" + std::to_wstring(TYPE_LIBRARY_MAJOR) +
         L"." + std::to_wstring(TYPE_LIBRARY_MINOR);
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

// Runs on the caller's thread.
HRESULT CRegistrar::Register() {
  HRESULT result = RegisterTypeLibrary();
  if (FAILED(result)) return result;
  result = RegisterControlClass();
  if (FAILED(result)) return result;
  return RegisterPropertyPageClass();
}

// Runs on the caller's thread.
HRESULT CRegistrar::Unregister() {
  const HRESULT result = UnregisterTypeLibrary();
  if (FAILED(result)) return result;
  return UnregisterClasses();
}

// Runs on the caller's thread. The library is registered from the module itself, without a
// help directory.
HRESULT CRegistrar::RegisterTypeLibrary() {
  const std::wstring path = CModule::Instance().Path();
  CComPtr<ITypeLib> library;
  if (path.empty() || FAILED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.Receive()))) {
    return SELFREG_E_TYPELIB;
  }
  std::wstring modulePath = path;
  if (FAILED(RegisterTypeLib(library.Get(), modulePath.data(), nullptr))) return SELFREG_E_TYPELIB;
  return S_OK;
}

// Runs on the caller's thread. A library that is not registered is already gone.
HRESULT CRegistrar::UnregisterTypeLibrary() {
  if (!CRegistryKey::Exists(HKEY_CLASSES_ROOT, TypeLibraryKey())) return S_OK;
  const HRESULT result = UnRegisterTypeLib(LIBID_PELMORALib, TYPE_LIBRARY_MAJOR, TYPE_LIBRARY_MINOR,
                                           TYPE_LIBRARY_LOCALE, LIBRARY_SYSKIND);
  if (FAILED(result) && result != TYPE_E_REGISTRYACCESS) return SELFREG_E_TYPELIB;
  return S_OK;
}

// Runs on the caller's thread.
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
  writer.Key(HKEY_CLASSES_ROOT, key + L"\\Control", std::wstring());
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
  return writer.Result();
}

// Runs on the caller's thread.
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

// Runs on the caller's thread. The control goes by class identifier and ProgID, the page by
// class identifier (and its ProgID, which this module wrote too).
HRESULT CRegistrar::UnregisterClasses() {
  const std::wstring keys[] = {ClassKey(CLSID_Pelmora), CONTROL_PROG_ID,
                               ClassKey(CLSID_PELMORA_PROP_PAGE), PAGE_PROG_ID};
  for (const std::wstring& key : keys) {
    if (CRegistryKey::DeleteTree(HKEY_CLASSES_ROOT, key) != ERROR_SUCCESS) return SELFREG_E_CLASS;
  }
  return S_OK;
}

}  // namespace pelmora::ocx
