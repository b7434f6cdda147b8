// CPelmoraPropPage: loading the fields from the controls, range checks, and applying.
#include "ocx/pelmora_prop_page.h"

#include <cstring>
#include <new>

#include "ocx/bstr.h"
#include "resources/resource_ids.h"

namespace pelmora::ocx {

namespace {

// These limits belong to the page. The control still judges each value itself when WriteProperty
// sends it.
constexpr long PORT_LOW = 1;
constexpr long PORT_HIGH = 256;
constexpr long DATA_BITS_LOW = 5;
constexpr long DATA_BITS_HIGH = 8;
constexpr wchar_t MESSAGE_TITLE[] = L"Pelmora Control";

// For the port limits the text ends in "od 1 do 256." The escapes keep the Polish letters
// independent of the encoding the source is read in.
std::wstring RangeText(long low, long high) {
  return L"Podaj liczb\u0119 ca\u0142kowit\u0105 z zakresu od " + std::to_wstring(low) + L" do " +
         std::to_wstring(high) + L".";
}

// GetIDsOfNames wants a writable name, hence the copy. When the lookup fails, the id stays
// DISPID_UNKNOWN and the callers pass that on to Invoke.
DISPID IdOf(IDispatch* object, const wchar_t* name) {
  std::wstring copy = name;
  LPOLESTR names[] = {copy.data()};
  DISPID id = DISPID_UNKNOWN;
  object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  return id;
}

}  // namespace

// IPropertyPage2 derives from IPropertyPage, so one pointer serves both identifiers.
const CInterfaceEntry<CPelmoraPropPage> CPelmoraPropPage::INTERFACES[] = {
    {&IID_IPropertyPage2, AsInterface<IPropertyPage2, CPelmoraPropPage>},
    {&IID_IPropertyPage, AsInterface<IPropertyPage2, CPelmoraPropPage>},
};

// The position in this list is the property's value: LoadFields selects by it and Apply writes it
// back, so 9600 stands for 6. Inserting or reordering entries would change what every later index
// means.
const std::vector<std::wstring>& CPelmoraPropPage::BaudItems() {
  static const std::vector<std::wstring> items = {
      L"110",   L"300",   L"600",   L"1200",  L"2400",   L"4800",   L"9600",
      L"14400", L"19200", L"38400", L"57600", L"115200", L"128000", L"256000"};
  return items;
}

const std::vector<std::wstring>& CPelmoraPropPage::ParityItems() {
  static const std::vector<std::wstring> items = {L"No Parity", L"Odd", L"Even", L"Mark",
                                                  L"Spacef"};
  return items;
}

const std::vector<std::wstring>& CPelmoraPropPage::StopBitsItems() {
  // Indexes are the property values here too: 0 is one stop bit, 1 is one and a half, 2 is two.
  static const std::vector<std::wstring> items = {L"1", L"1.5", L"2"};
  return items;
}

// Runs on the caller's thread.
HRESULT CPelmoraPropPage::Create(REFIID iid, void** out) {
  auto* page = new (std::nothrow) CPelmoraPropPage();
  if (!page) return E_OUTOFMEMORY;
  const HRESULT result = page->QueryInterface(iid, out);
  // Drops the reference held since construction. After a successful query the caller's reference
  // keeps the page; after a failed one this call deletes it.
  page->Release();
  return result;
}

CPelmoraPropPage::~CPelmoraPropPage() {
  if (dialog) DestroyWindow(dialog);
}

STDMETHODIMP CPelmoraPropPage::QueryInterface(REFIID iid, void** out) {
  return QueryInterfaceFromTable(this, INTERFACES, iid, out);
}

STDMETHODIMP_(ULONG) CPelmoraPropPage::AddRef() { return refs.AddRef(); }

STDMETHODIMP_(ULONG) CPelmoraPropPage::Release() {
  // The count is kept in a local because no member may be read once the page has deleted itself.
  const ULONG count = refs.Release();
  if (count == 0) delete this;
  return count;
}

STDMETHODIMP CPelmoraPropPage::SetPageSite(IPropertyPageSite* pageSite) {
  if (pageSite) pageSite->AddRef();
  site.Reset(pageSite);
  return S_OK;
}

// Runs on the frame's thread.
STDMETHODIMP CPelmoraPropPage::Activate(HWND parent, LPCRECT position, BOOL) {
  // A second activation keeps the existing dialog and ignores the new parent and position.
  if (dialog) return S_OK;
  dialog = CreateDialogParamW(CModule::Instance().Handle(), MAKEINTRESOURCEW(IDD_PROPPAGE), parent,
                              DialogProc, reinterpret_cast<LPARAM>(this));
  if (!dialog) return E_FAIL;
  // The lists must be filled before the fields are loaded, because a selection is set by index and
  // needs its entry to exist.
  FillCombos();
  LoadFields();
  if (position) Move(position);
  return S_OK;
}

STDMETHODIMP CPelmoraPropPage::Deactivate() {
  if (dialog) DestroyWindow(dialog);
  // With the handle cleared, the methods that test dialog turn into no-ops until the next
  // Activate.
  dialog = nullptr;
  return S_OK;
}

// Runs on the frame's thread. The size is the dialog's, measured on a hidden copy.
STDMETHODIMP CPelmoraPropPage::GetPageInfo(PROPPAGEINFO* info) {
  if (!info) return E_POINTER;
  const std::wstring title = CModule::Instance().LoadText(IDS_PAGE_CAPTION);
  // One more character for the terminator: a title of 7 characters takes 16 bytes. The caller
  // frees the copy, hence the COM allocator.
  const std::size_t bytes = (title.size() + 1) * sizeof(wchar_t);
  info->cb = sizeof *info;
  info->pszTitle = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (info->pszTitle) std::memcpy(info->pszTitle, title.c_str(), bytes);
  info->size = SIZE{0, 0};
  // The zero parameter leaves the measuring copy without a page pointer, so DialogProc ignores its
  // commands and this page's dirty state is not touched.
  HWND measured = CreateDialogParamW(CModule::Instance().Handle(), MAKEINTRESOURCEW(IDD_PROPPAGE),
                                     GetDesktopWindow(), DialogProc, 0);
  if (measured) {
    RECT rect;
    GetWindowRect(measured, &rect);
    info->size = SIZE{rect.right - rect.left, rect.bottom - rect.top};
    DestroyWindow(measured);
  }
  info->pszDocString = nullptr;
  info->pszHelpFile = nullptr;
  info->dwHelpContext = 0;
  return S_OK;
}

STDMETHODIMP CPelmoraPropPage::SetObjects(ULONG count, IUnknown** given) {
  // The old objects are released first, even if the call then fails. A count of 0 is valid and
  // simply lets go of them all.
  objects.clear();
  if (count > 0 && !given) return E_POINTER;
  for (ULONG index = 0; index < count; ++index) {
    CComPtr<IDispatch> object;
    // An object without IDispatch is skipped silently, since the page reads and writes through
    // that interface alone.
    if (given[index] && SUCCEEDED(given[index]->QueryInterface(
                            IID_IDispatch, reinterpret_cast<void**>(object.Receive())))) {
      objects.push_back(object);
    }
  }
  if (dialog) LoadFields();
  return S_OK;
}

STDMETHODIMP CPelmoraPropPage::Show(UINT command) {
  if (dialog) ShowWindow(dialog, command);
  return S_OK;
}

STDMETHODIMP CPelmoraPropPage::Move(LPCRECT position) {
  if (!position) return E_POINTER;
  if (dialog) {
    MoveWindow(dialog, position->left, position->top, position->right - position->left,
               position->bottom - position->top, TRUE);
  }
  return S_OK;
}

// S_OK means there are changes to apply, S_FALSE means there are none.
STDMETHODIMP CPelmoraPropPage::IsPageDirty() { return dirty ? S_OK : S_FALSE; }

// Runs on the frame's thread. The order of the exchange: baud rate, parity, stop bits, port
// number (1 ... 256 on the page), data bits (5 ... 8). A value out of the page's range keeps
// the page open with the field selected; a value the control refuses is reported and the
// control's own value shown again.
STDMETHODIMP CPelmoraPropPage::Apply() {
  if (!dialog) return S_OK;
  long port = 0, dataBits = 0;
  // Both number fields are checked before the first write, so a port of 257 stops here with no
  // property changed.
  if (!ReadNumberField(IDC_PORT_NUMBER, PORT_LOW, PORT_HIGH, port)) return E_FAIL;
  if (!ReadNumberField(IDC_DATA_BITS, DATA_BITS_LOW, DATA_BITS_HIGH, dataBits)) return E_FAIL;
  const struct {
    int id;
    const wchar_t* name;
  } combos[] = {
      {IDC_BAUD_RATE, L"BaudRate"}, {IDC_PARITY, L"Parity"}, {IDC_STOP_BITS, L"StopBits"}};
  for (const auto& combo : combos) {
    const LRESULT selected = SendDlgItemMessageW(dialog, combo.id, CB_GETCURSEL, 0, 0);
    if (selected == CB_ERR) continue;  // nothing chosen: the property stays as it is
    // The list index is written as the value. A refusal ends Apply at once; properties written
    // before it keep their new values.
    if (!WriteProperty(combo.name, static_cast<long>(selected), combo.id)) return E_FAIL;
  }
  if (!WriteProperty(L"PortNumber", port, IDC_PORT_NUMBER)) return E_FAIL;
  if (!WriteProperty(L"DataBits", dataBits, IDC_DATA_BITS)) return E_FAIL;
  dirty = false;
  return S_OK;
}

STDMETHODIMP CPelmoraPropPage::Help(LPCOLESTR) { return E_NOTIMPL; }

STDMETHODIMP CPelmoraPropPage::TranslateAccelerator(MSG* message) {
  if (!dialog || !message) return S_FALSE;
  // Lets the dialog handle Tab, arrow keys and the like; S_FALSE leaves any other message to the
  // frame.
  return IsDialogMessageW(dialog, message) ? S_OK : S_FALSE;
}

STDMETHODIMP CPelmoraPropPage::EditProperty(DISPID id) {
  int field = 0;
  // The cases are the dispatch ids of the properties and must stay in step with the type library.
  // A known id returns S_OK even when no dialog is open to take the focus.
  switch (id) {
    case 1:
      field = IDC_PORT_NUMBER;
      break;
    case 2:
      field = IDC_BAUD_RATE;
      break;
    case 3:
      field = IDC_PARITY;
      break;
    case 4:
      field = IDC_DATA_BITS;
      break;
    case 5:
      field = IDC_STOP_BITS;
      break;
    default:
      return E_NOTIMPL;
  }
  if (dialog) SetFocus(GetDlgItem(dialog, field));
  return S_OK;
}

// Runs on the frame's thread.
void CPelmoraPropPage::FillCombos() {
  const struct {
    int id;
    const std::vector<std::wstring>& items;
  } combos[] = {
      {IDC_BAUD_RATE, BaudItems()}, {IDC_PARITY, ParityItems()}, {IDC_STOP_BITS, StopBitsItems()}};
  for (const auto& combo : combos) {
    // Emptied first, so that filling again does not double the entries.
    SendDlgItemMessageW(dialog, combo.id, CB_RESETCONTENT, 0, 0);
    for (const std::wstring& item : combo.items) {
      SendDlgItemMessageW(dialog, combo.id, CB_ADDSTRING, 0,
                          reinterpret_cast<LPARAM>(item.c_str()));
    }
  }
}

// Runs on the frame's thread.
void CPelmoraPropPage::LoadFields() {
  // Setting the number fields raises EN_CHANGE at once. While this flag is up SetDirty ignores it,
  // otherwise merely showing the values would mark the page as changed.
  loading = true;
  long value = 0;
  const struct {
    int id;
    const wchar_t* name;
  } combos[] = {
      {IDC_BAUD_RATE, L"BaudRate"}, {IDC_PARITY, L"Parity"}, {IDC_STOP_BITS, L"StopBits"}};
  for (const auto& combo : combos) {
    // An unreadable property selects -1, which clears the combo. An index past the end of the list
    // also leaves it cleared, and Apply then skips that property.
    const WPARAM selection =
        ReadProperty(combo.name, value) ? static_cast<WPARAM>(value) : static_cast<WPARAM>(-1);
    SendDlgItemMessageW(dialog, combo.id, CB_SETCURSEL, selection, 0);
  }
  // An unreadable number leaves the field's text as it was.
  if (ReadProperty(L"PortNumber", value)) SetDlgItemInt(dialog, IDC_PORT_NUMBER, value, TRUE);
  if (ReadProperty(L"DataBits", value)) SetDlgItemInt(dialog, IDC_DATA_BITS, value, TRUE);
  loading = false;
  dirty = false;
}

// Runs on the frame's thread.
bool CPelmoraPropPage::ReadProperty(const wchar_t* name, long& value) {
  // With several objects the page shows the first one's values, while WriteProperty writes to all
  // of them. On failure the caller's value is not changed.
  if (objects.empty()) return false;
  IDispatch* object = objects.front().Get();
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  if (FAILED(object->Invoke(IdOf(object, name), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                            &none, &result, nullptr, nullptr)) ||
      FAILED(VariantChangeType(&result, &result, 0, VT_I4))) {
    VariantClear(&result);
    return false;
  }
  value = result.lVal;
  return true;
}

// Runs on the frame's thread.
bool CPelmoraPropPage::WriteProperty(const wchar_t* name, long value, int fieldId) {
  for (const CComPtr<IDispatch>& object : objects) {
    VARIANT argument;
    VariantInit(&argument);
    argument.vt = VT_I4;
    argument.lVal = value;
    // A property put passes its value as a named argument with this special id; Invoke expects it
    // in that form.
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{&argument, &put, 1, 1};
    EXCEPINFO exception{};
    const HRESULT result =
        object->Invoke(IdOf(object.Get(), name), IID_NULL, LOCALE_USER_DEFAULT,
                       DISPATCH_PROPERTYPUT, &params, nullptr, &exception, nullptr);
    if (FAILED(result)) {
      // The object's own description is shown when it supplied one. The three strings belong to
      // the caller and are freed here; SysFreeString accepts null.
      std::wstring text = exception.bstrDescription ? WideFromBstr(exception.bstrDescription)
                                                    : std::wstring(L"Invalid property value");
      SysFreeString(exception.bstrDescription);
      SysFreeString(exception.bstrSource);
      SysFreeString(exception.bstrHelpFile);
      ShowMessage(text);
      // Reloads all fields, not just the refused one, so other edits not yet written are replaced
      // as well. The focus goes to the refused field afterwards.
      LoadFields();
      SetFocus(GetDlgItem(dialog, fieldId));
      return false;
    }
  }
  return true;
}

// Runs on the frame's thread. A number inside low ... high, or a message naming the range.
bool CPelmoraPropPage::ReadNumberField(int fieldId, long low, long high, long& value) {
  BOOL parsed = FALSE;
  // Read as signed, so -5 parses and is then caught by the range test. Empty or non-numeric text
  // leaves parsed FALSE.
  value = static_cast<long>(GetDlgItemInt(dialog, fieldId, &parsed, TRUE));
  if (parsed && value >= low && value <= high) return true;
  ShowMessage(RangeText(low, high));
  const HWND field = GetDlgItem(dialog, fieldId);
  SetFocus(field);
  // Selects the whole text, so the next keystroke replaces the rejected entry.
  SendMessageW(field, EM_SETSEL, 0, -1);
  return false;
}

void CPelmoraPropPage::SetDirty() {
  if (loading) return;
  dirty = true;
  // Tells the frame that there is something to apply; without a site only the page's own flag is
  // set.
  if (site) site->OnStatusChange(PROPPAGESTATUS_DIRTY | PROPPAGESTATUS_VALIDATE);
}

void CPelmoraPropPage::ShowMessage(const std::wstring& text) {
  MessageBoxW(dialog, text.c_str(), MESSAGE_TITLE, MB_OK | MB_ICONEXCLAMATION);
}

// Runs on the frame's thread.
INT_PTR CALLBACK CPelmoraPropPage::DialogProc(HWND window, UINT message, WPARAM wParam,
                                              LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    // Ties the window to its page. Messages that arrive before this find a null pointer and are
    // left to the default handling.
    SetWindowLongPtrW(window, DWLP_USER, lParam);
    return TRUE;
  }
  auto* page = reinterpret_cast<CPelmoraPropPage*>(GetWindowLongPtrW(window, DWLP_USER));
  if (!page || message != WM_COMMAND) return FALSE;
  const WORD code = HIWORD(wParam);
  // The high word of wParam holds the notification code: an edit in a number field or a new choice
  // in a combo marks the page as changed.
  if (code == EN_CHANGE || code == CBN_SELCHANGE) page->SetDirty();
  return FALSE;
}

}  // namespace pelmora::ocx
