// The line settings of a mode string "baud=9600 parity=N data=8 stop=1" (the Win32
// device-control syntax that CSerialPort builds), for the POSIX backend.
#pragma once

#include <string>

namespace pelmora {

struct CLineSettings {
  int baudRate = 9600;
  char parity = 'N';  // N, O, E, M or S
  int dataBits = 8;   // 5 ... 8
  int stopCode = 0;   // 0 one stop bit, 1 one and a half, 2 two
};

// Any thread. Keys and letters in any case, separated by spaces; all four keys must be given
// once each. False for anything else (unknown key, rate not above 0, data bits outside
// 5 ... 8, another parity letter, stop other than 1, 1.5, 2).
bool ParseModeString(const std::string& mode, CLineSettings& settings);

}  // namespace pelmora
