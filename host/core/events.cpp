// Events, timers and task priority levels.
//
// Notifications wait in one FIFO queue per level. They run whenever the current level
// drops below theirs (RestoreTPL) or, when a signal arrives while the level is already
// below theirs, before SignalEvent returns. Each runs at its own notify level; higher
// levels run first.
#include <algorithm>

#include "host/core/core.h"
#include "host/core/trace.h"

namespace vesk::host {
namespace internal {

namespace {

constexpr UINT32 kEvtRuntimeContext = 0x20000000U;
constexpr UINT32 kKnownEventBits = EVT_TIMER | EVT_RUNTIME | kEvtRuntimeContext | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;

inline constexpr EFI_GUID kExitBootServicesGroup = {
    0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};
inline constexpr EFI_GUID kVirtualAddressChangeGroup = {
    0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};

// Upper bound on WaitForEvent's polling rounds, so that a wait nothing can satisfy
// (only unrelated periodic timers armed) ends instead of spinning forever.
constexpr int kMaxWaitRounds = 1000000;

bool IsNotifyLevel(EFI_TPL tpl) { return tpl == TPL_CALLBACK || tpl == TPL_NOTIFY || tpl == TPL_HIGH_LEVEL; }

EFI_STATUS EFIAPI CreateEventService(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID *context, EFI_EVENT *event) {
  C().CheckLevel("CreateEvent", kBelowHighLevel);
  return C().NewEvent(type, tpl, fn, context, nullptr, event);
}

EFI_STATUS EFIAPI CreateEventExService(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID *context,
                                       const EFI_GUID *group, EFI_EVENT *event) {
  C().CheckLevel("CreateEventEx", kBelowHighLevel);
  if (group != nullptr && (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
    return EFI_INVALID_PARAMETER;
  }
  return C().NewEvent(type, tpl, fn, const_cast<VOID *>(context), group, event);
}

EFI_STATUS EFIAPI SignalEventService(EFI_EVENT event) {
  Core &c = C();
  EventRecord *e = c.LookupEvent(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  c.Signal(e);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseEventService(EFI_EVENT event) {
  C().CheckLevel("CloseEvent", kBelowHighLevel);
  Core &c = C();
  EventRecord *e = c.LookupEvent(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  c.CloseEvent(e);
  return EFI_SUCCESS;
}

// Shared by CheckEvent and WaitForEvent: EFI_SUCCESS (and the state cleared) when the
// event is signalled, after giving a wait-notify function the chance to signal it.
EFI_STATUS Poll(Core &c, EventRecord *e) {
  if (e->signaled) {
    e->signaled = false;
    return EFI_SUCCESS;
  }
  if ((e->type & EVT_NOTIFY_WAIT) != 0) {
    c.Queue(e);
    c.DispatchAbove(c.currentTpl);
    if (e->alive && e->signaled) {
      e->signaled = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_READY;
}

EFI_STATUS EFIAPI CheckEventService(EFI_EVENT event) {
  C().CheckLevel("CheckEvent", kBelowHighLevel);
  Core &c = C();
  EventRecord *e = c.LookupEvent(event);
  if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL) != 0) return EFI_INVALID_PARAMETER;
  return Poll(c, e);
}

EFI_STATUS EFIAPI WaitForEventService(UINTN count, EFI_EVENT *events, UINTN *index) {
  C().CheckLevel("WaitForEvent", kApplicationOnly);
  Core &c = C();
  if (c.currentTpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  if (count == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  for (int round = 0; round < kMaxWaitRounds; ++round) {
    // A wait-type notification is how a device model polls its hardware: as long as one
    // is in the list, the wait goes on polling.
    bool polling = false;
    for (UINTN i = 0; i < count; ++i) {
      EventRecord *e = c.LookupEvent(events[i]);
      if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL) != 0) {
        *index = i;
        return EFI_INVALID_PARAMETER;
      }
      if (Poll(c, e) == EFI_SUCCESS) {
        *index = i;
        return EFI_SUCCESS;
      }
      polling = polling || (e->alive && (e->type & EVT_NOTIFY_WAIT) != 0);
    }
    // Nothing ready: let simulated time run to the next timer, or ask the host.
    uint64_t next = UINT64_MAX;
    for (const auto &e : c.allEvents) {
      if (e->alive && e->timerType != TimerCancel) next = std::min(next, e->timerDue);
    }
    if (next != UINT64_MAX) {
      c.now = std::max(c.now, next);
      c.FireTimers();
    } else if ((!c.idleHandler || !c.idleHandler()) && !polling) {
      return EFI_NOT_READY;
    }
  }
  return EFI_NOT_READY;
}

EFI_STATUS EFIAPI SetTimerService(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime) {
  C().CheckLevel("SetTimer", kBelowHighLevel);
  Core &c = C();
  EventRecord *e = c.LookupEvent(event);
  if (e == nullptr || (e->type & EVT_TIMER) == 0 || type > TimerRelative) return EFI_INVALID_PARAMETER;
  e->timerType = type;
  if (type == TimerCancel) return EFI_SUCCESS;
  // A zero time means "the next tick"; one unit of simulated time stands for a tick.
  uint64_t delay = triggerTime == 0 ? 1 : triggerTime;
  e->timerPeriod = type == TimerPeriodic ? delay : 0;
  e->timerDue = c.now + delay;
  return EFI_SUCCESS;
}

bool IsNamedLevel(EFI_TPL tpl) {
  return tpl == TPL_APPLICATION || tpl == TPL_CALLBACK || tpl == TPL_NOTIFY || tpl == TPL_HIGH_LEVEL;
}

// Firmware asserts on a level outside the four named ones and on a move the wrong way;
// here each is a fault, and the call then does what the rules allow (the level never
// drops through RaiseTPL nor rises through RestoreTPL).
EFI_TPL EFIAPI RaiseTplService(EFI_TPL tpl) {
  Core &c = C();
  if (!IsNamedLevel(tpl)) {
    c.Fault("RaiseTPL(" + TplText(tpl) + "): only the four named levels may be raised to");
  } else if (tpl < c.currentTpl) {
    c.Fault("RaiseTPL(" + TplText(tpl) + ") at " + TplText(c.currentTpl) + " would lower the level");
  }
  return c.Raise(tpl);
}

VOID EFIAPI RestoreTplService(EFI_TPL tpl) {
  Core &c = C();
  if (!IsNamedLevel(tpl)) {
    c.Fault("RestoreTPL(" + TplText(tpl) + "): only the four named levels may be restored to");
  } else if (tpl > c.currentTpl) {
    c.Fault("RestoreTPL(" + TplText(tpl) + ") at " + TplText(c.currentTpl) + " would raise the level");
  }
  c.Restore(tpl);
}

}  // namespace

EventRecord *Core::LookupEvent(EFI_EVENT event) const {
  if (event == nullptr || liveEvents.count(event) == 0) return nullptr;
  return static_cast<EventRecord *>(event);
}

EFI_STATUS Core::NewEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, void *ctx, const EFI_GUID *group,
                          EFI_EVENT *out) {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_GUID *implied = nullptr;
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    implied = &kExitBootServicesGroup;
  } else if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    implied = &kVirtualAddressChangeGroup;
  } else if ((type & ~kKnownEventBits) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  bool notifies = (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
  if ((type & EVT_NOTIFY_SIGNAL) != 0 && (type & EVT_NOTIFY_WAIT) != 0) return EFI_INVALID_PARAMETER;
  if (notifies && (fn == nullptr || !IsNotifyLevel(tpl))) return EFI_INVALID_PARAMETER;
  auto record = std::make_unique<EventRecord>();
  record->type = type;
  if (notifies) {
    record->notifyTpl = tpl;
    record->notify = fn;
    record->context = ctx;
  }
  if (group == nullptr) group = implied;
  if (group != nullptr) {
    record->inGroup = true;
    record->group = *group;
  }
  EventRecord *e = record.get();
  allEvents.push_back(std::move(record));
  liveEvents.insert(e);
  *out = e;
  return EFI_SUCCESS;
}

void Core::CloseEvent(EventRecord *e) {
  if (e->queued) {
    auto &q = pendingNotifies[e->notifyTpl];
    q.erase(std::remove(q.begin(), q.end(), e), q.end());
    e->queued = false;
  }
  e->alive = false;
  e->timerType = TimerCancel;
  liveEvents.erase(e);
  for (auto &r : registrations) {
    if (r->event == e) r->alive = false;
  }
}

void Core::Queue(EventRecord *e) {
  if (e->queued || e->notify == nullptr) return;
  pendingNotifies[e->notifyTpl].push_back(e);
  e->queued = true;
}

void Core::Signal(EventRecord *e) {
  if (e->inGroup) {
    SignalGroup(e->group);
    return;
  }
  if (!e->signaled) {
    e->signaled = true;
    if ((e->type & EVT_NOTIFY_SIGNAL) != 0) Queue(e);
  }
  DispatchAbove(currentTpl);
}

void Core::SignalGroup(const EFI_GUID &group) {
  // Every member is signalled before the first notification runs.
  std::vector<EventRecord *> members;
  for (const auto &e : allEvents) {
    if (e->alive && e->inGroup && GuidEquals(e->group, group)) members.push_back(e.get());
  }
  for (EventRecord *e : members) {
    if (!e->signaled) {
      e->signaled = true;
      if ((e->type & EVT_NOTIFY_SIGNAL) != 0) Queue(e);
    }
  }
  DispatchAbove(currentTpl);
}

void Core::DispatchAbove(EFI_TPL level) {
  for (;;) {
    EFI_TPL tpl = TPL_HIGH_LEVEL;
    while (tpl > level && pendingNotifies[tpl].empty()) --tpl;
    if (tpl <= level) return;
    EventRecord *e = pendingNotifies[tpl].front();
    pendingNotifies[tpl].pop_front();
    e->queued = false;
    // A signal-type event goes back to waiting once its notification has been taken.
    if ((e->type & EVT_NOTIFY_SIGNAL) != 0) e->signaled = false;
    EFI_TPL saved = currentTpl;
    currentTpl = tpl;
    // The notify function may close its own event; nothing touches `e` afterwards.
    static constexpr TraceParam kNotifyParams[] = {{"Event", TraceKind::kPointer}, {"Context", TraceKind::kPointer}};
    const uint64_t values[] = {TraceValue(e), TraceValue(e->context)};
    TracedCall call(*this, ImageAt(reinterpret_cast<const void *>(e->notify)), false, "notification function",
                    kNotifyParams, values, 2);
    e->notify(e, e->context);
    call.End(TraceResult::kNone, 0);
    CheckReturnLevel(tpl, "a notification function");
    currentTpl = saved;
  }
}

EFI_TPL Core::Raise(EFI_TPL tpl) {
  EFI_TPL old = currentTpl;
  // Lowering through RaiseTPL is a caller bug with no defined outcome; the level stays.
  if (tpl > currentTpl) currentTpl = std::min<EFI_TPL>(tpl, TPL_HIGH_LEVEL);
  return old;
}

void Core::Restore(EFI_TPL tpl) {
  // Raising through RestoreTPL is a caller bug with no defined outcome; ignored.
  if (tpl > currentTpl) return;
  currentTpl = tpl;
  DispatchAbove(tpl);
}

void Core::FireTimers() {
  std::vector<EventRecord *> due;
  for (const auto &e : allEvents) {
    if (!e->alive || e->timerType == TimerCancel || e->timerDue > now) continue;
    if (e->timerType == TimerPeriodic) {
      while (e->timerDue <= now) e->timerDue += e->timerPeriod;
    } else {
      e->timerType = TimerCancel;
    }
    due.push_back(e.get());
  }
  for (EventRecord *e : due) {
    if (e->alive) Signal(e);
  }
}

void FillEventServices(EFI_BOOT_SERVICES &bs) {
  bs.RaiseTPL = RaiseTplService;
  bs.RestoreTPL = RestoreTplService;
  bs.CreateEvent = CreateEventService;
  bs.CreateEventEx = CreateEventExService;
  bs.SetTimer = SetTimerService;
  bs.WaitForEvent = WaitForEventService;
  bs.SignalEvent = SignalEventService;
  bs.CloseEvent = CloseEventService;
  bs.CheckEvent = CheckEventService;
}

}  // namespace internal

EFI_TPL Platform::CurrentTpl() const { return core_->currentTpl; }

size_t Platform::PendingNotifications() const {
  size_t n = 0;
  for (const auto &q : core_->pendingNotifies) n += q.size();
  return n;
}

void Platform::SignalEventGroup(const EFI_GUID &group) { core_->SignalGroup(group); }

uint64_t Platform::Now() const { return core_->now; }

void Platform::AdvanceTime(uint64_t hundredNanoseconds) {
  core_->now += hundredNanoseconds;
  core_->FireTimers();
}

void Platform::SetIdleHandler(std::function<bool()> handler) { core_->idleHandler = std::move(handler); }

}  // namespace vesk::host
