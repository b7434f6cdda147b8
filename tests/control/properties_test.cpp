// The control's properties: ranges, the rate-index convention, refusals and persistence.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "control/pelmora_ctrl.h"

namespace pelmora {
namespace {

// Checks CPelmoraCtrl's property setters and getters, and what they leave in a property store,
// without starting a transfer. A table of setter and getter pairs drives the range test, while an
// event sink counts the modification notices that accepted values raise. The persistence tests
// pass a CMemoryPropertyExchange over a Store to DoPropExchange, in Save or Load mode, and then
// inspect the store or the control. Each test builds its own control, so no property value carries
// over from one test to another.
class CModifiedCounter : public CPelmoraEvents {
 public:
  void OnCommEvent(std::int32_t, std::int32_t) override {}
  void OnEndRecTransmission(std::int32_t) override {}
  void OnEndSendTransmission(std::int32_t) override {}
  void OnErrorTransmission(std::int32_t) override {}
  void OnModified() override { ++modified; }
  int modified = 0;
};

struct CRangeCase {
  const char* property;
  // Holds a pointer to a member function; std::function passes the control as its first argument,
  // so one loop can drive every property.
  std::function<CPropertyResult(CPelmoraCtrl&, std::int32_t)> set;
  std::function<std::int32_t(const CPelmoraCtrl&)> get;
  // Both bounds are inclusive: low and high must be accepted, low - 1 and high + 1 refused.
  std::int32_t low;
  std::int32_t high;
};

const CRangeCase RANGE_CASES[] = {
    {"PortNumber", &CPelmoraCtrl::SetPortNumber, &CPelmoraCtrl::GetPortNumber, 1, 32},
    {"BaudRate", &CPelmoraCtrl::SetBaudRate, &CPelmoraCtrl::GetBaudRate, 0, 13},
    {"Parity", &CPelmoraCtrl::SetParity, &CPelmoraCtrl::GetParity, 0, 4},
    {"DataBits", &CPelmoraCtrl::SetDataBits, &CPelmoraCtrl::GetDataBits, 5, 8},
    {"StopBits", &CPelmoraCtrl::SetStopBits, &CPelmoraCtrl::GetStopBits, 0, 2},
};

TEST(ControlProperties, AcceptTheirRangeAndRefuseOutsideWithoutChange) {
  for (const CRangeCase& c : RANGE_CASES) {
    SCOPED_TRACE(c.property);
    // Declared before the control that is given its address, so it is destroyed after it.
    CModifiedCounter events;
    CPelmoraCtrl control(&events);
    // The order matters: high is set last, so it is the value the refusals below must leave in
    // place. For PortNumber, 1 and then 32 are accepted, then 0, 33 and -1000 are refused and 32
    // remains.
    for (std::int32_t v : {c.low, c.high}) {
      EXPECT_TRUE(c.set(control, v).Accepted());
      EXPECT_EQ(c.get(control), v);
    }
    EXPECT_EQ(events.modified, 2);
    for (std::int32_t v : {c.low - 1, c.high + 1, -1000}) {
      CPropertyResult refused = c.set(control, v);
      EXPECT_EQ(refused.scode, CTL_E_INVALIDPROPERTYVALUE) << v;
      EXPECT_EQ(c.get(control), c.high) << "a refused value must leave the old one";
    }
    EXPECT_EQ(events.modified, 2) << "a refusal marks nothing modified";
  }
}

TEST(ControlProperties, OnlyDataBitsDescribesItsRefusal) {
  CPelmoraCtrl control;
  // The comparison is byte for byte, so the line feeds and the encoding of the Polish letters
  // count as well as the wording.
  EXPECT_EQ(control.SetDataBits(4).description, "Błędna ilość\nbitów danych,\nzakres(5-8)");
  EXPECT_EQ(control.SetDataBits(9).description.back(), ')') << "no line feed at the end";
  EXPECT_TRUE(control.SetPortNumber(33).description.empty());
  EXPECT_TRUE(control.SetBaudRate(14).description.empty());
  EXPECT_TRUE(control.SetStopBits(3).description.empty());
}

TEST(ControlProperties, BaudRateIsAnIndexButTheRateIsStored) {
  CPelmoraCtrl control;
  EXPECT_EQ(control.GetBaudRate(), 8) << "constructed at 19200 bit/s";
  ASSERT_TRUE(control.SetBaudRate(6).Accepted());
  EXPECT_EQ(control.GetBaudRate(), 6);
  CMemoryPropertyExchange::Store store;
  CMemoryPropertyExchange save(ExchangeMode::Save, store);
  control.DoPropExchange(save);
  // Index 6 goes into the store as 9600, the rate itself, so a saved value does not depend on
  // positions in the rate table.
  EXPECT_EQ(std::get<std::uint32_t>(store.at("BaudRate")), 9600u);
}

// The turnaround pauses are a host setting outside the automation surface: as prescribed
// unless the host changes them, so a placed control keeps the protocols' timing.
TEST(ControlProperties, TurnaroundPausesAreAsPrescribedUntilTheHostChangesThem) {
  CPelmoraCtrl control;
  const CPelmoraCtrl& host = control;
  EXPECT_EQ(host.TurnaroundMilliseconds(10), 10u);
  control.ResetState();
  EXPECT_EQ(host.TurnaroundMilliseconds(1), 1u);
  ASSERT_TRUE(control.SetTurnaroundPauses(false));
  EXPECT_EQ(host.TurnaroundMilliseconds(10), 0u);
  // A set length replaces the prescribed one whatever that was: requests for 10 and for 1 both
  // give 25, even though the pauses had just been turned off.
  ASSERT_TRUE(control.SetTurnaround(25));
  EXPECT_EQ(host.TurnaroundMilliseconds(10), 25u);
  EXPECT_EQ(host.TurnaroundMilliseconds(1), 25u);
  EXPECT_FALSE(control.SetTurnaround(TURNAROUND_LONGEST_MS + 1));
  EXPECT_FALSE(control.SetTurnaround(-2));
  EXPECT_EQ(host.TurnaroundMilliseconds(10), 25u) << "a refused length changes nothing";
  // Turning the pauses on also drops the fixed 25, so a prescribed 10 is 10 again.
  ASSERT_TRUE(control.SetTurnaroundPauses(true));
  EXPECT_EQ(host.TurnaroundMilliseconds(10), 10u);
}

TEST(ControlProperties, ResetGivesTheDefaults) {
  CPelmoraCtrl control;
  control.SetPortNumber(7);
  control.SetParity(2);
  control.SetDataBits(7);
  control.SetStopBits(2);
  control.SetTransmissionName("STOCK");
  control.ResetState();
  EXPECT_EQ(control.GetPortNumber(), 1);
  // A new control stands at index 8, so reading 6 shows that the reset sets the rate too, though
  // this test never changed it.
  EXPECT_EQ(control.GetBaudRate(), 6);
  EXPECT_EQ(control.GetParity(), 0);
  EXPECT_EQ(control.GetDataBits(), 8);
  EXPECT_EQ(control.GetStopBits(), 0);
  EXPECT_EQ(control.GetTransmissionName(), "");
}

TEST(ControlProperties, SaveWritesEveryPersistedPropertyAndNeverTheBuffer) {
  CPelmoraCtrl control;
  // The values saved here differ from the reset defaults, so the loaded control cannot pass by
  // merely falling back to them.
  control.SetPortNumber(3);
  control.SetBaudRate(BaudIndexOf(115200));
  control.SetParity(4);
  control.SetDataBits(7);
  control.SetStopBits(1);
  control.SetTransmissionName("NAME");
  // Filled so that the save has a buffer it could wrongly write.
  control.SetBHTBuffer("secret records");
  CMemoryPropertyExchange::Store store;
  CMemoryPropertyExchange save(ExchangeMode::Save, store);
  control.DoPropExchange(save);
  // std::get throws when the entry holds another type, so these lines check the stored type along
  // with the value.
  EXPECT_EQ(std::get<std::uint32_t>(store.at("PortNumber")), 3u);
  EXPECT_EQ(std::get<std::uint32_t>(store.at("BaudRate")), 115200u);
  EXPECT_EQ(std::get<std::uint32_t>(store.at("Parity")), 4u);
  EXPECT_EQ(std::get<std::uint32_t>(store.at("DataBits")), 7u);
  EXPECT_EQ(std::get<std::uint32_t>(store.at("StopBits")), 1u);
  EXPECT_EQ(std::get<std::string>(store.at("TransmissionName")), "NAME");
  EXPECT_EQ(std::get<std::uint32_t>(store.at(CMemoryPropertyExchange::VERSION_KEY)), 0x00010000u);
  for (const auto& [name, value] : store) EXPECT_NE(name, "BHTBuffer");

  CPelmoraCtrl loaded;
  CMemoryPropertyExchange load(ExchangeMode::Load, store);
  loaded.DoPropExchange(load);
  EXPECT_EQ(loaded.GetPortNumber(), 3);
  EXPECT_EQ(loaded.GetBaudRate(), 11);
  EXPECT_EQ(loaded.GetParity(), 4);
  EXPECT_EQ(loaded.GetDataBits(), 7);
  EXPECT_EQ(loaded.GetStopBits(), 1);
  EXPECT_EQ(loaded.GetTransmissionName(), "NAME");
  EXPECT_EQ(loaded.GetBHTBuffer(), "");
}

TEST(ControlProperties, LoadTakesMissingEntriesAsDefaultsAndStoredValuesAsTheyStand) {
  CMemoryPropertyExchange::Store store;
  store["PortNumber"] = std::uint32_t{40};  // outside the setter's range: loading keeps it
  CPelmoraCtrl control;
  CMemoryPropertyExchange load(ExchangeMode::Load, store);
  control.DoPropExchange(load);
  EXPECT_EQ(control.GetPortNumber(), 40);
  // The control was constructed at index 8, so a missing entry is actively replaced by the
  // default, not left as it was.
  EXPECT_EQ(control.GetBaudRate(), 6) << "a missing BaudRate loads as 9600";
  EXPECT_EQ(control.GetDataBits(), 8);
  EXPECT_EQ(control.GetTransmissionName(), "");
}

TEST(ControlProperties, AStoredRateOutsideTheTableReadsAsMinusOne) {
  CMemoryPropertyExchange::Store store;
  store["BaudRate"] = std::uint32_t{12345};
  CPelmoraCtrl control;
  CMemoryPropertyExchange load(ExchangeMode::Load, store);
  control.DoPropExchange(load);
  // -1 lies outside the valid indexes 0 to 13, so it cannot be mistaken for a rate in the table.
  EXPECT_EQ(control.GetBaudRate(), -1);
}

TEST(ControlProperties, TextPropertiesWhileIdle) {
  CModifiedCounter events;
  CPelmoraCtrl control(&events);
  EXPECT_TRUE(control.SetTransmissionName("STOCK").Accepted());
  EXPECT_TRUE(control.SetBHTBuffer("abc").Accepted());
  EXPECT_EQ(control.GetTransmissionName(), "STOCK");
  EXPECT_EQ(control.GetBHTBuffer(), "abc");
  // One notice for each accepted set; the buffer counts too, although it is never saved.
  EXPECT_EQ(events.modified, 2);
}

}  // namespace
}  // namespace pelmora
