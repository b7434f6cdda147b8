// CPelmoraObject: the COM object of the Pelmora control. It owns one CPelmoraCtrl and shows
// it to automation clients: IDispatch (_DPelmora) through the type library, class information,
// the connection point of _DPelmoraEvents, and persistence in streams and property bags.
//
// The object is apartment-threaded: every interface runs on the thread that created it, the
// host's thread, which is also where the control fires its events.
#pragma once

#include <memory>

#include "control/pelmora_ctrl.h"
#include "ocx/com_headers.h"
#include "ocx/com_object.h"
#include "ocx/com_property_exchange.h"
#include "ocx/connection_point.h"
#include "ocx/module.h"
#include "ocx/pelmora_dispatch.h"
#include "ocx/reaper_window.h"
#include "ocx/type_library.h"

namespace pelmora::ocx {

class CPelmoraObject : public IDispatch,
                       public IProvideClassInfo2,
                       public IConnectionPointContainer,
                       public IPersistStreamInit,
                       public IPersistPropertyBag,
                       private CPelmoraEvents {
 public:
  // The class factory's creation function.
  static HRESULT Create(REFIID iid, void** out);

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IDispatch
  STDMETHODIMP GetTypeInfoCount(UINT* count) override;
  STDMETHODIMP GetTypeInfo(UINT index, LCID locale, ITypeInfo** out) override;
  STDMETHODIMP GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale,
                             DISPID* ids) override;
  STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params,
                      VARIANT* result, EXCEPINFO* exception, UINT* argError) override;

  // IProvideClassInfo2
  STDMETHODIMP GetClassInfo(ITypeInfo** out) override;
  STDMETHODIMP GetGUID(DWORD kind, GUID* guid) override;

  // IConnectionPointContainer
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** out) override;
  STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** out) override;

  // IPersist, IPersistStreamInit
  STDMETHODIMP GetClassID(CLSID* clsid) override;
  STDMETHODIMP IsDirty() override;
  STDMETHODIMP Load(LPSTREAM stream) override;
  STDMETHODIMP Save(LPSTREAM stream, BOOL clearDirty) override;
  STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override;
  STDMETHODIMP InitNew() override;

  // IPersistPropertyBag (InitNew is shared with IPersistStreamInit)
  STDMETHODIMP Load(IPropertyBag* bag, IErrorLog* errorLog) override;
  STDMETHODIMP Save(IPropertyBag* bag, BOOL clearDirty, BOOL saveAllProperties) override;

 private:
  CPelmoraObject();
  virtual ~CPelmoraObject();
  HRESULT Initialize();

  // CPelmoraEvents: the control's events, on the host's thread.
  void OnCommEvent(std::int32_t evtype, std::int32_t evdata) override;
  void OnEndRecTransmission(std::int32_t nProtocol) override;
  void OnEndSendTransmission(std::int32_t nProtocol) override;
  void OnErrorTransmission(std::int32_t nerror) override;
  void OnModified() override;
  void Fire(DISPID id, std::initializer_list<std::int32_t> arguments);

  // Loads through exchange; on failure the properties are put back as they were.
  HRESULT LoadProperties(CComPropertyExchange& exchange);

  static const CInterfaceEntry<CPelmoraObject> INTERFACES[];
  CRefCount refs;
  CModuleLock moduleLock;
  CTypeLibrary typeLibrary;
  CComPtr<ITypeInfo> dispatchInfo;
  CComPtr<ITypeInfo> classInfo;
  CConnectionPoint connectionPoint;
  std::unique_ptr<CPelmoraCtrl> control;
  std::unique_ptr<CPelmoraDispatch> dispatch;
  CReaperWindow reaper;  // deletes the object when released during an event
  int firing = 0;        // events being delivered right now
  bool releasedWhileFiring = false;
  bool dirty = false;
};

}  // namespace pelmora::ocx
