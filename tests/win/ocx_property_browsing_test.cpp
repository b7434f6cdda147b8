// IPerPropertyBrowsing as a property browser uses it: the display string of BaudRate, Parity
// and StopBits for their current values, their drop-down lists (text and cookie), the value a
// chosen cookie sets, and the property page the line settings map to.
#include <string>
#include <vector>

#include "tests/win/ocx_test_support.h"

namespace pelmora::testing {
namespace {

// IPerPropertyBrowsing addresses properties by DISPID while CLateBound::Put goes by name, so these
// numbers have to agree with the ids the control dispatches on.
constexpr DISPID PORT_NUMBER = 1;
constexpr DISPID BAUD_RATE = 2;
constexpr DISPID PARITY = 3;
constexpr DISPID DATA_BITS = 4;
constexpr DISPID STOP_BITS = 5;
constexpr DISPID TRANSMISSION_NAME = 6;

struct CBrowsedProperty {
  DISPID id;
  const wchar_t* name;
  std::vector<std::wstring> texts;  // predefined strings, cookie = position = value
};

// The position in texts is the property value, so the order matters: BaudRate 6 is "9600 bit/s"
// and StopBits 1 is "1.5". An entry inserted in the middle shifts the expected value of every
// later one.
const std::vector<CBrowsedProperty> BROWSED = {
    {BAUD_RATE,
     L"BaudRate",
     {L"110 bit/s", L"300 bit/s", L"600 bit/s", L"1200 bit/s", L"2400 bit/s", L"4800 bit/s",
      L"9600 bit/s", L"14400 bit/s", L"19200 bit/s", L"38400 bit/s", L"57600 bit/s",
      L"115200 bit/s", L"128000 bit/s", L"256000 bit/s"}},
    {PARITY, L"Parity", {L"none", L"odd", L"even", L"mark", L"space"}},
    {STOP_BITS, L"StopBits", {L"1", L"1.5", L"2"}},
};

class PropertyBrowsingTest : public COcxTest {
 protected:
  void SetUp() override {
    COcxTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function; without this check the
    // code would go on to use a control that may be null.
    if (HasFailure()) return;
    ASSERT_EQ(control->QueryInterface(IID_IPerPropertyBrowsing, browsing.ReceiveVoid()), S_OK);
  }
  void TearDown() override {
    // Released here because the member's own destructor runs only after TearDown, and an interface
    // must not be released once COM on the thread has ended.
    browsing.Reset();
    COcxTest::TearDown();
  }
  CLateBound Bound() const { return CLateBound(control.Get()); }

  // The caller owns the returned BSTR. A null text becomes "<null>", so the comparison fails with
  // a readable message instead of reading through a null pointer.
  std::wstring Display(DISPID id) {
    BSTR text = nullptr;
    EXPECT_EQ(browsing->GetDisplayString(id, &text), S_OK);
    std::wstring out = text ? text : L"<null>";
    SysFreeString(text);
    return out;
  }

  CRef<IPerPropertyBrowsing> browsing;
};

TEST_F(PropertyBrowsingTest, DisplayStringFollowsEveryValue) {
  for (const CBrowsedProperty& property : BROWSED) {
    for (size_t value = 0; value < property.texts.size(); ++value) {
      ASSERT_EQ(Bound().Put(property.name, static_cast<long>(value)).hr, S_OK);
      EXPECT_EQ(Display(property.id), property.texts[value]);
    }
  }
  // The loop left BaudRate at its last index, 13, and StopBits at 2, so these two steps check that
  // the text also follows a value downwards.
  ASSERT_EQ(Bound().Put(L"BaudRate", 6L).hr, S_OK);
  EXPECT_EQ(Display(BAUD_RATE), L"9600 bit/s");
  ASSERT_EQ(Bound().Put(L"StopBits", 1L).hr, S_OK);
  EXPECT_EQ(Display(STOP_BITS), L"1.5");
}

TEST_F(PropertyBrowsingTest, PredefinedStringsAndValuesMakeTheDropDown) {
  for (const CBrowsedProperty& property : BROWSED) {
    SCOPED_TRACE(std::string(property.name, property.name + wcslen(property.name)));
    CALPOLESTR strings{};
    CADWORD cookies{};
    ASSERT_EQ(browsing->GetPredefinedStrings(property.id, &strings, &cookies), S_OK);
    // These must be ASSERTs: the loop below indexes texts and cookies up to strings.cElems, and
    // unequal counts would read past an end.
    ASSERT_EQ(strings.cElems, property.texts.size());
    ASSERT_EQ(cookies.cElems, property.texts.size());
    for (ULONG index = 0; index < strings.cElems; ++index) {
      EXPECT_EQ(std::wstring(strings.pElems[index]), property.texts[index]);
      // The browser sets the value the chosen entry's cookie stands for.
      VARIANT value;
      VariantInit(&value);
      ASSERT_EQ(browsing->GetPredefinedValue(property.id, cookies.pElems[index], &value), S_OK);
      ASSERT_EQ(value.vt, VT_I4);
      EXPECT_EQ(value.lVal, static_cast<LONG>(index));
      ASSERT_EQ(Bound().Put(property.name, value.lVal).hr, S_OK);
      EXPECT_EQ(Display(property.id), property.texts[index]);
      // The callee allocates each string and both arrays separately with the COM task allocator.
      // The strings go first, as their pointers are in the array freed after the loop.
      CoTaskMemFree(strings.pElems[index]);
    }
    CoTaskMemFree(strings.pElems);
    CoTaskMemFree(cookies.pElems);
    VARIANT outside;
    VariantInit(&outside);
    // The first cookie past the list, such as 14 for BaudRate with its entries 0 to 13, must be
    // refused.
    EXPECT_EQ(browsing->GetPredefinedValue(property.id, static_cast<DWORD>(property.texts.size()),
                                           &outside),
              E_INVALIDARG);
  }
}

// For a property without a list the control declines with E_NOTIMPL and leaves the outputs empty,
// so there is nothing to free here.
TEST_F(PropertyBrowsingTest, OtherPropertiesShowTheirOwnValues) {
  for (const DISPID id : {PORT_NUMBER, DATA_BITS, TRANSMISSION_NAME}) {
    BSTR text = nullptr;
    EXPECT_EQ(browsing->GetDisplayString(id, &text), E_NOTIMPL) << id;
    EXPECT_EQ(text, nullptr);
    CALPOLESTR strings{};
    CADWORD cookies{};
    EXPECT_EQ(browsing->GetPredefinedStrings(id, &strings, &cookies), E_NOTIMPL) << id;
    EXPECT_EQ(strings.cElems, 0u);
  }
}

TEST_F(PropertyBrowsingTest, LineSettingsMapToThePropertyPage) {
  // The same class id under which the registry test expects the property page to be registered.
  const std::wstring page = L"{BBFC6644-1D2F-476F-8BF0-122BAE560EE2}";
  for (const DISPID id : {PORT_NUMBER, BAUD_RATE, PARITY, DATA_BITS, STOP_BITS}) {
    CLSID mapped{};
    EXPECT_EQ(browsing->MapPropertyToPage(id, &mapped), S_OK) << id;
    EXPECT_EQ(GuidText(mapped), page);
  }
  CLSID none{};
  EXPECT_EQ(browsing->MapPropertyToPage(TRANSMISSION_NAME, &none), PERPROP_E_NOPAGEAVAILABLE);
}

}  // namespace
}  // namespace pelmora::testing
