// termios2 access to a terminal's line settings. Kept in a translation unit of its own: the
// kernel's termbits header, which has BOTHER and termios2, clashes with the C library's
// <termios.h>.
#pragma once

#include "serial/posix/line_settings.h"

struct termios2;  // <asm/termbits.h>

namespace pelmora {

// Any thread: the rate's own constant (B9600, B921600, ...), or BOTHER for a rate that has none.
unsigned RateFlag(int bitsPerSecond);
// Any thread: writes the settings into a termios2 record read from the driver, leaving the
// fields that no setting concerns as they were.
void ComposeLine(const CLineSettings& settings, bool hardwareFlow, struct termios2& line);
// Any thread: the settings a termios2 record describes.
void DecodeLine(const struct termios2& line, CLineSettings& settings, bool& hardwareFlow);

// Runs on the opening thread. Raw mode (no echo, no line editing, no character translation,
// no software flow control), receiver on, modem lines ignored, the given rate (its own
// constant where it has one, else through BOTHER; any rate), data bits, parity (mark and space
// through CMSPAR), stop bits and, with hardwareFlow, CTS/RTS handshake. 0 or the errno of the
// refusing call.
int ApplyLineSettings(int fd, const CLineSettings& settings, bool hardwareFlow);

// Runs on any thread. The terminal's current settings as the driver reports them. 0 or errno.
int ReadLineSettings(int fd, CLineSettings& settings, bool& hardwareFlow);

// Runs on the opening thread or the event thread: discards input and output not yet moved.
int FlushLine(int fd);
// Runs on the opening thread: discards the output not yet moved.
int FlushOutput(int fd);

// A terminal's complete settings as the driver had them, to be put back when the port closes.
class CSavedLine {
 public:
  // Runs on the opening thread. 0 or errno.
  int Save(int fd);
  // Runs on the closing thread; does nothing when nothing was saved. Does not wait for output
  // to drain (a line held up by flow control would hold the close up). 0 or errno.
  int Restore(int fd) const;

 private:
  alignas(8) unsigned char bytes[64] = {};
  bool saved = false;
};

}  // namespace pelmora
