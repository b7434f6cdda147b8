// The property page in the system's property frame, driven by window messages: the page
// shows the control's settings, applies the user's choices through the control's dispatch
// interface, refuses values outside its ranges and shows the control's own refusals.
#include <string>
#include <vector>

#include "ocx/guids.h"
#include "resources/resource_ids.h"
#include "tests/win/prop_page/prop_page_fixture.h"
#include "tests/win/prop_page/screenshot.h"

namespace pelmora::testing {
namespace {

constexpr long INDEX_9600_BPS = 6;
constexpr long INDEX_SPACE_PARITY = 4;
constexpr long INDEX_ONE_AND_HALF_STOP = 1;

[[maybe_unused]] std::string Narrow(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, result.data(), size, nullptr, nullptr);
  result.resize(result.size() - 1);
  return result;
}

// The page's settings as the control holds them.
struct CSettings {
  long baudRate, parity, stopBits, portNumber, dataBits;
  bool operator==(const CSettings&) const = default;
};

[[maybe_unused]] std::ostream& operator<<(std::ostream& out, const CSettings& s) {
  return out << "{baud " << s.baudRate << ", parity " << s.parity << ", stop " << s.stopBits
             << ", port " << s.portNumber << ", data " << s.dataBits << "}";
}

class PropPageTest : public CPropPageTest {
 protected:
  void Store(const CSettings& settings) {
    ASSERT_EQ(Bound().Put(L"BaudRate", settings.baudRate).hr, S_OK);
    ASSERT_EQ(Bound().Put(L"Parity", settings.parity).hr, S_OK);
    ASSERT_EQ(Bound().Put(L"StopBits", settings.stopBits).hr, S_OK);
    ASSERT_EQ(Bound().Put(L"PortNumber", settings.portNumber).hr, S_OK);
    ASSERT_EQ(Bound().Put(L"DataBits", settings.dataBits).hr, S_OK);
  }
  CSettings Read() const {
    return {Bound().GetLong(L"BaudRate"), Bound().GetLong(L"Parity"), Bound().GetLong(L"StopBits"),
            Bound().GetLong(L"PortNumber"), Bound().GetLong(L"DataBits")};
  }
};

TEST_F(PropPageTest, OpensWithTheControlsSettings) {
  Store({INDEX_9600_BPS, 2, 2, 7, 7});
  RunFrame([](CWindowDriver&, const CFrameWindows& w) {
    std::printf("%s", DescribeWindow(w.frame).c_str());
    EXPECT_EQ(CWindowDriver::ComboSelection(w.page, IDC_BAUD_RATE), 6);
    EXPECT_EQ(CWindowDriver::ComboText(w.page, IDC_BAUD_RATE), L"9600");
    EXPECT_EQ(CWindowDriver::ComboText(w.page, IDC_PARITY), L"Even");
    EXPECT_EQ(CWindowDriver::ComboText(w.page, IDC_STOP_BITS), L"2");
    EXPECT_EQ(CWindowDriver::EditText(w.page, IDC_PORT_NUMBER), L"7");
    EXPECT_EQ(CWindowDriver::EditText(w.page, IDC_DATA_BITS), L"7");
    CWindowDriver::Settle(w.frame);
    const CImage image = CaptureWindow(w.frame);
    EXPECT_FALSE(image.IsBlank()) << "the screen shows nothing of the frame";
    EXPECT_TRUE(SavePng(image, ScreenshotPath(L"prop_page.png")));
  });
}

}  // namespace
}  // namespace pelmora::testing
