// Persistence of the control: InitNew, stream and property bag round trips, missing entries
// as defaults, BHTBuffer never saved, and refusal of short or foreign streams.
#include <cstring>
#include <string>
#include <vector>

#include "tests/win/ocx_test_support.h"

namespace pelmora::testing {
namespace {

// Saves and loads the control through IPersistStreamInit and IPersistPropertyBag and compares the
// properties by late binding. Most round trips write from the fixture's control and load into a
// second, fresh one, so that values cannot seem restored just because they were already there.
// StreamWith builds streams by hand, which lets the tests damage single bytes or leave entries
// out. A stream is a 12-byte header of signature, version and body length, followed by named
// entries. A load that fails must leave the properties as they were.
constexpr std::uint32_t SIGNATURE = 0x4D4C4550;
constexpr std::uint32_t VERSION_1_0 = 0x00010000;

class PersistenceTest : public COcxTest {
 protected:
  CLateBound Bound() const { return CLateBound(control.Get()); }

  // These values differ from both the constructed ones and the InitNew defaults, so a property
  // that falls back to either shows up. A failed ASSERT here leaves just this helper, and the
  // calling test goes on.
  void SetNonDefaults() {
    ASSERT_EQ(Bound().Put(L"PortNumber", 7).hr, S_OK);
    ASSERT_EQ(Bound().Put(L"BaudRate", 11).hr, S_OK);  // 115200
    ASSERT_EQ(Bound().Put(L"Parity", 2).hr, S_OK);
    ASSERT_EQ(Bound().Put(L"DataBits", 7).hr, S_OK);
    ASSERT_EQ(Bound().Put(L"StopBits", 2).hr, S_OK);
    ASSERT_EQ(Bound().Put(L"TransmissionName", L"DANE.TXT").hr, S_OK);
    ASSERT_EQ(Bound().Put(L"BHTBuffer", L"never saved").hr, S_OK);
  }

  // loaded: the control got the values from storage, so its BHTBuffer is empty.
  static void ExpectNonDefaults(IDispatch* dispatch, bool loaded = true) {
    CLateBound bound(dispatch);
    EXPECT_EQ(bound.GetLong(L"PortNumber"), 7);
    EXPECT_EQ(bound.GetLong(L"BaudRate"), 11);
    EXPECT_EQ(bound.GetLong(L"Parity"), 2);
    EXPECT_EQ(bound.GetLong(L"DataBits"), 7);
    EXPECT_EQ(bound.GetLong(L"StopBits"), 2);
    EXPECT_EQ(bound.GetText(L"TransmissionName"), L"DANE.TXT");
    // After a load the buffer must be empty. With loaded false the control is the one that was set
    // up, and a refused load must not have cleared its buffer either.
    EXPECT_EQ(bound.GetText(L"BHTBuffer"), loaded ? L"" : L"never saved");
  }

  static void ExpectDefaults(IDispatch* dispatch) {
    CLateBound bound(dispatch);
    EXPECT_EQ(bound.GetLong(L"PortNumber"), 1);
    // This is where InitNew and construction differ: a new control reads 8 until it is initialised
    // or loaded.
    EXPECT_EQ(bound.GetLong(L"BaudRate"), 6);  // 9600 bit/s
    EXPECT_EQ(bound.GetLong(L"Parity"), 0);
    EXPECT_EQ(bound.GetLong(L"DataBits"), 8);
    EXPECT_EQ(bound.GetLong(L"StopBits"), 0);
    EXPECT_EQ(bound.GetText(L"TransmissionName"), L"");
  }

  // The bytes that IPersistStreamInit::Save writes.
  std::vector<std::uint8_t> SavedStream() {
    // The checks are EXPECT and not ASSERT, because ASSERT returns without a value and this
    // function returns the bytes.
    CRef<IPersistStreamInit> persist;
    EXPECT_EQ(control->QueryInterface(IID_IPersistStreamInit, persist.ReceiveVoid()), S_OK);
    CRef<IStream> stream;
    // TRUE makes the stream free its memory when the last reference goes.
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()), S_OK);
    EXPECT_EQ(persist->Save(stream.Get(), TRUE), S_OK);
    ULARGE_INTEGER size{};
    EXPECT_EQ(persist->GetSizeMax(&size), S_OK);
    STATSTG status{};
    stream->Stat(&status, STATFLAG_NONAME);
    // GetSizeMax may by contract be an upper bound, but the control is held to the exact number of
    // bytes written.
    EXPECT_EQ(status.cbSize.QuadPart, size.QuadPart);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.cbSize.QuadPart));
    // Saving leaves the position at the end, so without the seek the read would return nothing.
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    ULONG read = 0;
    stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read);
    EXPECT_EQ(read, bytes.size());
    return bytes;
  }

  // Loads bytes into a control through a stream.
  static HRESULT LoadStream(IDispatch* dispatch, const std::vector<std::uint8_t>& bytes) {
    CRef<IPersistStreamInit> persist;
    if (FAILED(dispatch->QueryInterface(IID_IPersistStreamInit, persist.ReceiveVoid()))) {
      return E_NOINTERFACE;
    }
    CRef<IStream> stream;
    CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive());
    ULONG written = 0;
    // An empty vector skips the write and leaves a stream of zero bytes, which is one of the
    // refused cases.
    if (!bytes.empty()) stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    LARGE_INTEGER start{};
    // Back to the start, where Load expects the header.
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    return persist->Load(stream.Get());
  }
};

void PutU32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  // Lowest byte first, whatever the machine's byte order: 115200 is 0x0001C200 and is stored as 00
  // C2 01 00. The vector must already hold offset + 4 bytes.
  for (int index = 0; index < 4; ++index) bytes[offset + index] = (value >> (8 * index)) & 0xFF;
}

std::uint32_t GetU32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  // Starts at the highest byte and shifts it up, so 00 C2 01 00 gives 0x0001C200 again.
  for (int index = 3; index >= 0; --index) value = value << 8 | bytes[offset + index];
  return value;
}

// A stream of the control's layout holding only the given numeric entries.
std::vector<std::uint8_t> StreamWith(
    const std::vector<std::pair<std::string, std::uint32_t>>& entries) {
  // An entry is a kind byte, a length byte, the name and four value bytes. PortNumber takes 1 + 1
  // + 10 + 4 = 16 bytes and BaudRate 14. Kind 1 marks a number.
  std::vector<std::uint8_t> body;
  for (const auto& [name, value] : entries) {
    body.push_back(1);
    // The length is one byte, so a name may have at most 255 characters.
    body.push_back(static_cast<std::uint8_t>(name.size()));
    body.insert(body.end(), name.begin(), name.end());
    for (int index = 0; index < 4; ++index) body.push_back((value >> (8 * index)) & 0xFF);
  }
  std::vector<std::uint8_t> bytes(12);
  PutU32(bytes, 0, SIGNATURE);
  PutU32(bytes, 4, VERSION_1_0);
  // The length counts the entries without the header: 30 for PortNumber and BaudRate together, in
  // a stream of 42 bytes.
  PutU32(bytes, 8, static_cast<std::uint32_t>(body.size()));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

TEST_F(PersistenceTest, InitNewResetsToTheDefaults) {
  CRef<IPersistStreamInit> persist;
  ASSERT_EQ(control->QueryInterface(IID_IPersistStreamInit, persist.ReceiveVoid()), S_OK);
  EXPECT_EQ(Bound().GetLong(L"BaudRate"), 8);  // constructed: 19200 bit/s
  ASSERT_EQ(persist->InitNew(), S_OK);
  ExpectDefaults(control.Get());
  // A freshly initialised control has nothing to save, so S_FALSE means not dirty. One accepted
  // put turns it to S_OK.
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
  ASSERT_EQ(Bound().Put(L"PortNumber", 5).hr, S_OK);
  EXPECT_EQ(persist->IsDirty(), S_OK);
  CLSID clsid{};
  EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
  EXPECT_EQ(GuidText(clsid), L"{4351D421-F56C-4FBE-896E-F9D09019ABA3}");

  // The property bag's InitNew does the same.
  CRef<IDispatch> other;
  ASSERT_EQ(CreateControl(other.Receive()), S_OK);
  CRef<IPersistPropertyBag> bagPersist;
  ASSERT_EQ(other->QueryInterface(IID_IPersistPropertyBag, bagPersist.ReceiveVoid()), S_OK);
  ASSERT_EQ(bagPersist->InitNew(), S_OK);
  ExpectDefaults(other.Get());
}

TEST_F(PersistenceTest, StreamRoundTripKeepsEverythingButTheBuffer) {
  SetNonDefaults();
  const std::vector<std::uint8_t> bytes = SavedStream();
  // Asserted first, because the header reads below index up to byte 11.
  ASSERT_GE(bytes.size(), 12u);
  EXPECT_EQ(GetU32(bytes, 0), SIGNATURE);
  EXPECT_EQ(GetU32(bytes, 4), VERSION_1_0);
  EXPECT_EQ(GetU32(bytes, 8), bytes.size() - 12);
  // The rate is stored as bit/s, the buffer not at all.
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.find("never saved"), std::string::npos);
  // The value follows the name directly, and the name has 8 characters, so the number starts at
  // baud + 8.
  const std::size_t baud = text.find("BaudRate");
  ASSERT_NE(baud, std::string::npos);
  EXPECT_EQ(GetU32(bytes, baud + 8), 115200u);
  // Names in the order of the exchange.
  EXPECT_LT(text.find("PortNumber"), baud);
  EXPECT_LT(text.find("Parity"), text.find("DataBits"));
  EXPECT_LT(text.find("StopBits"), text.find("TransmissionName"));

  CRef<IDispatch> other;
  ASSERT_EQ(CreateControl(other.Receive()), S_OK);
  ASSERT_EQ(LoadStream(other.Get(), bytes), S_OK);
  ExpectNonDefaults(other.Get());
}

TEST_F(PersistenceTest, MissingStreamEntriesLoadAsDefaults) {
  CRef<IDispatch> other;
  ASSERT_EQ(CreateControl(other.Receive()), S_OK);
  // The unknown entry comes after the known one and must be skipped without failing the load.
  ASSERT_EQ(LoadStream(other.Get(), StreamWith({{"PortNumber", 4}, {"Unknown", 77}})), S_OK);
  CLateBound bound(other.Get());
  EXPECT_EQ(bound.GetLong(L"PortNumber"), 4);
  EXPECT_EQ(bound.GetLong(L"BaudRate"), 6);  // 9600: the default, not the constructor's 19200
  EXPECT_EQ(bound.GetLong(L"DataBits"), 8);
  EXPECT_EQ(bound.GetText(L"TransmissionName"), L"");
}

TEST_F(PersistenceTest, ShortOrForeignStreamsAreRefusedAndChangeNothing) {
  SetNonDefaults();
  // The base for the damaged copies below. Byte 0 starts the signature, byte 4 the version, byte 8
  // the length, and byte 12 is the kind of the first entry.
  std::vector<std::uint8_t> good = StreamWith({{"PortNumber", 3}, {"BaudRate", 300}});

  struct CCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    HRESULT expected;
  };
  std::vector<CCase> cases;
  cases.push_back({"empty", {}, STG_E_READFAULT});
  cases.push_back(
      {"header cut", std::vector<std::uint8_t>(good.begin(), good.begin() + 7), STG_E_READFAULT});
  // The header still announces 30 bytes of entries while 28 remain, so reading runs out inside the
  // last value.
  cases.push_back(
      {"entries cut", std::vector<std::uint8_t>(good.begin(), good.end() - 2), STG_E_READFAULT});
  std::vector<std::uint8_t> signature = good;
  signature[0] ^= 0xFF;
  cases.push_back({"signature", signature, STG_E_INVALIDHEADER});
  std::vector<std::uint8_t> newer = good;
  // The major version is in the high half: 0x00020000 is 2.0 and too new, 0x00000005 is 0.5 and
  // too old. The two get different errors.
  PutU32(newer, 4, 0x00020000);
  cases.push_back({"version 2.0", newer, STG_E_OLDDLL});
  std::vector<std::uint8_t> older = good;
  PutU32(older, 4, 0x00000005);
  cases.push_back({"version 0.5", older, STG_E_OLDFORMAT});
  std::vector<std::uint8_t> kind = good;
  // 9 is not a known entry kind.
  kind[12] = 9;
  cases.push_back({"entry kind", kind, STG_E_INVALIDHEADER});
  // A well-formed empty string where a number belongs.
  std::vector<std::uint8_t> wrongType = StreamWith({{"PortNumber", 0}});
  // Only the kind byte changes. The four zero bytes of the value then read as a string length of
  // 0, so the stream stays readable and the type alone is wrong.
  wrongType[12] = 2;
  cases.push_back({"entry type", wrongType, STG_E_INVALIDHEADER});

  // The cases run on the same control with no reset between them, so a change made by one refused
  // load would show at once.
  for (const CCase& refused : cases) {
    EXPECT_EQ(LoadStream(control.Get(), refused.bytes), refused.expected) << refused.what;
    ExpectNonDefaults(control.Get(), false);
  }
  // The undamaged stream loads into the same control, so the refusals came from the damage and not
  // from the layout. The stored rate of 300 bit/s maps to BaudRate 1.
  ASSERT_EQ(LoadStream(control.Get(), good), S_OK);
  EXPECT_EQ(Bound().GetLong(L"PortNumber"), 3);
  EXPECT_EQ(Bound().GetLong(L"BaudRate"), 1);
}

TEST_F(PersistenceTest, PropertyBagRoundTrip) {
  SetNonDefaults();
  CRef<IPersistPropertyBag> persist;
  ASSERT_EQ(control->QueryInterface(IID_IPersistPropertyBag, persist.ReceiveVoid()), S_OK);
  CMemoryBag* bag = new CMemoryBag();
  // Saving every property, defaults included, makes the order below complete.
  ASSERT_EQ(persist->Save(bag, TRUE, TRUE), S_OK);
  const std::vector<std::wstring> order = {L"_Version",        L"PortNumber", L"BaudRate",
                                           L"Parity",          L"DataBits",   L"StopBits",
                                           L"TransmissionName"};
  EXPECT_EQ(bag->order, order);
  // The bag holds the rate itself, 115200, while the property reads as the index 11. Loading has
  // to turn it back.
  EXPECT_EQ(bag->values[L"BaudRate"].lVal, 115200);
  EXPECT_EQ(bag->values[L"_Version"].lVal, 0x00010000);
  EXPECT_EQ(bag->values.count(L"BHTBuffer"), 0u);

  CRef<IDispatch> other;
  ASSERT_EQ(CreateControl(other.Receive()), S_OK);
  CRef<IPersistPropertyBag> otherPersist;
  ASSERT_EQ(other->QueryInterface(IID_IPersistPropertyBag, otherPersist.ReceiveVoid()), S_OK);
  ASSERT_EQ(otherPersist->Load(bag, nullptr), S_OK);
  ExpectNonDefaults(other.Get());
  bag->Release();
}

// A bag written as text (a page's parameters) holds strings; what it lacks takes defaults.
TEST_F(PersistenceTest, PropertyBagOfTextAndMissingEntries) {
  CMemoryBag* bag = new CMemoryBag();
  CVariant port(std::wstring(L"3")), name(std::wstring(L"X.DAT"));
  // This bag has no _Version entry, and the load still succeeds.
  bag->Write(L"PortNumber", port.Ptr());
  bag->Write(L"TransmissionName", name.Ptr());
  CRef<IPersistPropertyBag> persist;
  ASSERT_EQ(control->QueryInterface(IID_IPersistPropertyBag, persist.ReceiveVoid()), S_OK);
  ASSERT_EQ(persist->Load(bag, nullptr), S_OK);
  EXPECT_EQ(Bound().GetLong(L"PortNumber"), 3);
  EXPECT_EQ(Bound().GetLong(L"BaudRate"), 6);
  EXPECT_EQ(Bound().GetText(L"TransmissionName"), L"X.DAT");

  // A value that is no number fails the load and leaves every property as it was.
  CVariant bad(std::wstring(L"fast"));
  bag->Write(L"BaudRate", bad.Ptr());
  CVariant port9(std::wstring(L"9"));
  // The valid port comes before BaudRate in the exchange order. A load that stored values as it
  // read them would leave 9 here, so the 3 below shows that nothing is applied until everything
  // has been read.
  bag->Write(L"PortNumber", port9.Ptr());
  EXPECT_EQ(persist->Load(bag, nullptr), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(Bound().GetLong(L"PortNumber"), 3);
  EXPECT_EQ(Bound().GetLong(L"BaudRate"), 6);

  // So does a state of another version.
  CMemoryBag* foreign = new CMemoryBag();
  CVariant version(0x00020000L);
  foreign->Write(L"_Version", version.Ptr());
  // The port itself is valid, so the version alone causes the refusal.
  foreign->Write(L"PortNumber", port9.Ptr());
  EXPECT_EQ(persist->Load(foreign, nullptr), STG_E_OLDDLL);
  EXPECT_EQ(Bound().GetLong(L"PortNumber"), 3);
  foreign->Release();
  bag->Release();
}

}  // namespace
}  // namespace pelmora::testing
