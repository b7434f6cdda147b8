// The type library as a host finds it: through IProvideClassInfo, with every name, DISPID,
// type and parameter name of _DPelmora and _DPelmoraEvents, the coclass flags and the
// library's attributes.
#include <string>
#include <vector>

#include "tests/win/ocx_test_support.h"

namespace pelmora::testing {
namespace {

// Expected members and constants stand in tables, and the tests compare them position by position
// with what the running control's type information reports. The fixture asks the control for its
// coclass and keeps that type info and its attributes for the whole test. From the coclass a test
// goes down to an interface through Implemented (0 for the dispatch interface, 1 for the events)
// or up to the containing library. Attribute and description records belong to the type info or
// library that returned them, so they go back to the same object once their fields are read.
struct CMemberRow {
  DISPID id;
  const wchar_t* name;
  VARTYPE result;  // property type, or the method's result
  // Name and type in declaration order; empty for properties and for methods that take nothing.
  std::vector<std::pair<const wchar_t*, VARTYPE>> parameters;
};

// Row order matters: ExpectProperties compares row n with variable n of the interface, so
// Handshaking is expected at index 7 although its DISPID is 19. The IDs 8 to 18 between the two
// groups belong to METHODS, because properties and methods of one interface share a single DISPID
// space.
const std::vector<CMemberRow> PROPERTIES = {
    {1, L"PortNumber", VT_I4, {}},
    {2, L"BaudRate", VT_I4, {}},
    {3, L"Parity", VT_I4, {}},
    {4, L"DataBits", VT_I4, {}},
    {5, L"StopBits", VT_I4, {}},
    {6, L"TransmissionName", VT_BSTR, {}},
    {7, L"BHTBuffer", VT_BSTR, {}},
    // Additions after the original surface.
    {19, L"Handshaking", VT_I4, {}},
    {20, L"IdleTimeout", VT_I4, {}},
};

// Rows follow the declaration order of the functions, not the numeric order of the DISPIDs:
// AboutBox has the lowest ID and is still expected last, at index 11.
const std::vector<CMemberRow> METHODS = {
    {8, L"BreakTransmission", VT_VOID, {}},
    {9, L"ClearBHTFieldsCounter", VT_VOID, {}},
    {10, L"AddBHTFieldSize", VT_VOID, {{L"FieldSize", VT_I4}}},
    {11, L"ClearYModemFiles", VT_VOID, {}},
    {12, L"AddYModemFile", VT_I4, {{L"PathToFile", VT_BSTR}}},
    {13, L"GetCountYModemFiles", VT_I4, {}},
    {14, L"GetYModemFile", VT_BSTR, {{L"Index", VT_I4}}},
    {15, L"BeginReceiveFile", VT_I4, {{L"szPathToFile", VT_BSTR}, {L"nProtocol", VT_I4}}},
    {16, L"BeginSendFile", VT_I4, {{L"szPathToFile", VT_BSTR}, {L"nProtocol", VT_I4}}},
    {17, L"BeginReceiveBHT", VT_I4, {}},
    {18, L"BeginSendBHT", VT_I4, {}},
    {-552, L"AboutBox", VT_VOID, {}},
};

// The IDs start again at 1 without clashing with PROPERTIES, since the events form an interface of
// their own.
const std::vector<CMemberRow> EVENTS = {
    {1, L"OnCommEvent", VT_VOID, {{L"evtype", VT_I4}, {L"evdata", VT_I4}}},
    {2, L"OnEndRecTransmission", VT_VOID, {{L"nProtocol", VT_I4}}},
    {3, L"OnEndSendTransmission", VT_VOID, {{L"nProtocol", VT_I4}}},
    {4, L"OnErrorTransmission", VT_VOID, {{L"nerror", VT_I4}}},
};

// The code sets, each an enum of the library: name, constants in order.
struct CCodeSet {
  const wchar_t* name;
  // Order is checked as well as value: constant n here must be variable n of the enum, which is
  // why -1 may stand after 1 in PelmoraAddFileResult.
  std::vector<std::pair<const wchar_t*, long>> constants;
};

// The size of this table enters the type count in LibraryAttributes (3 + 6 = 9), and its constants
// add up to the 42 of EveryTypeAndMemberHasAHelpString (4 + 14 + 5 + 3 + 13 + 3). A new enum or
// constant needs a row here and a new sum there.
const std::vector<CCodeSet> CODE_SETS = {
    {L"PelmoraTransferCode",
     {{L"pelTransferBHT", 1018},
      {L"pelTransferBHTBuffer", 2099},
      {L"pelTransferBlock", 4809},
      {L"pelTransferYModem", 6201}}},
    {L"PelmoraBaudRate",
     {{L"pelBaud110", 0},
      {L"pelBaud300", 1},
      {L"pelBaud600", 2},
      {L"pelBaud1200", 3},
      {L"pelBaud2400", 4},
      {L"pelBaud4800", 5},
      {L"pelBaud9600", 6},
      {L"pelBaud14400", 7},
      {L"pelBaud19200", 8},
      {L"pelBaud38400", 9},
      {L"pelBaud57600", 10},
      {L"pelBaud115200", 11},
      {L"pelBaud128000", 12},
      {L"pelBaud256000", 13}}},
    {L"PelmoraParity",
     {{L"pelParityNone", 0},
      {L"pelParityOdd", 1},
      {L"pelParityEven", 2},
      {L"pelParityMark", 3},
      {L"pelParitySpace", 4}}},
    {L"PelmoraStopBits", {{L"pelStopBits1", 0}, {L"pelStopBits1_5", 1}, {L"pelStopBits2", 2}}},
    {L"PelmoraResult",
     {{L"pelResultOK", 0},
      {L"pelResultPeerEnded", 41},
      {L"pelResultPeerUnresponsive", 42},
      {L"pelResultPortFailed", 43},
      {L"pelResultFileOpenFailed", 44},
      {L"pelResultFileWriteFailed", 45},
      {L"pelResultBusy", 46},
      {L"pelResultFileReadFailed", 47},
      {L"pelResultNameRefused", 48},
      {L"pelResultIdleTimeout", 49},
      {L"pelResultAborted", 50},
      {L"pelResultNotHandled", 100},
      {L"pelResultTerminalSilent", 147}}},
    {L"PelmoraAddFileResult",
     {{L"pelFileAdded", 0}, {L"pelFileListFull", 1}, {L"pelFileListBusy", -1}}},
};

// Owns copies of the strings, so a result outlives the BSTRs it was read from. A string the
// library does not supply stays empty.
struct CDocumentation {
  std::wstring name;
  std::wstring help;
  DWORD context = 0;
  std::wstring file;
};

// Pass MEMBERID_NIL to describe the type itself, or a DISPID to describe one member. A failed call
// is recorded as a test failure and the function still returns, so callers go on to compare empty
// strings.
CDocumentation Documentation(ITypeInfo* info, MEMBERID id) {
  BSTR name = nullptr, help = nullptr, file = nullptr;
  CDocumentation out;
  EXPECT_EQ(info->GetDocumentation(id, &name, &help, &out.context, &file), S_OK);
  // A std::wstring must not be assigned from a null pointer, and null is how an absent text
  // arrives. The frees below need no such test, as SysFreeString accepts null.
  if (name) out.name = name;
  if (help) out.help = help;
  if (file) out.file = file;
  SysFreeString(name);
  SysFreeString(help);
  SysFreeString(file);
  return out;
}

// For a method the first name is its own and the parameter names follow in order; for a property
// or an enum constant there is just the one name.
std::vector<std::wstring> Names(ITypeInfo* info, MEMBERID id) {
  // Room for a method name and seven parameters; the longest rows in the tables need three
  // entries.
  BSTR names[8] = {};
  UINT count = 0;
  EXPECT_EQ(info->GetNames(id, names, 8, &count), S_OK);
  std::vector<std::wstring> out;
  for (UINT index = 0; index < count; ++index) {
    // A null entry becomes an empty string instead of being skipped, so the later names keep their
    // positions and a mismatch shows at the right parameter.
    out.emplace_back(names[index] ? names[index] : L"");
    SysFreeString(names[index]);
  }
  return out;
}

class TypeLibraryTest : public COcxTest {
 protected:
  // The base class comes first because control is used straight after it. Each step needs the
  // result of the one before, so the first failure ends the setup.
  void SetUp() override {
    COcxTest::SetUp();
    CRef<IProvideClassInfo> provide;
    ASSERT_EQ(control->QueryInterface(IID_IProvideClassInfo, provide.ReceiveVoid()), S_OK);
    ASSERT_EQ(provide->GetClassInfo(coclass.Receive()), S_OK);
    ASSERT_EQ(coclass->GetTypeAttr(&attributes), S_OK);
  }
  void TearDown() override {
    // Googletest calls TearDown even after a fatal failure in SetUp, so attributes may still be
    // null. The release must come before coclass.Reset(), because the record can be given back
    // only through the type info that supplied it.
    if (attributes) coclass->ReleaseTypeAttr(attributes);
    coclass.Reset();
    COcxTest::TearDown();
  }

  // The interface at position index of the coclass, with its implementation flags.
  void Implemented(UINT index, ITypeInfo** out, INT& flags) {
    // The coclass does not hand out its interfaces directly: it gives a reference handle, which
    // has meaning only to this type info and must be resolved by it.
    HREFTYPE reference = 0;
    ASSERT_EQ(coclass->GetRefTypeOfImplType(index, &reference), S_OK);
    ASSERT_EQ(coclass->GetRefTypeInfo(reference, out), S_OK);
    ASSERT_EQ(coclass->GetImplTypeFlags(index, &flags), S_OK);
  }

  CRef<ITypeInfo> coclass;
  TYPEATTR* attributes = nullptr;
};

// Properties of a dispinterface are described as variables, not as get and put functions, so they
// are counted in cVars and read through GetVarDesc.
void ExpectProperties(ITypeInfo* info, const std::vector<CMemberRow>& rows) {
  TYPEATTR* attributes = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attributes), S_OK);
  // Fatal, because rows is indexed below by the library's own count.
  ASSERT_EQ(attributes->cVars, rows.size());
  for (UINT index = 0; index < attributes->cVars; ++index) {
    VARDESC* variable = nullptr;
    ASSERT_EQ(info->GetVarDesc(index, &variable), S_OK);
    const CMemberRow& row = rows[index];
    EXPECT_EQ(variable->memid, row.id);
    EXPECT_EQ(variable->varkind, VAR_DISPATCH);
    EXPECT_EQ(variable->elemdescVar.tdesc.vt, row.result) << index;
    // Comparing with a one-element list also fails if the property reports any further name, such
    // as a parameter.
    EXPECT_EQ(Names(info, variable->memid), std::vector<std::wstring>{row.name});
    EXPECT_EQ(variable->wVarFlags & VARFLAG_FREADONLY, 0) << "every property is writable";
    info->ReleaseVarDesc(variable);
  }
  info->ReleaseTypeAttr(attributes);
}

// Serves both METHODS and EVENTS, since events are described as functions of their own
// dispinterface.
void ExpectMethods(ITypeInfo* info, const std::vector<CMemberRow>& rows) {
  TYPEATTR* attributes = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attributes), S_OK);
  ASSERT_EQ(attributes->cFuncs, rows.size());
  for (UINT index = 0; index < attributes->cFuncs; ++index) {
    FUNCDESC* function = nullptr;
    ASSERT_EQ(info->GetFuncDesc(index, &function), S_OK);
    const CMemberRow& row = rows[index];
    // Narrows the name one character at a time, which is enough for the ASCII names in the tables.
    SCOPED_TRACE(std::string(row.name, row.name + wcslen(row.name)));
    EXPECT_EQ(function->memid, row.id);
    EXPECT_EQ(function->funckind, FUNC_DISPATCH);
    EXPECT_EQ(function->invkind, INVOKE_FUNC);
    // In a dispinterface the result is the function's own return type, not an extra out parameter,
    // so it does not count in cParams.
    EXPECT_EQ(function->elemdescFunc.tdesc.vt, row.result);
    // Must hold before the loop, which indexes row.parameters by the library's count.
    ASSERT_EQ(function->cParams, static_cast<SHORT>(row.parameters.size()));
    EXPECT_EQ(function->cParamsOpt, 0);
    // Built up to the form Names returns: for BeginSendFile it ends as BeginSendFile,
    // szPathToFile, nProtocol.
    std::vector<std::wstring> expectedNames{row.name};
    for (SHORT parameter = 0; parameter < function->cParams; ++parameter) {
      const ELEMDESC& element = function->lprgelemdescParam[parameter];
      EXPECT_EQ(element.tdesc.vt, row.parameters[parameter].second);
      // Inputs passed by value.
      EXPECT_EQ(element.paramdesc.wParamFlags & PARAMFLAG_FOUT, 0);
      expectedNames.emplace_back(row.parameters[parameter].first);
    }
    EXPECT_EQ(Names(info, function->memid), expectedNames);
    info->ReleaseFuncDesc(function);
  }
  info->ReleaseTypeAttr(attributes);
}

TEST_F(TypeLibraryTest, CoclassIsACreatableControlWithBothInterfaces) {
  EXPECT_EQ(attributes->typekind, TKIND_COCLASS);
  EXPECT_NE(attributes->wTypeFlags & TYPEFLAG_FCANCREATE, 0);
  EXPECT_NE(attributes->wTypeFlags & TYPEFLAG_FCONTROL, 0);
  EXPECT_EQ(GuidText(attributes->guid), L"{4351D421-F56C-4FBE-896E-F9D09019ABA3}");
  const CDocumentation documentation = Documentation(coclass.Get(), MEMBERID_NIL);
  EXPECT_EQ(documentation.name, L"Pelmora");
  EXPECT_EQ(documentation.help, L"Pelmora Control");
  ASSERT_EQ(attributes->cImplTypes, 2);

  CRef<ITypeInfo> dispatch, events;
  INT dispatchFlags = 0, eventFlags = 0;
  Implemented(0, dispatch.Receive(), dispatchFlags);
  Implemented(1, events.Receive(), eventFlags);
  // Compared for equality, not by mask, so an additional flag such as restricted fails too.
  EXPECT_EQ(dispatchFlags, IMPLTYPEFLAG_FDEFAULT);
  // The source flag marks an interface that the object calls and the host implements; together
  // with the default flag it tells a host which events to connect to.
  EXPECT_EQ(eventFlags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
  EXPECT_EQ(Documentation(dispatch.Get(), MEMBERID_NIL).name, L"_DPelmora");
  EXPECT_EQ(Documentation(events.Get(), MEMBERID_NIL).name, L"_DPelmoraEvents");

  TYPEATTR* eventAttributes = nullptr;
  ASSERT_EQ(events->GetTypeAttr(&eventAttributes), S_OK);
  // A host takes the event IID from the library and connects with it, so the running control has
  // to name the same one.
  EXPECT_EQ(DefaultSourceIid(control.Get()), eventAttributes->guid);
  events->ReleaseTypeAttr(eventAttributes);
}

TEST_F(TypeLibraryTest, DispatchInterfaceHasEveryPropertyAndMethod) {
  CRef<ITypeInfo> dispatch;
  INT flags = 0;
  Implemented(0, dispatch.Receive(), flags);
  TYPEATTR* dispatchAttributes = nullptr;
  ASSERT_EQ(dispatch->GetTypeAttr(&dispatchAttributes), S_OK);
  EXPECT_EQ(dispatchAttributes->typekind, TKIND_DISPATCH);
  EXPECT_NE(dispatchAttributes->wTypeFlags & TYPEFLAG_FHIDDEN, 0);
  // Not dual means that members are reached through Invoke alone, which agrees with the
  // FUNC_DISPATCH kind ExpectMethods asks for.
  EXPECT_EQ(dispatchAttributes->wTypeFlags & TYPEFLAG_FDUAL, 0);
  dispatch->ReleaseTypeAttr(dispatchAttributes);
  EXPECT_EQ(Documentation(dispatch.Get(), MEMBERID_NIL).help,
            L"Dispatch interface for Pelmora Control");
  ExpectProperties(dispatch.Get(), PROPERTIES);
  ExpectMethods(dispatch.Get(), METHODS);

  // The object's own IDispatch hands out the same description.
  CRef<ITypeInfo> fromObject;
  ASSERT_EQ(control->GetTypeInfo(0, LOCALE_USER_DEFAULT, fromObject.Receive()), S_OK);
  EXPECT_EQ(Documentation(fromObject.Get(), MEMBERID_NIL).name, L"_DPelmora");
  UINT count = 0;
  EXPECT_EQ(control->GetTypeInfoCount(&count), S_OK);
  // IDispatch reports either 0 or 1 here; 1 says that type information is available, and index 0
  // is then the one to ask for.
  EXPECT_EQ(count, 1u);
}

TEST_F(TypeLibraryTest, EventInterfaceHasTheFourEvents) {
  CRef<ITypeInfo> events;
  INT flags = 0;
  Implemented(1, events.Receive(), flags);
  TYPEATTR* eventAttributes = nullptr;
  ASSERT_EQ(events->GetTypeAttr(&eventAttributes), S_OK);
  EXPECT_EQ(eventAttributes->typekind, TKIND_DISPATCH);
  EXPECT_EQ(eventAttributes->wTypeFlags & TYPEFLAG_FHIDDEN, 0);
  // ExpectMethods looks at functions only, so this check is what rules out properties on the event
  // interface.
  EXPECT_EQ(eventAttributes->cVars, 0);
  events->ReleaseTypeAttr(eventAttributes);
  EXPECT_EQ(Documentation(events.Get(), MEMBERID_NIL).help, L"Event interface for Pelmora Control");
  ExpectMethods(events.Get(), EVENTS);
}

TEST_F(TypeLibraryTest, LibraryAttributes) {
  CRef<ITypeLib> library;
  UINT index = 0;
  ASSERT_EQ(coclass->GetContainingTypeLib(library.Receive(), &index), S_OK);
  // Hides the fixture's member of the same name. This record is released through library, while
  // the coclass record stays untouched for TearDown.
  TLIBATTR* attributes = nullptr;
  ASSERT_EQ(library->GetLibAttr(&attributes), S_OK);
  EXPECT_EQ(attributes->wMajorVerNum, 1);
  EXPECT_EQ(attributes->wMinorVerNum, 0);
  EXPECT_EQ(attributes->lcid, 1033u);
  EXPECT_NE(attributes->wLibFlags & LIBFLAG_FCONTROL, 0);
  EXPECT_EQ(GuidText(attributes->guid), L"{8B4C1ED5-9F98-4243-91AB-35D9F10258EE}");
  library->ReleaseTLibAttr(attributes);
  // The coclass, its two interfaces and the six code sets.
  EXPECT_EQ(library->GetTypeInfoCount(), 3u + CODE_SETS.size());

  BSTR name = nullptr, help = nullptr, file = nullptr;
  // Starts at a value other than the expected 0, so the check below passes only if the call really
  // wrote the context.
  DWORD context = 99;
  // Index -1 asks for the library's own documentation instead of that of one of its types.
  ASSERT_EQ(library->GetDocumentation(-1, &name, &help, &context, &file), S_OK);
  EXPECT_STREQ(name, L"PELMORALib");
  EXPECT_STREQ(help, L"Pelmora ActiveX Control module");
  EXPECT_EQ(context, 0u);
  ASSERT_NE(file, nullptr);
  const std::wstring helpFile = file;
  // Looks at the last 11 characters, the length of Pelmora.hlp, so a directory in front of the
  // name makes no difference.
  EXPECT_EQ(helpFile.substr(helpFile.size() - 11), L"Pelmora.hlp");
  SysFreeString(name);
  SysFreeString(help);
  SysFreeString(file);
}

// Every type of the library, and every member a host sees (properties, methods, events, enum
// constants), says what it is: a help string other than its name.
TEST_F(TypeLibraryTest, EveryTypeAndMemberHasAHelpString) {
  CRef<ITypeLib> library;
  UINT index = 0;
  ASSERT_EQ(coclass->GetContainingTypeLib(library.Receive(), &index), S_OK);
  size_t membersSeen = 0;
  for (UINT type = 0; type < library->GetTypeInfoCount(); ++type) {
    CRef<ITypeInfo> info;
    ASSERT_EQ(library->GetTypeInfo(type, info.Receive()), S_OK);
    const CDocumentation typeDocumentation = Documentation(info.Get(), MEMBERID_NIL);
    SCOPED_TRACE(std::string(typeDocumentation.name.begin(), typeDocumentation.name.end()));
    EXPECT_GT(typeDocumentation.help.size(), 10u);
    TYPEATTR* attributes = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attributes), S_OK);
    // Collecting the IDs first lets one loop check variables and functions alike. Properties and
    // enum constants come from cVars, methods and events from cFuncs; the coclass contributes
    // nothing.
    std::vector<MEMBERID> members;
    for (UINT variable = 0; variable < attributes->cVars; ++variable) {
      VARDESC* description = nullptr;
      ASSERT_EQ(info->GetVarDesc(variable, &description), S_OK);
      members.push_back(description->memid);
      info->ReleaseVarDesc(description);
    }
    for (UINT function = 0; function < attributes->cFuncs; ++function) {
      FUNCDESC* description = nullptr;
      ASSERT_EQ(info->GetFuncDesc(function, &description), S_OK);
      members.push_back(description->memid);
      info->ReleaseFuncDesc(description);
    }
    info->ReleaseTypeAttr(attributes);
    for (const MEMBERID member : members) {
      const CDocumentation documentation = Documentation(info.Get(), member);
      EXPECT_GE(documentation.help.size(), 5u)
          << std::string(documentation.name.begin(), documentation.name.end())
          << " has no help string of its own";
      // A name repeated as help text could pass the length check above, so it is ruled out
      // separately.
      EXPECT_NE(documentation.help, documentation.name);
    }
    // The total guards against a run that passes because it met too few members: 67 are expected.
    membersSeen += members.size();
  }
  // 7 properties, Handshaking and IdleTimeout, 12 methods, 4 events and 42 constants.
  EXPECT_EQ(membersSeen, 9u + 12u + 4u + 42u);
}

// Every code set of the surface is an enum with its values, as IntelliSense lists them.
TEST_F(TypeLibraryTest, EveryCodeSetIsAnEnum) {
  CRef<ITypeLib> library;
  UINT index = 0;
  ASSERT_EQ(coclass->GetContainingTypeLib(library.Receive(), &index), S_OK);
  for (const CCodeSet& set : CODE_SETS) {
    SCOPED_TRACE(std::string(set.name, set.name + wcslen(set.name)));
    CRef<ITypeInfo> info;
    MEMBERID found = 0;
    // Works both ways: going in it limits the matches to one, the room that info and found offer;
    // coming out it is the number found, 0 if the name is unknown.
    USHORT count = 1;
    // FindName takes a writable buffer, so the constant from the table is copied first.
    std::wstring name = set.name;
    ASSERT_EQ(library->FindName(name.data(), 0, info.Receive(), &found, &count), S_OK);
    ASSERT_EQ(count, 1);
    TYPEATTR* attributes = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attributes), S_OK);
    EXPECT_EQ(attributes->typekind, TKIND_ENUM);
    // Copied out because attributes must not be read after its release on the next line.
    const UINT constants = attributes->cVars;
    info->ReleaseTypeAttr(attributes);
    ASSERT_EQ(constants, set.constants.size());
    for (UINT position = 0; position < constants; ++position) {
      VARDESC* description = nullptr;
      ASSERT_EQ(info->GetVarDesc(position, &description), S_OK);
      // The kind decides which union member of the description is valid; lpvarValue, read below,
      // belongs to VAR_CONST.
      EXPECT_EQ(description->varkind, VAR_CONST);
      VARIANT value;
      VariantInit(&value);
      // Converting to VT_I4 makes the comparison independent of the integer type the library
      // stores. The source value belongs to description, so this has to happen before
      // ReleaseVarDesc.
      EXPECT_EQ(VariantChangeType(&value, description->lpvarValue, 0, VT_I4), S_OK);
      EXPECT_EQ(value.lVal, set.constants[position].second);
      EXPECT_EQ(Names(info.Get(), description->memid),
                std::vector<std::wstring>{set.constants[position].first});
      info->ReleaseVarDesc(description);
    }
  }
}

}  // namespace
}  // namespace pelmora::testing
