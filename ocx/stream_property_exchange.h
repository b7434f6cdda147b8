// CStreamPropertyExchange: the control's persisted properties in a stream (IPersistStreamInit).
//
// Layout, all integers little-endian:
//   u32  signature 0x4D4C4550 ("PELM")
//   u32  state version, major in the high word (0x00010000 is 1.0)
//   u32  size in bytes of the entries that follow
//   entries, in the order of the control's exchange, each:
//     u8   kind: 1 an unsigned 32-bit value, 2 a string
//     u8   length N of the name (1 ... 255), then N bytes of ASCII name
//     kind 1: u32 value
//     kind 2: u32 length L of the text, then L bytes of text (ANSI code page, as held)
//
// Loading reads and checks the whole layout before any property changes: a stream that ends
// early is refused with STG_E_READFAULT, a wrong signature or a malformed entry with
// STG_E_INVALIDHEADER, a version of another major number with STG_E_OLDFORMAT (older) or
// STG_E_OLDDLL (newer). Names not stored take their defaults; stored names the control does
// not ask for are skipped; a name stored with the other kind is refused (STG_E_INVALIDHEADER).
//
// Threads: the host's thread, for the one Load or Save it serves.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "ocx/com_headers.h"
#include "ocx/com_property_exchange.h"

namespace pelmora::ocx {

class CStreamPropertyExchange : public CComPropertyExchange {
 public:
  explicit CStreamPropertyExchange(ExchangeMode mode) : mode(mode) {}

  // Load mode: reads one layout from the stream's current position.
  HRESULT ReadFrom(IStream* stream);
  // Save mode, after the exchange: writes the layout at the stream's current position.
  HRESULT WriteTo(IStream* stream) const;
  // Save mode, after the exchange: the size of the layout in bytes.
  ULONG Size() const;

  ExchangeMode Mode() const override { return mode; }
  void ExchangeVersion(std::uint32_t& version, std::uint32_t defaultVersion) override;
  void ExchangeULong(const char* name, std::uint32_t& value, std::uint32_t defaultValue) override;
  void ExchangeString(const char* name, std::string& value,
                      const std::string& defaultValue) override;

  static constexpr std::uint32_t SIGNATURE = 0x4D4C4550;
  static constexpr std::uint32_t MAX_BODY_SIZE = 16u << 20;

 private:
  using Value = std::variant<std::uint32_t, std::string>;
  HRESULT ParseEntries(const std::vector<std::uint8_t>& body);
  void AppendName(const char* name, std::uint8_t kind);
  void AppendEntry(const char* name, std::uint32_t value);
  void AppendEntry(const char* name, const std::string& value);
  // One value in the current mode. Load takes the loaded value called name, or defaultValue
  // when the stream has none; a stored value of another kind fails the load.
  template <class Stored>
  void ExchangeEntry(const char* name, Stored& value, const Stored& defaultValue);

  ExchangeMode mode;
  std::uint32_t version = STATE_VERSION;
  std::vector<std::uint8_t> body;       // save: the entries written so far
  std::map<std::string, Value> loaded;  // load: the entries read
};

}  // namespace pelmora::ocx
