// A form-browser-2 instance for tests that serves only the browser's uncommitted storage:
// edit buffers, named by GUID and name, that a test sets up and inspects.
//
// BrowserCallback follows the UEFI rules for the results buffer (sizes in bytes, the
// terminator counted):
//   retrieve  the buffer receives "OFFSET=0&WIDTH=<n>&VALUE=<lower-case hex>" for the whole
//             edit buffer (the value is the bytes read as one little-endian number, as the
//             platform's config routing writes it). A buffer too small gets
//             EFI_BUFFER_TOO_SMALL and the size needed. An edit buffer of no bytes has
//             nothing to report: EFI_SUCCESS, size 0, nothing written.
//   write     the text (terminated; the size passed in is not read, callers commonly pass
//             0) is applied field by field to a copy of the edit buffer, which replaces
//             the buffer only when every field was well formed and inside it; otherwise
//             EFI_INVALID_PARAMETER and the buffer is unchanged.
// An unknown storage (or a null GUID or name) gives EFI_NOT_FOUND; with the forms closed
// every call gives EFI_UNSUPPORTED, as a browser with no uncommitted state does.
// SendForm always gives EFI_UNSUPPORTED.
//
// The protocol record is the object's first member, so the EFIAPI entry points find the
// object from This. It must not outlive its platform; destroying it uninstalls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/form-browser2.h"

namespace vesk::host {

class Platform;

class BrowserStorage {
 public:
  // One BrowserCallback as the browser saw it.
  struct Call {
    bool retrieve = false;
    size_t sizeIn = 0;   // *ResultsDataSize on entry
    size_t sizeOut = 0;  // *ResultsDataSize on return
    EFI_STATUS status = EFI_SUCCESS;
    std::u16string written;  // write calls: the text handed in
  };

  explicit BrowserStorage(Platform &platform);
  ~BrowserStorage();
  BrowserStorage(const BrowserStorage &) = delete;
  BrowserStorage &operator=(const BrowserStorage &) = delete;

  // Installs the protocol on `handle` (null: a new handle). Once only.
  EFI_STATUS Install(EFI_HANDLE handle = nullptr);
  EFI_FORM_BROWSER2_PROTOCOL *Protocol() { return &protocol_; }

  // Creates or replaces the storage's edit buffer.
  void SetStorage(const EFI_GUID &guid, const std::u16string &name, const std::vector<uint8_t> &editBuffer);
  // The storage's edit buffer; null when no such storage is set up.
  const std::vector<uint8_t> *EditBuffer(const EFI_GUID &guid, const std::u16string &name) const;

  void SetFormsOpen(bool open);
  const std::vector<Call> &Calls() const;

 private:
  struct State;

  static BrowserStorage &From(const EFI_FORM_BROWSER2_PROTOCOL *protocol);
  static EFI_STATUS EFIAPI SendForm(const EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle, UINTN HandleCount,
                                    const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                                    const EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                                    EFI_BROWSER_ACTION_REQUEST *ActionRequest);
  static EFI_STATUS EFIAPI BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                           EFI_STRING ResultsData, BOOLEAN RetrieveData, const EFI_GUID *VariableGuid,
                                           const CHAR16 *VariableName);
  EFI_STATUS Serve(UINTN *size, EFI_STRING data, bool retrieve, const EFI_GUID *guid, const CHAR16 *name, Call *call);

  // First: the protocol pointer handed to drivers is the object's address. Every member
  // is a plain pointer so that the class stays standard-layout.
  EFI_FORM_BROWSER2_PROTOCOL protocol_;
  Platform *platform_;
  State *state_;
};

}  // namespace vesk::host
