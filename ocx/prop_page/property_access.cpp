// Late-bound property access with the control's refusal turned into a message.
#include "ocx/prop_page/property_access.h"

#include "ocx/bstr.h"

namespace pelmora::ocx {

namespace {

// Used when a refusal carries no description of its own.
constexpr wchar_t INVALID_VALUE_TEXT[] =
    L"Nieprawid\u0142owa warto\u015b\u0107 w\u0142a\u015bciwo\u015bci ";

// Asks the object for the DISPID on every call, so no id is assumed here. The name goes through a
// local string because GetIDsOfNames takes non-const pointers.
HRESULT FindProperty(IDispatch* object, const wchar_t* name, DISPID* id) {
  if (!object) return E_POINTER;
  std::wstring copy(name);
  LPOLESTR names[] = {copy.data()};
  return object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, id);
}

// The system's text of an error code, without its line break; empty when it has none.
std::wstring SystemText(HRESULT code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in text. For an
  // unknown code it returns 0 and text stays null, which both the string construction and
  // LocalFree accept. IGNORE_INSERTS is needed because no insert arguments are passed.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::wstring result(text ? text : L"", length);
  LocalFree(text);
  while (!result.empty() && (result.back() == L'\n' || result.back() == L'\r')) result.pop_back();
  return result;
}

// Owns the strings of one EXCEPINFO.
class CExceptionInfo {
 public:
  CExceptionInfo() = default;
  // A copy would free the same three strings twice.
  CExceptionInfo(const CExceptionInfo&) = delete;
  CExceptionInfo& operator=(const CExceptionInfo&) = delete;
  ~CExceptionInfo() {
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
  }
  EXCEPINFO* Get() { return &info; }
  // The description, filled in first when the object deferred it.
  std::wstring Description() {
    // An object may leave the fields empty and supply a function that fills them on demand.
    // Clearing the pointer keeps a second call from running it again.
    if (info.pfnDeferredFillIn) {
      info.pfnDeferredFillIn(&info);
      info.pfnDeferredFillIn = nullptr;
    }
    return WideFromBstr(info.bstrDescription);
  }
  HRESULT Code() const { return info.scode != 0 ? info.scode : static_cast<HRESULT>(info.wCode); }

 private:
  EXCEPINFO info{};
};

// Picks the first text that is not empty: the object's own description, the system's text for the
// code, then the general sentence with the property's name.
std::wstring RefusalText(const wchar_t* name, HRESULT result, CExceptionInfo& exception) {
  std::wstring text;
  HRESULT code = result;
  if (result == DISP_E_EXCEPTION) {
    // Description comes before Code, since a deferred fill-in may set the code too. An exception
    // with no description but scode E_INVALIDARG gets the system's text for E_INVALIDARG instead
    // of the one for DISP_E_EXCEPTION.
    text = exception.Description();
    if (exception.Code() != 0) code = exception.Code();
  }
  if (text.empty()) text = SystemText(code);
  if (text.empty()) text = std::wstring(INVALID_VALUE_TEXT) + name + L".";
  return text;
}

}  // namespace

// On failure *value is left as it was, so a caller can keep its earlier number.
HRESULT GetLongProperty(IDispatch* object, const wchar_t* name, long* value) {
  if (!value) return E_POINTER;
  DISPID id = DISPID_UNKNOWN;
  HRESULT result = FindProperty(object, name, &id);
  if (FAILED(result)) return result;
  DISPPARAMS params{nullptr, nullptr, 0, 0};
  VARIANT answer;
  VariantInit(&answer);
  result = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &params, &answer,
                          nullptr, nullptr);
  // The object may answer in another type, such as VT_I2 or a numeric string; the conversion is
  // done in place and its failure is returned.
  if (SUCCEEDED(result)) result = VariantChangeType(&answer, &answer, 0, VT_I4);
  if (SUCCEEDED(result)) *value = answer.lVal;
  VariantClear(&answer);
  return result;
}

CPropertyWrite PutLongProperty(IDispatch* object, const wchar_t* name, long value) {
  CPropertyWrite write;
  DISPID id = DISPID_UNKNOWN;
  write.result = FindProperty(object, name, &id);
  // Declared outside the branch because RefusalText needs it even when the name lookup failed; it
  // is then still all zero.
  CExceptionInfo exception;
  if (SUCCEEDED(write.result)) {
    VARIANT argument;
    VariantInit(&argument);
    argument.vt = VT_I4;
    argument.lVal = value;
    // A property put must pass the new value as an argument named DISPID_PROPERTYPUT, hence one
    // argument and one named argument.
    DISPID putId = DISPID_PROPERTYPUT;
    DISPPARAMS params{&argument, &putId, 1, 1};
    UINT argError = 0;
    write.result = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params,
                                  nullptr, exception.Get(), &argError);
  }
  if (FAILED(write.result)) write.error = RefusalText(name, write.result, exception);
  return write;
}

}  // namespace pelmora::ocx
