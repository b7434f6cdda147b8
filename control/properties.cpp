// CPelmoraCtrl's properties: ranges, the rate-index convention, the refusal error, and the
// property exchange that saves, loads and resets them.
#include "control/pelmora_ctrl.h"

namespace pelmora {

namespace {

constexpr std::uint32_t STATE_VERSION = 0x00010000;  // 1.0: major in the high word

constexpr std::int32_t DEFAULT_PORT_NUMBER = 1;
// In bit/s like the member it resets, not a table index: 9600 reads back through GetBaudRate as 6.
constexpr std::int32_t DEFAULT_BAUD_RATE = 9600;
constexpr std::int32_t DEFAULT_PARITY = 0;
constexpr std::int32_t DEFAULT_DATA_BITS = 8;
constexpr std::int32_t DEFAULT_STOP_BITS = 0;

CPropertyResult Refused(std::string description = std::string()) {
  return CPropertyResult{CTL_E_INVALIDPROPERTYVALUE, std::move(description)};
}

bool InRange(std::int32_t value, std::int32_t low, std::int32_t high) {
  return value >= low && value <= high;
}

// The three lines of the data-bits refusal (UTF-8: the host's code page need not have them).
constexpr const char* DATA_BITS_REFUSAL = "Błędna ilość\nbitów danych,\nzakres(5-8)";

// The exchange carries numbers as unsigned 32-bit values, so a signed member makes the round trip
// through a cast: -1 travels as 0xFFFFFFFF and comes back as -1. On a save the member gets its own
// value back.
void ExchangeInt(CPropertyExchange& exchange, const char* name, std::int32_t& member,
                 std::int32_t defaultValue) {
  auto value = static_cast<std::uint32_t>(member);
  exchange.ExchangeULong(name, value, static_cast<std::uint32_t>(defaultValue));
  member = static_cast<std::int32_t>(value);
}

}  // namespace

// Runs the sink inside the setter's call, so setters store the new value first and a sink that
// reads the property back sees it. Without a sink nothing happens.
void CPelmoraCtrl::SetModifiedFlag() {
  if (events) events->OnModified();
}

std::int32_t CPelmoraCtrl::GetPortNumber() const {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  return portNumber;
}

CPropertyResult CPelmoraCtrl::SetPortNumber(std::int32_t value) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  // Both ends are allowed. As in the other setters, a refusal returns before the member changes
  // and before the host hears of a modification.
  if (!InRange(value, CPortMap::FIRST_PORT, CPortMap::LAST_PORT)) return Refused();
  portNumber = value;
  SetModifiedFlag();
  return {};
}

// A rate outside the table (possible only through loaded state) reads as -1.
std::int32_t CPelmoraCtrl::GetBaudRate() const {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  return BaudIndexOf(baudRate);
}

CPropertyResult CPelmoraCtrl::SetBaudRate(std::int32_t index) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  // This check also keeps the table read below in bounds: 0 to 13 pass, and 11 stores 115200.
  if (!InRange(index, 0, BAUD_RATE_COUNT - 1)) return Refused();
  baudRate = BAUD_RATES[index];
  SetModifiedFlag();
  return {};
}

std::int32_t CPelmoraCtrl::GetParity() const {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  return parity;
}

CPropertyResult CPelmoraCtrl::SetParity(std::int32_t value) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!InRange(value, 0, 4)) return Refused();
  parity = value;
  SetModifiedFlag();
  return {};
}

std::int32_t CPelmoraCtrl::GetDataBits() const {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  return dataBits;
}

CPropertyResult CPelmoraCtrl::SetDataBits(std::int32_t value) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!InRange(value, 5, 8)) return Refused(DATA_BITS_REFUSAL);
  dataBits = value;
  SetModifiedFlag();
  return {};
}

std::int32_t CPelmoraCtrl::GetStopBits() const {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  return stopBits;
}

CPropertyResult CPelmoraCtrl::SetStopBits(std::int32_t value) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!InRange(value, 0, 2)) return Refused();
  stopBits = value;
  SetModifiedFlag();
  return {};
}

std::int32_t CPelmoraCtrl::GetHandshaking() const {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  return hardwareFlow ? 1 : 0;
}

CPropertyResult CPelmoraCtrl::SetHandshaking(std::int32_t value) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!InRange(value, 0, 1)) return Refused();
  // The result is dropped, so the caller gets an accepted result even when the change was ignored;
  // GetHandshaking tells which setting holds. No modified notification follows, because
  // DoPropExchange does not save this property.
  SetHardwareFlow(value == 1);  // ignored while a transfer runs
  return {};
}

std::int32_t CPelmoraCtrl::GetIdleTimeout() const {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  return idleTimeoutSeconds;
}

CPropertyResult CPelmoraCtrl::SetIdleTimeout(std::int32_t value) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (!InRange(value, 0, IDLE_TIMEOUT_MAX_SECONDS)) return Refused();
  idleTimeoutSeconds = value;  // the next Begin takes it
  return {};
}

std::string CPelmoraCtrl::GetTransmissionName() const {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  // The name reads as empty until the lifecycle is idle again; the stored text itself is left
  // alone.
  return !lifecycle.IsIdle() ? std::string() : transmissionName;
}

CPropertyResult CPelmoraCtrl::SetTransmissionName(const std::string& value) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  // Reported as accepted, but nothing is stored and the sink is not called.
  if (!lifecycle.IsIdle()) return {};  // ignored while a transfer runs
  transmissionName = value;
  SetModifiedFlag();
  return {};
}

std::string CPelmoraCtrl::GetBHTBuffer() const {
  if (!lifecycle.IsIdle()) return std::string();
  // The text has its own lock, not the host-thread rule, because the services offered to the runs
  // reach it from other threads. The returned copy is made while the lock is held.
  platform::CMutexLock guard(bhtLock);
  return bhtBufferText;
}

CPropertyResult CPelmoraCtrl::SetBHTBuffer(const std::string& value) {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  if (lifecycle.IsIdle()) {
    // The guard ends with this block, before the sink is called below. A sink that reads BHTBuffer
    // from OnModified takes the same lock, so holding it across that call could block the thread
    // on itself.
    platform::CMutexLock guard(bhtLock);
    bhtBufferText = value;
  }
  SetModifiedFlag();
  return {};
}

// Loading takes stored values as they stand (no range checks);
// OpenPort refuses values outside the ranges.
void CPelmoraCtrl::DoPropExchange(CPropertyExchange& exchange) {
  // One sequence serves saving, loading and resetting; the exchange object decides the direction.
  // The names are the storage keys, so renaming one makes state saved earlier load the default for
  // it.
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  std::uint32_t version = STATE_VERSION;
  // The version goes into a local that no exchange below consults.
  exchange.ExchangeVersion(version, STATE_VERSION);
  ExchangeInt(exchange, "PortNumber", portNumber, DEFAULT_PORT_NUMBER);
  // Holds the rate in bit/s, so saved state does not depend on the order of the rate table.
  ExchangeInt(exchange, "BaudRate", baudRate, DEFAULT_BAUD_RATE);
  ExchangeInt(exchange, "Parity", parity, DEFAULT_PARITY);
  ExchangeInt(exchange, "DataBits", dataBits, DEFAULT_DATA_BITS);
  ExchangeInt(exchange, "StopBits", stopBits, DEFAULT_STOP_BITS);
  exchange.ExchangeString("TransmissionName", transmissionName, std::string());
}

void CPelmoraCtrl::ResetState() {
  PELMORA_ASSERT_ON_THREAD(hostChecker);
  // Only satisfies the constructor: in Reset mode the exchange neither reads nor writes the store.
  // The members change without a call to OnModified.
  CMemoryPropertyExchange::Store unused;
  CMemoryPropertyExchange reset(ExchangeMode::Reset, unused);
  DoPropExchange(reset);
}

// ---------------------------------------------------------------------------------------------

void CMemoryPropertyExchange::ExchangeVersion(std::uint32_t& version,
                                              std::uint32_t defaultVersion) {
  // The version is an ordinary number under its own key, so a store without it loads the default
  // version.
  ExchangeULong(VERSION_KEY, version, defaultVersion);
}

namespace {

// Save writes the value; load takes the stored value of the same type, or the default.
template <typename T>
void ExchangeInStore(ExchangeMode mode, CMemoryPropertyExchange::Store& store, const char* name,
                     T& value, const T& defaultValue) {
  switch (mode) {
    case ExchangeMode::Save:
      // Replaces an earlier entry of the same name, whatever type it held.
      store[name] = value;
      return;
    case ExchangeMode::Load: {
      auto found = store.find(name);
      // A missing name and an entry of another type both end as a null pointer and so load the
      // default; get_if does not throw on a mismatch. A string stored under "Parity", for example,
      // loads as 0.
      const T* stored = found == store.end() ? nullptr : std::get_if<T>(&found->second);
      value = stored ? *stored : defaultValue;
      return;
    }
    case ExchangeMode::Reset:
      value = defaultValue;
      return;
  }
}

}  // namespace

void CMemoryPropertyExchange::ExchangeULong(const char* name, std::uint32_t& value,
                                            std::uint32_t defaultValue) {
  // Value and default must have the same type for the template to deduce T, and that type selects
  // which stored alternative a load accepts.
  ExchangeInStore(mode, store, name, value, defaultValue);
}

void CMemoryPropertyExchange::ExchangeString(const char* name, std::string& value,
                                             const std::string& defaultValue) {
  ExchangeInStore(mode, store, name, value, defaultValue);
}

}  // namespace pelmora
