#include "tests/win/script_host/event_relay.h"

namespace pelmora::script_host {

CEventRelay::CEventRelay(IDispatch* script, std::wstring prefix)
    : CDispatchObject({}), script(script), prefix(std::move(prefix)) {
  script->AddRef();
}

CEventRelay::~CEventRelay() {
  Disconnect();
  script->Release();
}

// The source interface that the object's class marks as its default, and its events' names.
bool CEventRelay::ReadEvents(IDispatch* source, std::wstring& error) {
  IProvideClassInfo* provider = nullptr;
  if (FAILED(source->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&provider)))) {
    error = L"the object does not describe its class (no IProvideClassInfo)";
    return false;
  }
  ITypeInfo* coclass = nullptr;
  const HRESULT got = provider->GetClassInfo(&coclass);
  provider->Release();
  if (FAILED(got)) {
    error = L"the object gives no class information";
    return false;
  }
  TYPEATTR* classAttributes = nullptr;
  ITypeInfo* events = nullptr;
  if (SUCCEEDED(coclass->GetTypeAttr(&classAttributes))) {
    for (UINT i = 0; i < classAttributes->cImplTypes && !events; ++i) {
      INT flags = 0;
      HREFTYPE reference = 0;
      if (SUCCEEDED(coclass->GetImplTypeFlags(i, &flags)) &&
          (flags & (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)) ==
              (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE) &&
          SUCCEEDED(coclass->GetRefTypeOfImplType(i, &reference))) {
        coclass->GetRefTypeInfo(reference, &events);
      }
    }
    coclass->ReleaseTypeAttr(classAttributes);
  }
  coclass->Release();
  if (!events) {
    error = L"the object's class has no default source of events";
    return false;
  }
  TYPEATTR* attributes = nullptr;
  if (SUCCEEDED(events->GetTypeAttr(&attributes))) {
    eventIid = attributes->guid;
    for (UINT i = 0; i < attributes->cFuncs; ++i) {
      FUNCDESC* function = nullptr;
      if (FAILED(events->GetFuncDesc(i, &function))) continue;
      BSTR name = nullptr;
      if (SUCCEEDED(events->GetDocumentation(function->memid, &name, nullptr, nullptr, nullptr))) {
        eventNames[function->memid] = std::wstring(name, SysStringLen(name));
        SysFreeString(name);
      }
      events->ReleaseFuncDesc(function);
    }
    events->ReleaseTypeAttr(attributes);
  }
  events->Release();
  return true;
}

CEventRelay* CEventRelay::Connect(IDispatch* source, IDispatch* script, const std::wstring& prefix,
                                  std::wstring& error) {
  CEventRelay* relay = new CEventRelay(script, prefix);
  IConnectionPointContainer* container = nullptr;
  bool connected = relay->ReadEvents(source, error);
  if (connected && FAILED(source->QueryInterface(IID_IConnectionPointContainer,
                                                 reinterpret_cast<void**>(&container)))) {
    error = L"the object has no connection points";
    connected = false;
  }
  if (connected) {
    connected = SUCCEEDED(container->FindConnectionPoint(relay->eventIid, &relay->point)) &&
                SUCCEEDED(relay->point->Advise(static_cast<IDispatch*>(relay), &relay->cookie));
    if (!connected) error = L"the object refused the connection to its events";
    container->Release();
  }
  if (!connected) {
    relay->Release();
    return nullptr;
  }
  return relay;
}

void CEventRelay::Disconnect() {
  if (point) {
    if (cookie) point->Unadvise(cookie);
    point->Release();
  }
  point = nullptr;
  cookie = 0;
}

STDMETHODIMP CEventRelay::QueryInterface(REFIID iid, void** out) {
  if (out && iid == eventIid && iid != IID_NULL) {
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  return CDispatchObject::QueryInterface(iid, out);
}

// An event the script has no procedure for is let pass; a procedure that fails has told the
// host's error report already.
STDMETHODIMP CEventRelay::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                                 EXCEPINFO*, UINT*) {
  if (result) VariantInit(result);
  const auto found = eventNames.find(id);
  if (found == eventNames.end()) return S_OK;
  std::wstring procedure = prefix + found->second;
  LPOLESTR name = procedure.data();
  DISPID target = DISPID_UNKNOWN;
  if (FAILED(script->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &target))) {
    return S_OK;
  }
  DISPPARAMS none{};
  script->Invoke(target, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, params ? params : &none,
                 nullptr, nullptr, nullptr);
  return S_OK;
}

}  // namespace pelmora::script_host
