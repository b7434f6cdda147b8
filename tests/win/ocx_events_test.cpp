// The control's connection point: sinks, cookies, enumeration, and events delivered on the
// host's thread.
#include <string>
#include <vector>

#include "tests/win/ocx_test_support.h"

namespace pelmora::testing {
namespace {

// Connects sinks to the control's connection point, starts transfers on a port that is not there,
// and pumps messages until the resulting error events arrive. The Begin calls return 0 at once and
// the failure comes later as an event, so the tests must keep pumping on the thread that made the
// calls. PumpUntil with a condition waits for something to happen; with one that stays false it
// spends the whole time to show that nothing more comes. Each sink records what it received, and
// the tests compare those records.
constexpr DISPID ON_ERROR_TRANSMISSION = 4;
constexpr long PORT_FAILED = 43;
constexpr long TRANSFER_YMODEM = 6201;
// No device answers to this port number under the test prefix.
constexpr long ABSENT_PORT = 32;

class EventsTest : public COcxTest {
 protected:
  void SetUp() override {
    COcxTest::SetUp();
    // The sinks and the lookup of the point both use this IID, so it must be known before either.
    eventIid = DefaultSourceIid(control.Get());
    ASSERT_NE(eventIid, GUID_NULL);
    CRef<IConnectionPointContainer> container;
    ASSERT_EQ(control->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid()),
              S_OK);
    ASSERT_EQ(container->FindConnectionPoint(eventIid, point.Receive()), S_OK);
  }
  void TearDown() override {
    // The point is let go before the base class cleans up, so the fixture holds no extra reference
    // into the control by then.
    point.Reset();
    COcxTest::TearDown();
  }

  IID eventIid = GUID_NULL;
  CRef<IConnectionPoint> point;
};

TEST_F(EventsTest, TheContainerHasOnePointForTheEventInterface) {
  CRef<IConnectionPointContainer> container;
  ASSERT_EQ(control->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid()), S_OK);
  CRef<IConnectionPoint> other;
  EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, other.Receive()), CONNECT_E_NOCONNECTION);

  CRef<IEnumConnectionPoints> points;
  ASSERT_EQ(container->EnumConnectionPoints(points.Receive()), S_OK);
  // Asking for two when there is one gives S_FALSE with fetched at 1. That proves there is no
  // second point, which asking for one could not.
  IConnectionPoint* found[2] = {};
  ULONG fetched = 0;
  EXPECT_EQ(points->Next(2, found, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  IID iid = GUID_NULL;
  EXPECT_EQ(found[0]->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, eventIid);
  // The enumerator hands out counted references, so the caller has to release what it got.
  found[0]->Release();

  CRef<IConnectionPointContainer> back;
  ASSERT_EQ(point->GetConnectionPointContainer(back.Receive()), S_OK);
  // COM promises a stable pointer only for IUnknown. Comparing other interface pointers could fail
  // although they belong to the same object.
  CRef<IUnknown> backIdentity, controlIdentity;
  back->QueryInterface(IID_IUnknown, backIdentity.ReceiveVoid());
  control->QueryInterface(IID_IUnknown, controlIdentity.ReceiveVoid());
  EXPECT_EQ(backIdentity.Get(), controlIdentity.Get());
}

TEST_F(EventsTest, SinksConnectWithCookiesAndDisconnect) {
  // The test keeps its own reference to each sink until the Release calls below, apart from those
  // held by the connection point.
  CEventSink* first = new CEventSink(eventIid);
  CEventSink* second = new CEventSink(eventIid);
  DWORD firstCookie = 0, secondCookie = 0;
  ASSERT_EQ(point->Advise(first, &firstCookie), S_OK);
  ASSERT_EQ(point->Advise(second, &secondCookie), S_OK);
  EXPECT_NE(firstCookie, 0u);
  EXPECT_NE(firstCookie, secondCookie);

  CRef<IEnumConnections> connections;
  ASSERT_EQ(point->EnumConnections(connections.Receive()), S_OK);
  // Room for three against two connections, so S_FALSE and a count of 2 show that the list ends
  // there. The entries come in the order of the Advise calls.
  CONNECTDATA data[3] = {};
  ULONG fetched = 0;
  EXPECT_EQ(connections->Next(3, data, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(data[0].dwCookie, firstCookie);
  EXPECT_EQ(data[1].dwCookie, secondCookie);
  // Each entry carries a counted reference to its sink. Skipping this release would keep the sinks
  // alive.
  for (ULONG index = 0; index < fetched; ++index) data[index].pUnk->Release();

  EXPECT_EQ(point->Unadvise(firstCookie), S_OK);
  // A cookie is good for one disconnect; using it again reports that there is no such connection,
  // and the second sink stays connected.
  EXPECT_EQ(point->Unadvise(firstCookie), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point->Unadvise(secondCookie), S_OK);
  first->Release();
  second->Release();

  // An object that cannot take dispatch calls is refused.
  CMemoryBag* notASink = new CMemoryBag();
  DWORD cookie = 0;
  EXPECT_EQ(point->Advise(notASink, &cookie), CONNECT_E_CANNOTCONNECT);
  notASink->Release();
}

TEST_F(EventsTest, EveryConnectedSinkGetsTheErrorOnTheHostThread) {
  CLateBound bound(control.Get());
  ASSERT_EQ(bound.Put(L"PortNumber", ABSENT_PORT).hr, S_OK);
  CEventSink* first = new CEventSink(eventIid);
  CEventSink* second = new CEventSink(eventIid);
  DWORD firstCookie = 0, secondCookie = 0;
  ASSERT_EQ(point->Advise(first, &firstCookie), S_OK);
  ASSERT_EQ(point->Advise(second, &secondCookie), S_OK);

  BSTR path = SysAllocString(L"C:\\nothing.bin");
  const CCallResult started =
      bound.Call(L"BeginSendFile", {TextArg(path), LongArg(TRANSFER_YMODEM)});
  SysFreeString(path);
  // The start is accepted although the port is absent. The failure arrives through the event, not
  // through this result.
  EXPECT_EQ(started.number, 0);
  EXPECT_TRUE(PumpUntil([&] { return !first->events.empty() && !second->events.empty(); },
                        std::chrono::seconds(20)));
  // Nothing else follows.
  PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  for (CEventSink* sink : {first, second}) {
    // One failed transfer gives one event per sink. The size is asserted first because the lines
    // below index the vector.
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].id, ON_ERROR_TRANSMISSION);
    EXPECT_EQ(sink->events[0].arguments, std::vector<long>{PORT_FAILED});
    // The event has to arrive on the thread that owns the control.
    EXPECT_EQ(sink->events[0].thread, GetCurrentThreadId());
  }

  // A buffer receive reports the same way.
  EXPECT_EQ(point->Unadvise(secondCookie), S_OK);
  EXPECT_EQ(bound.Call(L"BeginReceiveBHT").number, 0);
  EXPECT_TRUE(PumpUntil([&] { return first->events.size() == 2; }, std::chrono::seconds(20)));
  // The second sink was disconnected before this receive, so it stays at one event while the first
  // reaches two.
  EXPECT_EQ(second->events.size(), 1u);
  EXPECT_EQ(point->Unadvise(firstCookie), S_OK);
  first->Release();
  second->Release();
}

// A container that freezes events (IOleControl::FreezeEvents, nested) gets them only when it
// has thawed as often as it froze, in the order they happened.
TEST_F(EventsTest, FrozenEventsWaitUntilTheLastThaw) {
  CLateBound bound(control.Get());
  ASSERT_EQ(bound.Put(L"PortNumber", ABSENT_PORT).hr, S_OK);
  CRef<IOleControl> ole;
  ASSERT_EQ(control->QueryInterface(IID_IOleControl, ole.ReceiveVoid()), S_OK);
  CEventSink* sink = new CEventSink(eventIid);
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(sink, &cookie), S_OK);

  // Two freezes need two thaws: the count goes to 2 here, to 1 at the first thaw and to 0 at the
  // second.
  EXPECT_EQ(ole->FreezeEvents(TRUE), S_OK);
  EXPECT_EQ(ole->FreezeEvents(TRUE), S_OK);
  BSTR path = SysAllocString(L"C:\\nothing.bin");
  // Returns 0 when the control accepts the transfer. The wait below uses it as its condition, so
  // each poll is a new attempt and the first one accepted ends the wait. Together with the direct
  // call that makes two accepted transfers, hence two events.
  const auto begin = [&] {
    return bound.Call(L"BeginSendFile", {TextArg(path), LongArg(TRANSFER_YMODEM)}).number;
  };
  EXPECT_EQ(begin(), 0);
  // The transfer ends (the control takes the next one) while its event waits.
  EXPECT_TRUE(PumpUntil([&] { return begin() == 0; }, std::chrono::seconds(20)));
  // Freed after the wait, since begin passes this string on each poll.
  SysFreeString(path);
  // Gives the second transfer time to fail too, so its event would show up here if freezing did
  // not hold it back.
  PumpUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_TRUE(sink->events.empty());
  EXPECT_EQ(ole->FreezeEvents(FALSE), S_OK);
  PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(sink->events.empty()) << "thawed once, frozen twice";

  EXPECT_EQ(ole->FreezeEvents(FALSE), S_OK);
  // The last thaw lets both waiting events out; neither is dropped or merged with the other.
  EXPECT_TRUE(PumpUntil([&] { return sink->events.size() == 2; }, std::chrono::seconds(5)));
  PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  ASSERT_EQ(sink->events.size(), 2u);
  for (const CEventSink::CEvent& event : sink->events) {
    EXPECT_EQ(event.id, ON_ERROR_TRANSMISSION);
    EXPECT_EQ(event.arguments, std::vector<long>{PORT_FAILED});
    EXPECT_EQ(event.thread, GetCurrentThreadId());
  }
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  sink->Release();
}

// A host may let go of the control from inside one of its events.
TEST_F(EventsTest, ReleasingTheControlInsideAnEventIsSafe) {
  // Uses a control of its own, because the test releases it midway while the fixture's control
  // must last until TearDown.
  CRef<IDispatch> other;
  ASSERT_EQ(CreateControl(other.Receive()), S_OK);
  CLateBound bound(other.Get());
  ASSERT_EQ(bound.Put(L"PortNumber", ABSENT_PORT).hr, S_OK);
  CRef<IConnectionPointContainer> container;
  ASSERT_EQ(other->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid()), S_OK);
  CRef<IConnectionPoint> otherPoint;
  ASSERT_EQ(container->FindConnectionPoint(eventIid, otherPoint.Receive()), S_OK);
  // Dropped here, and the point after Advise, so that neither pointer keeps the control alive when
  // other is reset inside the event.
  container.Reset();
  CEventSink* sink = new CEventSink(eventIid);
  DWORD cookie = 0;
  ASSERT_EQ(otherPoint->Advise(sink, &cookie), S_OK);
  otherPoint.Reset();
  EXPECT_EQ(bound.Call(L"BeginSendBHT").number, 0);
  // Setting this after the call is early enough, because the event is delivered while PumpUntil
  // pumps messages. The lambda captures other by reference, and the wait ends once it is empty.
  sink->onEvent = [&](const CEventSink::CEvent&) { other.Reset(); };
  EXPECT_TRUE(PumpUntil([&] { return !other; }, std::chrono::seconds(20)));
  // The object goes once the event has returned; the sink goes with it.
  PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  // The test's own reference keeps the sink readable after the control is gone.
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].arguments, std::vector<long>{PORT_FAILED});
  sink->Release();
}

}  // namespace
}  // namespace pelmora::testing
