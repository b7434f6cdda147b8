// Test support for PELMORA.OCX: late binding, pumping, an event sink and a property bag.
#include "tests/win/ocx_test_support.h"

namespace pelmora::testing {

// ---------------------------------------------------------------------------------------------
// CLateBound

DISPID CLateBound::Id(const std::wstring& name) const {
  // GetIDsOfNames takes a pointer to writable text, so the name is copied into a buffer that lives
  // until the call returns.
  std::wstring copy = name;
  LPOLESTR names[] = {copy.data()};
  DISPID id = DISPID_UNKNOWN;
  // A name that can't be resolved becomes DISPID_UNKNOWN. Get, Put and Call pass that on to
  // Invoke, so the caller sees the outcome in hr.
  if (FAILED(dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) {
    return DISPID_UNKNOWN;
  }
  return id;
}

CCallResult CLateBound::Invoke(DISPID id, WORD flags, std::vector<VARIANT> arguments,
                               bool namedPut) const {
  // rgvarg holds the last argument first.
  std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
  DISPID putId = DISPID_PROPERTYPUT;
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr,
                    static_cast<UINT>(reversed.size()), 0};
  // Automation expects the new value of a property put to be named DISPID_PROPERTYPUT. Named
  // arguments come first in rgvarg, and after the reversal that is the caller's last one: for
  // {index, value} the value sits at position 0. Passing namedPut as false sends the put without
  // the name.
  if ((flags & DISPATCH_PROPERTYPUT) && namedPut) {
    params.rgdispidNamedArgs = &putId;
    params.cNamedArgs = 1;
  }
  CCallResult call;
  CVariant result;
  EXCEPINFO exception{};
  call.hr = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result.Ptr(),
                             &exception, &call.argError);
  if (call.hr == DISP_E_EXCEPTION) {
    call.scode = exception.scode;
    if (exception.bstrDescription) call.description = exception.bstrDescription;
    if (exception.bstrSource) call.source = exception.bstrSource;
  }
  // The caller of Invoke owns these strings, so they are freed once copied. SysFreeString accepts
  // null, which covers calls that raised no exception.
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrHelpFile);
  // Only VT_I4 and VT_BSTR results are unpacked. For other types number stays 0 and text stays
  // empty, so type tells a real zero from no number.
  call.type = result.Get().vt;
  if (call.type == VT_I4) call.number = result.Get().lVal;
  if (call.type == VT_BSTR && result.Get().bstrVal) {
    // Taking the length from the BSTR keeps embedded null characters that a plain assignment would
    // cut off at.
    call.text.assign(result.Get().bstrVal, SysStringLen(result.Get().bstrVal));
  }
  return call;
}

CCallResult CLateBound::Get(const std::wstring& name) const {
  return Invoke(Id(name), DISPATCH_PROPERTYGET, {});
}

CCallResult CLateBound::Put(const std::wstring& name, const VARIANT& value) const {
  return Invoke(Id(name), DISPATCH_PROPERTYPUT, {value});
}

CCallResult CLateBound::Put(const std::wstring& name, long value) const {
  return Put(name, LongArg(value));
}

CCallResult CLateBound::Put(const std::wstring& name, const std::wstring& value) const {
  // Owns the BSTR until the put has returned; the VARIANT copied into the argument list only
  // borrows it.
  CVariant text(value);
  return Put(name, text.Get());
}

CCallResult CLateBound::Call(const std::wstring& name, std::vector<VARIANT> arguments) const {
  return Invoke(Id(name), DISPATCH_METHOD, std::move(arguments));
}

long CLateBound::GetLong(const std::wstring& name) const {
  const CCallResult call = Get(name);
  // EXPECT is used because gtest's ASSERT macros need a void function. After a failed read the
  // test goes on with the default value.
  EXPECT_EQ(call.hr, S_OK) << "reading " << std::string(name.begin(), name.end());
  EXPECT_EQ(call.type, VT_I4);
  return call.number;
}

std::wstring CLateBound::GetText(const std::wstring& name) const {
  const CCallResult call = Get(name);
  EXPECT_EQ(call.hr, S_OK);
  EXPECT_EQ(call.type, VT_BSTR);
  return call.text;
}

VARIANT LongArg(long value) {
  VARIANT argument;
  VariantInit(&argument);
  argument.vt = VT_I4;
  argument.lVal = value;
  return argument;
}

// Don't clear the returned VARIANT: that would free the caller's string, which the caller frees
// after the call.
VARIANT TextArg(BSTR text) {
  VARIANT argument;
  VariantInit(&argument);
  argument.vt = VT_BSTR;
  argument.bstrVal = text;
  return argument;
}

// ---------------------------------------------------------------------------------------------
// COcxTest

void COcxTest::SetUp() {
  // S_FALSE, meaning COM was already initialised on this thread, passes too and must also be
  // balanced by CoUninitialize.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  // Set before the control is created, so that TearDown balances COM even when creation fails.
  comStarted = true;
  ASSERT_EQ(CreateControl(control.Receive()), S_OK) << "is PELMORA.OCX registered?";
}

void COcxTest::TearDown() {
  // The control has to go first: its reference must not be released after CoUninitialize, which
  // can unload the server.
  control.Reset();
  if (comStarted) CoUninitialize();
}

HRESULT COcxTest::CreateControl(IDispatch** out) const {
  CLSID clsid{};
  const HRESULT found = CLSIDFromProgID(CONTROL_PROG_ID, &clsid);
  if (FAILED(found)) return found;
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                          reinterpret_cast<void**>(out));
}

std::wstring Environment(const wchar_t* name) {
  wchar_t buffer[1024] = {};
  const DWORD length = GetEnvironmentVariableW(name, buffer, 1024);
  if (length == 0 || length >= 1024) return std::wstring();
  return buffer;
}

// The condition is checked before the clock on each pass, so one that already holds succeeds even
// with a zero timeout, and messages handled in the last wait still count.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Waits at most 50 ms so that done() is polled even when no message arrives: with 300 ms left
    // it waits up to 50, with 20 left up to 20.
    MsgWaitForMultipleObjects(
        0, nullptr, FALSE, static_cast<DWORD>(std::min<long long>(left.count(), 50)), QS_ALLINPUT);
    MSG message;
    // Empties the queue before waiting again, because messages already seen but left in it would
    // not wake the next wait.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// CEventSink

STDMETHODIMP CEventSink::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // A source dispinterface has the same vtable as IDispatch, so one pointer serves all three IIDs.
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
      IsEqualIID(iid, eventIid)) {
    AddRef();
    *out = static_cast<IDispatch*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEventSink::AddRef() { return static_cast<ULONG>(++refs); }

STDMETHODIMP_(ULONG) CEventSink::Release() {
  // The count is kept in a local because the object may be gone by the return. It starts at 1, the
  // creator's own reference.
  const LONG count = --refs;
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

STDMETHODIMP CEventSink::GetTypeInfoCount(UINT* count) {
  *count = 0;
  return S_OK;
}

STDMETHODIMP CEventSink::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }

STDMETHODIMP CEventSink::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }

STDMETHODIMP CEventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                EXCEPINFO*, UINT*) {
  CEvent event{id, {}, GetCurrentThreadId()};
  // Walks rgvarg from its end to restore the caller's order: with two arguments it visits 1, then
  // 0. The test before the decrement keeps the unsigned index from wrapping when there are none.
  for (UINT index = params->cArgs; index-- > 0;) {
    const VARIANT& argument = params->rgvarg[index];
    // An argument of another type is recorded as -999999, so a comparison fails visibly instead of
    // reading the wrong union member.
    event.arguments.push_back(argument.vt == VT_I4 ? argument.lVal : -999999);
  }
  events.push_back(event);
  if (onEvent) onEvent(events.back());
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// CMemoryBag

CMemoryBag::~CMemoryBag() {
  // The map stores plain VARIANTs, which free nothing themselves.
  for (auto& [name, value] : values) VariantClear(&value);
}

STDMETHODIMP CMemoryBag::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IPropertyBag)) {
    AddRef();
    *out = static_cast<IPropertyBag*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMemoryBag::AddRef() { return static_cast<ULONG>(++refs); }

STDMETHODIMP_(ULONG) CMemoryBag::Release() {
  const LONG count = --refs;
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

STDMETHODIMP CMemoryBag::Read(LPCOLESTR name, VARIANT* value, IErrorLog*) {
  auto found = values.find(name);
  if (found == values.end()) return E_INVALIDARG;
  // The incoming type is the caller's request. VT_EMPTY takes the value as stored; otherwise it is
  // converted, so a stored VT_I4 of 5 read as VT_BSTR gives "5".
  const VARTYPE wanted = value->vt;
  if (wanted == VT_EMPTY) return VariantCopy(value, &found->second);
  return VariantChangeType(value, &found->second, 0, wanted);
}

STDMETHODIMP CMemoryBag::Write(LPCOLESTR name, VARIANT* value) {
  auto found = values.find(name);
  if (found == values.end()) {
    // VariantCopy clears its destination first, so a new entry must be a valid empty VARIANT
    // before the copy below.
    VARIANT empty;
    VariantInit(&empty);
    found = values.emplace(name, empty).first;
    // Only the first write of a name is listed; a later one replaces the value and keeps the
    // position.
    order.emplace_back(name);
  }
  return VariantCopy(&found->second, value);
}

// ---------------------------------------------------------------------------------------------

IID DefaultSourceIid(IDispatch* control) {
  CRef<IProvideClassInfo2> info;
  // Stays GUID_NULL when the object does not offer IProvideClassInfo2.
  IID iid = GUID_NULL;
  if (SUCCEEDED(control->QueryInterface(IID_IProvideClassInfo2, info.ReceiveVoid()))) {
    info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &iid);
  }
  return iid;
}

std::wstring GuidText(REFGUID guid) {
  // The text takes 38 characters with braces and hyphens, plus the terminator.
  wchar_t text[40] = {};
  StringFromGUID2(guid, text, 40);
  return text;
}

}  // namespace pelmora::testing
