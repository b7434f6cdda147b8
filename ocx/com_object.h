// Reference counting and QueryInterface, written once for every COM object of the module.
//
// Each object lists its interfaces in one table of CInterfaceEntry; the first entry also
// answers IID_IUnknown, so an object's identity is always the same pointer. Nothing else in
// the module knows how the interfaces are laid out in the object.
//
// Threads: the thread of the object they serve (the module's objects are apartment-threaded);
// CRefCount's count is atomic all the same.
#pragma once

#include <atomic>
#include <cstddef>

#include "ocx/com_headers.h"

namespace pelmora::ocx {

template <class Object>
struct CInterfaceEntry {
  const IID* iid;
  IUnknown* (*cast)(Object* object);
};

// The entry's cast: the object seen through one of its interfaces.
template <class Interface, class Object>
IUnknown* AsInterface(Object* object) {
  return static_cast<Interface*>(object);
}

// The QueryInterface of an object with the given table.
template <class Object, std::size_t N>
HRESULT QueryInterfaceFromTable(Object* object, const CInterfaceEntry<Object> (&table)[N],
                                REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  for (std::size_t index = 0; index < N; ++index) {
    const bool identity = index == 0 && IsEqualIID(iid, IID_IUnknown);
    if (identity || IsEqualIID(iid, *table[index].iid)) {
      IUnknown* found = table[index].cast(object);
      found->AddRef();
      *out = found;
      return S_OK;
    }
  }
  return E_NOINTERFACE;
}

// The reference count of one object; the count starts at 1 for the creator's reference.
class CRefCount {
 public:
  ULONG AddRef() { return ++count; }
  // Returns the new count; the caller deletes the object at 0.
  ULONG Release() { return --count; }

 private:
  std::atomic<ULONG> count{1};
};

// Holds one reference to a COM interface and releases it.
template <class Interface>
class CComPtr {
 public:
  CComPtr() = default;
  explicit CComPtr(Interface* adopted) : pointer(adopted) {}
  CComPtr(const CComPtr& other) : pointer(other.pointer) {
    if (pointer) pointer->AddRef();
  }
  CComPtr& operator=(const CComPtr& other) {
    if (other.pointer) other.pointer->AddRef();
    Reset(other.pointer);
    return *this;
  }
  ~CComPtr() { Reset(); }

  void Reset(Interface* adopted = nullptr) {
    Interface* old = pointer;
    pointer = adopted;
    if (old) old->Release();
  }
  // The address to hand to a function that returns a new reference.
  Interface** Receive() {
    Reset();
    return &pointer;
  }
  Interface* Get() const { return pointer; }
  Interface* operator->() const { return pointer; }
  explicit operator bool() const { return pointer != nullptr; }
  // Hands out a new reference.
  Interface* CopyOut() const {
    if (pointer) pointer->AddRef();
    return pointer;
  }

 private:
  Interface* pointer = nullptr;
};

}  // namespace pelmora::ocx
