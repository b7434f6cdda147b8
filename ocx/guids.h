// The module's class, interface and library identifiers. Those of the type library come from
// resources/pelmora.idl through the header widl generates; the property page is no type of the
// library and has its identifier here.
#pragma once

#include "ocx/com_headers.h"
#include "pelmora_idl.h"

namespace pelmora::ocx {

// {BBFC6644-1D2F-476F-8BF0-122BAE560EE2}
inline constexpr CLSID CLSID_PELMORA_PROP_PAGE = {
    0xbbfc6644, 0x1d2f, 0x476f, {0x8b, 0xf0, 0x12, 0x2b, 0xae, 0x56, 0x0e, 0xe2}};

constexpr WORD TYPE_LIBRARY_MAJOR = 1;
constexpr WORD TYPE_LIBRARY_MINOR = 0;
constexpr LCID TYPE_LIBRARY_LOCALE = 0x0409;

}  // namespace pelmora::ocx
