// CEventRelay: the sink that connects an object's default events to a script. Each event
// EventName of the object calls the script's procedure PREFIX + EventName with the event's
// arguments, when the script has one by that name; other events are let pass.
//
// Thread rule: made, connected and called on the host's thread (the object fires its events
// on the thread that made it, while that thread pumps messages).
#pragma once

#include <ocidl.h>

#include <map>
#include <string>

#include "tests/win/script_host/dispatch_object.h"

namespace pelmora::script_host {

class CEventRelay : public CDispatchObject {
 public:
  // Connects script (the script's global dispatch) to the default source of source. Null with
  // the reason in error when the object has no events a script could take.
  static CEventRelay* Connect(IDispatch* source, IDispatch* script, const std::wstring& prefix,
                              std::wstring& error);
  void Disconnect();

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO*, UINT*) override;

 private:
  CEventRelay(IDispatch* script, std::wstring prefix);
  ~CEventRelay() override;
  bool ReadEvents(IDispatch* source, std::wstring& error);

  IDispatch* script;
  std::wstring prefix;
  IID eventIid = IID_NULL;
  std::map<DISPID, std::wstring> eventNames;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
};

}  // namespace pelmora::script_host
