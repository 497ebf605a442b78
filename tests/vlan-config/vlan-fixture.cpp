/*
 * Gives tests a simulated platform on which the VLAN driver can be loaded, bound to made-up
 * network interfaces and driven through its form. A test loads the image, adds an interface and
 * connects it, which gives the controller a context whose form protocol can then be called. Form
 * data goes through the simulated browser's storage, while prompts and checkboxes are read back
 * from the published package lists. The driver's state is process-wide, so it is reset around
 * every harness. A separate witness binding records which controllers a connect offers to drivers.
 */
#include "vlan-fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "host/browser-hii/form-browser-hii.h"
#include "host/ifr/ifr-parser.h"
#include "support/config-strings.h"
#include "support/memory.h"
#include "support/platform-binding.h"
#include "vlan-config/driver-binding.h"

namespace vesk::test {

using vesk::host::NetworkInterface;
using vesk::host::NetworkInterfaceOptions;

namespace {
// The binding's functions are static and receive no witness, so Supported finds its object here;
// only one witness can be live at a time.
ConnectWitness *activeWitness = nullptr;
}

std::u16string Text(const CHAR16 *text) { return text == nullptr ? u"" : std::u16string(text); }

// Takes ownership of pool text: the copy is made before the free, and the caller's pointer is dead
// afterwards. Null gives an empty string.
std::u16string TakeText(CHAR16 *text) {
  std::u16string copy = Text(text);
  PoolFree(text);
  return copy;
}

// ---- ConnectWitness ------------------------------------------------------------------

ConnectWitness::ConnectWitness(vesk::host::Platform &platform)
    : binding_{Supported, Refuse, Stop, 0x0F, nullptr, nullptr}, platform_(platform) {
  activeWitness = this;
  EXPECT_EQ(platform.InstallProtocol(&handle_, EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding_), EFI_SUCCESS);
  // Installing the protocol fills in handle_, so these two fields can only be set afterwards.
  binding_.ImageHandle = handle_;
  binding_.DriverBindingHandle = handle_;
}

ConnectWitness::~ConnectWitness() {
  // Withdrawn before the pointer is cleared, as a connect in between would reach Supported with no
  // witness.
  platform_.UninstallProtocol(handle_, EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding_);
  activeWitness = nullptr;
}

bool ConnectWitness::Offered(EFI_HANDLE handle) const {
  return std::find(offered.begin(), offered.end(), handle) != offered.end();
}

// Notes the controller and declines it, so the witness never binds anything. A controller offered
// twice is recorded twice.
EFI_STATUS EFIAPI ConnectWitness::Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                            EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  activeWitness->offered.push_back(Controller);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ConnectWitness::Refuse(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ConnectWitness::Stop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *) {
  return EFI_SUCCESS;
}

// ---- VlanHarness ---------------------------------------------------------------------

VlanHarness::VlanHarness(bool storageBrowser) {
  // Each test is a freshly loaded image.
  ResetPlatformBinding();
  ResetBrowserStorageCache();
  ResetVlanConfigState();
  hii = vesk::host::InstallHiiServices(platform);
  EXPECT_NE(hii, nullptr);
  if (!storageBrowser) return;
  EXPECT_EQ(browser.Install(), EFI_SUCCESS);
  // Zeroed storage of exactly the structure's size, which Storage() needs to copy it back.
  browser.SetStorage(VLAN_FORMSET_GUID, VLAN_STORAGE_NAME, Bytes(sizeof(VlanNvData), 0));
  browser.SetFormsOpen(true);
}

// The body runs before the members are destroyed, so the driver's globals are cleared while the
// platform still exists.
VlanHarness::~VlanHarness() {
  ResetPlatformBinding();
  ResetBrowserStorageCache();
  ResetVlanConfigState();
}

EFI_STATUS VlanHarness::Load() {
  EFI_STATUS status = platform.RegisterHostImage(VlanConfigEntry, &image);
  if (status != EFI_SUCCESS) return status;
  return platform.StartImage(image);
}

EFI_STATUS VlanHarness::Unload() { return platform.UnloadImage(image); }

std::unique_ptr<NetworkInterface> VlanHarness::AddInterface(int n, NetworkInterfaceOptions options) {
  // Overrides the caller's MAC and PCI device so that interfaces differ by n: 1 gives a last byte
  // of A1 and device 3. Beyond 95 the last byte wraps.
  options.mac = {0x00, 0x50, 0x56, 0xC0, 0x00, static_cast<uint8_t>(0xA0 + n)};
  options.pciDevice = static_cast<uint8_t>(2 + n);
  auto nic = std::make_unique<NetworkInterface>(platform, options);
  EXPECT_EQ(nic->Install(), EFI_SUCCESS);
  return nic;
}

EFI_STATUS VlanHarness::Connect(EFI_HANDLE controller) {
  // TRUE makes the connect recursive, so handles created below the controller are connected too.
  return platform.BootServices()->ConnectController(controller, nullptr, nullptr, TRUE);
}

EFI_STATUS VlanHarness::Disconnect(EFI_HANDLE controller) {
  return platform.BootServices()->DisconnectController(controller, nullptr, nullptr);
}

EFI_DRIVER_BINDING_PROTOCOL *VlanHarness::Binding() {
  return static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(platform.GetInterface(image, EFI_DRIVER_BINDING_PROTOCOL_GUID));
}

VlanControllerContext *VlanHarness::Context(EFI_HANDLE controller) const {
  return static_cast<VlanControllerContext *>(platform.GetInterface(controller, VLAN_CONTEXT_GUID));
}

std::u16string VlanHarness::String(EFI_HII_HANDLE list, EFI_STRING_ID id) const {
  EFI_HII_STRING_PROTOCOL *strings = PlatformBinding.HiiString;
  UINTN size = 0;
  CHAR16 probe[1];
  // An empty buffer makes GetString report the size in bytes. Ten bytes then give 10 / 2 + 1 = 6
  // characters, the spare one staying zero as a terminator. A failed lookup reads as empty text.
  if (strings->GetString(strings, "en-US", list, id, probe, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return u"";
  std::vector<CHAR16> buffer(size / sizeof(CHAR16) + 1);
  if (strings->GetString(strings, "en-US", list, id, buffer.data(), &size, nullptr) != EFI_SUCCESS) return u"";
  return buffer.data();
}

std::vector<ListedEntry> VlanHarness::Listed(EFI_HII_HANDLE list) const {
  std::vector<ListedEntry> entries;
  for (const auto &package : vesk::host::browser_hii::FormsPackages(vesk::host::browser_hii::ExportList(list))) {
    vesk::host::IfrParseResult parsed = vesk::host::ParseFormPackage(package.data(), package.size());
    // A parse error fails the test, but whatever was parsed is still collected.
    EXPECT_TRUE(parsed.errors.empty());
    for (const auto &formSet : parsed.formSets) {
      const vesk::host::IfrForm *form = formSet.FindForm(VLAN_LIST_FORM_ID);
      if (form == nullptr) continue;
      for (const auto &statement : form->statements) {
        if (statement.kind != vesk::host::IfrStatementKind::kCheckBox) continue;
        entries.push_back(
            {String(list, statement.prompt), statement.prompt, statement.questionId, statement.varOffset});
      }
    }
  }
  return entries;
}

size_t VlanHarness::PackageListCount() const { return vesk::host::browser_hii::PackageLists().size(); }

void VlanHarness::SetStorage(const VlanNvData &data) {
  Bytes bytes(sizeof data);
  std::memcpy(bytes.data(), &data, sizeof data);
  browser.SetStorage(VLAN_FORMSET_GUID, VLAN_STORAGE_NAME, bytes);
}

VlanNvData VlanHarness::Storage() const {
  VlanNvData data{};
  const Bytes *bytes = browser.EditBuffer(VLAN_FORMSET_GUID, VLAN_STORAGE_NAME);
  EXPECT_NE(bytes, nullptr);
  // Storage that is absent or of another size reads as all zeros.
  if (bytes != nullptr && bytes->size() == sizeof data) std::memcpy(&data, bytes->data(), sizeof data);
  return data;
}

EFI_STATUS VlanHarness::Callback(VlanControllerContext *context, EFI_BROWSER_ACTION action, EFI_QUESTION_ID question,
                                 EFI_BROWSER_ACTION_REQUEST *request) {
  // The value carries no input; what the user entered must be put in place with SetStorage
  // beforehand.
  EFI_IFR_TYPE_VALUE value{};
  return context->FormAccess.Callback(&context->FormAccess, action, question, EFI_IFR_TYPE_ACTION, &value, request);
}

}  // namespace vesk::test
