// The property page in the system's property frame, driven by window messages: the page
// shows the control's settings, applies the user's choices through the control's dispatch
// interface, refuses values outside its ranges and shows the control's own refusals.
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <cwctype>
#include <string>
#include <vector>

#include "ocx/guids.h"
#include "resources/resource_ids.h"
#include "tests/win/prop_page/prop_page_fixture.h"
#include "tests/win/screenshot.h"

namespace pelmora::testing {
namespace {

// The control's properties hold list positions, not the values themselves: BaudRate 6 is the
// seventh item, 9600. ComboItemsStandInTheOrderOfTheirValues checks the lists behind these
// numbers.
constexpr long INDEX_9600_BPS = 6;
constexpr long INDEX_SPACE_PARITY = 4;
constexpr long INDEX_ONE_AND_HALF_STOP = 1;

std::string Narrow(const std::wstring& text) {
  // Length -1 makes the size include the terminator, which the resize drops: "33" needs 3 bytes
  // and ends as 2. If the conversion fails, size is 0 and the one-byte buffer becomes an empty
  // string.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, result.data(), size, nullptr, nullptr);
  result.resize(result.size() - 1);
  return result;
}

// The page's settings as the control holds them.
struct CSettings {
  // The tests fill this by position, so the order matters: {6, 2, 2, 7, 7} is 9600 baud, even
  // parity, 2 stop bits, port 7 and 7 data bits.
  long baudRate, parity, stopBits, portNumber, dataBits;
  bool operator==(const CSettings&) const = default;
};

// Lets a failed EXPECT_EQ on CSettings print the fields by name.
std::ostream& operator<<(std::ostream& out, const CSettings& s) {
  return out << "{baud " << s.baudRate << ", parity " << s.parity << ", stop " << s.stopBits
             << ", port " << s.portNumber << ", data " << s.dataBits << "}";
}

// Writes and reads the settings through the control's IDispatch, past the page, so a test can
// compare what the page shows or applies with what the control really holds.
class PropPageTest : public CPropPageTest {
 protected:
  void Store(const CSettings& settings) {
    // The first Put that fails ends Store, leaving the later properties as they were.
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

// The caption of the frame's tab for the page.
std::wstring TabText(HWND frame) {
  // Looks for the tab control anywhere below the frame and reads its first tab. The result is
  // empty if there is none, as in the container's frame.
  for (HWND child : Descendants(frame)) {
    if (WindowClass(child) != L"SysTabControl32") continue;
    wchar_t text[128] = {};
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = text;
    item.cchTextMax = 128;
    // The message carries a pointer to a local buffer, which works because the driving thread and
    // the frame share one process.
    SendMessageW(child, TCM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    return text;
  }
  return std::wstring();
}

// Both frames show the page with the control's values; the system's frame is photographed.
TEST_F(PropPageTest, OpensWithTheControlsSettings) {
  for (EFrame kind : {EFrame::SYSTEM, EFrame::CONTAINER}) {
    SCOPED_TRACE(kind == EFrame::SYSTEM ? "system frame" : "container frame");
    Store({INDEX_9600_BPS, 2, 2, 7, 7});
    RunFrame(kind, [kind](CWindowDriver&, const CFrameWindows& w) {
      // The page's title is on the tab in the system's frame but in the window caption in the
      // container's frame.
      EXPECT_EQ(kind == EFrame::SYSTEM ? TabText(w.frame) : WindowText(w.frame), L"Ustawienia");
      EXPECT_EQ(CWindowDriver::ComboSelection(w.page, IDC_BAUD_RATE), 6);
      EXPECT_EQ(CWindowDriver::ComboText(w.page, IDC_BAUD_RATE), L"9600");
      EXPECT_EQ(CWindowDriver::ComboText(w.page, IDC_PARITY), L"Even");
      EXPECT_EQ(CWindowDriver::ComboText(w.page, IDC_STOP_BITS), L"2");
      EXPECT_EQ(CWindowDriver::EditText(w.page, IDC_PORT_NUMBER), L"7");
      EXPECT_EQ(CWindowDriver::EditText(w.page, IDC_DATA_BITS), L"7");
      // Filling the controls from the stored settings must not count as a change by the user.
      EXPECT_FALSE(IsWindowEnabled(w.apply)) << "nothing changed yet";
      CWindowDriver::Settle(w.frame);
      const CImage image = CaptureWindow(w.frame);
      EXPECT_FALSE(image.IsBlank()) << "the screen shows nothing of the frame";
      EXPECT_TRUE(SavePng(
          image, ScreenshotPath(kind == EFrame::SYSTEM ? L"prop_page.png"
                                                       : L"prop_page_container_frame.png")));
      EXPECT_TRUE(CWindowDriver::PressButton(w.cancel));
    });
    // Read once the frame is gone: opening and cancelling must write nothing.
    EXPECT_EQ(Read(), (CSettings{INDEX_9600_BPS, 2, 2, 7, 7}));
  }
}

TEST_F(PropPageTest, ComboItemsStandInTheOrderOfTheirValues) {
  // The page and the control exchange positions, so an item moved or inserted here would silently
  // change the meaning of the stored numbers.
  const std::vector<std::pair<int, std::vector<std::wstring>>> combos = {
      {IDC_BAUD_RATE,
       {L"110", L"300", L"600", L"1200", L"2400", L"4800", L"9600", L"14400", L"19200", L"38400",
        L"57600", L"115200", L"128000", L"256000"}},
      {IDC_PARITY, {L"No Parity", L"Odd", L"Even", L"Mark", L"Spacef"}},
      {IDC_STOP_BITS, {L"1", L"1.5", L"2"}},
  };
  RunFrame(EFrame::CONTAINER, [&](CWindowDriver&, const CFrameWindows& w) {
    for (const auto& [id, items] : combos) {
      const auto count = SendDlgItemMessageW(w.page, id, CB_GETCOUNT, 0, 0);
      // The count comes first, so that a missing or extra item is reported as such and the loop
      // asks only for items that exist. A failure leaves just the script; RunFrame then cancels
      // the frame, as it also does after a full pass, since no button is pressed here.
      ASSERT_EQ(count, static_cast<LRESULT>(items.size())) << "combo " << id;
      for (std::size_t index = 0; index < items.size(); ++index) {
        wchar_t text[64] = {};
        SendDlgItemMessageW(w.page, id, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(text));
        EXPECT_EQ(std::wstring(text), items[index]) << "combo " << id << " item " << index;
      }
    }
  });
}

// Every item of a combo shows whole in its closed box (115200 is not cut to 11520), the
// drop-down lists at least eight items (all of a shorter list) without scrolling, and the
// combo stays inside the page without covering another of its controls.
TEST_F(PropPageTest, CombosShowTheirItemsWholeAndDropDownLongEnough) {
  RunFrame(EFrame::CONTAINER, [&](CWindowDriver&, const CFrameWindows& w) {
    RECT page{};
    GetClientRect(w.page, &page);
    for (const int id : {IDC_BAUD_RATE, IDC_PARITY, IDC_STOP_BITS}) {
      SCOPED_TRACE("combo " + std::to_string(id));
      HWND combo = GetDlgItem(w.page, id);
      ASSERT_NE(combo, nullptr);
      COMBOBOXINFO info{};
      info.cbSize = sizeof info;
      ASSERT_TRUE(GetComboBoxInfo(combo, &info));
      // The box draws its text with a margin of a couple of pixels on each side.
      constexpr LONG TEXT_MARGINS = 4;
      const LONG textRoom = info.rcItem.right - info.rcItem.left - TEXT_MARGINS;
      HDC dc = GetDC(combo);
      HGDIOBJ oldFont =
          SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(combo, WM_GETFONT, 0, 0)));
      const auto count = static_cast<int>(SendMessageW(combo, CB_GETCOUNT, 0, 0));
      for (int index = 0; index < count; ++index) {
        wchar_t text[64] = {};
        SendMessageW(combo, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(text));
        SIZE extent{};
        GetTextExtentPoint32W(dc, text, static_cast<int>(wcslen(text)), &extent);
        EXPECT_LE(extent.cx, textRoom) << Narrow(text) << " does not fit its box";
      }
      SelectObject(dc, oldFont);
      ReleaseDC(combo, dc);

      // The list as the user drops it down.
      SendMessageW(combo, CB_SHOWDROPDOWN, TRUE, 0);
      RECT list{};
      GetClientRect(info.hwndList, &list);
      SendMessageW(combo, CB_SHOWDROPDOWN, FALSE, 0);
      const auto itemHeight = static_cast<LONG>(SendMessageW(combo, CB_GETITEMHEIGHT, 0, 0));
      ASSERT_GT(itemHeight, 0);
      const LONG shown = (list.bottom - list.top) / itemHeight;
      EXPECT_GE(shown, std::min(count, 8))
          << "the drop-down shows " << shown << " of " << count << " items";

      RECT closed{};
      GetWindowRect(combo, &closed);
      RECT inPage = closed;
      MapWindowPoints(nullptr, w.page, reinterpret_cast<POINT*>(&inPage), 2);
      EXPECT_GE(inPage.left, page.left);
      EXPECT_LE(inPage.right, page.right);
      for (HWND other = GetWindow(w.page, GW_CHILD); other; other = GetWindow(other, GW_HWNDNEXT)) {
        if (other == combo || WindowClass(other) == L"Button") continue;  // the group box
        RECT otherRect{}, overlap{};
        GetWindowRect(other, &otherRect);
        EXPECT_FALSE(IntersectRect(&overlap, &closed, &otherRect))
            << "covers control " << GetDlgCtrlID(other);
      }
    }
    EXPECT_TRUE(SavePng(CaptureWindow(w.frame), ScreenshotPath(L"prop_page_combos.png")));
  });
}

TEST_F(PropPageTest, AppliedChoicesReachTheControl) {
  Store({INDEX_9600_BPS, 0, 0, 1, 8});
  RunFrame(EFrame::CONTAINER, [](CWindowDriver& driver, const CFrameWindows& w) {
    // Two rounds in one session: these two choices go through Apply, the other three fields
    // through OK.
    CWindowDriver::SelectComboItem(w.page, IDC_STOP_BITS, INDEX_ONE_AND_HALF_STOP);
    CWindowDriver::SelectComboItem(w.page, IDC_PARITY, INDEX_SPACE_PARITY);
    EXPECT_EQ(CWindowDriver::ComboText(w.page, IDC_STOP_BITS), L"1.5");
    EXPECT_EQ(CWindowDriver::ComboText(w.page, IDC_PARITY), L"Spacef");
    CWindowDriver::Settle(w.frame);
    EXPECT_TRUE(IsWindowEnabled(w.apply)) << "the page tells the frame it changed";
    EXPECT_TRUE(CWindowDriver::PressButton(w.apply)) << "no message is expected";
    // An apply that succeeds shows no message and leaves the frame open; the short wait gives a
    // late box time to appear.
    EXPECT_EQ(driver.WaitForMessageBox(w.frame, std::chrono::milliseconds(300)), nullptr);
    EXPECT_TRUE(driver.IsHostWindow(w.frame));
    // The frame asks the page again; the choices stay on it.
    EXPECT_EQ(CWindowDriver::ComboSelection(w.page, IDC_PARITY), INDEX_SPACE_PARITY);
    // Position 11 is 115200. Port 32 is the last one below the 33 that the control refuses, and 5
    // is the lowest data bits value the page takes.
    CWindowDriver::SelectComboItem(w.page, IDC_BAUD_RATE, 11);
    CWindowDriver::SetEditText(w.page, IDC_PORT_NUMBER, L"32");
    CWindowDriver::SetEditText(w.page, IDC_DATA_BITS, L"5");
    EXPECT_TRUE(CWindowDriver::PressButton(w.ok));
  });
  // Parity and stop bits come from the first apply and must survive the second one.
  EXPECT_EQ(Read(), (CSettings{11, INDEX_SPACE_PARITY, INDEX_ONE_AND_HALF_STOP, 32, 5}));
}

TEST_F(PropPageTest, CancelLeavesTheControlAsItWas) {
  Store({INDEX_9600_BPS, 1, 2, 3, 7});
  RunFrame(EFrame::CONTAINER, [](CWindowDriver&, const CFrameWindows& w) {
    // Both edits are valid and differ from the stored values, so either one would show in Read if
    // Cancel applied the page.
    CWindowDriver::SelectComboItem(w.page, IDC_PARITY, 3);
    CWindowDriver::SetEditText(w.page, IDC_PORT_NUMBER, L"9");
    CWindowDriver::PressButton(w.cancel);
  });
  EXPECT_EQ(Read(), (CSettings{INDEX_9600_BPS, 1, 2, 3, 7}));
}

// Values outside the page's ranges: the page refuses the whole apply with a message naming
// the range, keeps the frame open and writes nothing, not even the fields that were fine.
struct CRefusedEntry {
  // The limits are those the message has to name for this field, whatever the text is.
  int controlId;
  const wchar_t* text;
  long minimum;
  long maximum;
};

// Whether text holds number as a whole number (not as part of a longer one).
bool NamesNumber(const std::wstring& text, long number) {
  const std::wstring wanted = std::to_wstring(number);
  // The search moves on by one character after a match inside a longer number. Looking for 5 in
  // "256 5", the match at 1 has digits around it and is passed over, and the one at 4 counts.
  for (std::size_t at = text.find(wanted); at != std::wstring::npos;
       at = text.find(wanted, at + 1)) {
    // The bounds are tested before the neighbouring characters are read, so a number at the very
    // start or end of the text is accepted.
    const bool digitBefore = at > 0 && iswdigit(text[at - 1]);
    const bool digitAfter = at + wanted.size() < text.size() && iswdigit(text[at + wanted.size()]);
    if (!digitBefore && !digitAfter) return true;
  }
  return false;
}

TEST_F(PropPageTest, PageRefusesValuesOutsideItsRanges) {
  // Each range is tried one step outside both ends: 0 and 257 for ports, 4 and 9 for data bits.
  // The empty entry has no number at all, and 99999999999 does not fit in a 32-bit long, whose
  // maximum is 2147483647.
  const CRefusedEntry entries[] = {
      {IDC_PORT_NUMBER, L"0", 1, 256}, {IDC_PORT_NUMBER, L"257", 1, 256},
      {IDC_PORT_NUMBER, L"", 1, 256},  {IDC_DATA_BITS, L"9", 5, 8},
      {IDC_DATA_BITS, L"4", 5, 8},     {IDC_DATA_BITS, L"99999999999", 5, 8},
  };
  const CSettings before{INDEX_9600_BPS, 0, 0, 1, 8};
  for (const CRefusedEntry& entry : entries) {
    SCOPED_TRACE(Narrow(entry.text) + " in field " + std::to_string(entry.controlId));
    // The entries share one control, so each starts again from the same settings.
    Store(before);
    RunFrame(EFrame::CONTAINER, [&](CWindowDriver& driver, const CFrameWindows& w) {
      // A valid change beside the bad one: Read after the session would show parity 2 if the page
      // wrote fields before checking them all.
      CWindowDriver::SelectComboItem(w.page, IDC_PARITY, 2);
      CWindowDriver::SetEditText(w.page, entry.controlId, entry.text);
      // Posted, so that the script can go on to look for the box while the page's Apply is still
      // waiting in it.
      CWindowDriver::PostPress(w.apply);
      HWND box = driver.WaitForMessageBox(w.frame);
      ASSERT_NE(box, nullptr) << "no message for a refused value";
      const std::wstring message = CWindowDriver::MessageBoxText(box);
      EXPECT_TRUE(NamesNumber(message, entry.minimum) && NamesNumber(message, entry.maximum))
          << "the message should name the range: " << Narrow(message);
      CWindowDriver::CloseMessageBox(box);
      CWindowDriver::Settle(w.frame);
      EXPECT_TRUE(driver.IsHostWindow(w.frame)) << "the frame stays open";
      EXPECT_EQ(driver.WaitForMessageBox(w.frame, std::chrono::milliseconds(300)), nullptr);
      // Checked only once the box is closed, because an open message box holds the focus itself.
      EXPECT_EQ(driver.FocusWindow(), GetDlgItem(w.page, entry.controlId))
          << "the refused field gets the focus";
      EXPECT_EQ(CWindowDriver::EditText(w.page, entry.controlId), entry.text)
          << "the entry stays for the user to correct";
      CWindowDriver::PressButton(w.cancel);
    });
    EXPECT_EQ(Read(), before);
  }
}

// OK with a refused value is refused the same way: the frame stays until the value is right.
TEST_F(PropPageTest, OkWithARefusedValueKeepsTheFrameOpen) {
  Store({INDEX_9600_BPS, 0, 0, 1, 8});
  RunFrame(EFrame::CONTAINER, [](CWindowDriver& driver, const CFrameWindows& w) {
    CWindowDriver::SetEditText(w.page, IDC_DATA_BITS, L"9");
    // In CPageFrame, OK sets done only if ApplyPage succeeds, so the refusal has to reach the
    // frame as a failed Apply.
    CWindowDriver::PostPress(w.ok);
    HWND box = driver.WaitForMessageBox(w.frame);
    ASSERT_NE(box, nullptr);
    CWindowDriver::CloseMessageBox(box);
    CWindowDriver::Settle(w.frame);
    ASSERT_TRUE(driver.IsHostWindow(w.frame)) << "OK closed the frame over a refused value";
    // The same session goes on with a valid entry, which shows that a refusal does not block a
    // later OK.
    CWindowDriver::SetEditText(w.page, IDC_DATA_BITS, L"6");
    CWindowDriver::PressButton(w.ok);
  });
  // 6 is neither the stored 8 nor the refused 9, so it can only come from the second OK.
  EXPECT_EQ(Bound().GetLong(L"DataBits"), 6);
}

// Ports the page accepts but the control does not: the control's own message is shown, the
// control keeps its port and the page shows it again; the other fields are written.
TEST_F(PropPageTest, ControlRefusesPortsAboveItsRange) {
  // Setting the property directly gives the control's own error text, which is later looked for in
  // the message box.
  const CCallResult direct = Bound().Put(L"PortNumber", 33L);
  ASSERT_EQ(direct.hr, DISP_E_EXCEPTION);
  ASSERT_EQ(direct.scode, INVALID_PROPERTY_VALUE);
  // Both lie within the page's range of 1 to 256 but above the control's: the first value it
  // refuses and the highest one the page lets through.
  for (const wchar_t* port : {L"33", L"256"}) {
    SCOPED_TRACE(Narrow(port));
    Store({INDEX_9600_BPS, 0, 0, 5, 8});
    RunFrame(EFrame::CONTAINER, [&](CWindowDriver& driver, const CFrameWindows& w) {
      CWindowDriver::SelectComboItem(w.page, IDC_PARITY, 3);
      CWindowDriver::SetEditText(w.page, IDC_PORT_NUMBER, port);
      CWindowDriver::SetEditText(w.page, IDC_DATA_BITS, L"7");
      CWindowDriver::PostPress(w.apply);
      HWND box = driver.WaitForMessageBox(w.frame);
      ASSERT_NE(box, nullptr) << "the control's refusal is not shown";
      const std::wstring message = CWindowDriver::MessageBoxText(box);
      // The description may be part of a longer message, so it is searched for rather than
      // compared whole.
      EXPECT_NE(message.find(direct.description), std::wstring::npos) << Narrow(message);
      CWindowDriver::CloseMessageBox(box);
      CWindowDriver::Settle(w.frame);
      EXPECT_TRUE(driver.IsHostWindow(w.frame)) << "the frame stays open";
      EXPECT_EQ(driver.WaitForMessageBox(w.frame, std::chrono::milliseconds(300)), nullptr);
      // The page has read the port back from the control; a value that fails the page's own range
      // check stays in the field instead.
      EXPECT_EQ(CWindowDriver::EditText(w.page, IDC_PORT_NUMBER), L"5");
      CWindowDriver::PressButton(w.cancel);
    });
    // Parity 3 and data bits 7 are written although the port between them in the test was refused
    // and stays at 5.
    EXPECT_EQ(Read(), (CSettings{INDEX_9600_BPS, 3, 0, 5, 7}));
  }
}

// The control names its page by the class identifier that the module registers, under the
// page's ProgID and type name.
TEST_F(PropPageTest, ControlNamesTheRegisteredPage) {
  // The identifier that SetUp got from the control is compared with the module's constant and then
  // with the one registered under the ProgID, so all three must agree.
  EXPECT_TRUE(IsEqualCLSID(pageClass, ocx::CLSID_PELMORA_PROP_PAGE));
  CLSID registered{};
  ASSERT_EQ(CLSIDFromProgID(L"PELMORA.PelmoraPropPage.1", &registered), S_OK);
  EXPECT_TRUE(IsEqualCLSID(registered, pageClass));
  LPOLESTR typeName = nullptr;
  // Fatal, because typeName is still null after a failure and must not reach the wstring
  // constructor. On success the string belongs to the caller, who frees it with CoTaskMemFree.
  ASSERT_EQ(OleRegGetUserType(pageClass, USERCLASSTYPE_FULL, &typeName), S_OK);
  EXPECT_EQ(std::wstring(typeName), L"Pelmora W\u0142a\u015bciwo\u015bci");
  CoTaskMemFree(typeName);
}

}  // namespace
}  // namespace pelmora::testing
