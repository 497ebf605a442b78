// Events and TPL: when notifications run, at which level, and in what order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host-fixture.h"
#include "host/core/platform.h"

namespace {

using vesk::host::Platform;

// Drives the platform's boot services directly and reads the outcome from a log of names. A Probe
// is the context of an event: when the notification runs, Record notes the current level, appends
// the probe's name to the fixture's log, and may then signal another event or close its own. The
// tests create events, signal them at chosen levels and compare the log, whose order is the order
// the notifications started in. The event is given only the probe's address, so a probe must stay
// in place for as long as its event can still run.
struct Probe {
  std::string name;
  std::vector<std::string> *log;
  EFI_TPL seenTpl = 0;
  EFI_EVENT signalInside = nullptr;  // signalled from within the notification
  bool closeSelf = false;
};

// The notification functions are free functions without access to the fixture, so they reach the
// services through the current platform, which must exist by then.
EFI_BOOT_SERVICES *BS() { return Platform::Current()->BootServices(); }

void EFIAPI Record(EFI_EVENT event, void *context) {
  auto *probe = static_cast<Probe *>(context);
  probe->seenTpl = Platform::Current()->CurrentTpl();
  probe->log->push_back(probe->name);
  // The name is already logged at this point, so a higher-level notification that runs inside this
  // call appears after the one that signalled it.
  if (probe->signalInside != nullptr) BS()->SignalEvent(probe->signalInside);
  if (probe->closeSelf) BS()->CloseEvent(event);
}

class Events : public ::testing::Test {
 protected:
  // Record reads the probe when it runs, not when the event is created, so a test may still set
  // fields such as signalInside after this call.
  EFI_EVENT Make(Probe &probe, EFI_TPL tpl, UINT32 type = EVT_NOTIFY_SIGNAL, const EFI_GUID *group = nullptr) {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(bs->CreateEventEx(type, tpl, Record, &probe, group, &e), EFI_SUCCESS);
    return e;
  }
  Probe P(const char *name) { return Probe{name, &log}; }

  // Must stay ahead of bs, which is initialised from it: members are initialised in the order they
  // are declared.
  Platform platform;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  std::vector<std::string> log;
};

// The two event types that name their group themselves take none besides; created
// plainly, they join it.
TEST_F(Events, ExitAndAddressChangeEventsTakeNoGroupOfTheirOwn) {
  Probe p = P("p");
  EFI_EVENT e = nullptr;
  for (UINT32 type : {EVT_SIGNAL_EXIT_BOOT_SERVICES, EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE}) {
    EXPECT_EQ(bs->CreateEventEx(type, TPL_CALLBACK, Record, &p, &vesk::test::kProtocolA, &e), EFI_INVALID_PARAMETER);
    ASSERT_EQ(bs->CreateEvent(type, TPL_CALLBACK, Record, &p, &e), EFI_SUCCESS);
    EXPECT_EQ(bs->CloseEvent(e), EFI_SUCCESS);
  }
}

TEST_F(Events, SignalBelowTheNotifyLevelRunsBeforeReturningAtThatLevel) {
  Probe cb = P("cb");
  EFI_EVENT e = Make(cb, TPL_CALLBACK);
  ASSERT_EQ(bs->SignalEvent(e), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"cb"}));
  EXPECT_EQ(cb.seenTpl, TPL_CALLBACK);
  EXPECT_EQ(platform.CurrentTpl(), TPL_APPLICATION);
  // A signal-type event goes back to waiting after its notification: it can run again.
  ASSERT_EQ(bs->SignalEvent(e), EFI_SUCCESS);
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(Events, RaisedLevelHoldsNotificationsUntilRestoreThenHighestFirst) {
  Probe cb1 = P("cb1"), cb2 = P("cb2"), n1 = P("n1"), n2 = P("n2");
  EFI_EVENT ecb1 = Make(cb1, TPL_CALLBACK), ecb2 = Make(cb2, TPL_CALLBACK);
  EFI_EVENT en1 = Make(n1, TPL_NOTIFY), en2 = Make(n2, TPL_NOTIFY);
  // Raising to TPL_NOTIFY holds back events of that same level too, not only the lower ones.
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(old, TPL_APPLICATION);
  bs->SignalEvent(ecb1);
  bs->SignalEvent(en1);
  bs->SignalEvent(ecb2);
  bs->SignalEvent(en2);
  bs->SignalEvent(en1);  // already pending: queued once
  EXPECT_TRUE(log.empty());
  // Five signals were made, but the second one for en1 adds nothing, which leaves four.
  EXPECT_EQ(platform.PendingNotifications(), 4u);
  bs->RestoreTPL(old);
  // The signals came as cb1, n1, cb2, n2. The higher level goes first, and within a level the
  // order of signalling is kept.
  EXPECT_EQ(log, (std::vector<std::string>{"n1", "n2", "cb1", "cb2"}));
  EXPECT_EQ(n1.seenTpl, TPL_NOTIFY);
  EXPECT_EQ(cb2.seenTpl, TPL_CALLBACK);
  EXPECT_EQ(platform.CurrentTpl(), TPL_APPLICATION);
}

TEST_F(Events, RestoreRunsOnlyTheLevelsAboveTheNewOne) {
  Probe cb = P("cb"), n = P("n");
  EFI_EVENT ecb = Make(cb, TPL_CALLBACK), en = Make(n, TPL_NOTIFY);
  EFI_TPL outer = bs->RaiseTPL(TPL_CALLBACK);
  // Above the current level: runs at once.
  bs->SignalEvent(en);
  EXPECT_EQ(log, (std::vector<std::string>{"n"}));
  EFI_TPL inner = bs->RaiseTPL(TPL_NOTIFY);
  bs->SignalEvent(en);
  // A notification runs only while the current level is below its own. The inner restore goes back
  // to exactly TPL_CALLBACK, so this one has to wait for the outer restore.
  bs->SignalEvent(ecb);
  EXPECT_EQ(log.size(), 1u);
  bs->RestoreTPL(inner);  // back to CALLBACK: only the NOTIFY one may run
  EXPECT_EQ(log, (std::vector<std::string>{"n", "n"}));
  bs->RestoreTPL(outer);
  EXPECT_EQ(log, (std::vector<std::string>{"n", "n", "cb"}));
}

TEST_F(Events, ANotificationSignallingAHigherLevelRunsItNested) {
  Probe n = P("n"), cb = P("cb");
  EFI_EVENT en = Make(n, TPL_NOTIFY);
  cb.signalInside = en;
  EFI_EVENT ecb = Make(cb, TPL_CALLBACK);
  Probe later = P("later");
  EFI_EVENT elater = Make(later, TPL_CALLBACK);
  // The callback-level notification signals another callback-level one: it waits its turn.
  n.signalInside = elater;
  // cb runs at TPL_CALLBACK and signals en, which is higher and so runs inside that call. n then
  // signals elater, whose level is not above the one cb is running at, so it starts only after cb
  // has returned.
  bs->SignalEvent(ecb);
  EXPECT_EQ(log, (std::vector<std::string>{"cb", "n", "later"}));
}

TEST_F(Events, GroupMembersAreAllSignalledAndCloseLeavesTheGroup) {
  constexpr EFI_GUID group = {0x1234, 0x5678, 0x9ABC, {1, 2, 3, 4, 5, 6, 7, 8}};
  Probe a = P("a"), b = P("b"), n = P("n");
  EFI_EVENT ea = Make(a, TPL_CALLBACK, EVT_NOTIFY_SIGNAL, &group);
  // The handles of b and n are dropped, as these two are reached through the group alone.
  Make(b, TPL_CALLBACK, EVT_NOTIFY_SIGNAL, &group);
  Make(n, TPL_NOTIFY, EVT_NOTIFY_SIGNAL, &group);
  bs->SignalEvent(ea);
  // All members signalled first, then by level.
  EXPECT_EQ(log, (std::vector<std::string>{"n", "a", "b"}));
  bs->CloseEvent(ea);
  log.clear();
  // Signals the group without going through a member's handle; a is missing from the log because
  // its event was closed.
  platform.SignalEventGroup(group);
  EXPECT_EQ(log, (std::vector<std::string>{"n", "b"}));
  // A configuration table GUID is a group too.
  log.clear();
  int table = 0;
  EXPECT_EQ(bs->InstallConfigurationTable(&group, &table), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"n", "b"}));
}

TEST_F(Events, CloseInsideOwnNotificationAndCloseOfAPendingOne) {
  Probe self = P("self");
  self.closeSelf = true;
  EFI_EVENT e = Make(self, TPL_CALLBACK);
  bs->SignalEvent(e);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(bs->SignalEvent(e), EFI_INVALID_PARAMETER);  // gone

  Probe pending = P("pending");
  EFI_EVENT ep = Make(pending, TPL_CALLBACK);
  // The raised level keeps the signal below queued instead of running it at once. Closing the
  // event has to drop the queued entry too, or the restore would add a second name to the log.
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  bs->SignalEvent(ep);
  bs->CloseEvent(ep);
  bs->RestoreTPL(old);
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(Events, CreateEventParameterRules) {
  Probe p = P("p");
  EFI_EVENT e = nullptr;
  struct Case {
    UINT32 type;
    EFI_TPL tpl;
    bool withFunction;
    EFI_STATUS expected;
  } cases[] = {
      {0, 0, false, EFI_SUCCESS},
      {EVT_TIMER, 0, false, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_SUCCESS},
      {EVT_NOTIFY_WAIT, TPL_NOTIFY, true, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, 9, true, EFI_INVALID_PARAMETER},
      {0x00000004, 0, false, EFI_INVALID_PARAMETER},
  };
  // Without a notify bit, neither a level nor a function is needed. With one, there must be a
  // function and a defined level above TPL_APPLICATION; 9 lies between TPL_CALLBACK and TPL_NOTIFY
  // and is refused. The two notify bits exclude each other.
  for (const Case &c : cases) {
    EXPECT_EQ(bs->CreateEvent(c.type, c.tpl, c.withFunction ? Record : nullptr, &p, &e), c.expected)
        << "type " << c.type << " tpl " << c.tpl;
  }
  // With nowhere to put the handle, even the plain type that succeeds in the first row above is
  // refused.
  EXPECT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// The poll count is global because the event is created with a null context; the test sets it to 0
// before it waits.
int gWaitPolls = 0;
void EFIAPI SignalOnThirdPoll(EFI_EVENT event, void *) {
  if (++gWaitPolls == 3) BS()->SignalEvent(event);
}

TEST_F(Events, CheckAndWaitFollowTheEventState) {
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);
  bs->SignalEvent(plain);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);  // checking cleared it

  Probe p = P("p");
  EFI_EVENT signalType = Make(p, TPL_CALLBACK);
  EXPECT_EQ(bs->CheckEvent(signalType), EFI_INVALID_PARAMETER);
  // Starts at a value that is no valid index, so the 0 checked below must have been written by the
  // call.
  UINTN index = 99;
  EXPECT_EQ(bs->WaitForEvent(1, &signalType, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(index, 0u);

  // A wait-type notification runs on every poll until it signals its event.
  EFI_EVENT waiter = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, SignalOnThirdPoll, nullptr, &waiter), EFI_SUCCESS);
  gWaitPolls = 0;
  // plain comes first in the list, but the check above cleared it, so the wait passes over it and
  // reports index 1 once the third poll signals waiter.
  EFI_EVENT list[] = {plain, waiter};
  ASSERT_EQ(bs->WaitForEvent(2, list, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(gWaitPolls, 3);

  // A wait at a raised level shows up twice: as the status returned to the caller and as a
  // recorded fault, which TakeFaults hands over.
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(bs->WaitForEvent(1, &plain, &index), EFI_UNSUPPORTED);
  bs->RestoreTPL(old);
  EXPECT_EQ(platform.TakeFaults(),
            std::vector<std::string>{"WaitForEvent called at TPL_CALLBACK, above TPL_APPLICATION"});
  // Nothing can ever signal it and no host idle hook: the wait gives up.
  EXPECT_EQ(bs->WaitForEvent(1, &plain, &index), EFI_NOT_READY);
}

TEST_F(Events, TimersFireAsSimulatedTimePasses) {
  Probe tick = P("tick");
  // EVT_TIMER is what lets SetTimer accept the event, and EVT_NOTIFY_SIGNAL is what makes each
  // expiry run Record.
  EFI_EVENT periodic = Make(tick, TPL_CALLBACK, EVT_TIMER | EVT_NOTIFY_SIGNAL);
  ASSERT_EQ(bs->SetTimer(periodic, TimerPeriodic, 100), EFI_SUCCESS);
  // One short of the period of 100, so nothing runs. The next 1 completes the first period and the
  // 100 after it the second, giving two entries.
  platform.AdvanceTime(99);
  EXPECT_TRUE(log.empty());
  platform.AdvanceTime(1);
  platform.AdvanceTime(100);
  EXPECT_EQ(log.size(), 2u);
  ASSERT_EQ(bs->SetTimer(periodic, TimerCancel, 0), EFI_SUCCESS);
  // Ten periods pass after the cancel and add nothing.
  platform.AdvanceTime(1000);
  EXPECT_EQ(log.size(), 2u);

  // WaitForEvent lets time run to a relative timer.
  EFI_EVENT timeout = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timeout), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(timeout, TimerRelative, 5000), EFI_SUCCESS);
  // Taken just before the wait, so that the difference is the time the wait itself let pass:
  // exactly the 5000 the timer was set to.
  uint64_t start = platform.Now();
  UINTN index = 9;
  ASSERT_EQ(bs->WaitForEvent(1, &timeout, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(platform.Now() - start, 5000u);

  EFI_EVENT notTimer = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &notTimer), EFI_SUCCESS);
  EXPECT_EQ(bs->SetTimer(notTimer, TimerRelative, 1), EFI_INVALID_PARAMETER);
}

}  // namespace
