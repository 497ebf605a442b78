#include "support/config-strings.h"

#include "support/memory.h"
#include "support/platform-binding.h"
#include "support/print.h"
#include "uefi/form-browser2.h"

namespace {

constexpr UINTN PLACEHOLDER_LENGTH = sizeof(PlaceholderConfigHdr) / sizeof(CHAR16) - 1;

// The browser reports its answer's size itself. An answer longer than the longest string
// the string primitives accept cannot be worked with, and refusing it keeps the block
// size computed from it from wrapping.
constexpr UINTN MAX_BROWSER_ANSWER_BYTES = WIDE_STRING_MAX * sizeof(CHAR16);

// Located on first use and kept: the form browser lives as long as boot services.
EFI_FORM_BROWSER2_PROTOCOL *FormBrowser = nullptr;

// Writes Value as Width upper-case hex digits at End (Capacity characters left, the
// terminator included) and returns the new end.
CHAR16 *AppendHex(CHAR16 *End, UINTN Capacity, UINT64 Value, UINTN Width) {
  // The engine refuses very large buffers; the digits never need more than Width + 1.
  UINTN Room = Capacity < Width + 1 ? Capacity : Width + 1;
  ValueToWideText(End, Room * sizeof(CHAR16), PRINT_ZERO_PAD | PRINT_HEX, Value, Width);
  return End + WideStringLengthBounded(End, Room);
}

// Hex letters after "=" become lower case; the keys before it keep their capitals.
VOID LowerCaseValues(CHAR16 *Text) {
  BOOLEAN InValue = FALSE;
  for (CHAR16 *Character = Text; *Character != 0; ++Character) {
    if (*Character == u'=') {
      InValue = TRUE;
    } else if (*Character == u'&') {
      InValue = FALSE;
    } else if (InValue && *Character >= u'A' && *Character <= u'F') {
      *Character = (CHAR16)(*Character + 0x20);
    }
  }
}

EFI_FORM_BROWSER2_PROTOCOL *LocateFormBrowser() {
  if (FormBrowser == nullptr) {
    VOID *Interface = nullptr;
    EFI_STATUS Status =
        PlatformBinding.BootServices->LocateProtocol(&EFI_FORM_BROWSER2_PROTOCOL_GUID, nullptr, &Interface);
    if (EFI_ERROR(Status)) return nullptr;
    FormBrowser = static_cast<EFI_FORM_BROWSER2_PROTOCOL *>(Interface);
  }
  return FormBrowser;
}

CHAR16 *RetrieveFromBrowser(EFI_FORM_BROWSER2_PROTOCOL *Browser, const EFI_GUID *FormSetGuid,
                            const CHAR16 *StorageName) {
  CHAR16 Scratch[1] = {0};
  UINTN Size = 0;
  EFI_STATUS Status = Browser->BrowserCallback(Browser, &Size, Scratch, TRUE, FormSetGuid, StorageName);
  if (Status == EFI_SUCCESS) return static_cast<CHAR16 *>(PoolAllocateZeroed(sizeof(CHAR16)));
  if (Status != EFI_BUFFER_TOO_SMALL || Size > MAX_BROWSER_ANSWER_BYTES) return nullptr;

  // One character more than the browser may fill: its answer is then terminated even
  // when the browser fills every byte it was offered (or reported an odd size).
  UINTN Allocated = ((Size + 1) / sizeof(CHAR16) + 1) * sizeof(CHAR16);
  CHAR16 *Answer = static_cast<CHAR16 *>(PoolAllocateZeroed(Allocated));
  if (Answer == nullptr) return nullptr;
  Status = Browser->BrowserCallback(Browser, &Size, Answer, TRUE, FormSetGuid, StorageName);
  if (EFI_ERROR(Status)) {
    PoolFree(Answer);
    return nullptr;
  }
  return Answer;
}

}  // namespace

CHAR16 *BuildConfigHdr(const EFI_GUID *FormSetGuid, const CHAR16 *StorageName, EFI_HANDLE DriverHandle) {
  UINTN NameLength = WideStringLength(StorageName);
  const UINT8 *Path = nullptr;
  UINTN PathSize = 0;
  if (DriverHandle != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *DevicePath = HandleDevicePath(DriverHandle);
    if (DevicePath == nullptr || PlatformBinding.DevicePathUtilities == nullptr) return nullptr;
    PathSize = PlatformBinding.DevicePathUtilities->GetDevicePathSize(DevicePath);
    Path = reinterpret_cast<const UINT8 *>(DevicePath);
  }

  // "GUID=" 32 "&NAME=" 4 per character "&PATH=" 2 per byte, and the terminator.
  UINTN Capacity = (25 + 2 * NameLength + PathSize) * 2;
  CHAR16 *Header = static_cast<CHAR16 *>(PoolAllocateZeroed(Capacity * sizeof(CHAR16)));
  if (Header == nullptr) return nullptr;

  WideStringCopy(Header, Capacity, u"GUID=");
  CHAR16 *End = Header + WideStringLength(Header);
  const UINT8 *GuidBytes = reinterpret_cast<const UINT8 *>(FormSetGuid);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    End = AppendHex(End, Capacity - (UINTN)(End - Header), GuidBytes[Index], 2);
  }

  WideStringAppend(Header, Capacity, u"&NAME=");
  End = Header + WideStringLength(Header);
  for (UINTN Index = 0; Index < NameLength; ++Index) {
    End = AppendHex(End, Capacity - (UINTN)(End - Header), StorageName[Index], 4);
  }

  WideStringAppend(Header, Capacity, u"&PATH=");
  End = Header + WideStringLength(Header);
  for (UINTN Index = 0; Index < PathSize; ++Index) {
    End = AppendHex(End, Capacity - (UINTN)(End - Header), Path[Index], 2);
  }
  *End = 0;

  LowerCaseValues(Header);
  return Header;
}

BOOLEAN ConfigSectionEquals(const CHAR16 *First, const CHAR16 *Second, const CHAR16 *StartKey, const CHAR16 *EndKey) {
  const CHAR16 *FirstStart = WideStringFind(First, StartKey);
  const CHAR16 *SecondStart = WideStringFind(Second, StartKey);
  if (FirstStart == nullptr || SecondStart == nullptr) return FALSE;
  const CHAR16 *FirstEnd = WideStringFind(FirstStart, EndKey);
  const CHAR16 *SecondEnd = WideStringFind(SecondStart, EndKey);
  if (FirstEnd == nullptr || SecondEnd == nullptr) return FALSE;

  UINTN Length = (UINTN)(FirstEnd - FirstStart);
  if (Length != (UINTN)(SecondEnd - SecondStart)) return FALSE;
  if (Length == 0) return TRUE;
  return WideStringCompareBounded(FirstStart, SecondStart, Length) == 0;
}

BOOLEAN IsRequestForStorage(const CHAR16 *Configuration, const EFI_GUID *FormSetGuid, const CHAR16 *StorageName) {
  CHAR16 *Reference = BuildConfigHdr(FormSetGuid, StorageName, nullptr);
  if (Reference == nullptr) return FALSE;
  BOOLEAN Matches = ConfigSectionEquals(Configuration, Reference, u"GUID=", u"&NAME=") &&
                    ConfigSectionEquals(Configuration, Reference, u"&NAME=", u"&PATH=");
  PoolFree(Reference);
  return Matches;
}

CHAR16 *BuildBlockRequest(const CHAR16 *Header, UINTN BlockSize) {
  // "&OFFSET=0&WIDTH=", 16 digits and the terminator. Put together from the string
  // primitives rather than the print engine, which a driver would otherwise carry for
  // this alone.
  const UINTN Characters = WideStringLength(Header) + 33;
  CHAR16 *Request = static_cast<CHAR16 *>(PoolAllocateZeroed(Characters * sizeof(CHAR16)));
  if (Request == nullptr || Characters > WIDE_STRING_MAX) return Request;
  WideStringCopy(Request, Characters, Header);
  WideStringAppend(Request, Characters, u"&OFFSET=0&WIDTH=");
  CHAR16 *End = Request + WideStringLengthBounded(Request, Characters);
  AppendHex(End, Characters - (UINTN)(End - Request), BlockSize, 16);
  return Request;
}

CHAR16 *BrowserStorageExchange(const EFI_GUID *FormSetGuid, const CHAR16 *StorageName, CHAR16 *Results) {
  EFI_FORM_BROWSER2_PROTOCOL *Browser = LocateFormBrowser();
  if (Browser == nullptr) return nullptr;
  if (Results == nullptr) return RetrieveFromBrowser(Browser, FormSetGuid, StorageName);

  UINTN Size = 0;
  EFI_STATUS Status = Browser->BrowserCallback(Browser, &Size, Results, FALSE, FormSetGuid, StorageName);
  return EFI_ERROR(Status) ? nullptr : Results;
}

VOID ReadBrowserStorage(const EFI_GUID *FormSetGuid, const CHAR16 *StorageName, UINTN BlockSize, UINT8 *Block) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = PlatformBinding.HiiConfigRouting;
  if (Routing == nullptr) return;
  CHAR16 *Current = BrowserStorageExchange(FormSetGuid, StorageName, nullptr);
  if (Current == nullptr) return;

  const UINTN Characters = PLACEHOLDER_LENGTH + WideStringLength(Current) + 2;
  CHAR16 *Response = static_cast<CHAR16 *>(PoolAllocateZeroed(Characters * sizeof(CHAR16)));
  if (Response != nullptr) {
    WideStringCopy(Response, Characters, PlaceholderConfigHdr);
    WideStringAppend(Response, Characters, u"&");
    WideStringAppend(Response, Characters, Current);
  }
  PoolFree(Current);
  if (Response == nullptr) return;

  UINTN BlockSizeInOut = BlockSize;
  EFI_STRING Progress = nullptr;
  Routing->ConfigToBlock(Routing, Response, Block, &BlockSizeInOut, &Progress);
  PoolFree(Response);
}

VOID WriteBrowserStorage(const EFI_GUID *FormSetGuid, const CHAR16 *StorageName, UINTN BlockSize, const UINT8 *Block) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = PlatformBinding.HiiConfigRouting;
  if (Routing == nullptr) return;
  CHAR16 *Request = BuildBlockRequest(PlaceholderConfigHdr, BlockSize);
  if (Request == nullptr) return;

  EFI_STRING Result = nullptr;
  EFI_STRING Progress = nullptr;
  if (EFI_ERROR(Routing->BlockToConfig(Routing, Request, Block, BlockSize, &Result, &Progress))) Result = nullptr;
  PoolFree(Request);
  if (Result == nullptr) return;

  // The body starts after the header and its "&"; a result that does not begin with the
  // header handed in has no body we could find, so the browser is left alone.
  if (WideStringCompareBounded(Result, PlaceholderConfigHdr, PLACEHOLDER_LENGTH) == 0 &&
      Result[PLACEHOLDER_LENGTH] == u'&') {
    BrowserStorageExchange(FormSetGuid, StorageName, Result + PLACEHOLDER_LENGTH + 1);
  }
  PoolFree(Result);
}

#if !defined(VESK_FIRMWARE)
VOID ResetBrowserStorageCache() { FormBrowser = nullptr; }
#endif
