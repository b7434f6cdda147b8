// CScriptSite: runs one script file in the system's VBScript or JScript engine (IActiveScript)
// with the host object WScript, and reports the script's errors on the standard error.
//
// Thread rule: made, run and called back on the host's thread only (a single-threaded
// apartment that pumps messages while the script sleeps).
#pragma once

#include <activscp.h>

#include <string>
#include <vector>

#include "tests/win/script_host/host_object.h"

namespace pelmora::script_host {

class CScriptSite : public IActiveScriptSite {
 public:
  CScriptSite(std::wstring scriptPath, std::vector<std::wstring> arguments);

  // Runs the script to its end: 0, or 1 after an error (a script that calls WScript.Quit
  // ends the process there).
  int Run(const std::wstring& language, const std::wstring& code);

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP GetLCID(LCID* lcid) override;
  STDMETHODIMP GetItemInfo(LPCOLESTR name, DWORD mask, IUnknown** item, ITypeInfo** info) override;
  STDMETHODIMP GetDocVersionString(BSTR* version) override;
  STDMETHODIMP OnScriptTerminate(const VARIANT*, const EXCEPINFO*) override;
  STDMETHODIMP OnStateChange(SCRIPTSTATE) override;
  STDMETHODIMP OnScriptError(IActiveScriptError* error) override;
  STDMETHODIMP OnEnterScript() override;
  STDMETHODIMP OnLeaveScript() override;

 private:
  virtual ~CScriptSite();
  std::wstring scriptPath;
  CHostObject* host;
  bool failed = false;
  LONG refs = 1;
};

}  // namespace pelmora::script_host
