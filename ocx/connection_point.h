// CConnectionPoint: the control's one outgoing interface (_DPelmoraEvents) with any number of
// sinks. It lives inside the control object and shares its reference count, so a sink's
// connection point keeps the control alive.
//
// Threads: the host's thread: connections, disconnections and every event call.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ocx/com_headers.h"
#include "ocx/com_object.h"

namespace pelmora::ocx {

class CConnectionPoint : public IConnectionPoint {
 public:
  // owner is the containing control (not referenced: this object is part of it).
  CConnectionPoint(IConnectionPointContainer* owner, const IID& eventIid);
  ~CConnectionPoint();
  CConnectionPoint(const CConnectionPoint&) = delete;
  CConnectionPoint& operator=(const CConnectionPoint&) = delete;

  // IUnknown: the reference count is the owner's.
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IConnectionPoint
  STDMETHODIMP GetConnectionInterface(IID* iid) override;
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** out) override;
  STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override;
  STDMETHODIMP Unadvise(DWORD cookie) override;
  STDMETHODIMP EnumConnections(IEnumConnections** out) override;

  // Calls the event on every sink, in the order they connected;
  // the arguments are longs, first argument first. Sinks that connect or disconnect from
  // inside a handler take effect for the next event.
  void Fire(DISPID id, const std::vector<std::int32_t>& arguments);
  // Drops every sink (the control is going away).
  void DisconnectAll();

 private:
  IConnectionPointContainer* owner;
  IID eventIid;
  DWORD nextCookie = 1;
  std::vector<std::pair<DWORD, IDispatch*>> sinks;
};

}  // namespace pelmora::ocx
