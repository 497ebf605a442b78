// Image services: LoadImage over the PE32+ mapper, StartImage/Exit, UnloadImage, and
// host-linked images that start like loaded ones.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/core/core.h"
#include "host/core/trace.h"
#include "host/device-path/device-path-text.h"
#include "host/device-path/device-path-utils.h"
#include "host/helpers/names.h"
#include "uefi/pe-image.h"

namespace vesk::host {
namespace internal {

namespace {

// Everything that is not an application counts as a driver, which decides in Core::Start whether
// an image stays resident after it succeeds.
bool IsDriverSubsystem(uint16_t subsystem) { return subsystem != EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION; }

EFI_STATUS MapChecked(const void *data, size_t size, std::unique_ptr<MappedImage> *out) {
  if (data == nullptr || size == 0) return EFI_LOAD_ERROR;
  std::unique_ptr<MappedImage> mapped;
  // MapPeImage refuses any subsystem but an EFI application's or driver's.
  EFI_STATUS status = MapPeImage(static_cast<const uint8_t *>(data), size, &mapped);
  if (EFI_ERROR(status)) return status;
  *out = std::move(mapped);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LoadImageService(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *devicePath,
                                   VOID *source, UINTN size, EFI_HANDLE *imageHandle) {
  C().CheckLevel("LoadImage", kBelowCallback);
  Core &c = C();
  if (imageHandle == nullptr || c.LookupImage(parent) == nullptr) return EFI_INVALID_PARAMETER;
  // Only memory loads exist here: the simulator publishes no file systems or load-file
  // protocols for a path to lead to.
  if (source == nullptr) return EFI_NOT_FOUND;
  std::unique_ptr<MappedImage> mapped;
  EFI_STATUS status = MapChecked(source, size, &mapped);
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE device = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *filePath = devicePath;
  if (devicePath != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *rest = devicePath;
    if (c.bootServices.LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &rest, &device) == EFI_SUCCESS) {
      filePath = rest;
    } else {
      device = nullptr;
    }
  }
  return c.CreateImage(parent, std::move(mapped), nullptr, device, filePath, devicePath, imageHandle);
}

EFI_STATUS EFIAPI StartImageService(EFI_HANDLE imageHandle, UINTN *exitDataSize, CHAR16 **exitData) {
  C().CheckLevel("StartImage", kBelowCallback);
  return C().Start(imageHandle, exitDataSize, exitData);
}

EFI_STATUS EFIAPI ExitService(EFI_HANDLE imageHandle, EFI_STATUS exitStatus, UINTN exitDataSize, CHAR16 *exitData) {
  C().CheckLevel("Exit", kAtMostCallback);
  Core &c = C();
  ImageRecord *image = c.LookupImage(imageHandle);
  if (image == nullptr) return EFI_INVALID_PARAMETER;
  if (!image->started) {
    c.RemoveImage(image);
    return EFI_SUCCESS;
  }
  if (c.runningImages.empty() || c.runningImages.back() != image) return EFI_INVALID_PARAMETER;
  image->exitStatus = exitStatus;
  image->exitData = exitData;
  image->exitDataSize = exitData == nullptr ? 0 : exitDataSize;
  siglongjmp(image->exitPoint, 1);
}

EFI_STATUS EFIAPI UnloadImageService(EFI_HANDLE imageHandle) {
  C().CheckLevel("UnloadImage", kAtMostCallback);
  return C().Unload(imageHandle);
}

}  // namespace

// The handle is checked first and then looked up among the images, so a live handle that is not an
// image gives null. The images map owns the record: the pointer is good until RemoveImage erases
// it.
ImageRecord *Core::LookupImage(EFI_HANDLE handle) const {
  HandleRecord *h = Lookup(handle);
  if (h == nullptr) return nullptr;
  auto it = images.find(h);
  return it == images.end() ? nullptr : it->second.get();
}

// Builds the record for both kinds of image: a mapped one brings its own entry point and address
// range, while a host-linked one has a null mapped and uses entry. A host-linked image is treated
// as a boot service driver, so it stays resident when it succeeds.
EFI_STATUS Core::CreateImage(EFI_HANDLE parent, std::unique_ptr<MappedImage> mapped, EFI_IMAGE_ENTRY_POINT entry,
                             EFI_HANDLE deviceHandle, const EFI_DEVICE_PATH_PROTOCOL *filePath,
                             const EFI_DEVICE_PATH_PROTOCOL *fullPath, EFI_HANDLE *out) {
  auto image = std::make_unique<ImageRecord>();
  image->subsystem = mapped ? mapped->subsystem : EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  bool application = image->subsystem == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION;
  bool runtime = image->subsystem == EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER;
  EFI_LOADED_IMAGE_PROTOCOL &li = image->loaded;
  li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li.ParentHandle = parent;
  li.SystemTable = &systemTable;
  li.DeviceHandle = deviceHandle;
  // The record keeps its own bytes, and li.FilePath points into them, so the caller's path may go
  // away after this call. The record lives on the heap, so these pointers survive the move into
  // images.
  image->filePath = DevicePathBytes(filePath);
  li.FilePath =
      image->filePath.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(image->filePath.data());
  li.ImageCodeType = application ? EfiLoaderCode : runtime ? EfiRuntimeServicesCode : EfiBootServicesCode;
  li.ImageDataType = application ? EfiLoaderData : runtime ? EfiRuntimeServicesData : EfiBootServicesData;
  if (mapped) {
    li.ImageBase = mapped->base;
    li.ImageSize = mapped->size;
    // The range is half-open: base 0x10000 with size 0x3000 covers 0x10000 up to but not including
    // 0x13000. WithdrawProtocolsInto uses it to tell which pointers lead into the image.
    image->codeLow = reinterpret_cast<uintptr_t>(mapped->base);
    image->codeHigh = image->codeLow + mapped->size;
    image->entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(static_cast<uint8_t *>(mapped->base) + mapped->entryRva);
  } else {
    image->entry = entry;
  }
  image->mapped = std::move(mapped);
  image->imageDevicePath = DevicePathBytes(fullPath);

  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = Install(&handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &image->loaded, false);
  // On failure the local unique_ptr frees the record and its mapping, and *out is left untouched.
  if (EFI_ERROR(status)) return status;
  // Without a known path the protocol is still there, with no interface behind it.
  void *path = image->imageDevicePath.empty() ? nullptr : image->imageDevicePath.data();
  Install(&handle, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, path, false);
  image->handle = static_cast<HandleRecord *>(handle);
  // std::move is only a cast here; the record changes owner inside the assignment, after
  // image->handle has been read as the key.
  images[image->handle] = std::move(image);
  // Notifications wait until the record is in images, so that code they trigger can already find
  // this handle through LookupImage.
  NotifyInstalled(static_cast<HandleRecord *>(handle), EFI_LOADED_IMAGE_PROTOCOL_GUID);
  NotifyInstalled(static_cast<HandleRecord *>(handle), EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID);
  *out = handle;
  return EFI_SUCCESS;
}

EFI_STATUS Core::Start(EFI_HANDLE handle, UINTN *exitDataSize, CHAR16 **exitData) {
  ImageRecord *image = LookupImage(handle);
  if (image == nullptr || image->started || image->entry == nullptr) return EFI_INVALID_PARAMETER;
  image->started = true;
  image->running = true;
  image->exitData = nullptr;
  image->exitDataSize = 0;
  runningImages.push_back(image);
  const uint64_t keyBefore = modificationKey;
  // Exit() comes back here through siglongjmp from inside the image; only the record
  // (not locals of this frame) carries state across the jump.
  image->startTpl = currentTpl;
  static constexpr TraceParam kEntryParams[] = {{"ImageHandle", TraceKind::kHandle},
                                                {"SystemTable", TraceKind::kPointer}};
  const uint64_t entryValues[] = {TraceValue(handle), TraceValue(&systemTable)};
  TracedCall entryCall(*this, image->mapped ? handle : nullptr, false, "entry point", kEntryParams, entryValues, 2);
  // An Exit() jumps over the trace thunks under way; what they would have put back is
  // kept in the record.
  image->tracedCallerAtStart = tracedCaller;
  image->traceDepthAtStart = tracer != nullptr ? tracer->depth : 0;
  if (sigsetjmp(image->exitPoint, 0) == 0) {
    image->exitStatus = image->entry(handle, &systemTable);
  }
  tracedCaller = image->tracedCallerAtStart;
  if (tracer != nullptr) tracer->depth = image->traceDepthAtStart;
  entryCall.End(TraceResult::kStatus, image->exitStatus);
  // Exit() counts as returning from the entry point.
  CheckReturnLevel(image->startTpl, "an image entry point");
  runningImages.erase(std::find(runningImages.begin(), runningImages.end(), image));
  image->running = false;
  EFI_STATUS status = image->exitStatus;
  if (exitData != nullptr) {
    *exitData = image->exitData;
    if (exitDataSize != nullptr) *exitDataSize = image->exitDataSize;
  } else if (image->exitData != nullptr) {
    Free(image->exitData);
  }
  image->exitData = nullptr;

  // An application always goes; a driver stays resident unless it failed.
  if (!IsDriverSubsystem(image->subsystem) || EFI_ERROR(status)) {
    RemoveImage(image);
    return status;
  }
  // Handles the driver created or changed get connected before StartImage returns, as
  // older drivers expect.
  std::vector<HandleRecord *> touched;
  for (HandleRecord *h : handles) {
    if (h->modifiedKey > keyBefore) touched.push_back(h);
  }
  for (HandleRecord *h : touched) {
    if (h->alive) Connect(h, nullptr, nullptr, true);
  }
  return status;
}

std::string ImageDisplayName(const ImageRecord &image) {
  // The name the host gave it (the trace's), else the text of its device path.
  if (!image.name.empty()) return image.name;
  if (!image.imageDevicePath.empty()) {
    auto text =
        DevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(image.imageDevicePath.data()), true);
    if (text && !text->empty()) return std::string(text->begin(), text->end());
  }
  char base[32];
  std::snprintf(base, sizeof base, "at 0x%llx", static_cast<unsigned long long>(image.codeLow));
  return base;
}

// A record left behind by an image points into it when it lies in the image's memory,
// or when it is a pool block whose first pointer-sized fields hold addresses inside the
// image: the usual private context, a signature or a link and then the protocol's
// functions. Only the first kPointerFieldsLooked fields are read, and never past the
// pool block the record lies in.
constexpr size_t kPointerFieldsLooked = 4;

void Core::WithdrawProtocolsInto(ImageRecord *image) {
  if (image->codeLow == image->codeHigh) return;  // host-linked: nothing is unmapped
  auto inside = [image](uintptr_t address) { return address >= image->codeLow && address < image->codeHigh; };
  // Pool blocks by address, to find the one a record lies in.
  std::vector<std::pair<uintptr_t, size_t>> blocks;
  blocks.reserve(pool.size());
  for (const auto &[address, block] : pool) blocks.emplace_back(reinterpret_cast<uintptr_t>(address), block.size);
  std::sort(blocks.begin(), blocks.end());
  // "" when the record does not point into the image, else how it does.
  auto pointsInto = [&](const void *record) -> std::string {
    const auto address = reinterpret_cast<uintptr_t>(record);
    if (inside(address)) return "in it";
    auto next = std::upper_bound(blocks.begin(), blocks.end(), std::make_pair(address, SIZE_MAX));
    if (next == blocks.begin()) return "";
    const auto &[start, size] = *std::prev(next);
    if (address - start >= size) return "";
    const size_t fields = std::min(kPointerFieldsLooked, (start + size - address) / sizeof(uintptr_t));
    for (size_t i = 0; i < fields; ++i) {
      uintptr_t field = 0;
      std::memcpy(&field, reinterpret_cast<const uint8_t *>(address) + i * sizeof field, sizeof field);
      if (inside(field)) return "in pool, holding addresses in it";
    }
    return "";
  };
  std::vector<HandleRecord *> emptied;
  for (HandleRecord *h : handles) {
    auto &list = h->protocols;
    for (auto it = list.begin(); it != list.end();) {
      const std::string how = pointsInto((*it)->interface);
      if (how.empty()) {
        ++it;
        continue;
      }
      Fault("image " + ImageDisplayName(*image) + " went with its " + ProtocolName(*(*it)->guid) +
            " still installed on handle #" + std::to_string(h->serial) + " (the interface lies " + how + ")");
      (*it)->interned->holders.erase(h->serial);
      it = list.erase(it);
      h->modifiedKey = ++modificationKey;
    }
    if (list.empty() && h != image->handle) emptied.push_back(h);
  }
  for (HandleRecord *h : emptied) DestroyHandle(h);
  // An event left open would call into the freed image at its next signal or timer.
  for (const auto &e : allEvents) {
    if (!e->alive || !inside(reinterpret_cast<uintptr_t>(e->notify))) continue;
    Fault("image " + ImageDisplayName(*image) + " went with an event still open whose notification function is in it");
    CloseEvent(e.get());
  }
  // A table would hand its next reader the freed image. Its removal is announced to the
  // table's event group as any removal is (the image's own events are closed by now).
  std::vector<EFI_GUID> tables;
  for (const EFI_CONFIGURATION_TABLE &t : configurationTables) {
    const std::string how = pointsInto(t.VendorTable);
    if (how.empty()) continue;
    Fault("image " + ImageDisplayName(*image) + " went with configuration table " + GuidText(t.VendorGuid) +
          " still installed (the table lies " + how + ")");
    tables.push_back(t.VendorGuid);
  }
  for (const EFI_GUID &guid : tables) SetConfigurationTable(&guid, nullptr);
}

void Core::RemoveImage(ImageRecord *image) {
  // Kept in a local because it is needed as the key for the final erase. That erase must come
  // last: the steps before it still use the record, and image dangles afterwards.
  HandleRecord *h = image->handle;
  // Firmware frees the image's memory and leaves such protocols (and events) behind, for
  // the next caller to jump into freed memory. The platform reports each one, then takes
  // it out so that nothing later calls into the unmapped image.
  WithdrawProtocolsInto(image);
  CloseOpensByAgent(h);
  DestroyHandle(h);
  images.erase(h);  // unmaps the image
}

EFI_STATUS Core::Unload(EFI_HANDLE handle) {
  ImageRecord *image = LookupImage(handle);
  if (image == nullptr) return EFI_INVALID_PARAMETER;
  if (handle == firmwareImage) return EFI_UNSUPPORTED;
  if (!image->started) {
    RemoveImage(image);
    return EFI_SUCCESS;
  }
  if (image->loaded.Unload == nullptr) return EFI_UNSUPPORTED;
  static constexpr TraceParam kUnloadParams[] = {{"ImageHandle", TraceKind::kHandle}};
  const uint64_t unloadValues[] = {TraceValue(handle)};
  TracedCall unloadCall(*this, ImageAt(reinterpret_cast<const void *>(image->loaded.Unload)), false, "unload handler",
                        kUnloadParams, unloadValues, 1);
  const EFI_TPL level = currentTpl;
  EFI_STATUS status = image->loaded.Unload(handle);
  unloadCall.End(TraceResult::kStatus, status);
  CheckReturnLevel(level, "an unload handler");
  if (EFI_ERROR(status)) return status;
  image = LookupImage(handle);
  if (image != nullptr) RemoveImage(image);
  return EFI_SUCCESS;
}

void FillImageServices(EFI_BOOT_SERVICES &bs) {
  bs.LoadImage = LoadImageService;
  bs.StartImage = StartImageService;
  bs.Exit = ExitService;
  bs.UnloadImage = UnloadImageService;
}

}  // namespace internal

EFI_STATUS Platform::LoadImageFromBuffer(const void *data, size_t size, EFI_HANDLE deviceHandle,
                                         const EFI_DEVICE_PATH_PROTOCOL *filePath, EFI_HANDLE *image) {
  internal::Core &c = *core_;
  if (image == nullptr) return EFI_INVALID_PARAMETER;
  // A null device is allowed and means the image has no known device.
  if (deviceHandle != nullptr && c.Lookup(deviceHandle) == nullptr) return EFI_INVALID_PARAMETER;
  std::unique_ptr<MappedImage> mapped;
  EFI_STATUS status = internal::MapChecked(data, size, &mapped);
  if (EFI_ERROR(status)) return status;
  // The full path: the device's own path, then the file path within it.
  std::vector<uint8_t> full;
  auto *devicePath =
      static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(GetInterface(deviceHandle, EFI_DEVICE_PATH_PROTOCOL_GUID));
  std::vector<uint8_t> head = DevicePathBytes(devicePath);
  std::vector<uint8_t> tail = DevicePathBytes(filePath);
  if (!head.empty() || !tail.empty()) {
    // The device path's end node is cut off so that the file path can continue it. With a 4-byte
    // end node, a 30-byte device path and a 24-byte file path join into 50 bytes. Without a file
    // path, a fresh end node closes the result.
    if (!head.empty()) full.assign(head.begin(), head.end() - sizeof(EFI_DEVICE_PATH_PROTOCOL));
    if (tail.empty()) tail = EndDevicePath();
    full.insert(full.end(), tail.begin(), tail.end());
  }
  // full is a local buffer; CreateImage stores its own bytes, so passing a pointer into it is
  // enough.
  return c.CreateImage(c.firmwareImage, std::move(mapped), nullptr, deviceHandle, filePath,
                       full.empty() ? nullptr : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(full.data()), image);
}

EFI_STATUS Platform::RegisterHostImage(EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE *image, EFI_HANDLE deviceHandle,
                                       const EFI_DEVICE_PATH_PROTOCOL *filePath) {
  if (image == nullptr) return EFI_INVALID_PARAMETER;
  return core_->CreateImage(core_->firmwareImage, nullptr, entry, deviceHandle, filePath, filePath, image);
}

void Platform::SetHostLinkedImage(EFI_HANDLE image) { core_->hostLinkedImage = image; }

EFI_STATUS Platform::StartImage(EFI_HANDLE image) { return core_->Start(image, nullptr, nullptr); }

EFI_STATUS Platform::UnloadImage(EFI_HANDLE image) { return core_->Unload(image); }

// The result points into the image's record, so it must not be used once the image is unloaded or
// has exited as an application.
EFI_LOADED_IMAGE_PROTOCOL *Platform::LoadedImage(EFI_HANDLE image) const {
  internal::ImageRecord *record = core_->LookupImage(image);
  return record == nullptr ? nullptr : &record->loaded;
}

}  // namespace vesk::host
