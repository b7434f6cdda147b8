// CPelmoraObject: identity, dispatch, class information, events and persistence.
#include "ocx/pelmora_object.h"

#include <new>

#include "ocx/bag_property_exchange.h"
#include "ocx/com_headers.h"
#include "ocx/enumerator.h"
#include "ocx/guids.h"
#include "ocx/stream_property_exchange.h"

namespace pelmora::ocx {

namespace {

// DISPIDs of _DPelmoraEvents.
constexpr DISPID EVENT_COMM = 1;
constexpr DISPID EVENT_END_REC = 2;
constexpr DISPID EVENT_END_SEND = 3;
constexpr DISPID EVENT_ERROR = 4;

}  // namespace

// Maps an interface id to the base class whose pointer is returned. The object has many IUnknown
// bases, so every row must name one base to cast through. Related ids share a base: IPersist is
// served by IPersistStreamInit, and IOleWindow by IOleInPlaceObject, although
// IOleInPlaceActiveObject derives from it as well.
const CInterfaceEntry<CPelmoraObject> CPelmoraObject::INTERFACES[] = {
    {&IID_IDispatch, AsInterface<IDispatch, CPelmoraObject>},
    {&DIID__DPelmora, AsInterface<IDispatch, CPelmoraObject>},
    {&IID_IProvideClassInfo, AsInterface<IProvideClassInfo2, CPelmoraObject>},
    {&IID_IProvideClassInfo2, AsInterface<IProvideClassInfo2, CPelmoraObject>},
    {&IID_IConnectionPointContainer, AsInterface<IConnectionPointContainer, CPelmoraObject>},
    {&IID_IPersist, AsInterface<IPersistStreamInit, CPelmoraObject>},
    {&IID_IPersistStreamInit, AsInterface<IPersistStreamInit, CPelmoraObject>},
    // IPersistStreamInit begins with the methods of IPersistStream, in the same order.
    {&IID_IPersistStream, AsInterface<IPersistStreamInit, CPelmoraObject>},
    {&IID_IPersistPropertyBag, AsInterface<IPersistPropertyBag, CPelmoraObject>},
    {&IID_IOleObject, AsInterface<IOleObject, CPelmoraObject>},
    {&IID_IOleWindow, AsInterface<IOleInPlaceObject, CPelmoraObject>},
    {&IID_IOleInPlaceObject, AsInterface<IOleInPlaceObject, CPelmoraObject>},
    {&IID_IOleInPlaceActiveObject, AsInterface<IOleInPlaceActiveObject, CPelmoraObject>},
    {&IID_IOleControl, AsInterface<IOleControl, CPelmoraObject>},
    {&IID_IViewObject, AsInterface<IViewObject2, CPelmoraObject>},
    {&IID_IViewObject2, AsInterface<IViewObject2, CPelmoraObject>},
    {&IID_ISpecifyPropertyPages, AsInterface<ISpecifyPropertyPages, CPelmoraObject>},
    {&IID_IPerPropertyBrowsing, AsInterface<IPerPropertyBrowsing, CPelmoraObject>},
};

HRESULT CPelmoraObject::Create(REFIID iid, void** out) {
  auto* object = new (std::nothrow) CPelmoraObject();
  if (!object) return E_OUTOFMEMORY;
  HRESULT result = object->Initialize();
  // On success the caller now holds a reference of its own, so the Release below just gives up the
  // creation reference. After a failure that same Release deletes the object.
  if (SUCCEEDED(result)) result = object->QueryInterface(iid, out);
  object->Release();
  return result;
}

CPelmoraObject::CPelmoraObject()
    : connectionPoint(static_cast<IConnectionPointContainer*>(this), DIID__DPelmoraEvents) {}

// The control goes first: its destructor waits for a running worker
// and may still deliver nothing but sent messages.
CPelmoraObject::~CPelmoraObject() {
  // The window's destructor drops its callback before destroying the window, so OnWindowDestroyed
  // does not run on this half-destroyed object.
  inPlaceWindow.reset();
  // The control is null when Initialize failed before creating it. Otherwise the sink is removed
  // so that the control's own destruction raises no events here.
  if (control) control->SetEventSink(nullptr);
  // The dispatcher and the browsing helper hold plain references to the control and therefore go
  // before it.
  dispatch.reset();
  browsing.reset();
  control.reset();
  connectionPoint.DisconnectAll();
}

HRESULT CPelmoraObject::Initialize() {
  // Done before anything else is created, so that the code stays mapped even if the host later
  // unloads the module.
  CModule::Instance().Pin();
  HRESULT result = typeLibrary.Load();
  if (FAILED(result)) return result;
  if (FAILED(result = typeLibrary.GetTypeInfo(DIID__DPelmora, dispatchInfo.Receive()))) {
    return result;
  }
  if (FAILED(result = typeLibrary.GetTypeInfo(CLSID_Pelmora, classInfo.Receive()))) return result;
  // Created before the control, so the deferred delete in Fire has its window by the time events
  // can occur. GetLastError is read at once, before another call can overwrite it.
  if (!reaper.Create()) return HRESULT_FROM_WIN32(GetLastError());
  // CPelmoraEvents is a private base; the conversion is allowed because it is made inside a member
  // function.
  control = std::make_unique<CPelmoraCtrl>(static_cast<CPelmoraEvents*>(this));
  // The dispatcher receives a bare ITypeInfo pointer, which the dispatchInfo member keeps alive.
  dispatch =
      std::make_unique<CPelmoraDispatch>(*control, dispatchInfo.Get(), [this] { ShowAboutBox(); });
  browsing = std::make_unique<CPropertyBrowsing>(*control);
  // This creates just the wrapper object. There is no window handle until its Create is called,
  // and its other methods do nothing until then.
  inPlaceWindow = std::make_unique<CInPlaceWindow>(*control, [this] { OnWindowDestroyed(); });
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// IUnknown

STDMETHODIMP CPelmoraObject::QueryInterface(REFIID iid, void** out) {
  return QueryInterfaceFromTable(this, INTERFACES, iid, out);
}

STDMETHODIMP_(ULONG) CPelmoraObject::AddRef() { return refs.AddRef(); }

// A host that lets go of the control inside an event handler has
// the object deleted once the event has returned through the control.
STDMETHODIMP_(ULONG) CPelmoraObject::Release() {
  const ULONG count = refs.Release();
  if (count == 0) {
    // The last reference went away inside an event handler, so Fire and the control are still on
    // the stack. Deleting now would return into freed memory; the flag leaves the deletion to
    // Fire.
    if (firing > 0) {
      releasedWhileFiring = true;
    } else {
      delete this;
    }
  }
  // Returns the local copy, because the object and its counter may already be gone.
  return count;
}

// ---------------------------------------------------------------------------------------------
// IDispatch

STDMETHODIMP CPelmoraObject::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

STDMETHODIMP CPelmoraObject::GetTypeInfo(UINT index, LCID, ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // GetTypeInfoCount reports one description, so 0 is the one valid index.
  if (index != 0) return DISP_E_BADINDEX;
  *out = dispatchInfo.CopyOut();
  return S_OK;
}

STDMETHODIMP CPelmoraObject::GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID,
                                           DISPID* ids) {
  return dispatch->GetIDsOfNames(iid, names, count, ids);
}

STDMETHODIMP CPelmoraObject::Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* params,
                                    VARIANT* result, EXCEPINFO* exception, UINT* argError) {
  // A method may pump messages and so deliver an event: the object stays alive until the
  // call returns.
  AddRef();
  const HRESULT outcome = dispatch->Invoke(id, iid, flags, params, result, exception, argError);
  // May delete the object, which is why the outcome was saved in a local and no member is used
  // after this.
  Release();
  return outcome;
}

// ---------------------------------------------------------------------------------------------
// IProvideClassInfo2

STDMETHODIMP CPelmoraObject::GetClassInfo(ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = classInfo.CopyOut();
  return S_OK;
}

STDMETHODIMP CPelmoraObject::GetGUID(DWORD kind, GUID* guid) {
  if (!guid) return E_POINTER;
  if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
    *guid = GUID_NULL;
    return E_INVALIDARG;
  }
  *guid = DIID__DPelmoraEvents;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// IConnectionPointContainer

STDMETHODIMP CPelmoraObject::EnumConnectionPoints(IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  *out = new CEnumConnectionPoints({&connectionPoint});
  return S_OK;
}

STDMETHODIMP CPelmoraObject::FindConnectionPoint(REFIID iid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // There is a single outgoing interface, and asking for another id is an ordinary refusal with a
  // null out pointer.
  if (!IsEqualIID(iid, DIID__DPelmoraEvents)) return CONNECT_E_NOCONNECTION;
  connectionPoint.AddRef();
  *out = &connectionPoint;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Events

void CPelmoraObject::OnCommEvent(std::int32_t evtype, std::int32_t evdata) {
  Fire(EVENT_COMM, {evtype, evdata});
}

void CPelmoraObject::OnEndRecTransmission(std::int32_t nProtocol) {
  Fire(EVENT_END_REC, {nProtocol});
}

void CPelmoraObject::OnEndSendTransmission(std::int32_t nProtocol) {
  Fire(EVENT_END_SEND, {nProtocol});
}

void CPelmoraObject::OnErrorTransmission(std::int32_t nerror) { Fire(EVENT_ERROR, {nerror}); }

void CPelmoraObject::OnModified() { dirty = true; }

void CPelmoraObject::OnRepaintRequested() {
  inPlaceWindow->Invalidate();
  // The container is told as well, since it may draw the control itself without a window. The
  // aspects are bits: a sink registered for DVASPECT_ICON alone gives 4 & 1 = 0 and is not called.
  // The index -1 stands for the whole view.
  if (viewSink && (viewAspects & DVASPECT_CONTENT)) viewSink->OnViewChange(DVASPECT_CONTENT, -1);
}

// Inside the control's message handling. While the container has
// the events frozen they wait, in order, for it to thaw them.
void CPelmoraObject::Fire(DISPID id, std::initializer_list<std::int32_t> arguments) {
  if (frozen > 0) {
    // The values are copied into a vector, because the storage behind an initializer_list ends
    // with the call.
    heldEvents.emplace_back(id, std::vector<std::int32_t>(arguments));
    return;
  }
  // A count and not a flag, since a handler can call a method that raises another event. The count
  // then goes 1, 2, 1, 0.
  ++firing;
  connectionPoint.Fire(id, std::vector<std::int32_t>(arguments));
  --firing;
  // Deletion waits for the outermost event; at an inner one the count is still above 0 and
  // handlers further up the stack are running.
  if (firing == 0 && releasedWhileFiring) {
    releasedWhileFiring = false;
    // The control is still on the stack: delete the object from the next dispatch.
    if (!reaper.Post([](void* object) { delete static_cast<CPelmoraObject*>(object); }, this)) {
      releasedWhileFiring = true;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Persistence

STDMETHODIMP CPelmoraObject::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID_Pelmora;
  return S_OK;
}

// Both codes are success codes, so a caller has to compare with S_OK; SUCCEEDED would be true
// either way.
STDMETHODIMP CPelmoraObject::IsDirty() { return dirty ? S_OK : S_FALSE; }

// Saves the current properties to memory, then loads from the given exchange. If that reports a
// failure partway, the saved values are loaded back, so the control does not keep a mixture of old
// and new settings.
HRESULT CPelmoraObject::LoadProperties(CComPropertyExchange& exchange) {
  CMemoryPropertyExchange::Store before;
  CMemoryPropertyExchange keep(ExchangeMode::Save, before);
  control->DoPropExchange(keep);
  control->DoPropExchange(exchange);
  if (FAILED(exchange.Result())) {
    CMemoryPropertyExchange restore(ExchangeMode::Load, before);
    control->DoPropExchange(restore);
    return exchange.Result();
  }
  // Cleared after the exchange, so a mark set through OnModified during loading disappears too.
  dirty = false;
  return S_OK;
}

STDMETHODIMP CPelmoraObject::Load(LPSTREAM stream) {
  if (!stream) return E_POINTER;
  CStreamPropertyExchange exchange(ExchangeMode::Load);
  // The stream is read before the control is involved, so a read error returns with the properties
  // untouched and no restore is needed.
  const HRESULT read = exchange.ReadFrom(stream);
  if (FAILED(read)) return read;
  return LoadProperties(exchange);
}

STDMETHODIMP CPelmoraObject::Save(LPSTREAM stream, BOOL clearDirty) {
  if (!stream) return E_POINTER;
  CStreamPropertyExchange exchange(ExchangeMode::Save);
  control->DoPropExchange(exchange);
  const HRESULT written = exchange.WriteTo(stream);
  // A failed write keeps the mark, and so does a caller that saves a copy and passes FALSE for
  // clearDirty.
  if (SUCCEEDED(written) && clearDirty) dirty = false;
  return written;
}

STDMETHODIMP CPelmoraObject::GetSizeMax(ULARGE_INTEGER* size) {
  if (!size) return E_POINTER;
  CStreamPropertyExchange exchange(ExchangeMode::Save);
  // Runs a full save into memory that is not written anywhere, just to learn its size for the
  // current property values.
  control->DoPropExchange(exchange);
  size->QuadPart = exchange.Size();
  return S_OK;
}

// A new control: every persisted property takes its default.
STDMETHODIMP CPelmoraObject::InitNew() {
  control->ResetState();
  // Comes after ResetState, so that a change reported during the reset does not leave a new
  // control marked as modified.
  dirty = false;
  return S_OK;
}

STDMETHODIMP CPelmoraObject::Load(IPropertyBag* bag, IErrorLog* errorLog) {
  if (!bag) return E_POINTER;
  // Unlike the stream version there is no separate read step; errors surface through Result inside
  // LoadProperties.
  CBagPropertyExchange exchange(ExchangeMode::Load, bag, errorLog);
  return LoadProperties(exchange);
}

STDMETHODIMP CPelmoraObject::Save(IPropertyBag* bag, BOOL clearDirty, BOOL) {
  if (!bag) return E_POINTER;
  CBagPropertyExchange exchange(ExchangeMode::Save, bag, nullptr);
  control->DoPropExchange(exchange);
  // A failure is returned before dirty is touched, so the changes still count as unsaved.
  if (FAILED(exchange.Result())) return exchange.Result();
  if (clearDirty) dirty = false;
  return S_OK;
}

}  // namespace pelmora::ocx
