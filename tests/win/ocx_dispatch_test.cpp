// Late-bound IDispatch of the control: names, every property and method, refused values with
// their EXCEPINFO, argument coercion and the standard errors for wrong calls.
#include <string>
#include <vector>

#include "tests/win/ocx_test_support.h"

namespace pelmora::testing {
namespace {

// Spelled with universal character names, so the expected text does not depend on the encoding in
// which the compiler reads the source. The two line feeds are part of the description and are
// compared too.
const wchar_t DATA_BITS_TEXT[] =
    L"B\u0142\u0119dna ilo\u015b\u0107\nbit\u00f3w danych,\nzakres(5-8)";

class DispatchTest : public COcxTest {
 protected:
  // Wraps the fixture's one control anew on each call. The values live in the control, so a Put
  // through one wrapper is seen by a GetLong through the next.
  CLateBound Bound() const { return CLateBound(control.Get()); }
};

TEST_F(DispatchTest, NamesResolveToTheirDispids) {
  // The last two entries differ from earlier ones only in letter case and must give the same IDs,
  // because Automation names are case-insensitive. AboutBox and Informacje share -552, the
  // standard DISPID_ABOUTBOX.
  const std::vector<std::pair<const wchar_t*, DISPID>> names = {
      {L"PortNumber", 1},
      {L"BaudRate", 2},
      {L"Parity", 3},
      {L"DataBits", 4},
      {L"StopBits", 5},
      {L"TransmissionName", 6},
      {L"BHTBuffer", 7},
      {L"BreakTransmission", 8},
      {L"ClearBHTFieldsCounter", 9},
      {L"AddBHTFieldSize", 10},
      {L"ClearYModemFiles", 11},
      {L"AddYModemFile", 12},
      {L"GetCountYModemFiles", 13},
      {L"GetYModemFile", 14},
      {L"BeginReceiveFile", 15},
      {L"BeginSendFile", 16},
      {L"BeginReceiveBHT", 17},
      {L"BeginSendBHT", 18},
      {L"Handshaking", 19},
      {L"IdleTimeout", 20},
      {L"AboutBox", -552},
      {L"Informacje", -552},
      {L"beginsendfile", 16},
      {L"INFORMACJE", -552},
  };
  for (const auto& [name, id] : names) {
    // Copying the wide characters one by one into a narrow string is enough for the failure label,
    // since the names in the table are plain ASCII.
    EXPECT_EQ(Bound().Id(name), id) << std::string(name, name + wcslen(name));
  }
  EXPECT_EQ(Bound().Id(L"NoSuchMember"), DISPID_UNKNOWN);
}

TEST_F(DispatchTest, ParameterNamesResolveToTheirPositions) {
  // GetIDsOfNames takes non-const LPOLESTR, so the names sit in std::wstring buffers rather than
  // being passed as literals.
  std::wstring method = L"BeginSendFile", protocol = L"nProtocol", path = L"szPathToFile";
  LPOLESTR names[] = {method.data(), protocol.data(), path.data()};
  DISPID ids[3] = {};
  // The first name is the member and the rest are its parameters. They are given here in the
  // reverse of their declared order, so the answers 1 for nProtocol and 0 for szPathToFile can
  // only come from matching the names, not from their places in the array.
  ASSERT_EQ(control->GetIDsOfNames(IID_NULL, names, 3, LOCALE_USER_DEFAULT, ids), S_OK);
  EXPECT_EQ(ids[0], 16);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], 0);
  // The interface ID argument is reserved and must be IID_NULL. The name asked for is a valid one,
  // so the ID is the only reason for refusal.
  const IID other = IID_IUnknown;
  EXPECT_EQ(control->GetIDsOfNames(other, names, 1, LOCALE_USER_DEFAULT, ids),
            DISP_E_UNKNOWNINTERFACE);
}

// A control neither loaded nor reset keeps the values it was constructed with.
TEST_F(DispatchTest, ConstructedControlReadsItsInitialValues) {
  EXPECT_EQ(Bound().GetLong(L"PortNumber"), 1);
  // The property holds an index into the list of rates, not the rate itself.
  EXPECT_EQ(Bound().GetLong(L"BaudRate"), 8);  // 19200 bit/s
  EXPECT_EQ(Bound().GetLong(L"Parity"), 0);
  EXPECT_EQ(Bound().GetLong(L"DataBits"), 8);
  EXPECT_EQ(Bound().GetLong(L"StopBits"), 0);
  EXPECT_EQ(Bound().GetText(L"TransmissionName"), L"");
  EXPECT_EQ(Bound().GetText(L"BHTBuffer"), L"");
}

TEST_F(DispatchTest, EveryPropertyTakesItsRangeLimits) {
  // Where a value equals the initial one (PortNumber 1, Parity 0, DataBits 8), a different value
  // is put first. Reading it back then shows that the Put took effect and not merely that nothing
  // changed.
  const std::vector<std::pair<const wchar_t*, long>> accepted = {
      {L"PortNumber", 32}, {L"PortNumber", 1}, {L"BaudRate", 0}, {L"BaudRate", 13},
      {L"BaudRate", 6},    {L"Parity", 4},     {L"Parity", 0},   {L"DataBits", 5},
      {L"DataBits", 8},    {L"StopBits", 2},   {L"StopBits", 1},
  };
  for (const auto& [name, value] : accepted) {
    const std::string label(name, name + wcslen(name));
    EXPECT_EQ(Bound().Put(name, value).hr, S_OK) << label << " := " << value;
    EXPECT_EQ(Bound().GetLong(name), value) << label;
  }
}

// Handshaking, an addition after the original members: on by default, 0 and 1 taken, other
// values (VB's True, -1, among them) refused with error 380.
TEST_F(DispatchTest, HandshakingIsOnByDefaultAndTakesZeroOrOne) {
  EXPECT_EQ(Bound().GetLong(L"Handshaking"), 1);
  // Starts with 0 because the default is 1, and ends with 0 because the refusals below expect to
  // find that value still in place.
  for (const long value : {0L, 1L, 0L}) {
    EXPECT_EQ(Bound().Put(L"Handshaking", value).hr, S_OK) << value;
    EXPECT_EQ(Bound().GetLong(L"Handshaking"), value);
  }
  for (const long value : {-1L, 2L}) {
    const CCallResult refused = Bound().Put(L"Handshaking", value);
    EXPECT_EQ(refused.hr, DISP_E_EXCEPTION) << value;
    EXPECT_EQ(refused.scode, INVALID_PROPERTY_VALUE) << value;
    EXPECT_EQ(Bound().GetLong(L"Handshaking"), 0) << "a refused value leaves the old one";
  }
}

// IdleTimeout, an addition after Handshaking: 0 (never) by default, 0 to a day taken, negative
// and larger values refused with error 380.
TEST_F(DispatchTest, IdleTimeoutIsNeverByDefaultAndTakesUpToADay) {
  EXPECT_EQ(Bound().GetLong(L"IdleTimeout"), 0);
  // 86400 is 24 x 60 x 60, the upper limit. The loop ends on 30, which is neither the default nor
  // a limit, so the checks below can tell a kept value from one that was reset or clamped.
  for (const long value : {1L, 86400L, 30L}) {
    EXPECT_EQ(Bound().Put(L"IdleTimeout", value).hr, S_OK) << value;
    EXPECT_EQ(Bound().GetLong(L"IdleTimeout"), value);
  }
  for (const long value : {-1L, 86401L, 0x7FFFFFFFL}) {
    const CCallResult refused = Bound().Put(L"IdleTimeout", value);
    EXPECT_EQ(refused.hr, DISP_E_EXCEPTION) << value;
    EXPECT_EQ(refused.scode, INVALID_PROPERTY_VALUE) << value;
    EXPECT_EQ(Bound().GetLong(L"IdleTimeout"), 30) << "a refused value leaves the old one";
  }
}

TEST_F(DispatchTest, RefusedValuesRaiseInvalidPropertyValueAndChangeNothing) {
  struct CRefusal {
    const wchar_t* name;
    long value;
    const wchar_t* description;
  };
  // Each property gets the values just outside its range: DataBits takes 5 to 8, so 4 and 9 are
  // refused. DataBits alone has a description of its own; the others share the general text.
  const std::vector<CRefusal> refusals = {
      {L"PortNumber", 0, L"Invalid property value"},
      {L"PortNumber", 33, L"Invalid property value"},
      {L"BaudRate", 14, L"Invalid property value"},
      {L"BaudRate", -1, L"Invalid property value"},
      {L"Parity", 5, L"Invalid property value"},
      {L"Parity", -1, L"Invalid property value"},
      {L"DataBits", 4, DATA_BITS_TEXT},
      {L"DataBits", 9, DATA_BITS_TEXT},
      {L"StopBits", 3, L"Invalid property value"},
      {L"StopBits", -1, L"Invalid property value"},
  };
  for (const CRefusal& refusal : refusals) {
    const std::string label = std::string(refusal.name, refusal.name + wcslen(refusal.name)) +
                              " := " + std::to_string(refusal.value);
    const long before = Bound().GetLong(refusal.name);
    const CCallResult call = Bound().Put(refusal.name, refusal.value);
    // DISP_E_EXCEPTION only says that the details are in EXCEPINFO. The error code, description
    // and source checked next come from there.
    EXPECT_EQ(call.hr, DISP_E_EXCEPTION) << label;
    EXPECT_EQ(call.scode, INVALID_PROPERTY_VALUE) << label;
    // Exact whatever the ANSI code page: the Polish text does not pass through 8-bit text.
    EXPECT_EQ(call.description, refusal.description) << label;
    EXPECT_EQ(call.source, L"PELMORA.PelmoraCtrl.1");
    EXPECT_EQ(Bound().GetLong(refusal.name), before) << label;
  }
}

TEST_F(DispatchTest, StringPropertiesRoundTrip) {
  std::wstring polish = L"Za\u017c\u00f3\u0142\u0107 g\u0119\u015bl\u0105 ja\u017a\u0144";
  // Windows-1250 has all of these Polish letters. Under another ANSI code page the test uses
  // ASCII, so that its result does not hang on letters which an 8-bit conversion could lose.
  if (GetACP() != 1250) polish = L"plain text";
  EXPECT_EQ(Bound().Put(L"TransmissionName", polish).hr, S_OK);
  EXPECT_EQ(Bound().GetText(L"TransmissionName"), polish);
  EXPECT_EQ(Bound().Put(L"BHTBuffer", L"A,B\r\n").hr, S_OK);
  EXPECT_EQ(Bound().GetText(L"BHTBuffer"), L"A,B\r\n");
  // An empty string must replace the earlier text, not be taken as a missing value.
  EXPECT_EQ(Bound().Put(L"TransmissionName", std::wstring()).hr, S_OK);
  EXPECT_EQ(Bound().GetText(L"TransmissionName"), L"");
}

TEST_F(DispatchTest, ArgumentsAreCoercedToTheParameterType) {
  CVariant text(std::wstring(L"5"));
  EXPECT_EQ(Bound().Put(L"PortNumber", text.Get()).hr, S_OK);
  EXPECT_EQ(Bound().GetLong(L"PortNumber"), 5);

  VARIANT real;
  VariantInit(&real);
  real.vt = VT_R8;
  real.dblVal = 3.0;
  EXPECT_EQ(Bound().Put(L"Parity", real).hr, S_OK);
  EXPECT_EQ(Bound().GetLong(L"Parity"), 3);

  // The VARIANT carries only the address of this variable, so it has to outlive the Put. 7 differs
  // from the initial 8, which shows that the pointer was followed.
  long byReference = 7;
  VARIANT reference;
  VariantInit(&reference);
  reference.vt = VT_BYREF | VT_I4;
  reference.plVal = &byReference;
  EXPECT_EQ(Bound().Put(L"DataBits", reference).hr, S_OK);
  EXPECT_EQ(Bound().GetLong(L"DataBits"), 7);

  // Coercion also works the other way: a number given to a text property becomes its decimal
  // digits.
  EXPECT_EQ(Bound().Put(L"TransmissionName", LongArg(42)).hr, S_OK);
  EXPECT_EQ(Bound().GetText(L"TransmissionName"), L"42");

  CVariant word(std::wstring(L"abc"));
  // Text that is no number fails in conversion, so the result is a type mismatch and not the
  // DISP_E_EXCEPTION of an out-of-range value. The port keeps the 5 put at the start of this test.
  const CCallResult refused = Bound().Put(L"PortNumber", word.Get());
  EXPECT_EQ(refused.hr, DISP_E_TYPEMISMATCH);
  EXPECT_EQ(refused.argError, 0u);
  EXPECT_EQ(Bound().GetLong(L"PortNumber"), 5);
}

TEST_F(DispatchTest, WrongCallsGetTheStandardErrors) {
  CLateBound bound = Bound();
  EXPECT_EQ(bound.Invoke(99, DISPATCH_METHOD, {}).hr, DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(bound.Call(L"BreakTransmission", {LongArg(1)}).hr, DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(bound.Call(L"AddBHTFieldSize").hr, DISP_E_BADPARAMCOUNT);
  // BeginSendFile takes two arguments, so one is too few.
  EXPECT_EQ(bound.Invoke(16, DISPATCH_METHOD, {LongArg(1)}).hr, DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(bound.Invoke(1, DISPATCH_PROPERTYGET, {LongArg(1)}).hr, DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(bound.Invoke(1, DISPATCH_PROPERTYPUT, {}, false).hr, DISP_E_BADPARAMCOUNT);
  // The ID exists, but it belongs to a method. A property put on it is answered as if there were
  // no such member.
  EXPECT_EQ(bound.Invoke(16, DISPATCH_PROPERTYPUT, {LongArg(1)}).hr, DISP_E_MEMBERNOTFOUND);

  CVariant word(std::wstring(L"x"));
  BSTR path = SysAllocString(L"C:\\file.bin");
  const CCallResult mismatch = bound.Call(L"BeginSendFile", {TextArg(path), word.Get()});
  EXPECT_EQ(mismatch.hr, DISP_E_TYPEMISMATCH);
  EXPECT_EQ(mismatch.argError, 0u);  // nProtocol, the last argument, is rgvarg[0]
  SysFreeString(path);

  // DISPID 1 read without arguments is otherwise a correct property get, which leaves the
  // interface ID as the only thing wrong.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(control->Invoke(1, IID_IUnknown, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                            nullptr, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
}

TEST_F(DispatchTest, YModemListMethods) {
  CLateBound bound = Bound();
  EXPECT_EQ(bound.Call(L"GetCountYModemFiles").number, 0);
  // An index outside the list gives empty text. The same is checked below with three entries, for
  // 3, one past the end, and for -1.
  EXPECT_EQ(bound.Call(L"GetYModemFile", {LongArg(0)}).text, L"");
  // The test owns both strings and frees them at its end, after the last call that uses them.
  BSTR first = SysAllocString(L"C:\\data\\first.txt");
  BSTR second = SysAllocString(L"missing.bin");
  CCallResult added = bound.Call(L"AddYModemFile", {TextArg(first)});
  EXPECT_EQ(added.hr, S_OK);
  EXPECT_EQ(added.type, VT_I4);
  // The result is 0 for the second and third additions as well, so it is neither the new entry's
  // index nor the count.
  EXPECT_EQ(added.number, 0);
  EXPECT_EQ(bound.Call(L"AddYModemFile", {TextArg(second)}).number, 0);
  // The same path again makes a separate entry: the count becomes 3 and index 2 returns it.
  EXPECT_EQ(bound.Call(L"AddYModemFile", {TextArg(second)}).number, 0);
  EXPECT_EQ(bound.Call(L"GetCountYModemFiles").number, 3);
  const CCallResult entry = bound.Call(L"GetYModemFile", {LongArg(0)});
  EXPECT_EQ(entry.type, VT_BSTR);
  EXPECT_EQ(entry.text, L"C:\\data\\first.txt");
  EXPECT_EQ(bound.Call(L"GetYModemFile", {LongArg(2)}).text, L"missing.bin");
  EXPECT_EQ(bound.Call(L"GetYModemFile", {LongArg(3)}).text, L"");
  EXPECT_EQ(bound.Call(L"GetYModemFile", {LongArg(-1)}).text, L"");

  // Named arguments: the parameter's position from GetIDsOfNames.
  VARIANT index = LongArg(1);
  DISPID named = 0;
  // One argument in all, and that one is named. The structure holds only pointers to index and
  // named, so both must stay alive through the calls below.
  DISPPARAMS params{&index, &named, 1, 1};
  CVariant result;
  ASSERT_EQ(control->Invoke(bound.Id(L"GetYModemFile"), IID_NULL, LOCALE_USER_DEFAULT,
                            DISPATCH_METHOD, &params, result.Ptr(), nullptr, nullptr),
            S_OK);
  EXPECT_STREQ(result.Get().bstrVal, L"missing.bin");
  // GetYModemFile has a single parameter, at position 0, so position 5 matches nothing. The
  // argument's value stays the same as in the call that succeeded.
  DISPID wrongName = 5;
  params.rgdispidNamedArgs = &wrongName;
  EXPECT_EQ(control->Invoke(bound.Id(L"GetYModemFile"), IID_NULL, LOCALE_USER_DEFAULT,
                            DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
            DISP_E_PARAMNOTFOUND);

  EXPECT_EQ(bound.Call(L"ClearYModemFiles").hr, S_OK);
  EXPECT_EQ(bound.Call(L"GetCountYModemFiles").number, 0);
  SysFreeString(first);
  SysFreeString(second);
}

TEST_F(DispatchTest, BhtFieldMethodsAndBreakWhileIdle) {
  CLateBound bound = Bound();
  EXPECT_EQ(bound.Call(L"ClearBHTFieldsCounter").hr, S_OK);
  EXPECT_EQ(bound.Call(L"AddBHTFieldSize", {LongArg(8)}).hr, S_OK);
  EXPECT_EQ(bound.Call(L"AddBHTFieldSize", {LongArg(12)}).hr, S_OK);
  // No transfer has been started in this test, and breaking one is still not an error.
  EXPECT_EQ(bound.Call(L"BreakTransmission").hr, S_OK);
}

}  // namespace
}  // namespace pelmora::testing
