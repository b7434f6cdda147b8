// The fields of the property page, in the order in which they are exchanged with the
// control: each names its dialog control, the control's property and, for the edit boxes,
// the range the page accepts. The combo boxes' items are listed in the order of their values.
//
// Threads: plain data and pure functions, used on the host's thread.
#pragma once

#include <span>

#include "ocx/com_headers.h"

namespace pelmora::ocx {

enum class EFieldKind { COMBO, NUMBER };

// What the page holds between its controls and the control's properties, with the values it
// starts with (a combo index of -1 selects nothing).
struct CPageValues {
  long baudIndex = -1;
  long parityIndex = -1;
  long stopBitsIndex = -1;
  long portNumber = 0;
  long dataBits = 0;
};

struct CPageField {
  long CPageValues::*value;
  int controlId;
  const wchar_t* propertyName;
  EFieldKind kind;
  std::span<const wchar_t* const> items;  // COMBO: position = property value
  long minimum;                           // NUMBER: the accepted range
  long maximum;
};

// Baud rate, parity, stop bits, port number, data bits.
std::span<const CPageField> PageFields();

}  // namespace pelmora::ocx
