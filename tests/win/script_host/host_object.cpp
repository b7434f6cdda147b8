#include "tests/win/script_host/host_object.h"

#include "tests/win/script_host/arguments_object.h"

namespace pelmora::script_host {

namespace {

enum EMember : DISPID {
  CREATE_OBJECT = 1,
  CONNECT_OBJECT,
  SLEEP,
  ECHO,
  QUIT,
  ARGUMENTS,
  SCRIPT_NAME,
};

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

std::wstring HexCode(HRESULT code) {
  wchar_t text[16] = {};
  wsprintfW(text, L"0x%08lX", static_cast<unsigned long>(code));
  return text;
}

}  // namespace

HRESULT HostError(EXCEPINFO* exception, const std::wstring& text) {
  if (exception) {
    *exception = EXCEPINFO{};
    exception->scode = E_FAIL;
    exception->bstrSource = SysAllocString(L"pelmora_script_host");
    exception->bstrDescription = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  }
  return DISP_E_EXCEPTION;
}

void PumpMessagesFor(DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(end - now), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
}

void WriteLine(DWORD standardHandle, const std::wstring& text) {
  const std::string line = Utf8(text) + "\r\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(standardHandle), line.data(), static_cast<DWORD>(line.size()), &written,
            nullptr);
}

CHostObject::CHostObject(std::wstring scriptName, std::vector<std::wstring> arguments)
    : CDispatchObject({{L"CreateObject", CREATE_OBJECT},
                       {L"ConnectObject", CONNECT_OBJECT},
                       {L"Sleep", SLEEP},
                       {L"Echo", ECHO},
                       {L"Quit", QUIT},
                       {L"Arguments", ARGUMENTS},
                       {L"ScriptName", SCRIPT_NAME}}),
      scriptName(std::move(scriptName)),
      arguments(std::move(arguments)) {}

CHostObject::~CHostObject() { DisconnectAll(); }

void CHostObject::DisconnectAll() {
  for (CEventRelay* relay : relays) {
    relay->Disconnect();
    relay->Release();
  }
  relays.clear();
}

HRESULT CHostObject::ConnectEvents(IDispatch* object, const std::wstring& prefix,
                                   EXCEPINFO* exception) {
  IDispatch* script = nullptr;
  if (!engine || FAILED(engine->GetScriptDispatch(nullptr, &script))) {
    return HostError(exception, L"the script's procedures cannot be reached");
  }
  std::wstring error;
  CEventRelay* relay = CEventRelay::Connect(object, script, prefix, error);
  script->Release();
  if (!relay) return HostError(exception, L"cannot connect to the events: " + error);
  relays.push_back(relay);
  return S_OK;
}

HRESULT CHostObject::CreateObject(DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception) {
  std::wstring progId;
  std::wstring prefix;
  if (!TextArgument(params, 0, progId)) return DISP_E_TYPEMISMATCH;
  if (params->cArgs > 1 && !TextArgument(params, 1, prefix)) return DISP_E_TYPEMISMATCH;
  CLSID classId{};
  HRESULT code = CLSIDFromProgID(progId.c_str(), &classId);
  if (FAILED(code)) return HostError(exception, L"no class is registered as " + progId);
  IDispatch* object = nullptr;
  code = CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                          IID_IDispatch, reinterpret_cast<void**>(&object));
  if (FAILED(code)) {
    return HostError(exception, L"cannot create " + progId + L" (" + HexCode(code) + L")");
  }
  if (!prefix.empty()) {
    code = ConnectEvents(object, prefix, exception);
    if (FAILED(code)) {
      object->Release();
      return code;
    }
  }
  if (result) {
    result->vt = VT_DISPATCH;
    result->pdispVal = object;
  } else {
    object->Release();
  }
  return S_OK;
}

HRESULT CHostObject::ConnectObject(DISPPARAMS* params, EXCEPINFO* exception) {
  VARIANT given = ArgumentAt(params, 0);
  std::wstring prefix;
  if (!TextArgument(params, 1, prefix) || prefix.empty()) return DISP_E_TYPEMISMATCH;
  if (given.vt == (VT_BYREF | VT_VARIANT) && given.pvarVal) given = *given.pvarVal;
  if (given.vt != VT_DISPATCH || !given.pdispVal) return DISP_E_TYPEMISMATCH;
  return ConnectEvents(given.pdispVal, prefix, exception);
}

HRESULT CHostObject::Arguments(DISPPARAMS* params, VARIANT* result, EXCEPINFO*) {
  CArgumentsObject* list = new CArgumentsObject(arguments);
  HRESULT code = S_OK;
  if (params && params->cArgs > 0) {  // Arguments(i)
    long index = 0;
    code = LongArgument(params, 0, index) ? list->Item(index, result) : DISP_E_TYPEMISMATCH;
  } else if (result) {
    result->vt = VT_DISPATCH;
    result->pdispVal = list;
    list->AddRef();
  }
  list->Release();
  return code;
}

STDMETHODIMP CHostObject::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                                 EXCEPINFO* exception, UINT*) {
  if (result) VariantInit(result);
  switch (id) {
    case CREATE_OBJECT:
      return CreateObject(params, result, exception);
    case CONNECT_OBJECT:
      return ConnectObject(params, exception);
    case SLEEP: {
      long ms = 0;
      if (!LongArgument(params, 0, ms) || ms < 0) return DISP_E_TYPEMISMATCH;
      PumpMessagesFor(static_cast<DWORD>(ms));
      return S_OK;
    }
    case ECHO: {
      std::wstring line;
      for (UINT i = 0; params && i < params->cArgs; ++i) {
        std::wstring part;
        if (!TextArgument(params, i, part)) part = L"<no text>";
        line += (i > 0 ? L" " : L"") + part;
      }
      WriteLine(STD_OUTPUT_HANDLE, line);
      return S_OK;
    }
    case QUIT: {
      long code = 0;
      if (params && params->cArgs > 0 && !LongArgument(params, 0, code)) code = 1;
      // As the system's host does: the process ends here, whatever the script was doing.
      ExitProcess(static_cast<UINT>(code));
    }
    case ARGUMENTS:
      return Arguments(params, result, exception);
    case SCRIPT_NAME:
      if (result) {
        result->vt = VT_BSTR;
        result->bstrVal =
            SysAllocStringLen(scriptName.data(), static_cast<UINT>(scriptName.size()));
      }
      return S_OK;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace pelmora::script_host
