// The About box of the control: the module's dialog 1, shown modally.
//
// Threads: the host's thread; the box is modal on it.
#pragma once

#include "ocx/com_headers.h"

namespace pelmora::ocx {

// Shows the About box and returns once the user closes it
// ("Zamknij", Esc or the system menu). owner may be null: the box then has no parent.
// False when the dialog could not be shown.
bool ShowAboutBox(HWND owner);

}  // namespace pelmora::ocx
