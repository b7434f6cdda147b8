// CPelmoraPropPage: the page object, its dialog and the exchange of the five settings.
#include "ocx/prop_page/pelmora_prop_page.h"

#include <cwchar>
#include <cwctype>
#include <new>
#include <string>

#include "ocx/prop_page/property_access.h"
#include "resources/resource_ids.h"

namespace pelmora::ocx {

namespace {

// "Enter a whole number from <minimum> to <maximum>."
constexpr wchar_t RANGE_TEXT[] =
    L"Wprowad\u017a liczb\u0119 ca\u0142kowit\u0105 z zakresu od %ld do %ld.";

// A 32-bit integer with an optional sign, blanks around it allowed.
bool ParseLong(const std::wstring& text, long* value) {
  std::size_t position = 0;
  while (position < text.size() && std::iswspace(text[position])) ++position;
  bool negative = false;
  if (position < text.size() && (text[position] == L'-' || text[position] == L'+')) {
    negative = text[position] == L'-';
    ++position;
  }
  const std::size_t digitsStart = position;
  long long number = 0;
  while (position < text.size() && text[position] >= L'0' && text[position] <= L'9') {
    number = number * 10 + (text[position] - L'0');
    if (number > 0x80000000LL) return false;
    ++position;
  }
  if (position == digitsStart) return false;
  while (position < text.size() && std::iswspace(text[position])) ++position;
  if (position != text.size()) return false;
  if (negative) number = -number;
  if (number > 0x7FFFFFFFLL) return false;
  *value = static_cast<long>(number);
  return true;
}

std::wstring DialogItemText(HWND dialog, int controlId) {
  HWND item = GetDlgItem(dialog, controlId);
  const int length = item ? GetWindowTextLengthW(item) : 0;
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  if (item) GetWindowTextW(item, text.data(), length + 1);
  text.resize(wcslen(text.c_str()));
  return text;
}

// The dialog that only measures the page.
INT_PTR CALLBACK MeasureProc(HWND, UINT message, WPARAM, LPARAM) {
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

}  // namespace

const CInterfaceEntry<CPelmoraPropPage> CPelmoraPropPage::INTERFACES[] = {
    {&IID_IPropertyPage2, AsInterface<IPropertyPage2, CPelmoraPropPage>},
    {&IID_IPropertyPage, AsInterface<IPropertyPage2, CPelmoraPropPage>},
};

HRESULT CPelmoraPropPage::Create(REFIID iid, void** out) {
  auto* page = new (std::nothrow) CPelmoraPropPage();
  if (!page) return E_OUTOFMEMORY;
  const HRESULT result = page->QueryInterface(iid, out);
  page->Release();
  return result;
}

CPelmoraPropPage::~CPelmoraPropPage() {
  if (dialog) DestroyWindow(dialog);
}

// ---------------------------------------------------------------------------------------------
// IUnknown

STDMETHODIMP CPelmoraPropPage::QueryInterface(REFIID iid, void** out) {
  return QueryInterfaceFromTable(this, INTERFACES, iid, out);
}

STDMETHODIMP_(ULONG) CPelmoraPropPage::AddRef() { return refs.AddRef(); }

STDMETHODIMP_(ULONG) CPelmoraPropPage::Release() {
  const ULONG count = refs.Release();
  if (count == 0) delete this;
  return count;
}

// ---------------------------------------------------------------------------------------------
// IPropertyPage

STDMETHODIMP CPelmoraPropPage::SetPageSite(IPropertyPageSite* newSite) {
  if (newSite) newSite->AddRef();
  site.Reset(newSite);
  return S_OK;
}

// The dialog is created hidden; the frame shows it.
STDMETHODIMP CPelmoraPropPage::Activate(HWND parent, LPCRECT rect, BOOL) {
  if (dialog) return E_UNEXPECTED;
  if (!rect) return E_POINTER;
  HWND created =
      CreateDialogParamW(CModule::Instance().Handle(), MAKEINTRESOURCEW(IDD_PROPPAGE), parent,
                         &CPelmoraPropPage::DialogProc, reinterpret_cast<LPARAM>(this));
  if (!created) return HRESULT_FROM_WIN32(GetLastError());
  dialog = created;
  Move(rect);
  LoadFromObjects();
  ShowValues();
  return S_OK;
}

STDMETHODIMP CPelmoraPropPage::Deactivate() {
  if (!dialog) return E_UNEXPECTED;
  HWND closing = dialog;
  dialog = nullptr;
  DestroyWindow(closing);
  return S_OK;
}

// The size is the dialog's own, measured once.
STDMETHODIMP CPelmoraPropPage::GetPageInfo(PROPPAGEINFO* info) {
  if (!info) return E_POINTER;
  if (pageSize.cx == 0) {
    HWND measured = dialog;
    if (!measured) {
      measured = CreateDialogParamW(CModule::Instance().Handle(), MAKEINTRESOURCEW(IDD_PROPPAGE),
                                    GetDesktopWindow(), &MeasureProc, 0);
    }
    if (!measured) return HRESULT_FROM_WIN32(GetLastError());
    RECT bounds{};
    GetWindowRect(measured, &bounds);
    pageSize = {bounds.right - bounds.left, bounds.bottom - bounds.top};
    if (measured != dialog) DestroyWindow(measured);
  }
  const std::wstring caption = CModule::Instance().LoadText(IDS_PAGE_CAPTION);
  const std::size_t bytes = (caption.size() + 1) * sizeof(wchar_t);
  auto* title = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (!title) return E_OUTOFMEMORY;
  wmemcpy(title, caption.c_str(), caption.size() + 1);
  info->cb = sizeof(PROPPAGEINFO);
  info->pszTitle = title;
  info->size = pageSize;
  info->pszDocString = nullptr;
  info->pszHelpFile = nullptr;
  info->dwHelpContext = 0;
  return S_OK;
}

// Every object must be a control with a dispatch interface.
STDMETHODIMP CPelmoraPropPage::SetObjects(ULONG count, IUnknown** given) {
  objects.clear();
  if (count > 0 && !given) return E_POINTER;
  for (ULONG index = 0; index < count; ++index) {
    CComPtr<IDispatch> object;
    if (!given[index] || FAILED(given[index]->QueryInterface(
                             IID_IDispatch, reinterpret_cast<void**>(object.Receive())))) {
      objects.clear();
      return E_NOINTERFACE;
    }
    objects.push_back(object);
  }
  dirty = false;
  if (dialog) {
    LoadFromObjects();
    ShowValues();
  }
  return S_OK;
}

STDMETHODIMP CPelmoraPropPage::Show(UINT command) {
  if (!dialog) return E_UNEXPECTED;
  ShowWindow(dialog, static_cast<int>(command));
  return S_OK;
}

STDMETHODIMP CPelmoraPropPage::Move(LPCRECT rect) {
  if (!rect) return E_POINTER;
  if (!dialog) return E_UNEXPECTED;
  MoveWindow(dialog, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
             TRUE);
  return S_OK;
}

STDMETHODIMP CPelmoraPropPage::IsPageDirty() { return dirty ? S_OK : S_FALSE; }

// A value refused by the page or by a control fails the apply, so
// that the frame stays open on the page.
STDMETHODIMP CPelmoraPropPage::Apply() {
  if (!dirty) return S_OK;
  if (dialog && !ReadAndCheckValues()) return E_FAIL;
  const bool written = WriteToObjects();
  SetDirty(false);
  return written ? S_OK : E_FAIL;
}

// The module has no help file.
STDMETHODIMP CPelmoraPropPage::Help(LPCOLESTR) { return E_NOTIMPL; }

STDMETHODIMP CPelmoraPropPage::TranslateAccelerator(MSG* message) {
  if (!message) return E_POINTER;
  return dialog && IsDialogMessageW(dialog, message) ? S_OK : S_FALSE;
}

// ---------------------------------------------------------------------------------------------
// IPropertyPage2

// Puts the focus on the field of the property with that DISPID.
STDMETHODIMP CPelmoraPropPage::EditProperty(DISPID id) {
  if (!dialog || objects.empty()) return E_NOTIMPL;
  for (const CPageField& field : PageFields()) {
    std::wstring name(field.propertyName);
    LPOLESTR names[] = {name.data()};
    DISPID fieldId = DISPID_UNKNOWN;
    if (SUCCEEDED(
            objects.front()->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &fieldId)) &&
        fieldId == id) {
      SetFocus(GetDlgItem(dialog, field.controlId));
      return S_OK;
    }
  }
  return E_NOTIMPL;
}

// ---------------------------------------------------------------------------------------------
// The dialog

INT_PTR CALLBACK CPelmoraPropPage::DialogProc(HWND window, UINT message, WPARAM wParam,
                                              LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(window, DWLP_USER, lParam);
    reinterpret_cast<CPelmoraPropPage*>(lParam)->OnInitDialog(window);
    return FALSE;  // the frame decides where the focus goes
  }
  auto* page = reinterpret_cast<CPelmoraPropPage*>(GetWindowLongPtrW(window, DWLP_USER));
  if (!page) return FALSE;
  if (message == WM_COMMAND) {
    page->OnCommand(LOWORD(wParam), HIWORD(wParam));
    return TRUE;
  }
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, DWLP_USER, 0);
    if (page->dialog == window) page->dialog = nullptr;
  }
  return FALSE;
}

// The combo items go in in the order of their values.
void CPelmoraPropPage::OnInitDialog(HWND window) {
  dialog = window;
  for (const CPageField& field : PageFields()) {
    if (field.kind != EFieldKind::COMBO) continue;
    for (const wchar_t* item : field.items) {
      SendDlgItemMessageW(window, field.controlId, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
    }
  }
}

// Any edit by the user makes the page dirty.
void CPelmoraPropPage::OnCommand(int controlId, int notification) {
  if (showing) return;
  for (const CPageField& field : PageFields()) {
    if (field.controlId != controlId) continue;
    const bool edited =
        field.kind == EFieldKind::COMBO ? notification == CBN_SELCHANGE : notification == EN_CHANGE;
    if (edited) SetDirty(true);
  }
}

// The frame learns of the first change (it enables its Apply).
void CPelmoraPropPage::SetDirty(bool value) {
  const bool becameDirty = value && !dirty;
  dirty = value;
  if (becameDirty && site) site->OnStatusChange(PROPPAGESTATUS_DIRTY);
}

// ---------------------------------------------------------------------------------------------
// The exchange

// The first control gives the values; a property that cannot be
// read keeps the page's initial value.
void CPelmoraPropPage::LoadFromObjects() {
  values = CPageValues{};
  if (objects.empty()) return;
  for (const CPageField& field : PageFields()) {
    long value = 0;
    if (SUCCEEDED(GetLongProperty(objects.front().Get(), field.propertyName, &value))) {
      values.*field.value = value;
    }
  }
}

void CPelmoraPropPage::ShowValues() {
  for (const CPageField& field : PageFields()) ShowValue(field);
}

// A combo value without an item selects nothing.
void CPelmoraPropPage::ShowValue(const CPageField& field) {
  if (!dialog) return;
  showing = true;
  const long value = values.*field.value;
  if (field.kind == EFieldKind::COMBO) {
    const bool listed = value >= 0 && static_cast<std::size_t>(value) < field.items.size();
    SendDlgItemMessageW(dialog, field.controlId, CB_SETCURSEL, listed ? value : -1, 0);
  } else {
    SetDlgItemTextW(dialog, field.controlId, std::to_wstring(value).c_str());
  }
  showing = false;
}

// Reads every field; the first one out of its range is refused
// with a message that names the range, and nothing is taken over.
bool CPelmoraPropPage::ReadAndCheckValues() {
  CPageValues read = values;
  for (const CPageField& field : PageFields()) {
    if (field.kind == EFieldKind::COMBO) {
      read.*field.value =
          static_cast<long>(SendDlgItemMessageW(dialog, field.controlId, CB_GETCURSEL, 0, 0));
      continue;
    }
    long number = 0;
    if (!ParseLong(DialogItemText(dialog, field.controlId), &number) || number < field.minimum ||
        number > field.maximum) {
      wchar_t text[160] = {};
      swprintf(text, sizeof text / sizeof text[0], RANGE_TEXT, field.minimum, field.maximum);
      RefuseField(field, text);
      return false;
    }
    read.*field.value = number;
  }
  values = read;
  return true;
}

// Writes each value, in the order of the fields, to every control.
// A refused value is shown to the user and the field shows the control's value again; the
// remaining fields are still written.
bool CPelmoraPropPage::WriteToObjects() {
  bool allTaken = true;
  for (const CPageField& field : PageFields()) {
    const long value = values.*field.value;
    if (field.kind == EFieldKind::COMBO && value < 0) continue;  // nothing chosen
    for (const CComPtr<IDispatch>& object : objects) {
      const CPropertyWrite write = PutLongProperty(object.Get(), field.propertyName, value);
      if (SUCCEEDED(write.result)) continue;
      allTaken = false;
      long current = 0;
      if (SUCCEEDED(GetLongProperty(object.Get(), field.propertyName, &current))) {
        values.*field.value = current;
      }
      ShowValue(field);
      RefuseField(field, write.error);
      break;
    }
  }
  return allTaken;
}

// The message box belongs to the frame; the field gets the focus.
void CPelmoraPropPage::RefuseField(const CPageField& field, const std::wstring& text) {
  HWND owner = dialog ? GetAncestor(dialog, GA_ROOT) : nullptr;
  const std::wstring caption = CModule::Instance().LoadText(IDS_PAGE_TYPE_NAME);
  MessageBoxW(owner, text.c_str(), caption.c_str(), MB_OK | MB_ICONEXCLAMATION);
  if (!dialog) return;
  HWND item = GetDlgItem(dialog, field.controlId);
  SetFocus(item);
  if (field.kind == EFieldKind::NUMBER) SendMessageW(item, EM_SETSEL, 0, -1);
}

}  // namespace pelmora::ocx
