// Drivers that publish EFI_DRIVER_HEALTH_PROTOCOL, for the simulated platform: each a
// driver-model driver (binding, health, component names on one handle) managing a few
// controllers of its own, some with child controllers, and answering for each with a
// scripted health status.
//
// Contract, as a driver health manager sees it:
//  - GetHealthStatus answers for the driver as a whole (healthy when every pair it manages
//    is healthy, else failed; EFI_UNSUPPORTED while it manages nothing), and for each
//    started controller and each of its children; any other pair is EFI_UNSUPPORTED.
//  - Message lists are boot-services pool the caller frees; their texts are strings of
//    the driver's own package list (in every language of the driver). Reconnect and reboot
//    answers carry no messages, as the protocol says.
//  - A configuration-required answer hands out the driver's package list as the form HII
//    handle; that list holds a form set of class EFI_HII_DRIVER_HEALTH_FORMSET_GUID the
//    browser can show.
//  - Repair calls the progress notification (0 of 2, then 2 of 2) and the pair reports
//    its after-repair status from then on. Stop then Start of a controller makes the
//    pairs that required a reconnect report their after-reconnect status.
//  - A controller may refuse to be stopped, so that DisconnectController fails.
//
// Component names come in any combination of the two protocols, in several languages
// (ISO 639-2 codes are derived from the RFC 4646 ones: en → eng, fr → fra, de → deu).
// Every call a manager makes is logged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/devices/device-model.h"
#include "host/helpers/protocol-record.h"
#include "uefi/driver-binding.h"
#include "uefi/driver-health.h"
#include "uefi/hii-database.h"

namespace vesk::host {

class Platform;
class HiiDatabase;

// A protocol the model installs on its controllers (and opens there BY_DRIVER), so that
// only its own binding manages them.
inline constexpr EFI_GUID kHealthDeviceProtocolGuid = {
    0x5E1C7A9D, 0x3B2F, 0x4C61, {0x9A, 0x0E, 0x71, 0x2D, 0x44, 0xB8, 0x1F, 0x60}};

// One text in one language ("en-US", "fr-FR").
struct Translation {
  std::string language;
  std::u16string text;
};

struct HealthAnswer {
  EFI_DRIVER_HEALTH_STATUS status = EfiDriverHealthStatusHealthy;
  // English texts of the messages (the driver's other languages carry the same text with
  // the language code in front).
  std::vector<std::u16string> messages;
  // What the pair reports after Repair, and after its controller was reconnected.
  EFI_DRIVER_HEALTH_STATUS afterRepair = EfiDriverHealthStatusHealthy;
  EFI_DRIVER_HEALTH_STATUS afterReconnect = EfiDriverHealthStatusHealthy;
  // Names of the controller (or child) through the component-name protocols; empty: none.
  std::vector<Translation> names;
};

struct HealthControllerConfig {
  uint8_t pciDevice = 0x10;  // PciRoot(0x0)/Pci(pciDevice,0x0); children add Ctrl(i)
  HealthAnswer answer;
  std::vector<HealthAnswer> children;
  bool refusesDisconnect = false;  // Stop fails, so DisconnectController does
};

enum class NameProtocols { kNone, kName1, kName2, kBoth };

struct HealthDriverConfig {
  std::vector<Translation> driverNames;  // languages offered, in order
  NameProtocols nameProtocols = NameProtocols::kBoth;
  // The driver handle carries VenHw(kHealthDeviceProtocolGuid,<tag>) as its device path
  // unless this is false.
  bool driverDevicePath = true;
  uint8_t tag = 0;
  std::vector<HealthControllerConfig> controllers;
  // Title of the driver's own configuration form set (class driver health), registered
  // with its messages; its GUID is FormSetGuid().
  std::u16string configurationTitle = u"Driver Configuration";
  // Overrides the driver-level answer: an error status, or a status other than the
  // combined one.
  std::optional<EFI_STATUS> driverLevelError;
  std::optional<EFI_DRIVER_HEALTH_STATUS> driverLevelStatus;
  uint32_t bindingVersion = 0x10;
};

// One call into the driver, as logged.
struct HealthCall {
  std::string what;  // "GetHealthStatus", "Repair", "GetDriverName", "GetControllerName",
                     // "GetDriverName2", "GetControllerName2"
  EFI_HANDLE controller = nullptr;
  EFI_HANDLE child = nullptr;
  bool messageListAsked = false;                     // GetHealthStatus: a message-list pointer was passed
  bool formAsked = false;                            // GetHealthStatus: a form-handle pointer was passed
  EFI_DRIVER_HEALTH_REPAIR_NOTIFY notify = nullptr;  // Repair
  std::string language;                              // name queries
};

class HealthDriver : DeviceModel {
 public:
  HealthDriver(Platform &platform, HiiDatabase *database, HealthDriverConfig config);
  // Uninstalls what Install installed.
  ~HealthDriver();

  // Creates the driver handle (binding, health, names), the controller handles and the
  // driver's package list (message strings and its configuration form set).
  // EFI_ALREADY_STARTED when installed; when a step fails, nothing of the driver is left.
  EFI_STATUS Install();
  // Stops the controllers it started, removes its package list and everything Install
  // installed. EFI_NOT_FOUND when not installed.
  EFI_STATUS Uninstall();
  // ConnectController on each of the driver's controllers.
  void ConnectControllers();

  EFI_HANDLE Handle() const { return handle_; }
  EFI_DRIVER_HEALTH_PROTOCOL *Protocol() { return &health_.protocol; }
  EFI_HII_HANDLE PackageList() const { return hii_; }
  EFI_GUID FormSetGuid() const;
  size_t ControllerCount() const { return controllers_.size(); }
  EFI_HANDLE Controller(size_t index) const { return controllers_[index].handle; }
  // Children exist while their controller is started; null otherwise.
  EFI_HANDLE Child(size_t controller, size_t index) const;
  // String identifier of message `index` of controller `controller` (child: -1 for the
  // controller itself).
  EFI_STRING_ID MessageString(size_t controller, int child, size_t index) const;
  // Times Start succeeded on controller `index`.
  int Starts(size_t index) const { return controllers_[index].starts; }

  const std::vector<HealthCall> &Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  // Status of the pair as it would be reported now.
  EFI_DRIVER_HEALTH_STATUS CurrentStatus(size_t controller, int child = -1) const;

 private:
  struct Pair {
    HealthAnswer answer;
    std::vector<EFI_STRING_ID> messageIds;
  };
  struct ControllerState {
    HealthControllerConfig config;
    EFI_HANDLE handle = nullptr;
    Pair self;
    std::vector<Pair> children;
    std::vector<EFI_HANDLE> childHandles;  // while started
    bool started = false;
    int starts = 0;
  };
  template <class P>
  using Record = ProtocolRecord<P, HealthDriver>;

  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *Remaining);
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *Remaining);
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Children,
                                EFI_HANDLE *ChildBuffer);
  static EFI_STATUS EFIAPI GetHealthStatus(EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                           EFI_DRIVER_HEALTH_STATUS *Status, EFI_DRIVER_HEALTH_HII_MESSAGE **Messages,
                                           EFI_HII_HANDLE *FormHiiHandle);
  static EFI_STATUS EFIAPI Repair(EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                  EFI_DRIVER_HEALTH_REPAIR_NOTIFY Notify);
  // The two component-name protocols share a layout and differ in their language codes
  // (ISO 639-2 for the first, RFC 4646 for the second): one body each serves both.
  template <class NameProtocol>
  static EFI_STATUS EFIAPI GetDriverName(NameProtocol *This, const CHAR8 *Language, CHAR16 **Name);
  template <class NameProtocol>
  static EFI_STATUS EFIAPI GetControllerName(NameProtocol *This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                             const CHAR8 *Language, CHAR16 **Name);
  template <class NameProtocol>
  void FillNameRecord(Record<NameProtocol> &record, const std::string &languages);

  ControllerState *FindController(EFI_HANDLE handle);
  // The pair (controller, child) names, or null when the driver does not manage it.
  Pair *FindPair(EFI_HANDLE controller, EFI_HANDLE child);
  EFI_STATUS StartController(ControllerState &c);
  EFI_STATUS StopChildren(ControllerState &c);
  EFI_STATUS RegisterPackages();
  std::vector<uint8_t> ControllerPath(const ControllerState &c) const;
  // The text of `names` in `language` (RFC 4646, or ISO 639-2 when iso is set).
  static const std::u16string *NameIn(const std::vector<Translation> &names, const CHAR8 *language, bool iso);

  HiiDatabase *database_;
  HealthDriverConfig config_;
  Record<EFI_DRIVER_BINDING_PROTOCOL> binding_;
  Record<EFI_DRIVER_HEALTH_PROTOCOL> health_;
  Record<EFI_COMPONENT_NAME_PROTOCOL> name1_;
  Record<EFI_COMPONENT_NAME2_PROTOCOL> name2_;
  std::string languages1_;
  std::string languages2_;
  std::vector<ControllerState> controllers_;
  EFI_HANDLE handle_ = nullptr;
  EFI_HII_HANDLE hii_ = nullptr;
  int marker_ = 0;  // the interface of kHealthDeviceProtocolGuid
  std::vector<HealthCall> calls_;
};

// The sample platform's health drivers: healthy; repair required; reconnect required;
// reconnect required on a controller that refuses to be disconnected; reboot required;
// failed with two messages; configuration required with its own form set. Not installed.
std::vector<std::unique_ptr<HealthDriver>> MakeSampleHealthDrivers(Platform &platform, HiiDatabase *database);

}  // namespace vesk::host
