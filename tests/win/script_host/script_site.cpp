/*
 * Runs a script through COM: Run creates the engine for a ProgID, gives it this site and the name
 * WScript, hands over the text and then connects it, which is when the code executes. Meanwhile
 * the engine calls back into the site: GetItemInfo hands out the host object, and OnScriptError
 * prints a failure and sets failed. Run takes its result from that flag, after which the events
 * are disconnected and the engine closed.
 */
#include "tests/win/script_host/script_site.h"

namespace pelmora::script_host {

namespace {

const wchar_t HOST_NAME[] = L"WScript";

// The parser of the engine of this build's bitness (the import library lacks the 64-bit one).
#ifdef _WIN64
constexpr IID PARSE_IID = {
    0xC7EF7658, 0xE1EE, 0x480E, {0x97, 0xEA, 0xD5, 0x2C, 0xB4, 0xD7, 0x6D, 0x17}};
#else
constexpr IID PARSE_IID = {
    0xBB1A2AE2, 0xA4F9, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
#endif

// Cuts after the last slash of either kind; a path without one comes back whole. For "dir/a.vbs"
// the cut is 3 and the result "a.vbs".
std::wstring NamePart(const std::wstring& path) {
  const std::size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

}  // namespace

// The name is taken from the member, as the parameter has been moved from by then; this relies on
// scriptPath being declared before host.
CScriptSite::CScriptSite(std::wstring scriptPath, std::vector<std::wstring> arguments)
    : scriptPath(std::move(scriptPath)),
      host(new CHostObject(NamePart(this->scriptPath), std::move(arguments))) {}

CScriptSite::~CScriptSite() { host->Release(); }

int CScriptSite::Run(const std::wstring& language, const std::wstring& code) {
  CLSID engineId{};
  if (FAILED(CLSIDFromProgID(language.c_str(), &engineId))) {
    WriteLine(STD_ERROR_HANDLE, L"no script engine " + language);
    return 1;
  }
  IActiveScript* engine = nullptr;
  if (FAILED(CoCreateInstance(engineId, nullptr, CLSCTX_INPROC_SERVER, IID_IActiveScript,
                              reinterpret_cast<void**>(&engine)))) {
    WriteLine(STD_ERROR_HANDLE, L"cannot start the script engine " + language);
    return 1;
  }
  IActiveScriptParse* parser = nullptr;
  // Stops at the first step that fails; parser stays null if the engine lacks the interface, hence
  // the check before its Release.
  bool ready = SUCCEEDED(engine->QueryInterface(PARSE_IID, reinterpret_cast<void**>(&parser))) &&
               SUCCEEDED(engine->SetScriptSite(this)) && SUCCEEDED(parser->InitNew()) &&
               SUCCEEDED(engine->AddNamedItem(HOST_NAME, SCRIPTITEM_ISVISIBLE));
  host->SetEngine(engine);
  if (ready) {
    EXCEPINFO exception{};
    ready = SUCCEEDED(parser->ParseScriptText(code.c_str(), nullptr, nullptr, nullptr, 0, 0, 0,
                                              nullptr, &exception));
    // The script's own code runs now; its failures come to OnScriptError.
    if (ready) ready = SUCCEEDED(engine->SetScriptState(SCRIPTSTATE_CONNECTED));
  }
  // A script error has already been printed by OnScriptError, so only a failure without one is
  // reported here.
  if (!ready && !failed) WriteLine(STD_ERROR_HANDLE, L"the script engine refused the script");
  // The host lets go of its relays and its uncounted engine pointer while the engine is still
  // alive.
  host->DisconnectAll();
  host->SetEngine(nullptr);
  engine->Close();
  if (parser) parser->Release();
  engine->Release();
  return ready && !failed ? 0 : 1;
}

STDMETHODIMP CScriptSite::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IActiveScriptSite) {
    *out = static_cast<IActiveScriptSite*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CScriptSite::AddRef() { return static_cast<ULONG>(++refs); }

STDMETHODIMP_(ULONG) CScriptSite::Release() {
  // Kept in a local because refs is gone once the object has deleted itself.
  const LONG left = --refs;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

STDMETHODIMP CScriptSite::GetLCID(LCID*) { return E_NOTIMPL; }

STDMETHODIMP CScriptSite::GetItemInfo(LPCOLESTR name, DWORD mask, IUnknown** item,
                                      ITypeInfo** info) {
  if (item) *item = nullptr;
  if (info) *info = nullptr;
  if (CompareStringOrdinal(name, -1, HOST_NAME, -1, TRUE) != CSTR_EQUAL) {
    return TYPE_E_ELEMENTNOTFOUND;
  }
  if (mask & SCRIPTINFO_ITYPEINFO) return TYPE_E_ELEMENTNOTFOUND;  // it has none
  if ((mask & SCRIPTINFO_IUNKNOWN) && item) {
    *item = static_cast<IDispatch*>(host);
    // The caller gets a reference of its own; the site's stays until the destructor.
    host->AddRef();
  }
  return S_OK;
}

STDMETHODIMP CScriptSite::GetDocVersionString(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP CScriptSite::OnScriptTerminate(const VARIANT*, const EXCEPINFO*) { return S_OK; }
STDMETHODIMP CScriptSite::OnStateChange(SCRIPTSTATE) { return S_OK; }
STDMETHODIMP CScriptSite::OnEnterScript() { return S_OK; }
STDMETHODIMP CScriptSite::OnLeaveScript() { return S_OK; }

// "script.vbs(12, 5): description (0x800A01A8)", as the system's host words it.
STDMETHODIMP CScriptSite::OnScriptError(IActiveScriptError* error) {
  failed = true;
  EXCEPINFO exception{};
  DWORD context = 0;
  ULONG line = 0;
  LONG column = 0;
  if (error) {
    error->GetExceptionInfo(&exception);
    // An engine may leave the strings unset until this callback fills them, so it runs before the
    // description is read.
    if (exception.pfnDeferredFillIn) exception.pfnDeferredFillIn(&exception);
    error->GetSourcePosition(&context, &line, &column);
  }
  std::wstring text = NamePart(scriptPath) + L"(" + std::to_wstring(line + 1) + L", " +
                      std::to_wstring(column + 1) + L"): ";
  text += exception.bstrDescription ? std::wstring(exception.bstrDescription) : L"script error";
  wchar_t code[16] = {};
  wsprintfW(code, L" (0x%08lX)", static_cast<unsigned long>(exception.scode));
  WriteLine(STD_ERROR_HANDLE, text + code);
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrHelpFile);
  return S_OK;
}

}  // namespace pelmora::script_host
