// CPropertyExchange: the control's persisted properties pass through one of these, whether
// they are being saved, loaded or reset to their defaults. The COM layer implements it over
// streams and property bags; CMemoryPropertyExchange holds them in memory.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace pelmora {

enum class ExchangeMode { Save, Load, Reset };

class CPropertyExchange {
 public:
  virtual ~CPropertyExchange() = default;
  virtual ExchangeMode Mode() const = 0;
  // Save: writes version. Load: reads the stored version into version (defaultVersion when
  // none is stored). Reset: version := defaultVersion.
  virtual void ExchangeVersion(std::uint32_t& version, std::uint32_t defaultVersion) = 0;
  // Save: writes value. Load: value := the stored value, or defaultValue when missing.
  // Reset: value := defaultValue.
  virtual void ExchangeULong(const char* name, std::uint32_t& value,
                             std::uint32_t defaultValue) = 0;
  virtual void ExchangeString(const char* name, std::string& value,
                              const std::string& defaultValue) = 0;
};

// Properties held in a map: what saving writes and loading reads.
class CMemoryPropertyExchange : public CPropertyExchange {
 public:
  using Value = std::variant<std::uint32_t, std::string>;
  using Store = std::map<std::string, Value>;

  CMemoryPropertyExchange(ExchangeMode mode, Store& store) : mode(mode), store(store) {}
  ExchangeMode Mode() const override { return mode; }
  void ExchangeVersion(std::uint32_t& version, std::uint32_t defaultVersion) override;
  void ExchangeULong(const char* name, std::uint32_t& value, std::uint32_t defaultValue) override;
  void ExchangeString(const char* name, std::string& value,
                      const std::string& defaultValue) override;

  static constexpr const char* VERSION_KEY = "_Version";

 private:
  ExchangeMode mode;
  Store& store;
};

}  // namespace pelmora
