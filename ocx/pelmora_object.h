// CPelmoraObject: the COM object of the Pelmora control. It owns one CPelmoraCtrl and shows
// it to automation clients: IDispatch (_DPelmora) through the type library, class information,
// the connection point of _DPelmoraEvents, and persistence in streams and property bags.
//
// The object is apartment-threaded: every interface runs on the thread that created it, the
// host's thread, which is also where the control fires its events.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "control/pelmora_ctrl.h"
#include "ocx/com_headers.h"
#include "ocx/com_object.h"
#include "ocx/com_property_exchange.h"
#include "ocx/connection_point.h"
#include "ocx/in_place_window.h"
#include "ocx/module.h"
#include "ocx/pelmora_dispatch.h"
#include "ocx/property_browsing.h"
#include "ocx/reaper_window.h"
#include "ocx/type_library.h"

namespace pelmora::ocx {

// Connects the COM interfaces a container or script uses with one control object, and carries the
// control's events back out. Create builds the object and Initialize fills in the parts that can
// fail; calls then go on to dispatch, control or inPlaceWindow, which therefore must exist first.
// In the other direction the control calls the private CPelmoraEvents base, whose overrides mark
// the object dirty, ask for a repaint or go through Fire to connectionPoint. The reference count,
// firing and releasedWhileFiring together decide when the object is deleted.
class CPelmoraObject : public IDispatch,
                       public IProvideClassInfo2,
                       public IConnectionPointContainer,
                       public IPersistStreamInit,
                       public IPersistPropertyBag,
                       public IOleObject,
                       public IOleInPlaceObject,
                       public IOleInPlaceActiveObject,
                       public IOleControl,
                       public IViewObject2,
                       public ISpecifyPropertyPages,
                       public IPerPropertyBrowsing,
                       private CPelmoraEvents {
 public:
  // The class factory's creation function.
  static HRESULT Create(REFIID iid, void** out);

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  // Reaching zero deletes the object at once, or after the event when one is being delivered. The
  // caller must not use the pointer afterwards in either case.
  STDMETHODIMP_(ULONG) Release() override;

  // IDispatch
  STDMETHODIMP GetTypeInfoCount(UINT* count) override;
  // Hands out the description of _DPelmora with a reference for the caller; the locale is ignored.
  STDMETHODIMP GetTypeInfo(UINT index, LCID locale, ITypeInfo** out) override;
  STDMETHODIMP GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale,
                             DISPID* ids) override;
  // The iid must be IID_NULL. The object holds a reference to itself during the call, so a handler
  // may release the control while a method is running.
  STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params,
                      VARIANT* result, EXCEPINFO* exception, UINT* argError) override;

  // IProvideClassInfo2
  STDMETHODIMP GetClassInfo(ITypeInfo** out) override;
  // Answers for the default source interface alone, which lets a client find the event interface
  // without reading the type library.
  STDMETHODIMP GetGUID(DWORD kind, GUID* guid) override;

  // IConnectionPointContainer
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** out) override;
  STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** out) override;

  // IPersist, IPersistStreamInit
  STDMETHODIMP GetClassID(CLSID* clsid) override;
  // S_OK means there are unsaved changes, S_FALSE that there are none.
  STDMETHODIMP IsDirty() override;
  // A failed load leaves the previous property values in place.
  STDMETHODIMP Load(LPSTREAM stream) override;
  STDMETHODIMP Save(LPSTREAM stream, BOOL clearDirty) override;
  // Gives the size for the present values; a later change to a string property may alter it.
  STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override;
  // One override serves both persistence interfaces, because they declare the method with the same
  // signature.
  STDMETHODIMP InitNew() override;

  // IPersistPropertyBag (InitNew is shared with IPersistStreamInit)
  STDMETHODIMP Load(IPropertyBag* bag, IErrorLog* errorLog) override;
  STDMETHODIMP Save(IPropertyBag* bag, BOOL clearDirty, BOOL saveAllProperties) override;

  // IOleObject
  STDMETHODIMP SetClientSite(IOleClientSite* site) override;
  STDMETHODIMP GetClientSite(IOleClientSite** site) override;
  STDMETHODIMP SetHostNames(LPCOLESTR application, LPCOLESTR document) override;
  STDMETHODIMP Close(DWORD saveOption) override;
  STDMETHODIMP SetMoniker(DWORD which, IMoniker* moniker) override;
  STDMETHODIMP GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) override;
  STDMETHODIMP InitFromData(IDataObject* data, BOOL creation, DWORD reserved) override;
  STDMETHODIMP GetClipboardData(DWORD reserved, IDataObject** data) override;
  STDMETHODIMP DoVerb(LONG verb, LPMSG message, IOleClientSite* site, LONG index, HWND parent,
                      LPCRECT position) override;
  STDMETHODIMP EnumVerbs(IEnumOLEVERB** verbs) override;
  STDMETHODIMP Update() override;
  STDMETHODIMP IsUpToDate() override;
  STDMETHODIMP GetUserClassID(CLSID* clsid) override;
  STDMETHODIMP GetUserType(DWORD form, LPOLESTR* name) override;
  STDMETHODIMP SetExtent(DWORD aspect, SIZEL* size) override;
  // IViewObject2 declares its own GetExtent with more parameters, so the class has two overloads
  // and each must keep its exact signature to override the right one.
  STDMETHODIMP GetExtent(DWORD aspect, SIZEL* size) override;
  STDMETHODIMP Advise(IAdviseSink* sink, DWORD* cookie) override;
  STDMETHODIMP Unadvise(DWORD cookie) override;
  STDMETHODIMP EnumAdvise(IEnumSTATDATA** advises) override;
  STDMETHODIMP GetMiscStatus(DWORD aspect, DWORD* status) override;
  STDMETHODIMP SetColorScheme(LOGPALETTE* palette) override;

  // IOleWindow, IOleInPlaceObject, IOleInPlaceActiveObject
  STDMETHODIMP GetWindow(HWND* window) override;
  STDMETHODIMP ContextSensitiveHelp(BOOL enter) override;
  STDMETHODIMP InPlaceDeactivate() override;
  STDMETHODIMP UIDeactivate() override;
  STDMETHODIMP SetObjectRects(LPCRECT position, LPCRECT clip) override;
  STDMETHODIMP ReactivateAndUndo() override;
  STDMETHODIMP TranslateAccelerator(LPMSG message) override;
  STDMETHODIMP OnFrameWindowActivate(BOOL activate) override;
  STDMETHODIMP OnDocWindowActivate(BOOL activate) override;
  STDMETHODIMP ResizeBorder(LPCRECT border, IOleInPlaceUIWindow* window, BOOL frame) override;
  STDMETHODIMP EnableModeless(BOOL enable) override;

  // IOleControl
  STDMETHODIMP GetControlInfo(CONTROLINFO* info) override;
  STDMETHODIMP OnMnemonic(MSG* message) override;
  STDMETHODIMP OnAmbientPropertyChange(DISPID id) override;
  // While the frozen count is above zero, Fire puts events into heldEvents instead of delivering
  // them.
  STDMETHODIMP FreezeEvents(BOOL freeze) override;

  // IViewObject, IViewObject2
  STDMETHODIMP Draw(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* device,
                    HDC targetDc, HDC drawDc, LPCRECTL bounds, LPCRECTL windowBounds,
                    BOOL(STDMETHODCALLTYPE* proceed)(ULONG_PTR),
                    ULONG_PTR proceedArgument) override;
  STDMETHODIMP GetColorSet(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* device,
                           HDC targetDc, LOGPALETTE** colors) override;
  STDMETHODIMP Freeze(DWORD aspect, LONG index, void* aspectInfo, DWORD* cookie) override;
  STDMETHODIMP Unfreeze(DWORD cookie) override;
  STDMETHODIMP SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) override;
  STDMETHODIMP GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) override;
  STDMETHODIMP GetExtent(DWORD aspect, LONG index, DVTARGETDEVICE* device, LPSIZEL size) override;

  // ISpecifyPropertyPages
  STDMETHODIMP GetPages(CAUUID* pages) override;

  // IPerPropertyBrowsing (CPropertyBrowsing)
  STDMETHODIMP GetDisplayString(DISPID id, BSTR* text) override;
  STDMETHODIMP MapPropertyToPage(DISPID id, CLSID* page) override;
  STDMETHODIMP GetPredefinedStrings(DISPID id, CALPOLESTR* strings, CADWORD* cookies) override;
  STDMETHODIMP GetPredefinedValue(DISPID id, DWORD cookie, VARIANT* value) override;

 private:
  // Private, so an object comes into being through Create, which also runs Initialize.
  CPelmoraObject();
  // Private, so outside code can neither delete the object nor place one on the stack. Release and
  // the callback that Fire posts do the deleting.
  virtual ~CPelmoraObject();
  // Separate from the constructor because it can fail and has an HRESULT to report. After a
  // failure some members stay null, which the destructor allows for.
  HRESULT Initialize();

  // CPelmoraEvents: the control's events, on the host's thread.
  void OnCommEvent(std::int32_t evtype, std::int32_t evdata) override;
  void OnEndRecTransmission(std::int32_t nProtocol) override;
  void OnEndSendTransmission(std::int32_t nProtocol) override;
  void OnErrorTransmission(std::int32_t nerror) override;
  // Sets the dirty mark without firing an event to the container's sinks.
  void OnModified() override;
  void OnRepaintRequested() override;
  // Takes the arguments in the order in which the event declares them, for example evtype before
  // evdata.
  void Fire(DISPID id, std::initializer_list<std::int32_t> arguments);
  void FireHeldEvents();

  // In-place activation with the container's site; UI activation on top when asked.
  HRESULT InPlaceActivate(IOleClientSite* site, bool uiActivate, HWND parent, LPCRECT position);
  // Called from WM_DESTROY, when the window object still holds its handle; the handle is cleared
  // later, in WM_NCDESTROY.
  void OnWindowDestroyed();
  void ShowPropertyPage(HWND parent);
  // The dispatcher calls this through its showAbout callback when DISPID_ABOUT_BOX is invoked.
  void ShowAboutBox();

  // Loads through exchange; on failure the properties are put back as they were.
  HRESULT LoadProperties(CComPropertyExchange& exchange);

  static const CInterfaceEntry<CPelmoraObject> INTERFACES[];
  CRefCount refs;
  // Keeps CanUnload false while the object exists. Members are destroyed in reverse order, so
  // being declared near the top it is released after the ones below it.
  CModuleLock moduleLock;
  CTypeLibrary typeLibrary;
  // Must outlive dispatch, which keeps the bare pointer.
  CComPtr<ITypeInfo> dispatchInfo;
  CComPtr<ITypeInfo> classInfo;
  // Part of the object and not allocated separately; the destructor disconnects its sinks
  // explicitly.
  CConnectionPoint connectionPoint;
  // The dispatcher, the browsing helper and the window refer to it by plain reference, so the
  // destructor resets those three first.
  std::unique_ptr<CPelmoraCtrl> control;
  std::unique_ptr<CPelmoraDispatch> dispatch;
  std::unique_ptr<CPropertyBrowsing> browsing;
  CReaperWindow reaper;  // deletes the object when released during an event
  // The container.
  CComPtr<IOleClientSite> clientSite;
  CComPtr<IOleInPlaceSite> inPlaceSite;
  CComPtr<IOleAdviseHolder> adviseHolder;
  // Told about repaints when viewAspects includes the content aspect.
  CComPtr<IAdviseSink> viewSink;
  DWORD viewAspects = 0;
  DWORD viewFlags = 0;
  // HIMETRIC has 2540 units to the inch: 5080 / 2540 = 2 and 1270 / 2540 = 0.5.
  SIZEL extent{5080, 1270};  // HIMETRIC: 2 x 0.5 inches
  // The wrapper lives from Initialize to the destructor, while the window inside it can come and
  // go.
  std::unique_ptr<CInPlaceWindow> inPlaceWindow;
  bool inPlaceActive = false;
  bool uiActive = false;
  // Events held back while the container has them frozen, delivered when it thaws them.
  int frozen = 0;
  // An entry holds the DISPID and its own copy of the arguments. New ones are added at the end,
  // which preserves the order of the events.
  std::vector<std::pair<DISPID, std::vector<std::int32_t>>> heldEvents;

  int firing = 0;  // events being delivered right now
  // Set by Release when the count reaches zero during an event and acted on by Fire once firing is
  // back at 0.
  bool releasedWhileFiring = false;
  // Set when the control reports a change; cleared by InitNew, a successful load, or a successful
  // save that asks for it.
  bool dirty = false;
};

}  // namespace pelmora::ocx
