// CDispatchObject: the IUnknown and IDispatch plumbing of the script host's own objects. A
// derived object lists its members by name (found in any case, as scripts write them) and
// answers Invoke for them; it has no type information.
//
// Thread rule: every object of the host lives and is called on the host's one thread (a
// single-threaded apartment); nothing here is shared with another thread.
#pragma once

#include <oaidl.h>
#include <windows.h>

#include <string>
#include <vector>

namespace pelmora::script_host {

class CDispatchObject : public IDispatch {
 public:
  struct CMember {
    const wchar_t* name;
    DISPID id;
  };

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP GetTypeInfoCount(UINT* count) override;
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override;
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;

 protected:
  explicit CDispatchObject(std::vector<CMember> members) : members(std::move(members)) {}
  virtual ~CDispatchObject() = default;

 private:
  std::vector<CMember> members;
  LONG refs = 1;
};

// The argument at position (first to last as the script wrote them) of a call; VT_EMPTY when
// the script gave fewer.
VARIANT ArgumentAt(const DISPPARAMS* params, UINT position);
// The argument as text or as a number; false when it cannot be one.
bool TextArgument(const DISPPARAMS* params, UINT position, std::wstring& text);
bool LongArgument(const DISPPARAMS* params, UINT position, long& number);

}  // namespace pelmora::script_host
