// Test support for PELMORA.OCX: what a real automation client does, in small pieces. The
// control is reached only through the registry (ProgID), CoCreateInstance, IDispatch by name,
// the type library that the object hands out, and its connection point.
#pragma once

#include <gtest/gtest.h>
#include <ocidl.h>
#include <olectl.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pelmora::testing {

constexpr wchar_t CONTROL_PROG_ID[] = L"PELMORA.PelmoraCtrl.1";
constexpr HRESULT INVALID_PROPERTY_VALUE = static_cast<HRESULT>(0x800A017C);

// Holds one interface reference.
template <class Interface>
class CRef {
 public:
  CRef() = default;
  CRef(const CRef&) = delete;
  CRef& operator=(const CRef&) = delete;
  ~CRef() { Reset(); }
  void Reset() {
    if (pointer) pointer->Release();
    pointer = nullptr;
  }
  Interface** Receive() {
    Reset();
    return &pointer;
  }
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }
  Interface* Get() const { return pointer; }
  Interface* operator->() const { return pointer; }
  explicit operator bool() const { return pointer != nullptr; }

 private:
  Interface* pointer = nullptr;
};

// A VARIANT that clears itself.
class CVariant {
 public:
  CVariant() { VariantInit(&value); }
  explicit CVariant(long number) : CVariant() {
    value.vt = VT_I4;
    value.lVal = number;
  }
  explicit CVariant(const std::wstring& text) : CVariant() {
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  }
  CVariant(const CVariant&) = delete;
  CVariant& operator=(const CVariant&) = delete;
  ~CVariant() { VariantClear(&value); }
  VARIANT* Ptr() { return &value; }
  VARIANT& Get() { return value; }
  const VARIANT& Get() const { return value; }

 private:
  VARIANT value;
};

// The outcome of one late-bound call.
struct CCallResult {
  HRESULT hr = E_FAIL;
  SCODE scode = 0;           // EXCEPINFO.scode when hr is DISP_E_EXCEPTION
  std::wstring description;  // EXCEPINFO.bstrDescription
  std::wstring source;       // EXCEPINFO.bstrSource
  UINT argError = static_cast<UINT>(-1);
  VARTYPE type = VT_EMPTY;  // of the result
  long number = 0;
  std::wstring text;
};

// Late binding through IDispatch: names resolved with GetIDsOfNames.
class CLateBound {
 public:
  explicit CLateBound(IDispatch* dispatch) : dispatch(dispatch) {}
  DISPID Id(const std::wstring& name) const;
  // Arguments first to last, as a caller writes them.
  CCallResult Invoke(DISPID id, WORD flags, std::vector<VARIANT> arguments,
                     bool namedPut = true) const;
  CCallResult Get(const std::wstring& name) const;
  CCallResult Put(const std::wstring& name, const VARIANT& value) const;
  CCallResult Put(const std::wstring& name, long value) const;
  CCallResult Put(const std::wstring& name, const std::wstring& value) const;
  CCallResult Call(const std::wstring& name, std::vector<VARIANT> arguments = {}) const;
  long GetLong(const std::wstring& name) const;
  std::wstring GetText(const std::wstring& name) const;

 private:
  IDispatch* dispatch;
};

// Arguments for CLateBound: a VARIANT that owns nothing (the text stays with the caller).
VARIANT LongArg(long value);
VARIANT TextArg(BSTR text);

// COM on the test's thread (a single-threaded apartment, as in a form or a script host),
// with one control created by ProgID.
class COcxTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A new control; its IDispatch.
  HRESULT CreateControl(IDispatch** out) const;

  CRef<IDispatch> control;
  bool comStarted = false;
};

// The value of an environment variable; empty when it is not set (or too long).
std::wstring Environment(const wchar_t* name);

// Runs on the calling thread: dispatches its messages until done() or the timeout.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// An event sink of _DPelmoraEvents that records every call with the thread it arrived on.
class CEventSink : public IDispatch {
 public:
  struct CEvent {
    DISPID id;
    std::vector<long> arguments;
    DWORD thread;
  };

  explicit CEventSink(const IID& eventIid) : eventIid(eventIid) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP GetTypeInfoCount(UINT* count) override;
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override;
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO*, UINT*) override;

  std::vector<CEvent> events;
  // Called after each recorded event (inside the event).
  std::function<void(const CEvent&)> onEvent;

 private:
  virtual ~CEventSink() = default;
  LONG refs = 1;
  IID eventIid;
};

// A property bag in memory, as a container keeps one.
class CMemoryBag : public IPropertyBag {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override;
  STDMETHODIMP Write(LPCOLESTR name, VARIANT* value) override;

  std::map<std::wstring, VARIANT> values;  // owned
  std::vector<std::wstring> order;         // names in the order written

 private:
  virtual ~CMemoryBag();
  LONG refs = 1;
};

// The IID of the control's default source, through IProvideClassInfo2.
IID DefaultSourceIid(IDispatch* control);

// Text of a GUID as the registry writes it.
std::wstring GuidText(REFGUID guid);

}  // namespace pelmora::testing
