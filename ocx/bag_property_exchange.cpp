// CBagPropertyExchange: named values in a property bag.
#include "ocx/bag_property_exchange.h"

#include <cstring>
#include <string>

#include "ocx/bstr.h"

namespace pelmora::ocx {

namespace {

// Moves the control's properties between memory and a property bag, one named value at a time.
// ExchangeULong and ExchangeString both go through ExchangeEntry, whose mode picks SaveEntry,
// LoadEntry or the plain default; ReadValue and WriteValue are where the bag itself is called. A
// failure is not returned to the caller of an exchange but recorded by Fail and read back through
// Result.
std::wstring WideName(const char* name) { return std::wstring(name, name + std::strlen(name)); }

}  // namespace

bool CBagPropertyExchange::ReadValue(const char* name, VARTYPE type, VARIANT& value) {
  VariantInit(&value);
  VARIANT stored;
  VariantInit(&stored);
  const std::wstring wideName = WideName(name);
  // A failed Read counts as an absent name: nothing is recorded, so ExchangeEntry can tell it from
  // a failed conversion and use the default.
  if (FAILED(bag->Read(wideName.c_str(), &stored, errorLog))) return false;
  HRESULT changed = VariantChangeType(&value, &stored, 0, type);
  // A number stored as a signed long keeps the bit pattern of the unsigned value.
  if (FAILED(changed) && type == VT_UI4) {
    // A stored -1 does not fit VT_UI4 but converts to VT_I4; with the type then changed to VT_UI4,
    // ulVal reads the same bits as 4294967295.
    changed = VariantChangeType(&value, &stored, 0, VT_I4);
    if (SUCCEEDED(changed)) value.vt = VT_UI4;
  }
  VariantClear(&stored);
  if (FAILED(changed)) {
    Fail(changed);
    VariantInit(&value);
    return false;
  }
  return true;
}

void CBagPropertyExchange::WriteValue(const char* name, VARIANT& value) {
  const std::wstring wideName = WideName(name);
  const HRESULT written = bag->Write(wideName.c_str(), &value);
  if (FAILED(written)) Fail(written);
}

void CBagPropertyExchange::ExchangeVersion(std::uint32_t& version, std::uint32_t defaultVersion) {
  const bool loading = mode == ExchangeMode::Load;
  ExchangeULong(VERSION_NAME, version, defaultVersion);
  // Major 1 passes, so 0x00010005 loads; 0x0000FFFF is below STATE_VERSION and gives
  // STG_E_OLDFORMAT, while 0x00020000 gives STG_E_OLDDLL.
  if (loading && SUCCEEDED(Result()) && !IsReadableVersion(version)) {
    Fail(version < STATE_VERSION ? STG_E_OLDFORMAT : STG_E_OLDDLL);
  }
}

void CBagPropertyExchange::SaveEntry(const char* name, std::uint32_t value) {
  VARIANT stored;
  VariantInit(&stored);
  stored.vt = VT_I4;
  // 4294967295 goes out as -1; the VT_I4 fallback in ReadValue turns it back.
  stored.lVal = static_cast<LONG>(value);
  WriteValue(name, stored);
}

void CBagPropertyExchange::SaveEntry(const char* name, const std::string& value) {
  VARIANT stored;
  VariantInit(&stored);
  stored.vt = VT_BSTR;
  stored.bstrVal = BstrFromUtf8(value);
  if (!stored.bstrVal) {
    Fail(E_OUTOFMEMORY);
    return;
  }
  WriteValue(name, stored);
  // stored owns the BSTR made above, so it is freed here whether or not the write succeeded.
  VariantClear(&stored);
}

bool CBagPropertyExchange::LoadEntry(const char* name, std::uint32_t& value) {
  VARIANT stored;
  if (!ReadValue(name, VT_UI4, stored)) return false;
  value = stored.ulVal;
  return true;
}

bool CBagPropertyExchange::LoadEntry(const char* name, std::string& value) {
  VARIANT stored;
  if (!ReadValue(name, VT_BSTR, stored)) return false;
  value = Utf8FromBstr(stored.bstrVal);
  VariantClear(&stored);
  return true;
}

template <class Stored>
void CBagPropertyExchange::ExchangeEntry(const char* name, Stored& value,
                                         const Stored& defaultValue) {
  switch (mode) {
    case ExchangeMode::Save:
      SaveEntry(name, value);
      return;
    case ExchangeMode::Load:
      // Once a failure is recorded, a value that cannot be loaded keeps its present content
      // instead of taking the default.
      if (!LoadEntry(name, value) && SUCCEEDED(Result())) value = defaultValue;
      return;
    case ExchangeMode::Reset:
      value = defaultValue;
      return;
  }
}

void CBagPropertyExchange::ExchangeULong(const char* name, std::uint32_t& value,
                                         std::uint32_t defaultValue) {
  ExchangeEntry(name, value, defaultValue);
}

void CBagPropertyExchange::ExchangeString(const char* name, std::string& value,
                                          const std::string& defaultValue) {
  ExchangeEntry(name, value, defaultValue);
}

}  // namespace pelmora::ocx
