/*
 * Plays a driver through the Supported, Start and Stop calls of the driver model, steered by the
 * fields of the driver object. Supported only probes, Start takes the lasting BY_DRIVER open and
 * makes the children, and Stop undoes both in separate calls. Install has to come first, because
 * its handle is the agent under which the opens are made and closed.
 */
#include "tests/doubles/fake-driver.h"

#include <algorithm>

namespace vesk::test {

namespace {

FakeDriver *Self(EFI_DRIVER_BINDING_PROTOCOL *This) { return reinterpret_cast<FakeDriver *>(This); }

EFI_BOOT_SERVICES *BS() { return vesk::host::Platform::Current()->BootServices(); }

EFI_STATUS EFIAPI FakeSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  FakeDriver *d = Self(This);
  void *iface = nullptr;
  // Opening BY_DRIVER asks the real question, whether this driver could take the controller now.
  // The open is closed again at once, or the probe itself would count as managing the controller.
  EFI_STATUS status = BS()->OpenProtocol(controller, &d->consumes, &iface, This->DriverBindingHandle, controller,
                                         EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (status != EFI_SUCCESS) return status;
  BS()->CloseProtocol(controller, &d->consumes, This->DriverBindingHandle, controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
  FakeDriver *d = Self(This);
  // Logged before the chosen status is looked at, so a refused Start shows up in the log too.
  if (d->log != nullptr) d->log->push_back(d->name + ".Start");
  if (d->startStatus != EFI_SUCCESS) return d->startStatus;
  void *iface = nullptr;
  EFI_STATUS status = BS()->OpenProtocol(controller, &d->consumes, &iface, This->DriverBindingHandle, controller,
                                         EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (status != EFI_SUCCESS) return status;
  for (int i = 0; i < d->childrenToCreate; ++i) {
    // A null handle makes the install create a new one for each child. The BY_CHILD_CONTROLLER
    // open then links that child to the controller, and all children share one interface address.
    EFI_HANDLE child = nullptr;
    BS()->InstallProtocolInterface(&child, &kChildProtocol, EFI_NATIVE_INTERFACE, &d->childInterface);
    BS()->OpenProtocol(controller, &d->consumes, &iface, This->DriverBindingHandle, child,
                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    d->children[controller].push_back(child);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, UINTN count,
                           EFI_HANDLE *children) {
  FakeDriver *d = Self(This);
  if (d->log != nullptr) d->log->push_back(d->name + ".Stop(" + std::to_string(count) + ")");
  for (UINTN i = 0; i < count && !d->keepsChildren; ++i) {
    BS()->CloseProtocol(controller, &d->consumes, This->DriverBindingHandle, children[i]);
    BS()->UninstallProtocolInterface(children[i], &kChildProtocol, &d->childInterface);
    auto &list = d->children[controller];
    list.erase(std::remove(list.begin(), list.end(), children[i]), list.end());
  }
  // The controller itself is released only by the call with no children: stopping two children
  // logs Stop(2) and keeps the BY_DRIVER open until Stop(0).
  if (count == 0 && !d->stubborn) BS()->CloseProtocol(controller, &d->consumes, This->DriverBindingHandle, controller);
  return EFI_SUCCESS;
}

}  // namespace

FakeDriver::FakeDriver(std::string driverName, UINT32 version, std::vector<std::string> *calls)
    : binding{FakeSupported, FakeStart, FakeStop, version, nullptr, nullptr}, name(std::move(driverName)), log(calls) {}

// Clearing the handle first gives every install a fresh one. The binding's own handle fields can
// be filled only afterwards, when that handle is known.
void FakeDriver::Install(vesk::host::Platform &platform) {
  handle = nullptr;
  platform.BootServices()->InstallProtocolInterface(&handle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                    &binding);
  binding.ImageHandle = handle;
  binding.DriverBindingHandle = handle;
}

}  // namespace vesk::test
