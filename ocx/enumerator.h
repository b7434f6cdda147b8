// CEnumerator: a snapshot enumerator (IEnumConnections, IEnumConnectionPoints). Each item
// holds a reference of its own, taken when the snapshot is made and handed on by Next.
//
// Threads: the thread of its caller's apartment, the host's thread.
#pragma once

#include <utility>
#include <vector>

#include "ocx/com_headers.h"
#include "ocx/com_object.h"
#include "ocx/module.h"

namespace pelmora::ocx {

// Walks a fixed copy of COM items, independent of later changes to the source list. The AddRefItem
// and ReleaseItem overloads hide the difference between a CONNECTDATA, whose reference sits in
// pUnk, and a bare interface pointer, so one template serves both. The enumerator holds one
// reference per item from constructor to destructor, and Next adds another for the caller.
inline void AddRefItem(CONNECTDATA& item) { item.pUnk->AddRef(); }
inline void ReleaseItem(CONNECTDATA& item) { item.pUnk->Release(); }
inline void AddRefItem(IConnectionPoint* item) { item->AddRef(); }
inline void ReleaseItem(IConnectionPoint* item) { item->Release(); }

template <class EnumInterface, class Item, const IID* EnumIid>
class CEnumerator : public EnumInterface {
 public:
  // Takes a reference to each item.
  explicit CEnumerator(std::vector<Item> snapshot, std::size_t position = 0)
      : items(std::move(snapshot)), position(position) {
    for (Item& item : items) AddRefItem(item);
  }

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    return QueryInterfaceFromTable(this, INTERFACES, iid, out);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return refs.AddRef(); }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG count = refs.Release();
    if (count == 0) delete this;
    return count;
  }

  STDMETHODIMP Next(ULONG count, Item* out, ULONG* fetched) override {
    // fetched may be null only when at most one item is asked for, as S_OK or S_FALSE then tells
    // the count.
    if (!out || (count > 1 && !fetched)) return E_POINTER;
    ULONG done = 0;
    while (done < count && position < items.size()) {
      out[done] = items[position++];
      AddRefItem(out[done]);
      ++done;
    }
    if (fetched) *fetched = done;
    // From position 2 of 3 items, Next(5) yields one item, sets fetched to 1 and answers S_FALSE.
    return done == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    // Comparing count with what is left avoids the overflow that position + count could have, and
    // keeps position at or below items.size().
    const std::size_t left = items.size() - position;
    if (count > left) {
      position = items.size();
      return S_FALSE;
    }
    position += count;
    return S_OK;
  }
  STDMETHODIMP Reset() override {
    position = 0;
    return S_OK;
  }
  // The clone continues from the same position, and its constructor takes references of its own to
  // the copied pointers.
  STDMETHODIMP Clone(EnumInterface** out) override {
    if (!out) return E_POINTER;
    *out = new CEnumerator(items, position);
    return S_OK;
  }

 private:
  // Private, so outside code cannot delete an enumerator; it ends through Release.
  virtual ~CEnumerator() {
    for (Item& item : items) ReleaseItem(item);
  }

  static constexpr CInterfaceEntry<CEnumerator> INTERFACES[] = {
      {EnumIid, AsInterface<EnumInterface, CEnumerator>},
  };
  CRefCount refs;
  CModuleLock moduleLock;
  std::vector<Item> items;
  std::size_t position;
};

using CEnumConnections = CEnumerator<IEnumConnections, CONNECTDATA, &IID_IEnumConnections>;
using CEnumConnectionPoints =
    CEnumerator<IEnumConnectionPoints, IConnectionPoint*, &IID_IEnumConnectionPoints>;

}  // namespace pelmora::ocx
