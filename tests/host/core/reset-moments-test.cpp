// A reset ends the boot's machine from every place a driver can call ResetSystem: its
// entry point, a binding's Start and Stop, notifications, a form callback, an image it
// started. The host learns each call as it was made, the non-volatile variables written
// before it reach the next boot and the volatile ones do not, and under LeakSanitizer
// the machine's heap is checked as it ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/boot/screen-console.h"
#include "host/browser/form-browser.h"
#include "host/core/platform.h"
#include "host/hii/hii-database.h"
#include "host/hii/hii-services.h"
#include "host/machine/machine.h"
#include "support/ifr-builder.h"
#include "tests/doubles/machine-run.h"
#include "uefi/uefi.h"

namespace {

using vesk::host::MachineEnd;
using vesk::host::Platform;

// What the driver of the moment resets with: its name, as reset data.
const char *gMoment = nullptr;
// Set by Boot's constructor, before a driver can run. Notifications and binding functions are not
// handed the system table, so they reach it here.
EFI_SYSTEM_TABLE *gSystem = nullptr;
// Must be registered before StartingEntry runs, which starts whatever handle is here.
EFI_HANDLE gSecondImage = nullptr;
// The one controller BindingSupported accepts; it has to be set before ConnectController is
// called.
EFI_HANDLE gController = nullptr;

// The data size includes the terminator, so "Start" is sent as six bytes, and the test expects the
// same six back. ResetSystem must not return: going on to the builtin is undefined behaviour.
[[noreturn]] void ResetNow() {
  gSystem->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, std::strlen(gMoment) + 1, gMoment);
  __builtin_unreachable();
}

EFI_STATUS EFIAPI ResettingEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { ResetNow(); }

// The reset happens two images deep, inside this StartImage call. The status matters only if the
// second image comes back.
EFI_STATUS EFIAPI StartingEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system) {
  return system->BootServices->StartImage(gSecondImage, nullptr, nullptr) == EFI_SUCCESS && image != nullptr
             ? EFI_SUCCESS
             : EFI_LOAD_ERROR;
}

VOID EFIAPI ResettingNotify(EFI_EVENT, VOID *) { ResetNow(); }

// A binding that takes the controller's device path by driver; Start or Stop resets.
struct Binding {
  EFI_DRIVER_BINDING_PROTOCOL protocol{};
  // True resets in Start. False lets Start succeed, so that the binding manages the controller and
  // Stop has something to end.
  bool resetInStart = false;
};
Binding gBinding;

EFI_STATUS EFIAPI BindingSupported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  return controller == gController ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// The device path is opened by driver before any reset, so the machine ends with that open record
// in place. The record also makes this driver one that DisconnectController has to stop.
EFI_STATUS EFIAPI BindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  void *path = nullptr;
  EFI_STATUS status =
      gSystem->BootServices->OpenProtocol(controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path, This->DriverBindingHandle,
                                          controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (status != EFI_SUCCESS) return status;
  if (gBinding.resetInStart) ResetNow();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BindingStop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *) { ResetNow(); }

// Only opening the form resets; other actions are declined.
EFI_STATUS EFIAPI ResettingCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION action, EFI_QUESTION_ID,
                                    UINT8, EFI_IFR_TYPE_VALUE *, EFI_BROWSER_ACTION_REQUEST *) {
  if (action == EFI_BROWSER_ACTION_FORM_OPEN) ResetNow();
  return EFI_UNSUPPORTED;
}

// The form set built below declares no variable store, so there is no configuration to extract or
// route.
EFI_STATUS EFIAPI NoConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const CHAR16 *, EFI_STRING *, EFI_STRING *) {
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI NoRoute(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const CHAR16 *, EFI_STRING *) {
  return EFI_NOT_FOUND;
}

constexpr EFI_GUID kFormSetGuid = {0x7E5E7000, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x01}};
// Serves twice: as the vendor GUID in the controller's device path and as the protocol whose
// installation triggers a notification.
constexpr EFI_GUID kVendorGuid = {0x7E5E7000, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x02}};

// Device path nodes are walked by their lengths, so the end node must follow the 20-byte vendor
// node without padding.
struct VendorPath {
  VENDOR_DEVICE_PATH node;
  EFI_DEVICE_PATH_PROTOCOL end;
} __attribute__((packed));

// Each length is two bytes, low byte first, and covers the node's own header: {20, 0} for the
// vendor node and {4, 0} for the end node.
constexpr VendorPath kControllerPath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, kVendorGuid},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

// The handle carries the device path that BindingStart opens. EXPECT is used because ASSERT cannot
// return from a function with a result.
EFI_HANDLE NewController(Platform &platform) {
  EFI_HANDLE controller = nullptr;
  EXPECT_EQ(platform.CreateDeviceHandle(&kControllerPath.node.Header, &controller), EFI_SUCCESS);
  return controller;
}

// The image is registered only to give the binding an image handle. It is not started, so
// ResettingEntry does not run here.
EFI_HANDLE InstallBinding(Platform &platform, bool resetInStart) {
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(platform.RegisterHostImage(ResettingEntry, &image), EFI_SUCCESS);
  gBinding.protocol = {BindingSupported, BindingStart, BindingStop, 0x10, image, image};
  gBinding.resetInStart = resetInStart;
  EXPECT_EQ(platform.InstallProtocol(&image, EFI_DRIVER_BINDING_PROTOCOL_GUID, &gBinding.protocol), EFI_SUCCESS);
  return image;
}

void ResetInEntryPoint(Platform &platform) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(platform.RegisterHostImage(ResettingEntry, &image), EFI_SUCCESS);
  platform.StartImage(image);
}

void ResetInAnImageAnotherStarted(Platform &platform) {
  EFI_HANDLE first = nullptr;
  // Both images are registered before the first starts, because StartingEntry reads gSecondImage
  // as it runs.
  ASSERT_EQ(platform.RegisterHostImage(ResettingEntry, &gSecondImage), EFI_SUCCESS);
  ASSERT_EQ(platform.RegisterHostImage(StartingEntry, &first), EFI_SUCCESS);
  platform.StartImage(first);
}

void ResetInStart(Platform &platform) {
  InstallBinding(platform, true);
  gController = NewController(platform);
  platform.BootServices()->ConnectController(gController, nullptr, nullptr, TRUE);
}

void ResetInStop(Platform &platform) {
  InstallBinding(platform, false);
  gController = NewController(platform);
  // This must succeed, or there would be no managed controller for DisconnectController to stop.
  ASSERT_EQ(platform.BootServices()->ConnectController(gController, nullptr, nullptr, TRUE), EFI_SUCCESS);
  platform.BootServices()->DisconnectController(gController, nullptr, nullptr);
}

void ResetInASignalledNotification(Platform &platform) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(platform.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ResettingNotify, nullptr, &event),
            EFI_SUCCESS);
  // The caller runs below TPL_CALLBACK, so the notification runs, and resets, inside this call.
  platform.BootServices()->SignalEvent(event);
}

// Pending at TPL_NOTIFY; RestoreTPL runs it.
void ResetInANotificationRunByRestoreTpl(Platform &platform) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(platform.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ResettingNotify, nullptr, &event),
            EFI_SUCCESS);
  // TPL_NOTIFY is above TPL_CALLBACK, so the notification is held back. SignalEvent therefore
  // returns normally, and the reset comes from within RestoreTPL.
  EFI_TPL old = platform.BootServices()->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(platform.BootServices()->SignalEvent(event), EFI_SUCCESS);
  platform.BootServices()->RestoreTPL(old);
}

void ResetInAProtocolNotification(Platform &platform) {
  EFI_EVENT event = nullptr;
  void *registration = nullptr;
  ASSERT_EQ(platform.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ResettingNotify, nullptr, &event),
            EFI_SUCCESS);
  // Registered before the protocol is installed, so that the installation below is what signals
  // the event.
  ASSERT_EQ(platform.BootServices()->RegisterProtocolNotify(&kVendorGuid, event, &registration), EFI_SUCCESS);
  // Only the address serves, as a non-null interface.
  static int anything;
  EFI_HANDLE handle = nullptr;
  platform.InstallProtocol(&handle, kVendorGuid, &anything);
}

// Keys for a browser that never needs one: the callback resets before the form shows.
class NoKeys : public vesk::host::Console {
 public:
  void Show(const vesk::host::Screen &) override {}
  vesk::host::Key ReadKey() override { return {vesk::host::Key::kEnd}; }
  void Note(const std::string &) override {}
};

void ResetInAFormCallback(Platform &platform) {
  using namespace ifr;
  // One form with one action question. The callback flag matters: it tells the browser to call the
  // driver's Callback for that question.
  constexpr auto kForms = FormsPackage(Scope(
      FormSet(kFormSetGuid, 0, 0), Scope(Form(1, 0), Action({.QuestionId = 1, .Flags = EFI_IFR_FLAG_CALLBACK}, 0))));
  // Room for the list header, which is filled in last because it holds the total length.
  std::vector<uint8_t> list(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  list.insert(list.end(), kForms.Data, kForms.Data + sizeof kForms.Data);
  // The end package is a bare four-byte header: a 24-bit length, low byte first, then the type, so
  // 4, 0, 0 and the end type.
  list.insert(list.end(), {sizeof(EFI_HII_PACKAGE_HEADER), 0, 0, EFI_HII_PACKAGE_END});
  EFI_HII_PACKAGE_LIST_HEADER header{kFormSetGuid, static_cast<UINT32>(list.size())};
  std::memcpy(list.data(), &header, sizeof header);

  std::unique_ptr<vesk::host::HiiServices> hii = vesk::host::InstallHiiServices(platform);
  ASSERT_NE(hii, nullptr);
  vesk::host::FormBrowser browser(platform);
  ASSERT_EQ(browser.Install(), EFI_SUCCESS);
  NoKeys keys;
  browser.SetConsole(&keys);
  // Static because the platform keeps pointing at it after this function's locals would be gone.
  // The members are extract, route and callback, in that order.
  static EFI_HII_CONFIG_ACCESS_PROTOCOL access{NoConfig, NoRoute, ResettingCallback};
  EFI_HANDLE driver = NewController(platform);
  ASSERT_EQ(platform.InstallProtocol(&driver, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &access), EFI_SUCCESS);
  EFI_HII_DATABASE_PROTOCOL *db = hii->Database().Protocol();
  EFI_HII_HANDLE form = nullptr;
  // The package list is tied to the handle that carries the config access protocol, which is how
  // the browser gets from the form to ResettingCallback.
  ASSERT_EQ(db->NewPackageList(db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), driver, &form),
            EFI_SUCCESS);
  EFI_FORM_BROWSER2_PROTOCOL *fb = browser.Protocol();
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  fb->SendForm(fb, &form, 1, &kFormSetGuid, 0, nullptr, &request);
}

constexpr EFI_GUID kVariableGuid = {0x7E5E7000, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x03}};
CHAR16 kKept[] = u"WrittenBeforeTheReset";
CHAR16 kGone[] = u"VolatileBeforeTheReset";

// A boot of a machine on the variable store in `nvram`.
struct Boot {
  // The platform member is built before this body runs. The store is bound before any variable is
  // written, and gSystem is renewed because each boot has its own system table.
  explicit Boot(const std::string &nvram) {
    EXPECT_EQ(platform.BindVariableFile(nvram), EFI_SUCCESS);
    gSystem = platform.SystemTable();
  }
  Platform platform;
};

TEST(ResetMoments, EachEndsTheMachineWithItsCallAndTheStoreGoesToTheNextBoot) {
  struct Case {
    // Names the case in failure messages and also travels as the reset data, which shows that the
    // recorded call is this case's own.
    const char *moment;
    void (*drive)(Platform &);
  };
  const Case cases[] = {
      {"entry point", ResetInEntryPoint},
      {"StartImage of another image", ResetInAnImageAnotherStarted},
      {"Start", ResetInStart},
      {"Stop", ResetInStop},
      {"a signalled notification", ResetInASignalledNotification},
      {"a notification RestoreTPL runs", ResetInANotificationRunByRestoreTpl},
      {"a protocol notification", ResetInAProtocolNotification},
      {"a form callback", ResetInAFormCallback},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.moment);
    char nvram[] = "/tmp/vesk-reset-moment-XXXXXX";
    const int fd = mkstemp(nvram);
    ASSERT_GE(fd, 0);
    close(fd);
    // Only the unique name is wanted; the first boot starts with no store file.
    std::remove(nvram);
    // gMoment points into this string, so it has to outlive the machine run; it is also what the
    // recorded data is compared with.
    const std::string text = c.moment;
    gMoment = text.c_str();

    const MachineEnd end = vesk::test::RunInMachine([&] {
      // Built inside the machine, so the platform is still alive when the driver resets.
      Boot boot(nvram);
      UINT32 value = 0x5EED;
      EFI_RUNTIME_SERVICES *rt = boot.platform.RuntimeServices();
      ASSERT_EQ(rt->SetVariable(kKept, const_cast<EFI_GUID *>(&kVariableGuid),
                                EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof value, &value),
                EFI_SUCCESS);
      // Without the non-volatile attribute this variable belongs to this boot only, and the next
      // boot must not find it.
      ASSERT_EQ(rt->SetVariable(kGone, const_cast<EFI_GUID *>(&kVariableGuid), EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                sizeof value, &value),
                EFI_SUCCESS);
      c.drive(boot.platform);
      // Reached if the drive function returns, either because nothing reset or because one of its
      // own assertions ended it early.
      ADD_FAILURE() << "the driver came back from ResetSystem";
    });
    const vesk::host::ResetRecord *reset = vesk::test::ResetOf(end);
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ(reset->type, EfiResetCold);
    EXPECT_EQ(std::string(reset->data.begin(), reset->data.end()), text + '\0');

    // A second boot on the same path shares only the file with the first, so what it reads was
    // saved before the reset.
    const MachineEnd next = vesk::test::RunInMachine([&] {
      Boot boot(nvram);
      UINT32 value = 0;
      UINTN size = sizeof value;
      EFI_RUNTIME_SERVICES *rt = boot.platform.RuntimeServices();
      EXPECT_EQ(rt->GetVariable(kKept, const_cast<EFI_GUID *>(&kVariableGuid), nullptr, &size, &value), EFI_SUCCESS);
      EXPECT_EQ(value, 0x5EEDu);
      EXPECT_EQ(rt->GetVariable(kGone, const_cast<EFI_GUID *>(&kVariableGuid), nullptr, &size, &value), EFI_NOT_FOUND);
    });
    // No driver resets in this boot, so it must end by the function returning.
    EXPECT_EQ(next.how, MachineEnd::How::kReturned);
    std::remove(nvram);
  }
}

}  // namespace
