// The system's COM and OLE headers, in the order in which they build on each other. Files of
// the module that use the control include control/pelmora_ctrl.h before this one: some of the
// control's constants share their names with macros of <windows.h>.
#pragma once

// clang-format off
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>
#include <ocidl.h>
#include <olectl.h>
// clang-format on
