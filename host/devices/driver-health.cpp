/*
 * Simulates UEFI drivers whose health answers come from a script. Install publishes the protocol
 * records on the driver handle, creates one handle per controller and registers the message
 * strings; the firmware then enters through Supported, Start and Stop, which claim or release a
 * controller and create or drop its child handles. Health and controller-name queries look up
 * their pair through FindPair, which sees started controllers only, so a connect has to come
 * before them. Repair and a restart rewrite the status stored in the pair, and later health
 * queries read that same status.
 */
#include "host/devices/driver-health.h"

#include <cstring>
#include <type_traits>

#include "host/core/member-trace.h"
#include "host/core/platform.h"
#include "host/hii/hii-database.h"
#include "host/hii/hii-string-package.h"
#include "uefi/device-path-protocols.h"
#include "uefi/ifr.h"

namespace vesk::host {
namespace {

// String identifiers of the driver's package list; messages follow.
constexpr EFI_STRING_ID kFormSetTitle = 1;
constexpr EFI_STRING_ID kFormSetHelp = 2;
// Messages are numbered upward from here, so message i of the driver has identifier 3 + i in each
// language.
constexpr EFI_STRING_ID kFirstMessage = 3;
constexpr EFI_FORM_ID kConfigurationForm = 1;

using Bytes = std::vector<uint8_t>;

// Low byte first, the order HII data uses: 0x1234 is appended as 34 12.
void Put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Copies the GUID as it lies in memory, which matches the packed HII layout on a little-endian
// machine.
void PutGuid(Bytes &b, const EFI_GUID &g) {
  const auto *p = reinterpret_cast<const uint8_t *>(&g);
  b.insert(b.end(), p, p + sizeof g);
}
// Appends one device path node. The length field counts the 4 header bytes too: 17 bytes of data
// give 21, stored as 15 00. It has 16 bits, so the data must stay below 65532 bytes.
void Node(Bytes &path, uint8_t type, uint8_t subType, const Bytes &data) {
  const size_t length = 4 + data.size();
  path.insert(path.end(), {type, subType, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
  path.insert(path.end(), data.begin(), data.end());
}
void EndNode(Bytes &path) { Node(path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}); }

// The driver's configuration form set: one form with one subtitle, enough for a browser
// to show and leave.
Bytes ConfigurationFormsPackage(const EFI_GUID &formSet) {
  // The opcode lengths below are written by hand and must equal the bytes pushed after them, since
  // a parser steps from opcode to opcode by length.
  Bytes ops;
  // 39 = 2 header + 16 GUID + 2 title + 2 help + 1 flags + 16 class GUID. The scope bit makes what
  // follows belong to the form set until its matching End.
  ops.insert(ops.end(), {EFI_IFR_FORM_SET_OP, 39 | EFI_IFR_SCOPE_BIT});
  PutGuid(ops, formSet);
  Put16(ops, kFormSetTitle);
  Put16(ops, kFormSetHelp);
  // The low bits of the flags byte count the class GUIDs that follow: one.
  ops.push_back(1);
  PutGuid(ops, EFI_HII_DRIVER_HEALTH_FORMSET_GUID);
  // 6 = 2 header + 2 form identifier + 2 title; it opens the inner scope.
  ops.insert(ops.end(), {EFI_IFR_FORM_OP, 6 | EFI_IFR_SCOPE_BIT});
  Put16(ops, kConfigurationForm);
  Put16(ops, kFormSetTitle);
  // 7 = 2 header + 2 prompt + 2 help + 1 flags. It opens no scope, so it needs no End of its own.
  ops.insert(ops.end(), {EFI_IFR_SUBTITLE_OP, 7});
  Put16(ops, kFormSetHelp);
  Put16(ops, 0);
  ops.push_back(0);
  // The first End closes the form, the second the form set.
  ops.insert(ops.end(), {EFI_IFR_END_OP, 2, EFI_IFR_END_OP, 2});
  Bytes package;
  // The package header packs a 24-bit length, itself included, and an 8-bit type. The opcodes take
  // 39 + 6 + 7 + 4 = 56 bytes, so the length is 60, stored as 3C 00 00.
  const size_t length = 4 + ops.size();
  package.insert(package.end(), {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                 static_cast<uint8_t>(length >> 16), EFI_HII_PACKAGE_FORMS});
  package.insert(package.end(), ops.begin(), ops.end());
  return package;
}

// Keeps the part before the first hyphen, or the whole text when there is none: "en-US" gives
// "en", then "eng". Codes outside the three known ones are padded with x and cut to three letters,
// so "es" gives "esx".
std::string IsoCode(const std::string &rfc) {
  const std::string primary = rfc.substr(0, rfc.find('-'));
  if (primary == "en") return "eng";
  if (primary == "fr") return "fra";
  if (primary == "de") return "deu";
  return (primary + "xxx").substr(0, 3);
}

// The states in which GetHealthStatus withholds the message list even when the pair has messages.
bool IsStopping(EFI_DRIVER_HEALTH_STATUS s) {
  return s == EfiDriverHealthStatusReconnectRequired || s == EfiDriverHealthStatusRebootRequired;
}

}  // namespace

HealthDriver::HealthDriver(Platform &platform, HiiDatabase *database, HealthDriverConfig config)
    : DeviceModel(platform), database_(database), config_(std::move(config)) {
  // The two null handles are filled in by Install, once the driver handle exists.
  binding_.protocol = {Supported, Start, Stop, config_.bindingVersion, nullptr, nullptr};
  // The protocol members are static functions; the owner pointer is how they get from the protocol
  // pointer they receive back to this object.
  binding_.owner = this;
  health_.protocol = {GetHealthStatus, Repair};
  health_.owner = this;
  // The two protocols format their language lists differently: en-US and fr-FR become "engfra" for
  // the first and "en-US;fr-FR" for the second.
  for (const Translation &t : config_.driverNames) {
    languages1_ += IsoCode(t.language);
    languages2_ += (languages2_.empty() ? "" : ";") + t.language;
  }
  // Must come after the loop: the records keep pointers into these strings, and appending to a
  // string can move its text.
  FillNameRecord(name1_, languages1_);
  FillNameRecord(name2_, languages2_);
  for (const HealthControllerConfig &c : config_.controllers) {
    ControllerState controller;
    controller.config = c;
    // The pair works on its own copy, so Repair and reconnects change the copied status and leave
    // the configuration as given.
    controller.self.answer = c.answer;
    for (const HealthAnswer &child : c.children) controller.children.push_back({child, {}});
    controllers_.push_back(std::move(controller));
  }
}

// The record stores the raw character pointer of `languages`, so the string has to outlive the
// record and stay unchanged. Both callers pass members of this object.
template <class NameProtocol>
void HealthDriver::FillNameRecord(Record<NameProtocol> &record, const std::string &languages) {
  record.protocol = {GetDriverName<NameProtocol>, GetControllerName<NameProtocol>, languages.c_str()};
  record.owner = this;
}

// Uninstall returns EFI_NOT_FOUND at once when nothing is installed, so a driver that was never
// installed, or was already uninstalled, passes through here without effect.
HealthDriver::~HealthDriver() { Uninstall(); }

EFI_STATUS HealthDriver::Uninstall() {
  if (handle_ == nullptr) return EFI_NOT_FOUND;
  CurrentPlatformGuard guard(platform_);
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  // The opens are closed first, while handle_ still names the agent that made them. This path does
  // not look at refusesDisconnect, so even a controller that refuses Stop is released.
  for (ControllerState &c : controllers_) {
    if (c.started) {
      StopChildren(c);
      bs->CloseProtocol(c.handle, &kHealthDeviceProtocolGuid, handle_, c.handle);
      // `starts` is kept, so a start after a later Install counts as a restart in StartController.
      c.started = false;
    }
    c.handle = nullptr;
  }
  if (hii_ != nullptr && database_ != nullptr) database_->Protocol()->RemovePackageList(database_->Protocol(), hii_);
  hii_ = nullptr;
  RemoveAll();
  // Cleared last: the closes above need it, and a null handle_ is what marks the driver as not
  // installed.
  handle_ = nullptr;
  return EFI_SUCCESS;
}

// The tag goes into the lowest byte of the first field and into the last byte, so drivers with
// different tags get different form sets: tag 3 begins with 0x7D1A0C03.
EFI_GUID HealthDriver::FormSetGuid() const {
  return {0x7D1A0C00u | config_.tag, 0x5A3E, 0x4B7C, {0x8F, 0x21, 0x6C, 0x0D, 0x93, 0xE4, 0x5B, config_.tag}};
}

// Left open so that callers can extend it: Install adds just the end node, StartController puts a
// controller node for the child before it.
std::vector<uint8_t> HealthDriver::ControllerPath(const ControllerState &c) const {
  return PciDevicePath(c.config.pciDevice);  // without its end node
}

EFI_STATUS HealthDriver::Install() {
  if (handle_ != nullptr) return EFI_ALREADY_STARTED;
  // The steps run in order and the first failing status ends the lambda and becomes the result.
  EFI_STATUS status = InstallAll([&] {
    EFI_STATUS step;
    if (config_.driverDevicePath) {
      // The vendor node's data is the 16-byte GUID followed by the tag, 17 bytes in all, which
      // sets the drivers' paths apart by tag.
      Bytes path, data(sizeof(EFI_GUID));
      std::memcpy(data.data(), &kHealthDeviceProtocolGuid, sizeof(EFI_GUID));
      data.push_back(config_.tag);
      Node(path, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, data);
      EndNode(path);
      if ((step = CreateHandle(path, &handle_)) != EFI_SUCCESS) return step;
    }
    // Without a device path handle_ is still null here, and this first install fills it in; the
    // later ones add to the same handle.
    if ((step = InstallOn(&handle_, EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding_.protocol)) != EFI_SUCCESS) return step;
    // Only now is the handle known for both setups above. Driver and image share one handle.
    binding_.protocol.ImageHandle = handle_;
    binding_.protocol.DriverBindingHandle = handle_;
    if ((step = InstallOn(&handle_, EFI_DRIVER_HEALTH_PROTOCOL_GUID, &health_.protocol)) != EFI_SUCCESS) return step;
    if (config_.nameProtocols == NameProtocols::kName1 || config_.nameProtocols == NameProtocols::kBoth) {
      if ((step = InstallOn(&handle_, EFI_COMPONENT_NAME_PROTOCOL_GUID, &name1_.protocol)) != EFI_SUCCESS) return step;
    }
    if (config_.nameProtocols == NameProtocols::kName2 || config_.nameProtocols == NameProtocols::kBoth) {
      if ((step = InstallOn(&handle_, EFI_COMPONENT_NAME2_PROTOCOL_GUID, &name2_.protocol)) != EFI_SUCCESS) return step;
    }
    // Each controller handle carries its device path and the marker protocol. StartController
    // later opens that marker to claim the controller.
    for (ControllerState &c : controllers_) {
      Bytes path = ControllerPath(c);
      EndNode(path);
      if ((step = CreateHandle(path, &c.handle)) != EFI_SUCCESS) return step;
      if ((step = InstallOn(&c.handle, kHealthDeviceProtocolGuid, &marker_)) != EFI_SUCCESS) return step;
    }
    // Last, because the package list is registered under handle_.
    return RegisterPackages();
  });
  // Earlier steps may have stored handles before the failure. Clearing them keeps stale handles
  // out of the lookups and lets a later Install run instead of answering EFI_ALREADY_STARTED.
  if (status != EFI_SUCCESS) {
    handle_ = nullptr;
    hii_ = nullptr;
    for (ControllerState &c : controllers_) c.handle = nullptr;
  }
  return status;
}

EFI_STATUS HealthDriver::RegisterPackages() {
  // Without a database no identifiers are given out and hii_ stays null, so the health answers
  // carry neither messages nor a form handle.
  if (database_ == nullptr) return EFI_SUCCESS;
  std::vector<std::string> languages;
  for (const Translation &t : config_.driverNames) languages.push_back(t.language);
  // A driver without names still needs one string package for its form set title and messages.
  if (languages.empty()) languages.push_back("en-US");

  // Message identifiers in controller order, each controller's own before its children's.
  EFI_STRING_ID next = kFirstMessage;
  // Position i here belongs to identifier kFirstMessage + i; the string loop below relies on that.
  std::vector<std::u16string> messages;
  // Numbers one pair's messages and collects their texts in step. A controller with two messages
  // gets 3 and 4, and its first child's message then gets 5.
  auto number = [&](Pair &pair) {
    pair.messageIds.clear();  // an install after an uninstall numbers them afresh
    for (const std::u16string &m : pair.answer.messages) {
      pair.messageIds.push_back(next++);
      messages.push_back(m);
    }
  };
  for (ControllerState &c : controllers_) {
    number(c.self);
    for (Pair &child : c.children) number(child);
  }

  std::vector<Bytes> packages;
  packages.push_back(ConfigurationFormsPackage(FormSetGuid()));
  // One string package per language, all with the same identifiers, so an identifier in a message
  // list resolves whichever language is asked for.
  for (const std::string &language : languages) {
    // True when the code begins with "en". Such texts stay bare, while fr-FR gets "fr-FR: " in
    // front. Widening the code byte by byte is enough because language codes are ASCII.
    const bool english = language.rfind("en", 0) == 0;
    const std::u16string prefix = english ? u"" : std::u16string(language.begin(), language.end()) + u": ";
    StringPackage strings = NewStringPackage(language);
    SetPackageString(strings, kFormSetTitle, prefix + config_.configurationTitle);
    SetPackageString(strings, kFormSetHelp, prefix + u"Settings this driver needs before it can run.");
    for (size_t i = 0; i < messages.size(); ++i) {
      SetPackageString(strings, static_cast<uint32_t>(kFirstMessage + i), prefix + messages[i]);
    }
    packages.push_back(EncodeStringPackage(strings));
  }

  // Reserves the header at the front; its GUID is written next and its length once the packages
  // are in place.
  Bytes list(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  const EFI_GUID guid = FormSetGuid();
  std::memcpy(list.data(), &guid, sizeof guid);
  for (const Bytes &p : packages) list.insert(list.end(), p.begin(), p.end());
  // The end package is a bare header: length 4 and its type.
  list.insert(list.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
  // The total counts the list header and the end package as well, so it can be taken only after
  // the last insert.
  const uint32_t length = static_cast<uint32_t>(list.size());
  std::memcpy(list.data() + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), &length, 4);
  return database_->AddPackageList(reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), handle_, &hii_);
}

// The null driver list leaves the choice of driver to the firmware, and TRUE asks it to connect
// the children too. Controllers without a handle, as before Install, are skipped, and the connect
// status is dropped.
void HealthDriver::ConnectControllers() {
  CurrentPlatformGuard guard(platform_);
  for (ControllerState &c : controllers_) {
    if (c.handle != nullptr) platform_.BootServices()->ConnectController(c.handle, nullptr, nullptr, TRUE);
  }
}

EFI_HANDLE HealthDriver::Child(size_t controller, size_t index) const {
  const ControllerState &c = controllers_[controller];
  // The list is empty while the controller is stopped, and shorter than the configured children
  // when StartController could not create them all. `controller` itself is not checked and must be
  // below ControllerCount().
  return index < c.childHandles.size() ? c.childHandles[index] : nullptr;
}

EFI_STRING_ID HealthDriver::MessageString(size_t controller, int child, size_t index) const {
  const ControllerState &c = controllers_[controller];
  const Pair &pair = child < 0 ? c.self : c.children[static_cast<size_t>(child)];
  // 0 stands for no such message, which cannot clash since the driver's identifiers begin at 1.
  return index < pair.messageIds.size() ? pair.messageIds[index] : 0;
}

// Reads the stored status directly, so unlike GetHealthStatus it also answers for a controller
// that is not started and adds nothing to the call log.
EFI_DRIVER_HEALTH_STATUS HealthDriver::CurrentStatus(size_t controller, int child) const {
  const ControllerState &c = controllers_[controller];
  return (child < 0 ? c.self : c.children[static_cast<size_t>(child)]).answer.status;
}

HealthDriver::ControllerState *HealthDriver::FindController(EFI_HANDLE handle) {
  // Controllers hold a null handle while the driver is uninstalled, so without this test a null
  // argument would match the first of them.
  if (handle == nullptr) return nullptr;
  for (ControllerState &c : controllers_) {
    if (c.handle == handle) return &c;
  }
  return nullptr;
}

// A null child means the controller itself. A controller that is not started has no pairs to
// offer, even for its own handle.
HealthDriver::Pair *HealthDriver::FindPair(EFI_HANDLE controller, EFI_HANDLE child) {
  ControllerState *c = FindController(controller);
  if (c == nullptr || !c->started) return nullptr;
  if (child == nullptr) return &c->self;
  // childHandles[i] is the handle of children[i]; StartController keeps the two lists aligned.
  for (size_t i = 0; i < c->childHandles.size(); ++i) {
    if (c->childHandles[i] == child) return &c->children[i];
  }
  return nullptr;
}

// ---- Driver binding ----------------------------------------------------------------

EFI_STATUS EFIAPI HealthDriver::Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                          EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  HealthDriver *d = Record<EFI_DRIVER_BINDING_PROTOCOL>::LiveOwnerOf(This);
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  ControllerState *c = d->FindController(Controller);
  // A controller already started is turned down, so a repeated connect does not start it twice.
  return c != nullptr && !c->started ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI HealthDriver::Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                      EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  HealthDriver *d = Record<EFI_DRIVER_BINDING_PROTOCOL>::LiveOwnerOf(This);
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  ControllerState *c = d->FindController(Controller);
  // Repeats the test of Supported, since Start can be called without it.
  if (c == nullptr || c->started) return EFI_UNSUPPORTED;
  return d->StartController(*c);
}

// Claims the marker protocol first, then creates the children, then settles the reconnect
// statuses. If the claim fails, the state of the controller is untouched.
EFI_STATUS HealthDriver::StartController(ControllerState &c) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  VOID *interface = nullptr;
  EFI_STATUS status = bs->OpenProtocol(c.handle, &kHealthDeviceProtocolGuid, &interface, handle_, c.handle,
                                       EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (status != EFI_SUCCESS) return status;
  for (size_t i = 0; i < c.children.size(); ++i) {
    Bytes path = ControllerPath(c);
    // The controller number is a 32-bit little-endian field of which only the low byte is set:
    // child 2 gives 02 00 00 00. This holds for indexes up to 255.
    Bytes number(4, 0);
    number[0] = static_cast<uint8_t>(i);
    Node(path, HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, number);
    EndNode(path);
    EFI_HANDLE child = nullptr;
    // Leaving the loop rather than skipping one child keeps childHandles[i] paired with
    // children[i]. The controller still starts, with the children made so far.
    if (platform_.CreateDeviceHandle(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), &child) !=
        EFI_SUCCESS) {
      break;
    }
    // Records the child as a user of its parent, which is how the firmware finds the children when
    // it disconnects the controller.
    bs->OpenProtocol(c.handle, &kHealthDeviceProtocolGuid, &interface, handle_, child,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    c.childHandles.push_back(child);
  }
  // A controller started again after a stop was reconnected: what needed that is fixed.
  if (c.starts > 0) {
    auto reconnected = [](Pair &p) {
      if (p.answer.status == EfiDriverHealthStatusReconnectRequired) p.answer.status = p.answer.afterReconnect;
    };
    reconnected(c.self);
    for (Pair &p : c.children) reconnected(p);
  }
  c.started = true;
  ++c.starts;
  return EFI_SUCCESS;
}

EFI_STATUS HealthDriver::StopChildren(ControllerState &c) {
  EFI_BOOT_SERVICES *bs = platform_.BootServices();
  // The child's open on the parent is closed before the device path is taken off the child, while
  // the child handle is still valid for the call.
  for (EFI_HANDLE child : c.childHandles) {
    bs->CloseProtocol(c.handle, &kHealthDeviceProtocolGuid, handle_, child);
    platform_.UninstallProtocol(child, EFI_DEVICE_PATH_PROTOCOL_GUID,
                                platform_.GetInterface(child, EFI_DEVICE_PATH_PROTOCOL_GUID));
  }
  // From here FindPair no longer knows these children, so queries naming them get EFI_UNSUPPORTED.
  c.childHandles.clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HealthDriver::Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Children,
                                     EFI_HANDLE *ChildBuffer) {
  HealthDriver *d = Record<EFI_DRIVER_BINDING_PROTOCOL>::LiveOwnerOf(This);
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  ControllerState *c = d->FindController(Controller);
  if (c == nullptr || !c->started) return EFI_DEVICE_ERROR;
  // Comes before any state changes, so a refusing controller keeps its children and stays started.
  if (c->config.refusesDisconnect) return EFI_DEVICE_ERROR;
  // DisconnectController stops children first with a nonzero count, then calls again with 0 for
  // the controller. This first call therefore leaves the controller started.
  if (Children > 0) return d->StopChildren(*c);
  // Finds an empty list when the children went in an earlier call.
  d->StopChildren(*c);
  // Agent and controller must be the same pair StartController opened with, or the open would not
  // be found.
  d->platform_.BootServices()->CloseProtocol(c->handle, &kHealthDeviceProtocolGuid, d->handle_, c->handle);
  c->started = false;
  return EFI_SUCCESS;
}

// ---- Driver health -----------------------------------------------------------------

// How the trace shows the calls an image makes to these members.
namespace {
using K = internal::TraceKind;
// The entries stand in the member's parameter order, the same order in which the entry point hands
// its arguments to TraceMember.
constexpr internal::MemberTrace kGetHealthStatus =
    internal::Member("DriverHealth.GetHealthStatus", internal::TraceResult::kStatus,
                     {{"This", K::kPointer},
                      {"ControllerHandle", K::kHandle},
                      {"ChildHandle", K::kHandle},
                      {"HealthStatus", K::kHealthStatusOut},
                      {"MessageList", K::kPointerOut},
                      {"FormHiiHandle", K::kPointerOut}});
constexpr internal::MemberTrace kRepair = internal::Member("DriverHealth.Repair", internal::TraceResult::kStatus,
                                                           {{"This", K::kPointer},
                                                            {"ControllerHandle", K::kHandle},
                                                            {"ChildHandle", K::kHandle},
                                                            {"RepairNotify", K::kPointer}});
// The two name protocols share the members' code; the trace tells them apart.
constexpr internal::MemberTrace kGetDriverName =
    internal::Member("ComponentName.GetDriverName", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"Language", K::kAscii}, {"DriverName", K::kStringPointerOut}});
constexpr internal::MemberTrace kGetDriverName2 =
    internal::Member("ComponentName2.GetDriverName", internal::TraceResult::kStatus,
                     {{"This", K::kPointer}, {"Language", K::kAscii}, {"DriverName", K::kStringPointerOut}});
constexpr internal::MemberTrace kGetControllerName =
    internal::Member("ComponentName.GetControllerName", internal::TraceResult::kStatus,
                     {{"This", K::kPointer},
                      {"ControllerHandle", K::kHandle},
                      {"ChildHandle", K::kHandle},
                      {"Language", K::kAscii},
                      {"ControllerName", K::kStringPointerOut}});
constexpr internal::MemberTrace kGetControllerName2 =
    internal::Member("ComponentName2.GetControllerName", internal::TraceResult::kStatus,
                     {{"This", K::kPointer},
                      {"ControllerHandle", K::kHandle},
                      {"ChildHandle", K::kHandle},
                      {"Language", K::kAscii},
                      {"ControllerName", K::kStringPointerOut}});
}  // namespace

EFI_STATUS EFIAPI HealthDriver::GetHealthStatus(EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE Controller,
                                                EFI_HANDLE Child, EFI_DRIVER_HEALTH_STATUS *Status,
                                                EFI_DRIVER_HEALTH_HII_MESSAGE **Messages,
                                                EFI_HII_HANDLE *FormHiiHandle) {
  // The return address is taken here, in the entry point itself, so that it is the caller's;
  // inside the lambda it would lead back into the tracing code.
  return internal::TraceMember<kGetHealthStatus>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        HealthDriver *d = Record<EFI_DRIVER_HEALTH_PROTOCOL>::LiveOwnerOf(This);
        if (d == nullptr) return EFI_INVALID_PARAMETER;
        HealthCall call;
        call.what = "GetHealthStatus";
        call.controller = Controller;
        call.child = Child;
        call.messageListAsked = Messages != nullptr;
        call.formAsked = FormHiiHandle != nullptr;
        // Logged before the arguments are checked, so a call with a null Status or an unknown
        // controller still shows in Calls().
        d->calls_.push_back(call);
        if (Status == nullptr) return EFI_INVALID_PARAMETER;

        if (Controller == nullptr) {
          // The scripted error wins over everything else, even while no controller is started.
          if (d->config_.driverLevelError) return *d->config_.driverLevelError;
          // Folds all started controllers and their configured children into one answer: a healthy
          // controller with one child needing repair makes the whole driver failed.
          bool managing = false, healthy = true;
          for (const ControllerState &c : d->controllers_) {
            if (!c.started) continue;
            managing = true;
            healthy = healthy && c.self.answer.status == EfiDriverHealthStatusHealthy;
            for (const Pair &p : c.children) healthy = healthy && p.answer.status == EfiDriverHealthStatusHealthy;
          }
          // Comes before the override below, so a scripted driver-level status is reported only
          // while some controller is started.
          if (!managing) return EFI_UNSUPPORTED;
          *Status = d->config_.driverLevelStatus.value_or(healthy ? EfiDriverHealthStatusHealthy
                                                                  : EfiDriverHealthStatusFailed);
          if (Messages != nullptr) *Messages = nullptr;
          if (FormHiiHandle != nullptr) *FormHiiHandle = nullptr;
          return EFI_SUCCESS;
        }

        Pair *pair = d->FindPair(Controller, Child);
        if (pair == nullptr) return EFI_UNSUPPORTED;
        // Read once and stored through Status at the very end, so a failed allocation below
        // returns with the caller's status untouched.
        const EFI_DRIVER_HEALTH_STATUS status = pair->answer.status;
        if (Messages != nullptr) {
          *Messages = nullptr;
          if (!IsStopping(status) && !pair->messageIds.empty()) {
            // One entry more than there are messages, for the terminator: two messages take three
            // entries.
            const size_t count = pair->messageIds.size() + 1;
            VOID *block = nullptr;
            EFI_STATUS allocated = d->platform_.BootServices()->AllocatePool(
                EfiBootServicesData, count * sizeof(EFI_DRIVER_HEALTH_HII_MESSAGE), &block);
            if (allocated != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
            auto *list = static_cast<EFI_DRIVER_HEALTH_HII_MESSAGE *>(block);
            // The entry holds the package list, the string identifier and 0x1000 plus the index,
            // so two messages carry 0x1000 and 0x1001.
            for (size_t i = 0; i + 1 < count; ++i) list[i] = {d->hii_, pair->messageIds[i], 0x1000 + i};
            // A null package list handle marks the end; the caller gets no count.
            list[count - 1] = {nullptr, 0, 0};
            *Messages = list;
          }
        }
        // Null in the other states tells the caller there is no form to show.
        if (FormHiiHandle != nullptr) {
          *FormHiiHandle = status == EfiDriverHealthStatusConfigurationRequired ? d->hii_ : nullptr;
        }
        *Status = status;
        return EFI_SUCCESS;
      },
      This, Controller, Child, Status, Messages, FormHiiHandle);
}

EFI_STATUS EFIAPI HealthDriver::Repair(EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                       EFI_DRIVER_HEALTH_REPAIR_NOTIFY Notify) {
  return internal::TraceMember<kRepair>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        HealthDriver *d = Record<EFI_DRIVER_HEALTH_PROTOCOL>::LiveOwnerOf(This);
        if (d == nullptr) return EFI_INVALID_PARAMETER;
        HealthCall call;
        call.what = "Repair";
        call.controller = Controller;
        call.child = Child;
        call.notify = Notify;
        d->calls_.push_back(call);
        Pair *pair = d->FindPair(Controller, Child);
        // Returns before the first notification, so a caller sees no progress for a pair that is
        // not managed.
        if (pair == nullptr) return EFI_UNSUPPORTED;
        if (Notify != nullptr) Notify(0, 2);
        // Set between the two notifications, so a health query made from the 2 of 2 callback
        // already sees the new status. A pair in another state keeps it, and the call still
        // succeeds.
        if (pair->answer.status == EfiDriverHealthStatusRepairRequired) pair->answer.status = pair->answer.afterRepair;
        if (Notify != nullptr) Notify(2, 2);
        return EFI_SUCCESS;
      },
      This, Controller, Child, Notify);
}

// ---- Component names ---------------------------------------------------------------

const std::u16string *HealthDriver::NameIn(const std::vector<Translation> &names, const CHAR8 *language, bool iso) {
  if (language == nullptr) return nullptr;
  const std::string wanted = language;
  for (const Translation &t : names) {
    // ISO queries compare the first three letters, so "eng" finds "en-US"; RFC 4646 queries need
    // the whole code, and "en" does not. The first match wins, so of en-US and en-GB the earlier
    // one answers "eng".
    if (iso ? IsoCode(t.language) == wanted.substr(0, 3) : t.language == wanted) return &t.text;
  }
  return nullptr;
}

template <class NameProtocol>
EFI_STATUS EFIAPI HealthDriver::GetDriverName(NameProtocol *This, const CHAR8 *Language, CHAR16 **Name) {
  // Decided at compile time from the protocol type; it picks the trace entry, the name in the log
  // and the way languages are compared.
  constexpr bool kIso = std::is_same_v<NameProtocol, EFI_COMPONENT_NAME_PROTOCOL>;
  return internal::TraceMember<(kIso ? kGetDriverName : kGetDriverName2)>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        HealthDriver *d = Record<NameProtocol>::LiveOwnerOf(This);
        // Has to precede the log entry, which builds a std::string from Language and cannot take
        // null. Calls rejected here are therefore not logged.
        if (d == nullptr || Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
        d->calls_.push_back(
            {kIso ? "GetDriverName" : "GetDriverName2", nullptr, nullptr, false, false, nullptr, Language});
        // The text stays in config_, so the pointer handed out is valid as long as the driver
        // object lives and is not the caller's to free.
        const std::u16string *text = NameIn(d->config_.driverNames, Language, kIso);
        if (text == nullptr) return EFI_UNSUPPORTED;
        *Name = const_cast<CHAR16 *>(text->c_str());
        return EFI_SUCCESS;
      },
      This, Language, Name);
}

template <class NameProtocol>
EFI_STATUS EFIAPI HealthDriver::GetControllerName(NameProtocol *This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                                  const CHAR8 *Language, CHAR16 **Name) {
  constexpr bool kIso = std::is_same_v<NameProtocol, EFI_COMPONENT_NAME_PROTOCOL>;
  return internal::TraceMember<(kIso ? kGetControllerName : kGetControllerName2)>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        HealthDriver *d = Record<NameProtocol>::LiveOwnerOf(This);
        // A null controller is refused here, whereas GetHealthStatus takes it to mean the whole
        // driver.
        if (d == nullptr || Controller == nullptr || Language == nullptr || Name == nullptr) {
          return EFI_INVALID_PARAMETER;
        }
        d->calls_.push_back(
            {kIso ? "GetControllerName" : "GetControllerName2", Controller, Child, false, false, nullptr, Language});
        Pair *pair = d->FindPair(Controller, Child);
        // An unmanaged pair, a pair without names and a language not on offer all end as
        // EFI_UNSUPPORTED.
        const std::u16string *text = pair == nullptr ? nullptr : NameIn(pair->answer.names, Language, kIso);
        if (text == nullptr) return EFI_UNSUPPORTED;
        *Name = const_cast<CHAR16 *>(text->c_str());
        return EFI_SUCCESS;
      },
      This, Controller, Child, Language, Name);
}

// ---- The sample platform's drivers ------------------------------------------------

std::vector<std::unique_ptr<HealthDriver>> MakeSampleHealthDrivers(Platform &platform, HiiDatabase *database) {
  auto names = [](const std::u16string &english, const std::u16string &french) {
    return std::vector<Translation>{{"en-US", english}, {"fr-FR", french}};
  };
  auto controller = [](uint8_t pci, EFI_DRIVER_HEALTH_STATUS status, std::vector<Translation> controllerNames) {
    HealthControllerConfig c;
    c.pciDevice = pci;
    c.answer.status = status;
    c.answer.names = std::move(controllerNames);
    return c;
  };
  std::vector<HealthDriverConfig> configs;

  // Tags run from 1 to 7 and PCI devices from 0x10 to 0x16 across these drivers. Both must stay
  // distinct, because form set GUIDs and device paths are built from them.
  HealthDriverConfig healthy;
  healthy.tag = 1;
  healthy.driverNames = names(u"Sample Storage Driver", u"Pilote de stockage");
  healthy.controllers = {controller(0x10, EfiDriverHealthStatusHealthy, names(u"SATA Controller", u"Contrôleur SATA"))};
  configs.push_back(healthy);

  HealthDriverConfig repair;
  repair.tag = 2;
  repair.nameProtocols = NameProtocols::kName2;
  repair.driverNames = names(u"Sample RAID Driver", u"Pilote RAID");
  repair.controllers = {controller(0x11, EfiDriverHealthStatusRepairRequired, names(u"RAID Array", u"Grappe RAID"))};
  // afterRepair keeps its default, so one Repair call makes this controller healthy.
  repair.controllers[0].answer.messages = {u"The array metadata is inconsistent."};
  configs.push_back(repair);

  HealthDriverConfig reconnect;
  reconnect.tag = 3;
  reconnect.nameProtocols = NameProtocols::kName1;
  reconnect.driverNames = names(u"Sample USB Driver", u"Pilote USB");
  reconnect.controllers = {
      controller(0x12, EfiDriverHealthStatusReconnectRequired, names(u"USB Host Controller", u"Contrôleur USB"))};
  configs.push_back(reconnect);

  HealthDriverConfig stubborn;
  stubborn.tag = 4;
  stubborn.driverNames = names(u"Sample Network Driver", u"Pilote réseau");
  stubborn.controllers = {
      controller(0x13, EfiDriverHealthStatusReconnectRequired, names(u"Ethernet Controller", u"Contrôleur Ethernet"))};
  // A disconnect fails in Stop, so no second Start follows from it and the reconnect stays
  // required.
  stubborn.controllers[0].refusesDisconnect = true;
  configs.push_back(stubborn);

  HealthDriverConfig reboot;
  reboot.tag = 5;
  // With no driver names either, its package list falls back to en-US.
  reboot.nameProtocols = NameProtocols::kNone;
  reboot.controllers = {controller(0x14, EfiDriverHealthStatusRebootRequired, {})};
  configs.push_back(reboot);

  HealthDriverConfig failed;
  failed.tag = 6;
  failed.driverNames = names(u"Sample Audio Driver", u"Pilote audio");
  failed.controllers = {controller(0x15, EfiDriverHealthStatusFailed, names(u"Audio Codec", u"Codec audio"))};
  // These become strings 3 and 4 of the driver's package list.
  failed.controllers[0].answer.messages = {u"The codec does not answer.", u"Replace the audio card."};
  configs.push_back(failed);

  HealthDriverConfig configure;
  configure.tag = 7;
  configure.driverNames = names(u"Sample Display Driver", u"Pilote d'affichage");
  configure.configurationTitle = u"Sample Display Configuration";
  configure.controllers = {
      controller(0x16, EfiDriverHealthStatusConfigurationRequired, names(u"Display Adapter", u"Carte graphique"))};
  // Configuration required is not a stopping state, so this message is delivered along with the
  // form handle.
  configure.controllers[0].answer.messages = {u"Choose the panel type."};
  configs.push_back(configure);

  std::vector<std::unique_ptr<HealthDriver>> drivers;
  for (HealthDriverConfig &config : configs) {
    // The drivers live on the heap because their records point back at the object and into its
    // strings, so its address must not change when the vector grows.
    drivers.push_back(std::make_unique<HealthDriver>(platform, database, std::move(config)));
  }
  return drivers;
}

}  // namespace vesk::host
