// CHostObject: the object a script knows as WScript, with the members of the system's script
// host that the samples use:
//   WScript.CreateObject(progId [, prefix])  a new object; with a prefix its default events
//                                            call the script's procedures prefix + EventName
//   WScript.ConnectObject(object, prefix)    the same for an object made otherwise
//   WScript.Sleep(ms)                        waits, processing the thread's messages: events
//                                            arrive only meanwhile
//   WScript.Echo(text, ...)                  one line on the standard output (UTF-8)
//   WScript.Quit([code])                     ends the host with that exit code
//   WScript.Arguments(i), .Arguments.Count   the command line after the script's name
//   WScript.ScriptName                       the script's file name
//
// Thread rule: made and called on the host's thread only; it holds the script engine without a
// reference (the engine outlives it).
#pragma once

#include <activscp.h>

#include <string>
#include <vector>

#include "tests/win/script_host/dispatch_object.h"
#include "tests/win/script_host/event_relay.h"

namespace pelmora::script_host {

class CHostObject : public CDispatchObject {
 public:
  CHostObject(std::wstring scriptName, std::vector<std::wstring> arguments);
  void SetEngine(IActiveScript* engine) { this->engine = engine; }
  // Disconnects every relay the script asked for.
  void DisconnectAll();

  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* exception, UINT*) override;

 private:
  ~CHostObject() override;
  HRESULT CreateObject(DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception);
  HRESULT ConnectObject(DISPPARAMS* params, EXCEPINFO* exception);
  HRESULT ConnectEvents(IDispatch* object, const std::wstring& prefix, EXCEPINFO* exception);
  HRESULT Arguments(DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception);

  std::wstring scriptName;
  std::vector<std::wstring> arguments;
  IActiveScript* engine = nullptr;
  std::vector<CEventRelay*> relays;
};

// Fills exception for DISP_E_EXCEPTION with the host's own text.
HRESULT HostError(EXCEPINFO* exception, const std::wstring& text);
// Runs on the host's thread: processes its messages for ms milliseconds.
void PumpMessagesFor(DWORD ms);
// Writes a line of UTF-8 to a standard handle.
void WriteLine(DWORD standardHandle, const std::wstring& text);

}  // namespace pelmora::script_host
