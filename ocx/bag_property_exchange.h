// CBagPropertyExchange: the control's persisted properties in a property bag
// (IPersistPropertyBag): one named value each, the state version as "_Version".
//
// Saving writes numbers as VT_I4 (the bit pattern of the unsigned value) and strings as
// VT_BSTR. Loading accepts any value that converts to the property's type (a bag read from
// text holds strings); a property the bag does not hold takes its default. A value that does
// not convert, or a "_Version" of another major number, fails the load.
//
// Threads: the host's thread, for the one Load or Save it serves.
#pragma once

#include "ocx/com_headers.h"
#include "ocx/com_property_exchange.h"

namespace pelmora::ocx {

class CBagPropertyExchange : public CComPropertyExchange {
 public:
  // errorLog may be null.
  CBagPropertyExchange(ExchangeMode mode, IPropertyBag* bag, IErrorLog* errorLog)
      : mode(mode), bag(bag), errorLog(errorLog) {}

  ExchangeMode Mode() const override { return mode; }
  void ExchangeVersion(std::uint32_t& version, std::uint32_t defaultVersion) override;
  void ExchangeULong(const char* name, std::uint32_t& value, std::uint32_t defaultValue) override;
  void ExchangeString(const char* name, std::string& value,
                      const std::string& defaultValue) override;

  static constexpr const char* VERSION_NAME = "_Version";

 private:
  // Load: the stored value converted to type; false when the bag does not hold the name.
  bool ReadValue(const char* name, VARTYPE type, VARIANT& value);
  void WriteValue(const char* name, VARIANT& value);
  // Save: the value under name (numbers as VT_I4, texts as VT_BSTR).
  void SaveEntry(const char* name, std::uint32_t value);
  void SaveEntry(const char* name, const std::string& value);
  // Load: the stored value under name; false (value untouched) when the bag has none or it
  // does not convert (the failure is then recorded).
  bool LoadEntry(const char* name, std::uint32_t& value);
  bool LoadEntry(const char* name, std::string& value);
  // One value in the current mode; a value the bag does not hold loads as defaultValue.
  template <class Stored>
  void ExchangeEntry(const char* name, Stored& value, const Stored& defaultValue);

  ExchangeMode mode;
  IPropertyBag* bag;
  IErrorLog* errorLog;
};

}  // namespace pelmora::ocx
