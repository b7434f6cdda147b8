// Storage for the identifiers declared by the generated type-library header: <initguid.h>
// turns its declarations into definitions.
// clang-format off
#include "ocx/com_headers.h"
#include <initguid.h>
#include "ocx/guids.h"
// clang-format on
