// CPelmoraObject as an OLE control: client site, verbs, in-place activation, the view for any
// device context, frozen events, property pages and the About box.
#include <memory>

#include "control/pelmora_ctrl.h"  // before the system headers that ocx/ brings
#include "ocx/about_box.h"
#include "ocx/guids.h"
#include "ocx/pelmora_object.h"
#include "platform/win32/hdc_canvas.h"
#include "resources/resource_ids.h"

namespace pelmora::ocx {

namespace {

// Answers the calls a container makes to host the control. DoVerb leads to InPlaceActivate, which
// negotiates with the container's in-place site and then creates or reuses the window;
// InPlaceDeactivate and UIDeactivate undo this, and Close goes through them too. The flags
// inPlaceActive and uiActive record how far activation has gone, so that repeated calls do not
// notify the site twice. SetClientSite must have come first unless the activation brings its own
// site. Drawing is passed on to the control, and held events wait in heldEvents for the last thaw.
constexpr DWORD MISC_STATUS = OLEMISC_SETCLIENTSITEFIRST | OLEMISC_ACTIVATEWHENVISIBLE |
                              OLEMISC_INSIDEOUT | OLEMISC_CANTLINKINSIDE |
                              OLEMISC_RECOMPOSEONRESIZE;
constexpr wchar_t PAGE_FRAME_CAPTION[] = L"Pelmora Control";

}  // namespace

// ---------------------------------------------------------------------------------------------
// IOleObject

STDMETHODIMP CPelmoraObject::SetClientSite(IOleClientSite* site) {
  // The caller lends its pointer, so a reference is taken before the member holds it. Doing this
  // first also covers being handed the site that is already held; a null site just clears the
  // member.
  if (site) site->AddRef();
  clientSite.Reset(site);
  return S_OK;
}

STDMETHODIMP CPelmoraObject::GetClientSite(IOleClientSite** site) {
  if (!site) return E_POINTER;
  *site = clientSite.CopyOut();
  return S_OK;
}

STDMETHODIMP CPelmoraObject::SetHostNames(LPCOLESTR, LPCOLESTR) { return S_OK; }

// The container lets go of the control.
STDMETHODIMP CPelmoraObject::Close(DWORD) {
  // Deactivation comes first, so the window is gone and the in-place site has been told before the
  // advise sinks hear of the close. The holder exists only once Advise has created it.
  InPlaceDeactivate();
  if (adviseHolder) adviseHolder->SendOnClose();
  return S_OK;
}

STDMETHODIMP CPelmoraObject::SetMoniker(DWORD, IMoniker*) { return E_NOTIMPL; }

STDMETHODIMP CPelmoraObject::GetMoniker(DWORD, DWORD, IMoniker** moniker) {
  if (moniker) *moniker = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP CPelmoraObject::InitFromData(IDataObject*, BOOL, DWORD) { return E_NOTIMPL; }

STDMETHODIMP CPelmoraObject::GetClipboardData(DWORD, IDataObject** data) {
  if (data) *data = nullptr;
  return E_NOTIMPL;
}

// The three plain activation verbs share one path and differ from UIACTIVATE only in the flag that
// also claims the user interface. HIDE gives up the user interface but stays in-place active, so a
// later SHOW skips the negotiation with the site and shows the same window.
STDMETHODIMP CPelmoraObject::DoVerb(LONG verb, LPMSG, IOleClientSite* site, LONG, HWND parent,
                                    LPCRECT position) {
  switch (verb) {
    case OLEIVERB_PRIMARY:
    case OLEIVERB_SHOW:
    case OLEIVERB_INPLACEACTIVATE:
      return InPlaceActivate(site, false, parent, position);
    case OLEIVERB_UIACTIVATE:
      return InPlaceActivate(site, true, parent, position);
    case OLEIVERB_HIDE:
      UIDeactivate();
      inPlaceWindow->Show(false);
      return S_OK;
    case OLEIVERB_PROPERTIES:
      ShowPropertyPage(parent);
      return S_OK;
    default:
      // Negative numbers are OLE's predefined verbs, so an unhandled one such as OLEIVERB_OPEN
      // (-2) is reported as not implemented. An unknown verb of the object's own, say 3, gets
      // OLEOBJ_S_INVALIDVERB, which is a success code: FAILED() does not catch it.
      return verb < 0 ? E_NOTIMPL : OLEOBJ_S_INVALIDVERB;
  }
}

STDMETHODIMP CPelmoraObject::EnumVerbs(IEnumOLEVERB** verbs) {
  if (verbs) *verbs = nullptr;
  // Sends the container to the registry for the verb list, so the verbs registered for the class
  // have to match the cases in DoVerb.
  return OLE_S_USEREG;
}

STDMETHODIMP CPelmoraObject::Update() { return S_OK; }

STDMETHODIMP CPelmoraObject::IsUpToDate() { return S_OK; }

STDMETHODIMP CPelmoraObject::GetUserClassID(CLSID* clsid) { return GetClassID(clsid); }

STDMETHODIMP CPelmoraObject::GetUserType(DWORD form, LPOLESTR* name) {
  return OleRegGetUserType(CLSID_Pelmora, form, name);
}

STDMETHODIMP CPelmoraObject::SetExtent(DWORD aspect, SIZEL* size) {
  if (!size) return E_POINTER;
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  // Only remembers the size, which is in HIMETRIC units by OLE convention. The window is not
  // touched here; it moves through SetObjectRects or a new activation.
  extent = *size;
  return S_OK;
}

STDMETHODIMP CPelmoraObject::GetExtent(DWORD aspect, SIZEL* size) {
  if (!size) return E_POINTER;
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  *size = extent;
  return S_OK;
}

STDMETHODIMP CPelmoraObject::Advise(IAdviseSink* sink, DWORD* cookie) {
  // The holder is created on the first connection, which is why the other methods must allow for
  // it being null.
  if (!adviseHolder) {
    const HRESULT created = CreateOleAdviseHolder(adviseHolder.Receive());
    if (FAILED(created)) return created;
  }
  return adviseHolder->Advise(sink, cookie);
}

STDMETHODIMP CPelmoraObject::Unadvise(DWORD cookie) {
  // Without a holder no cookie was ever handed out, so whatever the caller passes cannot name a
  // connection.
  if (!adviseHolder) return OLE_E_NOCONNECTION;
  return adviseHolder->Unadvise(cookie);
}

STDMETHODIMP CPelmoraObject::EnumAdvise(IEnumSTATDATA** advises) {
  if (!advises) return E_POINTER;
  *advises = nullptr;
  // No holder means no connections: success with a null enumerator, which callers must check for.
  if (!adviseHolder) return S_OK;
  return adviseHolder->EnumAdvise(advises);
}

STDMETHODIMP CPelmoraObject::GetMiscStatus(DWORD, DWORD* status) {
  if (!status) return E_POINTER;
  *status = MISC_STATUS;
  return S_OK;
}

STDMETHODIMP CPelmoraObject::SetColorScheme(LOGPALETTE*) { return E_NOTIMPL; }

// The container's in-place site gives the parent window and the
// position; the window is created once and shown again on later activations.
HRESULT CPelmoraObject::InPlaceActivate(IOleClientSite* site, bool uiActivate, HWND parent,
                                        LPCRECT position) {
  // A site passed with the verb takes precedence over the one stored by SetClientSite, but only
  // for this call; it does not replace the stored one.
  IOleClientSite* activeSite = site ? site : clientSite.Get();
  if (!activeSite) return E_UNEXPECTED;
  // The handshake with the site runs once per activation. A later call, for instance UIACTIVATE
  // after SHOW, goes on with the inPlaceSite already held.
  if (!inPlaceActive) {
    CComPtr<IOleInPlaceSite> candidate;
    if (FAILED(activeSite->QueryInterface(IID_IOleInPlaceSite,
                                          reinterpret_cast<void**>(candidate.Receive())))) {
      return E_NOINTERFACE;
    }
    // A site refuses with S_FALSE, which counts as success for FAILED(), hence the comparison with
    // S_OK. The site stays in a local until here, so a refusal leaves the object's state as it
    // was.
    if (candidate->CanInPlaceActivate() != S_OK) return E_FAIL;
    candidate->OnInPlaceActivate();
    inPlaceSite = candidate;
    inPlaceActive = true;
  }
  HWND container = parent;
  // The window passed with the verb is the fallback: activation is given up only if the site fails
  // to name a window and container is null as well.
  if (FAILED(inPlaceSite->GetWindow(&container)) && !container) return E_FAIL;
  CComPtr<IOleInPlaceFrame> frame;
  CComPtr<IOleInPlaceUIWindow> document;
  // The 200 by 24 rectangle is a starting value for callers that pass no position;
  // GetWindowContext may then replace it with the container's own.
  RECT placed = position ? *position : RECT{0, 0, 200, 24};
  RECT clip = placed;
  OLEINPLACEFRAMEINFO frameInfo{};
  frameInfo.cb = sizeof frameInfo;
  if (SUCCEEDED(inPlaceSite->GetWindowContext(frame.Receive(), document.Receive(), &placed, &clip,
                                              &frameInfo))) {
    // GetWindowContext writes into placed, so an explicit position has to be put back afterwards
    // in order to win.
    if (position) placed = *position;
  }
  if (!inPlaceWindow->Handle() && !inPlaceWindow->Create(container, placed)) return E_FAIL;
  // Needed for a reused window, which still has the rectangle of its last activation.
  inPlaceWindow->Move(placed);
  inPlaceWindow->Show(true);
  // Keeps OnUIActivate paired with the single OnUIDeactivate that UIDeactivate sends. Frame and
  // document are tested separately because a container may supply no document window.
  if (uiActivate && !uiActive) {
    inPlaceSite->OnUIActivate();
    uiActive = true;
    if (frame) frame->SetActiveObject(static_cast<IOleInPlaceActiveObject*>(this), nullptr);
    if (document) document->SetActiveObject(static_cast<IOleInPlaceActiveObject*>(this), nullptr);
  }
  return S_OK;
}

// The container destroyed the window (or deactivation did): a
// transfer still running is broken off, as when the control's own window goes.
void CPelmoraObject::OnWindowDestroyed() {
  control->AbandonTransfer();  // the control keeps its message window for later transfers
}

// ---------------------------------------------------------------------------------------------
// IOleInPlaceObject, IOleInPlaceActiveObject

STDMETHODIMP CPelmoraObject::GetWindow(HWND* window) {
  if (!window) return E_POINTER;
  *window = inPlaceWindow->Handle();
  return *window ? S_OK : E_FAIL;
}

STDMETHODIMP CPelmoraObject::ContextSensitiveHelp(BOOL) { return E_NOTIMPL; }

STDMETHODIMP CPelmoraObject::InPlaceDeactivate() {
  if (!inPlaceActive) return S_OK;
  // The order matters: UIDeactivate still needs inPlaceSite, so it runs before the site is let go.
  // The flag is cleared before the window is destroyed, so a nested call made meanwhile returns at
  // once.
  UIDeactivate();
  inPlaceActive = false;
  inPlaceWindow->Destroy();
  // The local reference keeps the site alive through the last notification, while the member is
  // already empty should the container call back in.
  CComPtr<IOleInPlaceSite> site = inPlaceSite;
  inPlaceSite.Reset();
  if (site) site->OnInPlaceDeactivate();
  return S_OK;
}

STDMETHODIMP CPelmoraObject::UIDeactivate() {
  if (!uiActive) return S_OK;
  // Cleared before the site is notified, so that a call back into this method ends at the test
  // above.
  uiActive = false;
  if (inPlaceSite) inPlaceSite->OnUIDeactivate(FALSE);
  return S_OK;
}

STDMETHODIMP CPelmoraObject::SetObjectRects(LPCRECT position, LPCRECT) {
  if (!position) return E_POINTER;
  inPlaceWindow->Move(*position);
  return S_OK;
}

STDMETHODIMP CPelmoraObject::ReactivateAndUndo() { return E_NOTIMPL; }

// S_FALSE says the key was not used, leaving the message to the container.
STDMETHODIMP CPelmoraObject::TranslateAccelerator(LPMSG) { return S_FALSE; }

STDMETHODIMP CPelmoraObject::OnFrameWindowActivate(BOOL) { return S_OK; }

STDMETHODIMP CPelmoraObject::OnDocWindowActivate(BOOL) { return S_OK; }

STDMETHODIMP CPelmoraObject::ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) { return S_OK; }

STDMETHODIMP CPelmoraObject::EnableModeless(BOOL) { return S_OK; }

// ---------------------------------------------------------------------------------------------
// IOleControl

STDMETHODIMP CPelmoraObject::GetControlInfo(CONTROLINFO* info) {
  if (!info) return E_POINTER;
  info->hAccel = nullptr;
  info->cAccel = 0;
  info->dwFlags = 0;
  return S_OK;
}

STDMETHODIMP CPelmoraObject::OnMnemonic(MSG*) { return E_NOTIMPL; }

// The face depends on no ambient property; a repaint picks up whatever changed.
STDMETHODIMP CPelmoraObject::OnAmbientPropertyChange(DISPID) {
  inPlaceWindow->Invalidate();
  return S_OK;
}

// Freezes nest; the last thaw delivers what was held back.
STDMETHODIMP CPelmoraObject::FreezeEvents(BOOL freeze) {
  // Two freezes and two thaws take the count through 1, 2, 1, 0, and only the last step fires. A
  // thaw without a freeze finds 0 and is ignored, so the count never goes negative.
  if (freeze) {
    ++frozen;
  } else if (frozen > 0 && --frozen == 0) {
    FireHeldEvents();
  }
  return S_OK;
}

void CPelmoraObject::FireHeldEvents() {
  // An event handler may drop the container's last reference; this one keeps the object alive
  // until the loop has finished with its members.
  AddRef();
  std::vector<std::pair<DISPID, std::vector<std::int32_t>>> held;
  // Swapping empties the member first, so events held during a handler go into a fresh list and
  // cannot invalidate this iteration.
  held.swap(heldEvents);
  for (const auto& [id, arguments] : held) {
    // A handler may freeze again. If the first of three events does so, the second and third go
    // back into heldEvents in their order and wait for the next final thaw.
    if (frozen > 0) {
      heldEvents.emplace_back(id, arguments);
      continue;
    }
    connectionPoint.Fire(id, arguments);
  }
  Release();
}

// ---------------------------------------------------------------------------------------------
// IViewObject2

// The same draw handler as the window's, on any device context.
STDMETHODIMP CPelmoraObject::Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC drawDc,
                                  LPCRECTL bounds, LPCRECTL, BOOL(STDMETHODCALLTYPE*)(ULONG_PTR),
                                  ULONG_PTR) {
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (!drawDc) return E_INVALIDARG;
  if (!bounds) return E_INVALIDARG;
  platform::CHdcCanvas canvas(drawDc);
  control->OnDraw(canvas,
                  platform::CRect{bounds->left, bounds->top, bounds->right, bounds->bottom});
  return S_OK;
}

STDMETHODIMP CPelmoraObject::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC,
                                         LOGPALETTE** colors) {
  if (colors) *colors = nullptr;
  return S_FALSE;
}

STDMETHODIMP CPelmoraObject::Freeze(DWORD, LONG, void*, DWORD*) { return E_NOTIMPL; }

STDMETHODIMP CPelmoraObject::Unfreeze(DWORD) { return E_NOTIMPL; }

STDMETHODIMP CPelmoraObject::SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) {
  if (sink) sink->AddRef();
  // There is room for one view sink: a new one replaces the old, and null ends the connection.
  viewSink.Reset(sink);
  viewAspects = aspects;
  viewFlags = flags;
  return S_OK;
}

STDMETHODIMP CPelmoraObject::GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) {
  if (aspects) *aspects = viewAspects;
  if (flags) *flags = viewFlags;
  if (sink) *sink = viewSink.CopyOut();
  return S_OK;
}

STDMETHODIMP CPelmoraObject::GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) {
  // The IViewObject2 overload answers from the same stored extent as the IOleObject one, so both
  // report one size.
  return GetExtent(aspect, size);
}

// ---------------------------------------------------------------------------------------------
// ISpecifyPropertyPages, the properties verb and the About box

STDMETHODIMP CPelmoraObject::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  // The caller frees the array with CoTaskMemFree, so it must come from the COM task allocator. On
  // failure the count is set to zero, so that nobody walks a null array.
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (!pages->pElems) {
    pages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pages->cElems = 1;
  pages->pElems[0] = CLSID_PELMORA_PROP_PAGE;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// IPerPropertyBrowsing

STDMETHODIMP CPelmoraObject::GetDisplayString(DISPID id, BSTR* text) {
  return browsing->GetDisplayString(id, text);
}

STDMETHODIMP CPelmoraObject::MapPropertyToPage(DISPID id, CLSID* page) {
  return browsing->MapPropertyToPage(id, page);
}

STDMETHODIMP CPelmoraObject::GetPredefinedStrings(DISPID id, CALPOLESTR* strings,
                                                  CADWORD* cookies) {
  return browsing->GetPredefinedStrings(id, strings, cookies);
}

STDMETHODIMP CPelmoraObject::GetPredefinedValue(DISPID id, DWORD cookie, VARIANT* value) {
  return browsing->GetPredefinedValue(id, cookie, value);
}

// The page edits this control through its dispatch interface.
void CPelmoraObject::ShowPropertyPage(HWND parent) {
  // The cast picks one base, since the object reaches IUnknown through several interfaces. The
  // page's SetObjects then asks this pointer for IDispatch.
  IUnknown* objects[] = {static_cast<IDispatch*>(this)};
  CLSID page = CLSID_PELMORA_PROP_PAGE;
  OleCreatePropertyFrame(parent, 0, 0, PAGE_FRAME_CAPTION, 1, objects, 1, &page,
                         LOCALE_USER_DEFAULT, 0, nullptr);
}

// The qualifier is required: inside the class the plain name finds this member, which takes no
// argument. The null argument means the box gets no owner window.
void CPelmoraObject::ShowAboutBox() { ocx::ShowAboutBox(nullptr); }

}  // namespace pelmora::ocx
