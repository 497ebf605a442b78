// ConnectController and DisconnectController: driving the driver bindings.
#include <algorithm>

#include "host/core/core.h"
#include "host/core/trace.h"
#include "host/device-path/device-path-utils.h"

namespace vesk::host {
namespace internal {

namespace {

// Bus hierarchies are a few levels deep; anything deeper is a cycle in the open records.
constexpr int kMaxDepth = 32;

// The handle is kept beside the protocol because OrderedBindings lets a caller's entry match
// either the binding's ImageHandle or the handle the binding is installed on.
struct Binding {
  EFI_DRIVER_BINDING_PROTOCOL *protocol;
  HandleRecord *handle;
};

std::vector<Binding> AllBindings(Core &c) {
  std::vector<Binding> out;
  for (HandleRecord *h : c.HandlesWith(EFI_DRIVER_BINDING_PROTOCOL_GUID)) {
    ProtocolEntry *e = c.FindProtocol(h, EFI_DRIVER_BINDING_PROTOCOL_GUID);
    // A null interface is left out here because OrderedBindings reads ImageHandle and Version
    // through the pointer without a further test.
    if (e->interface != nullptr) out.push_back({static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(e->interface), h});
  }
  return out;
}

// Candidates in the order they are tried: the caller's driver image handles first, in
// array order, then every other binding by descending Version (handle creation order
// among equals).
std::vector<Binding> OrderedBindings(Core &c, EFI_HANDLE *driverImages) {
  std::vector<Binding> all = AllBindings(c);
  std::vector<Binding> ordered;
  // Compares protocol pointers, not handles, so a binding matched by two entries of the caller's
  // array is still placed once.
  auto listed = [&ordered](const Binding &b) {
    return std::any_of(ordered.begin(), ordered.end(), [&b](const Binding &o) { return o.protocol == b.protocol; });
  };
  if (driverImages != nullptr) {
    for (size_t i = 0; driverImages[i] != nullptr && i < 1024; ++i) {
      for (const Binding &b : all) {
        // One entry can bring in several bindings: those sharing the image handle follow each
        // other in handle creation order.
        if ((b.protocol->ImageHandle == driverImages[i] || b.handle == driverImages[i]) && !listed(b)) {
          ordered.push_back(b);
        }
      }
    }
  }
  std::vector<Binding> rest;
  for (const Binding &b : all) {
    if (!listed(b)) rest.push_back(b);
  }
  // The sort must be stable to keep creation order among equals: versions 16, 32, 16 on handles A,
  // B, C come out as B, A, C.
  std::stable_sort(rest.begin(), rest.end(),
                   [](const Binding &a, const Binding &b) { return a.protocol->Version > b.protocol->Version; });
  ordered.insert(ordered.end(), rest.begin(), rest.end());
  return ordered;
}

// Controller handles of BY_CHILD_CONTROLLER opens on `controller`'s protocols, made by
// `agent` (any agent when null), in first-seen order.
std::vector<EFI_HANDLE> ChildrenOf(Core &c, HandleRecord *controller, EFI_HANDLE agent) {
  std::vector<EFI_HANDLE> children;
  for (const auto &p : controller->protocols) {
    for (const OpenRecord &o : p->opens) {
      // The attributes must equal BY_CHILD_CONTROLLER exactly, whereas HoldsByDriver tests a
      // single bit.
      if (o.attributes != EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) continue;
      if (agent != nullptr && o.agent != agent) continue;
      // A child that opened two of the controller's protocols is listed once, so the size of the
      // result counts children and not opens. Disconnect relies on that for the count it gives
      // Stop.
      if (std::find(children.begin(), children.end(), o.controller) == children.end()) {
        children.push_back(o.controller);
      }
    }
  }
  return children;
}

// True while `agent` still has a BY_DRIVER open on the controller, also when other attribute bits
// are set with it. Disconnect asks before stopping a driver and again afterwards, when the handle
// may be gone; its record is never freed, so `alive` can still be read.
bool HoldsByDriver(Core &c, HandleRecord *controller, EFI_HANDLE agent) {
  if (!controller->alive) return false;
  for (const auto &p : controller->protocols) {
    for (const OpenRecord &o : p->opens) {
      if (o.agent == agent && (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) return true;
    }
  }
  return false;
}

// A binding's Supported, Start or Stop, traced when the binding's code is an image's.
constexpr TraceParam kSupportedParams[] = {{"This", TraceKind::kPointer},
                                           {"ControllerHandle", TraceKind::kHandle},
                                           {"RemainingDevicePath", TraceKind::kPointer}};
// Same order as the values array in CallStop, which passes their number, 4, separately.
constexpr TraceParam kStopParams[] = {{"This", TraceKind::kPointer},
                                      {"ControllerHandle", TraceKind::kHandle},
                                      {"NumberOfChildren", TraceKind::kCount},
                                      {"ChildHandleBuffer", TraceKind::kPointer}};

// Start and Supported take the same arguments, so one wrapper and one parameter table serve both;
// `start` picks the function and the name in the trace.
EFI_STATUS CallSupported(Core &c, EFI_DRIVER_BINDING_PROTOCOL *b, bool start, EFI_HANDLE controller,
                         EFI_DEVICE_PATH_PROTOCOL *remaining) {
  auto fn = start ? b->Start : b->Supported;
  const uint64_t values[] = {TraceValue(b), TraceValue(controller), TraceValue(remaining)};
  TracedCall call(c, c.ImageAt(reinterpret_cast<const void *>(fn)), false,
                  start ? "DriverBinding.Start" : "DriverBinding.Supported", kSupportedParams, values, 3);
  EFI_STATUS status = fn(b, controller, remaining);
  call.End(TraceResult::kStatus, status);
  return status;
}

// A count of 0 with null `children` asks the driver to let go of the controller itself; otherwise
// only the listed children are to be stopped.
EFI_STATUS CallStop(Core &c, EFI_DRIVER_BINDING_PROTOCOL *b, EFI_HANDLE controller, UINTN count, EFI_HANDLE *children) {
  const uint64_t values[] = {TraceValue(b), TraceValue(controller), TraceValue(count), TraceValue(children)};
  TracedCall call(c, c.ImageAt(reinterpret_cast<const void *>(b->Stop)), false, "DriverBinding.Stop", kStopParams,
                  values, 4);
  EFI_STATUS status = b->Stop(b, controller, count, children);
  call.End(TraceResult::kStatus, status);
  return status;
}

EFI_STATUS EFIAPI ConnectControllerService(EFI_HANDLE controller, EFI_HANDLE *driverImages,
                                           EFI_DEVICE_PATH_PROTOCOL *remaining, BOOLEAN recursive) {
  C().CheckLevel("ConnectController", kAtMostNotify);
  return C().Connect(controller, driverImages, remaining, recursive != FALSE);
}

EFI_STATUS EFIAPI DisconnectControllerService(EFI_HANDLE controller, EFI_HANDLE driverImage, EFI_HANDLE child) {
  C().CheckLevel("DisconnectController", kAtMostNotify);
  return C().Disconnect(controller, driverImage, child);
}

}  // namespace

// Works in rounds: each finds the first untried candidate whose Supported succeeds, calls its
// Start, then begins again with a fresh list. The rounds end when a whole pass finds no candidate
// or the controller is gone.
EFI_STATUS Core::Connect(EFI_HANDLE controller, EFI_HANDLE *driverImages, EFI_DEVICE_PATH_PROTOCOL *remaining,
                         bool recursive, int depth) {
  HandleRecord *h = Lookup(controller);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  if (depth > kMaxDepth) return EFI_SUCCESS;
  if (AllBindings(*this).empty()) return EFI_NOT_FOUND;

  // Holds only bindings that got as far as Start. One whose Supported refused is asked again next
  // round, since another driver's Start may have supplied what it needs: if A refuses and B
  // starts, the second round asks A again and skips B.
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> tried;
  bool started = false;
  for (;;) {
    if (!h->alive) break;
    bool found = false;
    // The candidate list is rebuilt each round: a Start may install or remove bindings.
    for (const Binding &b : OrderedBindings(*this, driverImages)) {
      if (std::find(tried.begin(), tried.end(), b.protocol) != tried.end()) continue;
      // CheckReturnLevel puts the level back after Supported, so this one value holds for Start
      // too.
      EFI_TPL level = currentTpl;
      EFI_STATUS supported = CallSupported(*this, b.protocol, false, controller, remaining);
      CheckReturnLevel(level, "a driver binding's Supported");
      if (supported != EFI_SUCCESS) continue;
      tried.push_back(b.protocol);
      EFI_STATUS status = CallSupported(*this, b.protocol, true, controller, remaining);
      CheckReturnLevel(level, "a driver binding's Start");
      // One successful Start decides the result; a failed one neither ends the rounds nor reaches
      // the caller.
      if (status == EFI_SUCCESS) started = true;
      found = true;
      break;
    }
    if (!found) break;
  }

  if (recursive && h->alive) {
    for (EFI_HANDLE child : ChildrenOf(*this, h, nullptr)) {
      // An earlier sibling's connection may have destroyed this child, hence the lookup. The
      // caller's driver list and remaining path apply to the top controller only, and a child that
      // finds no driver does not change the result.
      if (Lookup(child) != nullptr) Connect(child, nullptr, nullptr, true, depth + 1);
    }
  }
  if (started) return EFI_SUCCESS;
  // With an end node as the remaining path, having started no driver still counts as success.
  if (remaining != nullptr && IsDevicePathEndNode(remaining)) return EFI_SUCCESS;
  return EFI_NOT_FOUND;
}

// Takes the managing drivers one by one: what runs on their children is disconnected first, then
// the children are stopped, then the controller. A controller nobody manages gives EFI_SUCCESS.
EFI_STATUS Core::Disconnect(EFI_HANDLE controller, EFI_HANDLE driverImage, EFI_HANDLE child, int depth) {
  HandleRecord *h = Lookup(controller);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  if (driverImage != nullptr) {
    HandleRecord *d = Lookup(driverImage);
    if (d == nullptr || FindProtocol(d, EFI_DRIVER_BINDING_PROTOCOL_GUID) == nullptr) return EFI_INVALID_PARAMETER;
  }
  if (child != nullptr && Lookup(child) == nullptr) return EFI_INVALID_PARAMETER;
  if (depth > kMaxDepth) return EFI_DEVICE_ERROR;

  // The drivers managing the controller: agents of its BY_DRIVER opens.
  std::vector<EFI_HANDLE> drivers;
  if (driverImage != nullptr) {
    // Whether this driver manages the controller is tested in the loop below; if it does not, it
    // is skipped without an error.
    drivers.push_back(driverImage);
  } else {
    for (const auto &p : h->protocols) {
      for (const OpenRecord &o : p->opens) {
        if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
            std::find(drivers.begin(), drivers.end(), o.agent) == drivers.end()) {
          drivers.push_back(o.agent);
        }
      }
    }
  }

  // A failure is remembered as EFI_DEVICE_ERROR while the remaining drivers still get their turn.
  EFI_STATUS result = EFI_SUCCESS;
  for (EFI_HANDLE agent : drivers) {
    // Checked per driver because stopping an earlier one may have destroyed the controller or
    // closed this driver's opens.
    if (!h->alive || !HoldsByDriver(*this, h, agent)) continue;
    ProtocolEntry *bindingEntry = FindProtocol(Lookup(agent), EFI_DRIVER_BINDING_PROTOCOL_GUID);
    if (bindingEntry == nullptr || bindingEntry->interface == nullptr) {
      result = EFI_DEVICE_ERROR;
      continue;
    }
    auto *binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(bindingEntry->interface);
    std::vector<EFI_HANDLE> children = ChildrenOf(*this, h, agent);
    std::vector<EFI_HANDLE> toStop;
    if (child != nullptr) {
      // The child belongs to another driver, so this one is left running.
      if (std::find(children.begin(), children.end(), child) == children.end()) continue;
      toStop.push_back(child);
    } else {
      toStop = children;
    }
    // Whatever runs on top of a child goes before the child itself.
    for (EFI_HANDLE c : toStop) {
      if (Lookup(c) != nullptr) Disconnect(c, nullptr, nullptr, depth + 1);
    }
    EFI_STATUS status = EFI_SUCCESS;
    EFI_TPL level = currentTpl;
    if (!toStop.empty()) {
      status = CallStop(*this, binding, controller, toStop.size(), toStop.data());
      CheckReturnLevel(level, "a driver binding's Stop");
    }
    // Stopping the driver's last child stops the controller as well. With children A and B and
    // `child` A, the sizes are 2 and 1 and the controller stays managed; with A alone they are 1
    // and 1.
    bool stopController = child == nullptr || children.size() == toStop.size();
    // The controller itself is stopped only once its children are really gone: a Stop
    // that claimed success but kept a child keeps the controller managed.
    if (!EFI_ERROR(status) && stopController && !ChildrenOf(*this, h, agent).empty()) status = EFI_DEVICE_ERROR;
    if (!EFI_ERROR(status) && stopController) {
      status = CallStop(*this, binding, controller, 0, nullptr);
      CheckReturnLevel(level, "a driver binding's Stop");
    }
    if (EFI_ERROR(status)) {
      result = EFI_DEVICE_ERROR;
    } else if (stopController && HoldsByDriver(*this, h, agent)) {
      // Stop claimed success but left its open behind: the controller is still managed.
      result = EFI_DEVICE_ERROR;
    }
  }
  return result;
}

// Callers of the table pass the level check in the service functions; the recursion in Connect and
// Disconnect calls the Core methods directly, so the check runs once per service call.
void FillDriverModelServices(EFI_BOOT_SERVICES &bs) {
  bs.ConnectController = ConnectControllerService;
  bs.DisconnectController = DisconnectControllerService;
}

}  // namespace internal
}  // namespace vesk::host
