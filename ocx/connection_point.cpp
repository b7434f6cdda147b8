// CConnectionPoint: sinks of _DPelmoraEvents and the firing of events.
#include "ocx/connection_point.h"

#include "ocx/com_headers.h"
#include "ocx/enumerator.h"

namespace pelmora::ocx {

// Keeps the list of event sinks and calls them. Advise stores a referenced IDispatch under a
// cookie, Unadvise and DisconnectAll give that reference back, and Fire and EnumConnections work
// on copies of the list. Lifetime is the owner's: AddRef and Release go straight to the containing
// object, so owner is a plain pointer.
CConnectionPoint::CConnectionPoint(IConnectionPointContainer* owner, const IID& eventIid)
    : owner(owner), eventIid(eventIid) {}

CConnectionPoint::~CConnectionPoint() { DisconnectAll(); }

// The connection point is an object of its own identity.
STDMETHODIMP CConnectionPoint::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IConnectionPoint)) {
    return E_NOINTERFACE;
  }
  AddRef();
  *out = static_cast<IConnectionPoint*>(this);
  return S_OK;
}

STDMETHODIMP_(ULONG) CConnectionPoint::AddRef() { return owner->AddRef(); }

STDMETHODIMP_(ULONG) CConnectionPoint::Release() { return owner->Release(); }

STDMETHODIMP CConnectionPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = eventIid;
  return S_OK;
}

STDMETHODIMP CConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (!out) return E_POINTER;
  owner->AddRef();
  *out = owner;
  return S_OK;
}

// A sink implements the event interface, or at least IDispatch
// (the events are plain dispatch calls).
STDMETHODIMP CConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  if (!sink) return E_POINTER;
  IDispatch* dispatch = nullptr;
  // The reference from QueryInterface is kept in sinks until Unadvise or DisconnectAll releases
  // it. On refusal the cookie stays 0, a value the numbering does not start with.
  if (FAILED(sink->QueryInterface(eventIid, reinterpret_cast<void**>(&dispatch))) &&
      FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
    return CONNECT_E_CANNOTCONNECT;
  }
  *cookie = nextCookie++;
  sinks.emplace_back(*cookie, dispatch);
  return S_OK;
}

STDMETHODIMP CConnectionPoint::Unadvise(DWORD cookie) {
  for (auto entry = sinks.begin(); entry != sinks.end(); ++entry) {
    if (entry->first == cookie) {
      IDispatch* sink = entry->second;
      // The entry leaves the list before Release, since the sink's destructor may call back into
      // this object and change sinks.
      sinks.erase(entry);
      sink->Release();
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

STDMETHODIMP CConnectionPoint::EnumConnections(IEnumConnections** out) {
  if (!out) return E_POINTER;
  std::vector<CONNECTDATA> snapshot;
  snapshot.reserve(sinks.size());
  // These pointers are borrowed; the enumerator's constructor takes a reference to each.
  for (const auto& [cookie, sink] : sinks) snapshot.push_back(CONNECTDATA{sink, cookie});
  *out = new CEnumConnections(std::move(snapshot));
  return S_OK;
}

void CConnectionPoint::Fire(DISPID id, const std::vector<std::int32_t>& arguments) {
  // rgvarg holds the arguments last first.
  std::vector<VARIANT> values(arguments.size());
  // With arguments {7, 9} slot starts at 2, so 7 lands in values[1] and 9 in values[0].
  std::size_t slot = values.size();
  for (std::int32_t argument : arguments) {
    VARIANT& value = values[--slot];
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = argument;
  }
  std::vector<CComPtr<IDispatch>> targets;
  targets.reserve(sinks.size());
  for (const auto& entry : sinks) {
    // CComPtr adopts a pointer without counting, hence the AddRef. The copies keep each sink alive
    // if a handler calls Unadvise during the loop below.
    entry.second->AddRef();
    targets.emplace_back(entry.second);
  }
  for (const CComPtr<IDispatch>& target : targets) {
    DISPPARAMS params{values.data(), nullptr, static_cast<UINT>(values.size()), 0};
    VARIANT result;
    VariantInit(&result);
    // The HRESULT is dropped, so a sink that returns a failure does not keep the next ones from
    // being called.
    target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr,
                   nullptr);
    VariantClear(&result);
  }
}

void CConnectionPoint::DisconnectAll() {
  std::vector<std::pair<DWORD, IDispatch*>> dropped;
  // Swapping first leaves sinks empty, so a call back from Release finds no half-released entries.
  dropped.swap(sinks);
  for (auto& entry : dropped) entry.second->Release();
}

}  // namespace pelmora::ocx
