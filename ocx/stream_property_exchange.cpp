// CStreamPropertyExchange: the stream layout of the persisted properties.
#include "ocx/stream_property_exchange.h"

#include <cstring>

#include "platform/text.h"

namespace pelmora::ocx {

namespace {

constexpr std::uint8_t KIND_ULONG = 1;
// A text in the ANSI code page, as every text was stored before; a text that code page
// cannot hold is stored in UTF-8 under a kind of its own.
constexpr std::uint8_t KIND_STRING = 2;
constexpr std::uint8_t KIND_UTF8_STRING = 3;
// Three 32-bit fields of 4 bytes each: signature, version and body size.
constexpr std::size_t HEADER_SIZE = 12;

void AppendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Low byte first whatever the processor's order: 0x00010000 goes out as 00 00 01 00.
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t ReadU32(const std::uint8_t* bytes) {
  // Each byte is widened to unsigned before its shift; as a promoted int, a top byte of 0x80 or
  // more would be shifted into the sign bit.
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Reads exactly size bytes; a stream that ends earlier is a read fault.
HRESULT ReadExactly(IStream* stream, void* buffer, ULONG size) {
  ULONG done = 0;
  // A stream may succeed with fewer bytes than asked for, so the loop goes on from where the last
  // read stopped.
  while (done < size) {
    ULONG got = 0;
    const HRESULT result =
        stream->Read(static_cast<std::uint8_t*>(buffer) + done, size - done, &got);
    if (FAILED(result)) return result;
    // A successful read of nothing means the end; without this check the loop would never finish.
    if (got == 0) return STG_E_READFAULT;
    done += got;
  }
  return S_OK;
}

// A cursor over the entries; every read checks the bytes left.
class CEntryReader {
 public:
  // Keeps a reference, not a copy: the vector must outlive the reader.
  explicit CEntryReader(const std::vector<std::uint8_t>& bytes) : bytes(bytes) {}
  bool AtEnd() const { return position == bytes.size(); }
  bool Byte(std::uint8_t& value) {
    if (bytes.size() - position < 1) return false;
    value = bytes[position++];
    return true;
  }
  bool U32(std::uint32_t& value) {
    if (bytes.size() - position < 4) return false;
    value = ReadU32(&bytes[position]);
    position += 4;
    return true;
  }
  bool Text(std::size_t length, std::string& value) {
    if (bytes.size() - position < length) return false;
    value.assign(reinterpret_cast<const char*>(&bytes[position]), length);
    position += length;
    return true;
  }

 private:
  const std::vector<std::uint8_t>& bytes;
  // Never passes bytes.size(), because each read compares its need with the bytes left before
  // advancing. That keeps the unsigned subtraction in those checks from wrapping.
  std::size_t position = 0;
};

}  // namespace

// Runs on the host's thread.
HRESULT CStreamPropertyExchange::ReadFrom(IStream* stream) {
  if (!stream) return E_POINTER;
  std::uint8_t header[HEADER_SIZE];
  HRESULT result = ReadExactly(stream, header, sizeof header);
  if (FAILED(result)) return result;
  if (ReadU32(header) != SIGNATURE) return STG_E_INVALIDHEADER;
  const std::uint32_t storedVersion = ReadU32(header + 4);
  // Checked before the body is read, as entries of an unreadable version may be laid out
  // differently.
  if (!IsReadableVersion(storedVersion)) {
    return storedVersion < STATE_VERSION ? STG_E_OLDFORMAT : STG_E_OLDDLL;
  }
  const std::uint32_t size = ReadU32(header + 8);
  // The limit, 16 * 1048576 = 16777216 bytes, is applied before the allocation, so a damaged size
  // field cannot demand up to 4 GB.
  if (size > MAX_BODY_SIZE) return STG_E_INVALIDHEADER;
  std::vector<std::uint8_t> stored(size);
  if (size > 0 && FAILED(result = ReadExactly(stream, stored.data(), size))) return result;
  // Kept for ExchangeVersion, which hands it to the control in Load mode.
  version = storedVersion;
  return ParseEntries(stored);
}

HRESULT CStreamPropertyExchange::ParseEntries(const std::vector<std::uint8_t>& stored) {
  CEntryReader reader(stored);
  while (!reader.AtEnd()) {
    std::uint8_t kind = 0;
    std::uint8_t nameLength = 0;
    std::string name;
    if (!reader.Byte(kind) || !reader.Byte(nameLength) || nameLength == 0 ||
        !reader.Text(nameLength, name)) {
      return STG_E_INVALIDHEADER;
    }
    std::uint32_t number = 0;
    if (kind == KIND_ULONG) {
      if (!reader.U32(number)) return STG_E_INVALIDHEADER;
      loaded[name] = number;
    } else if (kind == KIND_STRING || kind == KIND_UTF8_STRING) {
      std::string text;
      if (!reader.U32(number) || !reader.Text(number, text)) return STG_E_INVALIDHEADER;
      loaded[name] = kind == KIND_STRING ? platform::Utf8FromAnsi(text) : std::move(text);
    } else {
      return STG_E_INVALIDHEADER;
    }
  }
  return S_OK;
}

// Runs on the host's thread.
HRESULT CStreamPropertyExchange::WriteTo(IStream* stream) const {
  if (!stream) return E_POINTER;
  std::vector<std::uint8_t> out;
  out.reserve(HEADER_SIZE + body.size());
  AppendU32(out, SIGNATURE);
  // The version given to ExchangeVersion during the save, or STATE_VERSION if it was not called.
  AppendU32(out, version);
  AppendU32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  ULONG written = 0;
  const HRESULT result = stream->Write(out.data(), static_cast<ULONG>(out.size()), &written);
  if (FAILED(result)) return result;
  // A short write is an error even when the stream reports success, as the layout would be cut
  // off.
  return written == out.size() ? S_OK : STG_E_WRITEFAULT;
}

ULONG CStreamPropertyExchange::Size() const {
  // Grows with each saved entry, so it is final only after the exchange; with no entries it is 12.
  return static_cast<ULONG>(HEADER_SIZE + body.size());
}

void CStreamPropertyExchange::AppendName(const char* name, std::uint8_t kind) {
  // The length has to fit one byte and the parser refuses zero, so a name must have 1 to 255
  // characters.
  const std::size_t length = std::strlen(name);
  body.push_back(kind);
  body.push_back(static_cast<std::uint8_t>(length));
  body.insert(body.end(), name, name + length);
}

// Runs on the host's thread.
void CStreamPropertyExchange::AppendEntry(const char* name, std::uint32_t value) {
  // A value called "Port" takes 1 + 1 + 4 + 4 = 10 bytes: kind, name length, name and number.
  AppendName(name, KIND_ULONG);
  AppendU32(body, value);
}

void CStreamPropertyExchange::AppendEntry(const char* name, const std::string& value) {
  std::string stored = platform::AnsiFromUtf8(value);
  const bool fits = platform::Utf8FromAnsi(stored) == value;
  if (!fits) stored = value;
  AppendName(name, fits ? KIND_STRING : KIND_UTF8_STRING);
  AppendU32(body, static_cast<std::uint32_t>(stored.size()));
  body.insert(body.end(), stored.begin(), stored.end());
}

// Runs on the host's thread.
template <class Stored>
void CStreamPropertyExchange::ExchangeEntry(const char* name, Stored& value,
                                            const Stored& defaultValue) {
  // The type of the value selects both the AppendEntry overload for saving and the variant
  // alternative expected when loading.
  switch (mode) {
    case ExchangeMode::Save:
      AppendEntry(name, value);
      return;
    case ExchangeMode::Load: {
      auto found = loaded.find(name);
      if (found == loaded.end()) {
        value = defaultValue;
      } else if (const auto* stored = std::get_if<Stored>(&found->second)) {
        value = *stored;
      } else {
        // The entry exists with the other kind: the value stays as it was, and the failure is
        // reported through Fail because this method returns nothing.
        Fail(STG_E_INVALIDHEADER);
      }
      return;
    }
    case ExchangeMode::Reset:
      value = defaultValue;
      return;
  }
}

// The version travels in the header.
void CStreamPropertyExchange::ExchangeVersion(std::uint32_t& value, std::uint32_t defaultVersion) {
  switch (mode) {
    case ExchangeMode::Save:
      // Only remembered here; WriteTo puts it into the header, so it must run after the exchange.
      version = value;
      return;
    case ExchangeMode::Load:
      // ReadFrom must have succeeded first; the default version plays no part in this mode.
      value = version;
      return;
    case ExchangeMode::Reset:
      value = defaultVersion;
      return;
  }
}

// Runs on the host's thread.
void CStreamPropertyExchange::ExchangeULong(const char* name, std::uint32_t& value,
                                            std::uint32_t defaultValue) {
  ExchangeEntry(name, value, defaultValue);
}

// Runs on the host's thread.
void CStreamPropertyExchange::ExchangeString(const char* name, std::string& value,
                                             const std::string& defaultValue) {
  ExchangeEntry(name, value, defaultValue);
}

}  // namespace pelmora::ocx
