// CComPropertyExchange: a property exchange over a COM storage medium. It remembers the first
// failure of the medium, so that a load that fails half-way can be undone by its caller.
//
// Threads: the host's thread, for the one Load or Save it serves.
#pragma once

#include <cstdint>

#include "control/property_exchange.h"
#include "ocx/com_headers.h"

namespace pelmora::ocx {

// The persisted state version that this module writes and reads: 1.0, major in the high word.
constexpr std::uint32_t STATE_VERSION = 0x00010000;

// Versions with the same major number share one set of names and types.
inline bool IsReadableVersion(std::uint32_t version) {
  return (version >> 16) == (STATE_VERSION >> 16);
}

class CComPropertyExchange : public CPropertyExchange {
 public:
  HRESULT Result() const { return result; }

 protected:
  void Fail(HRESULT failure) {
    if (SUCCEEDED(result)) result = failure;
  }

 private:
  HRESULT result = S_OK;
};

}  // namespace pelmora::ocx
