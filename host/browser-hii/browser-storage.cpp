// Form-browser-2 test instance serving uncommitted storage (see browser-storage.h).
#include "host/browser-hii/browser-storage.h"

#include <cstring>
#include <map>
#include <string_view>
#include <type_traits>
#include <utility>

#include "host/browser-hii/form-browser-hii.h"
#include "host/browser-hii/form-browser-trace.h"
#include "host/core/member-trace.h"
#include "host/core/platform.h"
#include "host/hii/hii-config-string.h"

namespace vesk::host {

namespace {

// Strings from drivers carry no length; one this long without a terminator is refused.
constexpr size_t kMaxText = 1u << 24;

// Serves driver calls to a form browser's callback from in-memory edit buffers and logs them for a
// test to inspect. A test fills buffers with SetStorage() and installs the protocol; a driver's
// call then enters the static BrowserCallback(), which finds the object from This and hands the
// work to Serve(). Serve() looks the buffer up by GUID and name, then either renders it as config
// text or applies config text to it. Buffers, log and install state live together in State. This
// helper bounds the unterminated strings drivers may pass.
bool Measure(const CHAR16 *text, std::u16string_view *view) {
  for (size_t n = 0; n < kMaxText; ++n) {
    if (text[n] == 0) {
      *view = std::u16string_view(text, n);
      return true;
    }
  }
  return false;
}

using StorageKey = std::pair<std::vector<uint8_t>, std::u16string>;

// The GUID's bytes are copied into a vector because that has the ordering std::map needs. The
// order itself means nothing; only equal bytes and an equal name matter.
StorageKey KeyOf(const EFI_GUID &guid, const std::u16string &name) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(&guid);
  return {std::vector<uint8_t>(bytes, bytes + sizeof(EFI_GUID)), name};
}

}  // namespace

struct BrowserStorage::State {
  std::map<StorageKey, std::vector<uint8_t>> storages;
  std::vector<Call> calls;
  bool formsOpen = true;
  EFI_HANDLE handle = nullptr;
  bool installed = false;
};

BrowserStorage::BrowserStorage(Platform &platform)
    : protocol_{SendForm, BrowserCallback}, platform_(&platform), state_(new State) {
  // From() casts the protocol pointer straight to the object, which holds only while both
  // conditions do. A virtual function or a member placed ahead of protocol_ would break the build
  // here instead of the cast at run time.
  static_assert(std::is_standard_layout_v<BrowserStorage>, "the protocol pointer must convert to the object");
  static_assert(offsetof(BrowserStorage, protocol_) == 0, "protocol record first");
}

BrowserStorage::~BrowserStorage() {
  // Must come before the delete, since the handle to uninstall from is kept in State.
  if (state_->installed) platform_->UninstallProtocol(state_->handle, EFI_FORM_BROWSER2_PROTOCOL_GUID, &protocol_);
  delete state_;
}

EFI_STATUS BrowserStorage::Install(EFI_HANDLE handle) {
  if (state_->installed) return EFI_ALREADY_STARTED;
  // `handle` is a by-value parameter, so a handle created for a null argument is written to this
  // local copy and has to be saved for the destructor.
  EFI_STATUS status = platform_->InstallProtocol(&handle, EFI_FORM_BROWSER2_PROTOCOL_GUID, &protocol_);
  if (EFI_ERROR(status)) return status;
  state_->handle = handle;
  state_->installed = true;
  return EFI_SUCCESS;
}

void BrowserStorage::SetStorage(const EFI_GUID &guid, const std::u16string &name,
                                const std::vector<uint8_t> &editBuffer) {
  state_->storages[KeyOf(guid, name)] = editBuffer;
}

// The pointer refers to the map's own vector and stays valid when other storages are added. A
// later write or SetStorage() for the same key changes what it points to.
const std::vector<uint8_t> *BrowserStorage::EditBuffer(const EFI_GUID &guid, const std::u16string &name) const {
  auto it = state_->storages.find(KeyOf(guid, name));
  return it == state_->storages.end() ? nullptr : &it->second;
}

void BrowserStorage::SetFormsOpen(bool open) { state_->formsOpen = open; }

const std::vector<BrowserStorage::Call> &BrowserStorage::Calls() const { return state_->calls; }

BrowserStorage &BrowserStorage::From(const EFI_FORM_BROWSER2_PROTOCOL *protocol) {
  return *reinterpret_cast<BrowserStorage *>(const_cast<EFI_FORM_BROWSER2_PROTOCOL *>(protocol));
}

// The trace tables every form browser shares.
using browser_hii::kBrowserCallback;
using browser_hii::kSendForm;

EFI_STATUS EFIAPI BrowserStorage::SendForm(const EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle,
                                           UINTN HandleCount, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                                           const EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                                           EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  // The return address is read here, in the entry point itself, so that it gives the driver's call
  // site; read in a helper, it could give this function instead.
  return internal::TraceMember<kSendForm>(
      __builtin_return_address(0), [&]() -> EFI_STATUS { return EFI_UNSUPPORTED; }, This, Handle, HandleCount,
      FormSetGuid, FormId, ScreenDimensions, ActionRequest);
}

EFI_STATUS EFIAPI BrowserStorage::BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                                  EFI_STRING ResultsData, BOOLEAN RetrieveData,
                                                  const EFI_GUID *VariableGuid, const CHAR16 *VariableName) {
  return internal::TraceMember<kBrowserCallback>(
      __builtin_return_address(0),
      [&]() -> EFI_STATUS {
        // Without This there is no object to log into, so such a call leaves no entry in Calls().
        if (This == nullptr) return EFI_INVALID_PARAMETER;
        BrowserStorage &self = From(This);
        Call call;
        call.retrieve = RetrieveData != FALSE;
        call.sizeIn = ResultsDataSize != nullptr ? *ResultsDataSize : 0;
        // Serve() gets the record too, so it can store the text of a write. Refused calls are
        // logged as well, because its status comes back as a value and the push follows in either
        // case.
        call.status = self.Serve(ResultsDataSize, ResultsData, call.retrieve, VariableGuid, VariableName, &call);
        call.sizeOut = ResultsDataSize != nullptr ? *ResultsDataSize : 0;
        self.state_->calls.push_back(call);
        return call.status;
      },
      This, ResultsDataSize, ResultsData, RetrieveData, VariableGuid, VariableName);
}

EFI_STATUS BrowserStorage::Serve(UINTN *size, EFI_STRING data, bool retrieve, const EFI_GUID *guid, const CHAR16 *name,
                                 Call *call) {
  if (!state_->formsOpen) return EFI_UNSUPPORTED;
  // A null data pointer is refused even when the caller only wants the size. To ask for the size,
  // pass a valid pointer with *size at 0.
  if (size == nullptr || data == nullptr) return EFI_INVALID_PARAMETER;
  if (guid == nullptr || name == nullptr) return EFI_NOT_FOUND;
  std::u16string_view nameView;
  if (!Measure(name, &nameView)) return EFI_INVALID_PARAMETER;
  auto it = state_->storages.find(KeyOf(*guid, std::u16string(nameView)));
  if (it == state_->storages.end()) return EFI_NOT_FOUND;
  std::vector<uint8_t> &buffer = it->second;

  if (retrieve) {
    if (buffer.empty()) {
      *size = 0;
      return EFI_SUCCESS;
    }
    // WIDTH is written in hex, so a buffer of 16 bytes asks for WIDTH=10.
    std::u16string request = u"OFFSET=0&WIDTH=" + browser_hii::HexText(buffer.size());
    ConfigConversion answer = BlockToConfigText(request, buffer.data(), buffer.size());
    if (EFI_ERROR(answer.status)) return EFI_DEVICE_ERROR;
    // Bytes, with the terminator counted. A buffer holding 34 12 gives
    // "OFFSET=0&WIDTH=2&VALUE=1234", 27 characters, so 56 bytes are needed.
    size_t needed = (answer.text.size() + 1) * sizeof(CHAR16);
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(data, answer.text.c_str(), needed);
    *size = needed;
    return EFI_SUCCESS;
  }

  std::u16string_view text;
  if (!Measure(data, &text)) return EFI_INVALID_PARAMETER;
  // Recorded before parsing, so text that is then rejected can still be seen in the log.
  call->written.assign(text);
  std::vector<uint8_t> edited = buffer;
  ConfigConversion applied = ConfigToBlockText(text, edited.data(), edited.size());
  if (EFI_ERROR(applied.status)) return EFI_INVALID_PARAMETER;
  // `buffer` is a reference into the map, so this move commits the edit; the error return above
  // leaves the stored bytes as they were.
  buffer = std::move(edited);
  return EFI_SUCCESS;
}

}  // namespace vesk::host
