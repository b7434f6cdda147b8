// CPropertyBrowsing: the display strings and predefined values of BaudRate, Parity, StopBits.
#include "ocx/property_browsing.h"

#include <cstring>
#include <string>
#include <vector>

#include "ocx/bstr.h"
#include "ocx/guids.h"

namespace pelmora::ocx {

namespace {

// DISPIDs of _DPelmora.
constexpr DISPID DISPID_PORT_NUMBER = 1;
constexpr DISPID DISPID_BAUD_RATE = 2;
constexpr DISPID DISPID_PARITY = 3;
constexpr DISPID DISPID_DATA_BITS = 4;
constexpr DISPID DISPID_STOP_BITS = 5;

// The position in each table is the property's value: Parity 2 is "even", StopBits 1 is "1.5".
// Reordering an entry would change what is shown and what a chosen entry sets.
constexpr const wchar_t* PARITY_TEXTS[] = {L"none", L"odd", L"even", L"mark", L"space"};
constexpr const wchar_t* STOP_BITS_TEXTS[] = {L"1", L"1.5", L"2"};

// The property's predefined values (the cookies are the values), in order; empty for a
// property that has none.
std::vector<std::wstring> PredefinedTexts(DISPID id) {
  std::vector<std::wstring> texts;
  switch (id) {
    case DISPID_BAUD_RATE:
      // BaudRate is likewise an index into BAUD_RATES, not the rate itself.
      for (const std::int32_t rate : BAUD_RATES) texts.push_back(std::to_wstring(rate) + L" bit/s");
      break;
    case DISPID_PARITY:
      texts.assign(std::begin(PARITY_TEXTS), std::end(PARITY_TEXTS));
      break;
    case DISPID_STOP_BITS:
      texts.assign(std::begin(STOP_BITS_TEXTS), std::end(STOP_BITS_TEXTS));
      break;
    // PortNumber and DataBits end up here too. The empty list makes the callers answer E_NOTIMPL.
    default:
      break;
  }
  return texts;
}

// Valid only for properties that have predefined texts, because any other id reads StopBits. A
// property added to PredefinedTexts needs its own case here.
std::int32_t CurrentValue(const CPelmoraCtrl& control, DISPID id) {
  switch (id) {
    case DISPID_BAUD_RATE:
      return control.GetBaudRate();
    case DISPID_PARITY:
      return control.GetParity();
    default:
      return control.GetStopBits();
  }
}

// The size includes the terminator: "odd" takes 4 characters, 8 bytes. The block is released with
// CoTaskMemFree; null means out of memory.
wchar_t* TaskMemCopy(const std::wstring& text) {
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
  if (copy) std::memcpy(copy, text.c_str(), bytes);
  return copy;
}

}  // namespace

HRESULT CPropertyBrowsing::GetDisplayString(DISPID id, BSTR* text) const {
  if (!text) return E_POINTER;
  *text = nullptr;
  const std::vector<std::wstring> texts = PredefinedTexts(id);
  if (texts.empty()) return E_NOTIMPL;  // the browser shows the value itself
  // Parity 2 gives "even", while a stored 7 gives "7". The range test below runs on the signed
  // value, so a negative one never becomes an index.
  const std::int32_t value = CurrentValue(control, id);
  // A stored value outside the table (loaded as it was saved) shows as its number.
  const std::wstring shown = value >= 0 && value < static_cast<std::int32_t>(texts.size())
                                 ? texts[static_cast<size_t>(value)]
                                 : std::to_wstring(value);
  *text = BstrFromWide(shown);
  return *text ? S_OK : E_OUTOFMEMORY;
}

// Covers PortNumber and DataBits as well, which can be edited on the page although they have no
// predefined list.
HRESULT CPropertyBrowsing::MapPropertyToPage(DISPID id, CLSID* page) const {
  if (!page) return E_POINTER;
  switch (id) {
    case DISPID_PORT_NUMBER:
    case DISPID_BAUD_RATE:
    case DISPID_PARITY:
    case DISPID_DATA_BITS:
    case DISPID_STOP_BITS:
      *page = CLSID_PELMORA_PROP_PAGE;
      return S_OK;
    default:
      *page = CLSID_NULL;
      return PERPROP_E_NOPAGEAVAILABLE;
  }
}

HRESULT CPropertyBrowsing::GetPredefinedStrings(DISPID id, CALPOLESTR* strings,
                                                CADWORD* cookies) const {
  if (!strings || !cookies) return E_POINTER;
  // Both results are emptied first, so every later failure leaves the caller with nothing to free.
  strings->cElems = 0;
  strings->pElems = nullptr;
  cookies->cElems = 0;
  cookies->pElems = nullptr;
  const std::vector<std::wstring> texts = PredefinedTexts(id);
  if (texts.empty()) return E_NOTIMPL;
  const ULONG count = static_cast<ULONG>(texts.size());
  // On success the caller owns both arrays and each string, and frees them with CoTaskMemFree.
  // Parity yields five strings with cookies 0 to 4.
  auto* textArray = static_cast<LPOLESTR*>(CoTaskMemAlloc(count * sizeof(LPOLESTR)));
  auto* cookieArray = static_cast<DWORD*>(CoTaskMemAlloc(count * sizeof(DWORD)));
  bool complete = textArray && cookieArray;
  for (ULONG index = 0; complete && index < count; ++index) {
    textArray[index] = TaskMemCopy(texts[index]);
    cookieArray[index] = index;
    if (!textArray[index]) {
      // Only the strings before index exist. If the copy at index 3 fails, 0 to 2 are freed; the
      // entries after 3 are uninitialised and must not be touched.
      for (ULONG made = 0; made < index; ++made) CoTaskMemFree(textArray[made]);
      complete = false;
    }
  }
  if (!complete) {
    // Either array may be null here, which CoTaskMemFree accepts.
    CoTaskMemFree(textArray);
    CoTaskMemFree(cookieArray);
    return E_OUTOFMEMORY;
  }
  strings->cElems = count;
  strings->pElems = textArray;
  cookies->cElems = count;
  cookies->pElems = cookieArray;
  return S_OK;
}

// Turns a cookie from GetPredefinedStrings back into the value to set: StopBits cookie 1 gives a
// VT_I4 of 1, shown as "1.5".
HRESULT CPropertyBrowsing::GetPredefinedValue(DISPID id, DWORD cookie, VARIANT* value) const {
  if (!value) return E_POINTER;
  // The caller's VARIANT counts as uninitialised output, so it is initialised rather than cleared;
  // on failure it stays VT_EMPTY.
  VariantInit(value);
  const std::vector<std::wstring> texts = PredefinedTexts(id);
  if (texts.empty()) return E_NOTIMPL;
  // StopBits has three entries, so cookie 3 is refused.
  if (cookie >= texts.size()) return E_INVALIDARG;
  value->vt = VT_I4;
  value->lVal = static_cast<LONG>(cookie);
  return S_OK;
}

}  // namespace pelmora::ocx
