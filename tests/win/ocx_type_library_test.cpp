// The type library as a host finds it: through IProvideClassInfo, with every name, DISPID,
// type and parameter name of _DPelmora and _DPelmoraEvents, the coclass flags and the
// library's attributes.
#include <string>
#include <vector>

#include "tests/win/ocx_test_support.h"

namespace pelmora::testing {
namespace {

// Compares the control's type information with tables of expected members. The fixture asks the
// live control for its coclass, and Implemented follows the coclass to the dispatch interface at
// position 0 and the event interface at position 1. ExpectProperties and ExpectMethods then walk
// each interface and match it row by row with PROPERTIES, METHODS or EVENTS. Matching is by
// position, so the rows must stand in the order in which the library lists its members.
// Descriptors taken from a type info go back to that same type info.
struct CMemberRow {
  DISPID id;
  const wchar_t* name;
  VARTYPE result;  // property type, or the method's result
  std::vector<std::pair<const wchar_t*, VARTYPE>> parameters;
};

// Row order counts as much as the IDs: row 0 is compared with variable 0 of the interface. A
// property added to the library needs its row at the same position.
const std::vector<CMemberRow> PROPERTIES = {
    {1, L"PortNumber", VT_I4, {}},  {2, L"BaudRate", VT_I4, {}},
    {3, L"Parity", VT_I4, {}},      {4, L"DataBits", VT_I4, {}},
    {5, L"StopBits", VT_I4, {}},    {6, L"TransmissionName", VT_BSTR, {}},
    {7, L"BHTBuffer", VT_BSTR, {}},
};

// The IDs go on from 8 because properties and methods share one dispatch interface, where 1 to 7
// are taken. AboutBox has the negative ID that OLE reserves for it and still comes last in
// position.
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

// A separate interface, so its IDs start again at 1. They are the IDs that an event sink receives
// in Invoke.
const std::vector<CMemberRow> EVENTS = {
    {1, L"OnCommEvent", VT_VOID, {{L"evtype", VT_I4}, {L"evdata", VT_I4}}},
    {2, L"OnEndRecTransmission", VT_VOID, {{L"nProtocol", VT_I4}}},
    {3, L"OnEndSendTransmission", VT_VOID, {{L"nProtocol", VT_I4}}},
    {4, L"OnErrorTransmission", VT_VOID, {{L"nerror", VT_I4}}},
};

struct CDocumentation {
  std::wstring name;
  std::wstring help;
  DWORD context = 0;
  std::wstring file;
};

// Passing MEMBERID_NIL asks about the type itself instead of a member. The texts are copied so
// that the BSTRs can be freed here; a failed call is reported and leaves the fields empty.
CDocumentation Documentation(ITypeInfo* info, MEMBERID id) {
  BSTR name = nullptr, help = nullptr, file = nullptr;
  CDocumentation out;
  EXPECT_EQ(info->GetDocumentation(id, &name, &help, &out.context, &file), S_OK);
  if (name) out.name = name;
  if (help) out.help = help;
  if (file) out.file = file;
  SysFreeString(name);
  SysFreeString(help);
  SysFreeString(file);
  return out;
}

std::vector<std::wstring> Names(ITypeInfo* info, MEMBERID id) {
  // Room for a member's name and seven parameter names; the longest rows here need three. GetNames
  // puts the member first, then its parameters in order.
  BSTR names[8] = {};
  UINT count = 0;
  EXPECT_EQ(info->GetNames(id, names, 8, &count), S_OK);
  std::vector<std::wstring> out;
  for (UINT index = 0; index < count; ++index) {
    out.emplace_back(names[index] ? names[index] : L"");
    SysFreeString(names[index]);
  }
  return out;
}

class TypeLibraryTest : public COcxTest {
 protected:
  void SetUp() override {
    COcxTest::SetUp();
    CRef<IProvideClassInfo> provide;
    ASSERT_EQ(control->QueryInterface(IID_IProvideClassInfo, provide.ReceiveVoid()), S_OK);
    ASSERT_EQ(provide->GetClassInfo(coclass.Receive()), S_OK);
    ASSERT_EQ(coclass->GetTypeAttr(&attributes), S_OK);
  }
  void TearDown() override {
    // The attributes belong to the coclass type info, so they go back before its reference is
    // dropped. They are null when SetUp stopped early.
    if (attributes) coclass->ReleaseTypeAttr(attributes);
    coclass.Reset();
    COcxTest::TearDown();
  }

  // The interface at position index of the coclass, with its implementation flags.
  void Implemented(UINT index, ITypeInfo** out, INT& flags) {
    // The reference is a handle that has meaning only within the coclass type info, so the same
    // object must resolve it. The caller owns the type info returned in out.
    HREFTYPE reference = 0;
    ASSERT_EQ(coclass->GetRefTypeOfImplType(index, &reference), S_OK);
    ASSERT_EQ(coclass->GetRefTypeInfo(reference, out), S_OK);
    ASSERT_EQ(coclass->GetImplTypeFlags(index, &flags), S_OK);
  }

  CRef<ITypeInfo> coclass;
  TYPEATTR* attributes = nullptr;
};

void ExpectProperties(ITypeInfo* info, const std::vector<CMemberRow>& rows) {
  TYPEATTR* attributes = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attributes), S_OK);
  // Fatal on purpose: the loop indexes rows by the library's count, so a longer library would read
  // past the table.
  ASSERT_EQ(attributes->cVars, rows.size());
  for (UINT index = 0; index < attributes->cVars; ++index) {
    VARDESC* variable = nullptr;
    ASSERT_EQ(info->GetVarDesc(index, &variable), S_OK);
    const CMemberRow& row = rows[index];
    EXPECT_EQ(variable->memid, row.id);
    // These properties are described as variables, not as pairs of get and put functions. That is
    // why they are counted in cVars and ExpectMethods never meets them.
    EXPECT_EQ(variable->varkind, VAR_DISPATCH);
    EXPECT_EQ(variable->elemdescVar.tdesc.vt, row.result) << index;
    EXPECT_EQ(Names(info, variable->memid), std::vector<std::wstring>{row.name});
    EXPECT_EQ(variable->wVarFlags & VARFLAG_FREADONLY, 0) << "every property is writable";
    info->ReleaseVarDesc(variable);
  }
  info->ReleaseTypeAttr(attributes);
}

void ExpectMethods(ITypeInfo* info, const std::vector<CMemberRow>& rows) {
  TYPEATTR* attributes = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attributes), S_OK);
  ASSERT_EQ(attributes->cFuncs, rows.size());
  for (UINT index = 0; index < attributes->cFuncs; ++index) {
    FUNCDESC* function = nullptr;
    ASSERT_EQ(info->GetFuncDesc(index, &function), S_OK);
    const CMemberRow& row = rows[index];
    // Adds the method's name to each failure reported in this pass, since the checks below mostly
    // show bare numbers.
    SCOPED_TRACE(std::string(row.name, row.name + wcslen(row.name)));
    EXPECT_EQ(function->memid, row.id);
    EXPECT_EQ(function->funckind, FUNC_DISPATCH);
    EXPECT_EQ(function->invkind, INVOKE_FUNC);
    EXPECT_EQ(function->elemdescFunc.tdesc.vt, row.result);
    // Must hold before the parameter loop, which indexes the row by the library's own count.
    ASSERT_EQ(function->cParams, static_cast<SHORT>(row.parameters.size()));
    EXPECT_EQ(function->cParamsOpt, 0);
    // Built in the order GetNames uses: for BeginSendFile it becomes BeginSendFile, szPathToFile,
    // nProtocol.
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
  // Both positions have to exist before Implemented is asked for 0 and 1.
  ASSERT_EQ(attributes->cImplTypes, 2);

  CRef<ITypeInfo> dispatch, events;
  INT dispatchFlags = 0, eventFlags = 0;
  Implemented(0, dispatch.Receive(), dispatchFlags);
  Implemented(1, events.Receive(), eventFlags);
  EXPECT_EQ(dispatchFlags, IMPLTYPEFLAG_FDEFAULT);
  // The source flag marks an interface that the control calls and its host implements. Both
  // interfaces are defaults, one for each direction.
  EXPECT_EQ(eventFlags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
  EXPECT_EQ(Documentation(dispatch.Get(), MEMBERID_NIL).name, L"_DPelmora");
  EXPECT_EQ(Documentation(events.Get(), MEMBERID_NIL).name, L"_DPelmoraEvents");

  TYPEATTR* eventAttributes = nullptr;
  ASSERT_EQ(events->GetTypeAttr(&eventAttributes), S_OK);
  // Ties the running object to its library: the IID a client uses to find the connection point
  // must be that of the described event interface.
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
  // Not dual: a client reaches the members through IDispatch::Invoke, not through vtable entries
  // of their own.
  EXPECT_EQ(dispatchAttributes->wTypeFlags & TYPEFLAG_FDUAL, 0);
  dispatch->ReleaseTypeAttr(dispatchAttributes);
  EXPECT_EQ(Documentation(dispatch.Get(), MEMBERID_NIL).help,
            L"Dispatch interface for Pelmora Control");
  ExpectProperties(dispatch.Get(), PROPERTIES);
  ExpectMethods(dispatch.Get(), METHODS);

  // The object's own IDispatch hands out the same description.
  CRef<ITypeInfo> fromObject;
  // Index 0 is the only valid one, as the count of 1 checked below confirms.
  ASSERT_EQ(control->GetTypeInfo(0, LOCALE_USER_DEFAULT, fromObject.Receive()), S_OK);
  EXPECT_EQ(Documentation(fromObject.Get(), MEMBERID_NIL).name, L"_DPelmora");
  UINT count = 0;
  EXPECT_EQ(control->GetTypeInfoCount(&count), S_OK);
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
  EXPECT_EQ(eventAttributes->cVars, 0);
  events->ReleaseTypeAttr(eventAttributes);
  EXPECT_EQ(Documentation(events.Get(), MEMBERID_NIL).help, L"Event interface for Pelmora Control");
  // Events are described as functions of a dispatch interface, so the check for methods serves
  // them unchanged.
  ExpectMethods(events.Get(), EVENTS);
}

TEST_F(TypeLibraryTest, LibraryAttributes) {
  CRef<ITypeLib> library;
  UINT index = 0;
  ASSERT_EQ(coclass->GetContainingTypeLib(library.Receive(), &index), S_OK);
  // Hides the fixture's member of the same name, which describes the coclass and is still released
  // by TearDown.
  TLIBATTR* attributes = nullptr;
  ASSERT_EQ(library->GetLibAttr(&attributes), S_OK);
  EXPECT_EQ(attributes->wMajorVerNum, 1);
  EXPECT_EQ(attributes->wMinorVerNum, 0);
  // 1033 is 0x409, the language under which the registry test looks for the library.
  EXPECT_EQ(attributes->lcid, 1033u);
  EXPECT_NE(attributes->wLibFlags & LIBFLAG_FCONTROL, 0);
  EXPECT_EQ(GuidText(attributes->guid), L"{8B4C1ED5-9F98-4243-91AB-35D9F10258EE}");
  library->ReleaseTLibAttr(attributes);
  // The coclass and its two interfaces.
  EXPECT_EQ(library->GetTypeInfoCount(), 3u);

  BSTR name = nullptr, help = nullptr, file = nullptr;
  // Starts at a value other than the expected 0, so the check below shows that the call wrote it.
  DWORD context = 99;
  // Index -1 asks for the documentation of the library itself, not of one of its types.
  ASSERT_EQ(library->GetDocumentation(-1, &name, &help, &context, &file), S_OK);
  EXPECT_STREQ(name, L"PELMORALib");
  EXPECT_STREQ(help, L"Pelmora ActiveX Control module");
  EXPECT_EQ(context, 0u);
  // Fatal because a std::wstring can't be built from a null pointer.
  ASSERT_NE(file, nullptr);
  const std::wstring helpFile = file;
  // Only the last 11 characters, the length of "Pelmora.hlp", are compared, so the directory in
  // front may vary.
  EXPECT_EQ(helpFile.substr(helpFile.size() - 11), L"Pelmora.hlp");
  SysFreeString(name);
  SysFreeString(help);
  SysFreeString(file);
}

}  // namespace
}  // namespace pelmora::testing
