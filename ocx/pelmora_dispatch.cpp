// CPelmoraDispatch: the control's automation members by DISPID.
#include "ocx/pelmora_dispatch.h"

#include <iterator>

#include "ocx/bstr.h"
#include "ocx/dispatch_arguments.h"

namespace pelmora::ocx {

namespace {

// Turns an automation call, which carries a DISPID and loosely typed arguments, into a typed call
// on the control. Invoke wraps the caller's pointers in a CCall, then looks for the DISPID in the
// long properties, the string properties and last the methods. The chosen handler checks the
// argument count, converts the arguments, calls the control and lets CCall fill the result or the
// exception record. Conversion comes before the control is touched, so a bad argument changes
// nothing there.
constexpr wchar_t ABOUT_BOX_NAME[] = L"Informacje";
// Reported as bstrSource when a property value is refused, so the client can tell which component
// raised the error.
constexpr wchar_t ERROR_SOURCE[] = L"PELMORA.PelmoraCtrl.1";
constexpr wchar_t INVALID_PROPERTY_VALUE_TEXT[] = L"Invalid property value";

// One row ties a DISPID to its getter and setter through member pointers, so InvokeLongProperty
// needs no case per property. The setter's CPropertyResult carries a refusal back to Outcome.
struct CLongProperty {
  DISPID id;
  std::int32_t (CPelmoraCtrl::*get)() const;
  CPropertyResult (CPelmoraCtrl::*set)(std::int32_t);
};

// The form applies in both directions: InvokeStringProperty uses it to read the argument of a put
// and to build the BSTR of a get, so the two conversions stay matched.
struct CStringProperty {
  DISPID id;
  std::string (CPelmoraCtrl::*get)() const;
  CPropertyResult (CPelmoraCtrl::*set)(const std::string&);
  ETextForm form;
};

// Clients get their DISPIDs from the type library, so an id here must equal the one declared
// there. It must also stay out of the string table and the method list, because this table is
// searched first and would hide them.
constexpr CLongProperty LONG_PROPERTIES[] = {
    {1, &CPelmoraCtrl::GetPortNumber, &CPelmoraCtrl::SetPortNumber},
    {2, &CPelmoraCtrl::GetBaudRate, &CPelmoraCtrl::SetBaudRate},
    {3, &CPelmoraCtrl::GetParity, &CPelmoraCtrl::SetParity},
    {4, &CPelmoraCtrl::GetDataBits, &CPelmoraCtrl::SetDataBits},
    {5, &CPelmoraCtrl::GetStopBits, &CPelmoraCtrl::SetStopBits},
    // Additions after the original surface.
    {19, &CPelmoraCtrl::GetHandshaking, &CPelmoraCtrl::SetHandshaking},
    {20, &CPelmoraCtrl::GetIdleTimeout, &CPelmoraCtrl::SetIdleTimeout},
};

constexpr CStringProperty STRING_PROPERTIES[] = {
    {6, &CPelmoraCtrl::GetTransmissionName, &CPelmoraCtrl::SetTransmissionName, ETextForm::UTF8},
    {7, &CPelmoraCtrl::GetBHTBuffer, &CPelmoraCtrl::SetBHTBuffer, ETextForm::ANSI},
};

// Based on DISPID so that the values can serve as case labels for the id passed to InvokeMethod.
// They fill the range 8 to 18 between the property ids.
enum Method : DISPID {
  BREAK_TRANSMISSION = 8,
  CLEAR_BHT_FIELDS_COUNTER = 9,
  ADD_BHT_FIELD_SIZE = 10,
  CLEAR_YMODEM_FILES = 11,
  ADD_YMODEM_FILE = 12,
  GET_COUNT_YMODEM_FILES = 13,
  GET_YMODEM_FILE = 14,
  BEGIN_RECEIVE_FILE = 15,
  BEGIN_SEND_FILE = 16,
  BEGIN_RECEIVE_BHT = 17,
  BEGIN_SEND_BHT = 18,
};

// Walks the table from the start and returns the first row with the id, or null when there is
// none.
template <class Table>
const auto* FindEntry(const Table& table, DISPID id) {
  for (const auto& entry : table) {
    if (entry.id == id) return &entry;
  }
  // The cast gives this return the same pointer type as the one in the loop; a bare nullptr would
  // make the deduced return type fail.
  return static_cast<decltype(&table[0])>(nullptr);
}

std::wstring StandardText(std::uint32_t scode) {
  // The platform constant is a signed, negative HRESULT, while scode is unsigned, so it is cast
  // before the comparison.
  if (scode == static_cast<std::uint32_t>(CTL_E_INVALIDPROPERTYVALUE))
    return INVALID_PROPERTY_VALUE_TEXT;
  return std::wstring();
}

}  // namespace

// One Invoke: its flags, arguments, result slot and exception record.
class CPelmoraDispatch::CCall {
 public:
  CCall(WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception, UINT* argError)
      : flags(flags), arguments(params, argError), result(result), exception(exception) {}

  // Script clients often cannot tell a property read from a call without arguments and set both
  // flags, 1 | 2 = 3. Either bit is therefore accepted here and in IsMethod.
  bool IsGet() const { return (flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) != 0; }
  bool IsPut() const { return (flags & DISPATCH_PROPERTYPUT) != 0; }
  bool IsMethod() const { return (flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) != 0; }

  CDispatchArguments& Arguments() { return arguments; }

  HRESULT ReturnLong(std::int32_t value) {
    // A null result means the caller drops the value; the call still counts as a success.
    if (result) {
      // The slot is treated as uninitialised: it is overwritten and whatever it held is not freed.
      VariantInit(result);
      result->vt = VT_I4;
      result->lVal = value;
    }
    return S_OK;
  }

  HRESULT ReturnString(const std::string& value, ETextForm form = ETextForm::UTF8) {
    if (!result) return S_OK;
    // Allocated before the result is touched, so running out of memory leaves the caller's VARIANT
    // as it was. On success the BSTR belongs to the caller.
    BSTR text = BstrFromText(value, form);
    if (!text) return E_OUTOFMEMORY;
    VariantInit(result);
    result->vt = VT_BSTR;
    result->bstrVal = text;
    return S_OK;
  }

  HRESULT ReturnNothing() {
    if (result) VariantInit(result);
    return S_OK;
  }

  // A refused property value ends the call with DISP_E_EXCEPTION and the refusal's code and
  // description (the standard text for the code when the control gives none).
  HRESULT Outcome(const CPropertyResult& outcome) {
    if (outcome.Accepted()) return ReturnNothing();
    // The caller may pass no exception record; it then learns of the refusal from the return code
    // alone.
    if (exception) {
      *exception = EXCEPINFO{};
      // wCode stays 0 from the reset above, because EXCEPINFO takes its error from either wCode or
      // scode, not both.
      exception->scode = static_cast<SCODE>(outcome.scode);
      exception->bstrSource = BstrFromWide(ERROR_SOURCE);
      exception->bstrDescription = outcome.description.empty()
                                       ? BstrFromWide(StandardText(outcome.scode))
                                       : BstrFromUtf8(outcome.description);
    }
    return DISP_E_EXCEPTION;
  }

 private:
  WORD flags;
  CDispatchArguments arguments;
  VARIANT* result;
  EXCEPINFO* exception;
};

CPelmoraDispatch::CPelmoraDispatch(CPelmoraCtrl& control, ITypeInfo* typeInfo,
                                   std::function<void()> showAbout)
    : control(control), typeInfo(typeInfo), showAbout(std::move(showAbout)) {}

// The type library resolves the members and their parameter
// names; the control's own table adds "Informacje" for the About box.
HRESULT CPelmoraDispatch::GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count,
                                        DISPID* ids) const {
  if (!IsEqualIID(iid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (!names || !ids) return E_POINTER;
  if (count == 0) return S_OK;
  // An ordinal comparison that ignores case, so the outcome does not depend on the user's locale.
  // The -1 lengths mark both strings as null-terminated.
  if (names[0] && CompareStringOrdinal(names[0], -1, ABOUT_BOX_NAME, -1, TRUE) == CSTR_EQUAL) {
    ids[0] = DISPID_ABOUT_BOX;
    // The About box has no parameters, so further names cannot be resolved. With count 3 the ids
    // become -552, -1, -1 and the call returns DISP_E_UNKNOWNNAME.
    for (UINT index = 1; index < count; ++index) ids[index] = DISPID_UNKNOWN;
    return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
  }
  return typeInfo->GetIDsOfNames(names, count, ids);
}

HRESULT CPelmoraDispatch::Invoke(DISPID id, REFIID iid, WORD flags, DISPPARAMS* params,
                                 VARIANT* result, EXCEPINFO* exception, UINT* argError) {
  if (!IsEqualIID(iid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  CCall call(flags, params, result, exception, argError);
  if (FindEntry(LONG_PROPERTIES, id)) return InvokeLongProperty(id, call);
  if (FindEntry(STRING_PROPERTIES, id)) return InvokeStringProperty(id, call);
  return InvokeMethod(id, call);
}

// The id must already have been found in LONG_PROPERTIES, as Invoke does; the lookup result is
// dereferenced without a test.
HRESULT CPelmoraDispatch::InvokeLongProperty(DISPID id, CCall& call) {
  const CLongProperty& property = *FindEntry(LONG_PROPERTIES, id);
  CDispatchArguments& arguments = call.Arguments();
  // A put is handled first and returns from this block, so the code below sees reads and
  // unsupported flags.
  if (call.IsPut()) {
    HRESULT checked = arguments.ExpectPut();
    if (FAILED(checked)) return checked;
    std::int32_t value = 0;
    checked = arguments.GetLong(0, value);
    if (FAILED(checked)) return checked;
    return call.Outcome((control.*property.set)(value));
  }
  // A put by reference alone (flag 8) is neither a put nor a get here and ends in this error.
  if (!call.IsGet()) return DISP_E_MEMBERNOTFOUND;
  const HRESULT checked = arguments.ExpectGet();
  if (FAILED(checked)) return checked;
  return call.ReturnLong((control.*property.get)());
}

// Follows the same steps as InvokeLongProperty and has the same precondition, with
// STRING_PROPERTIES as the table.
HRESULT CPelmoraDispatch::InvokeStringProperty(DISPID id, CCall& call) {
  const CStringProperty& property = *FindEntry(STRING_PROPERTIES, id);
  CDispatchArguments& arguments = call.Arguments();
  if (call.IsPut()) {
    HRESULT checked = arguments.ExpectPut();
    if (FAILED(checked)) return checked;
    std::string value;
    checked = arguments.GetString(0, value, property.form);
    if (FAILED(checked)) return checked;
    return call.Outcome((control.*property.set)(value));
  }
  if (!call.IsGet()) return DISP_E_MEMBERNOTFOUND;
  const HRESULT checked = arguments.ExpectGet();
  if (FAILED(checked)) return checked;
  return call.ReturnString((control.*property.get)(), property.form);
}

HRESULT CPelmoraDispatch::InvokeMethod(DISPID id, CCall& call) {
  // An attempt to assign to a method, for example flags 4 on id 8, stops here before an argument
  // is read.
  if (!call.IsMethod()) return DISP_E_MEMBERNOTFOUND;
  CDispatchArguments& arguments = call.Arguments();
  HRESULT checked = S_OK;
  std::int32_t number = 0;
  std::string text;
  switch (id) {
    case BREAK_TRANSMISSION:
    case CLEAR_BHT_FIELDS_COUNTER:
    case CLEAR_YMODEM_FILES:
    case DISPID_ABOUT_BOX:
      // The four members without arguments or a return value share one count check; the tests
      // below then pick the action.
      if (FAILED(checked = arguments.ExpectMethod(0))) return checked;
      if (id == BREAK_TRANSMISSION) control.BreakTransmission();
      if (id == CLEAR_BHT_FIELDS_COUNTER) control.ClearBHTFieldsCounter();
      if (id == CLEAR_YMODEM_FILES) control.ClearYModemFiles();
      if (id == DISPID_ABOUT_BOX && showAbout) showAbout();
      return call.ReturnNothing();
    case ADD_BHT_FIELD_SIZE:
      if (FAILED(checked = arguments.ExpectMethod(1))) return checked;
      if (FAILED(checked = arguments.GetLong(0, number))) return checked;
      control.AddBHTFieldSize(number);
      return call.ReturnNothing();
    case ADD_YMODEM_FILE:
      if (FAILED(checked = arguments.ExpectMethod(1))) return checked;
      if (FAILED(checked = arguments.GetString(0, text))) return checked;
      return call.ReturnLong(control.AddYModemFile(text));
    case GET_COUNT_YMODEM_FILES:
      if (FAILED(checked = arguments.ExpectMethod(0))) return checked;
      return call.ReturnLong(control.GetCountYModemFiles());
    case GET_YMODEM_FILE:
      if (FAILED(checked = arguments.ExpectMethod(1))) return checked;
      if (FAILED(checked = arguments.GetLong(0, number))) return checked;
      return call.ReturnString(control.GetYModemFile(number));
    case BEGIN_RECEIVE_FILE:
    case BEGIN_SEND_FILE:
      // Both arguments are converted before the transfer is started: index 0 is the text and index
      // 1 the number.
      if (FAILED(checked = arguments.ExpectMethod(2))) return checked;
      if (FAILED(checked = arguments.GetString(0, text))) return checked;
      if (FAILED(checked = arguments.GetLong(1, number))) return checked;
      return call.ReturnLong(id == BEGIN_SEND_FILE ? control.BeginSendFile(text, number)
                                                   : control.BeginReceiveFile(text, number));
    case BEGIN_RECEIVE_BHT:
      if (FAILED(checked = arguments.ExpectMethod(0))) return checked;
      return call.ReturnLong(control.BeginReceiveBHT());
    case BEGIN_SEND_BHT:
      if (FAILED(checked = arguments.ExpectMethod(0))) return checked;
      return call.ReturnLong(control.BeginSendBHT());
    default:
      // Ids that are in neither table nor the cases above end here, for example 21.
      return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace pelmora::ocx
