// The property page's field table and its combo items.
#include "ocx/prop_page/page_fields.h"

#include "resources/resource_ids.h"

namespace pelmora::ocx {

namespace {

// The rate table of the BaudRate property: the position is the property's index.
constexpr const wchar_t* BAUD_ITEMS[] = {L"110",   L"300",    L"600",    L"1200",  L"2400",
                                         L"4800",  L"9600",   L"14400",  L"19200", L"38400",
                                         L"57600", L"115200", L"128000", L"256000"};
// 0 none, 1 odd, 2 even, 3 mark, 4 space. "Spacef" is the item's established text.
constexpr const wchar_t* PARITY_ITEMS[] = {L"No Parity", L"Odd", L"Even", L"Mark", L"Spacef"};
// 0 one, 1 one and a half, 2 two stop bits.
constexpr const wchar_t* STOP_BITS_ITEMS[] = {L"1", L"1.5", L"2"};

// The page accepts ports up to 256; the control itself accepts fewer and says so.
constexpr long PORT_MINIMUM = 1;
constexpr long PORT_MAXIMUM = 256;
constexpr long DATA_BITS_MINIMUM = 5;
constexpr long DATA_BITS_MAXIMUM = 8;

constexpr CPageField FIELDS[] = {
    {&CPageValues::baudIndex, IDC_BAUD_RATE, L"BaudRate", EFieldKind::COMBO, BAUD_ITEMS, 0, 0},
    {&CPageValues::parityIndex, IDC_PARITY, L"Parity", EFieldKind::COMBO, PARITY_ITEMS, 0, 0},
    {&CPageValues::stopBitsIndex, IDC_STOP_BITS, L"StopBits", EFieldKind::COMBO, STOP_BITS_ITEMS, 0,
     0},
    {&CPageValues::portNumber,
     IDC_PORT_NUMBER,
     L"PortNumber",
     EFieldKind::NUMBER,
     {},
     PORT_MINIMUM,
     PORT_MAXIMUM},
    {&CPageValues::dataBits,
     IDC_DATA_BITS,
     L"DataBits",
     EFieldKind::NUMBER,
     {},
     DATA_BITS_MINIMUM,
     DATA_BITS_MAXIMUM},
};

}  // namespace

std::span<const CPageField> PageFields() { return FIELDS; }

}  // namespace pelmora::ocx
