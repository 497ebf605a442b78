/*
 * Fills a protocol table with refusals and puts two recording functions over them. These are
 * static and find their object through a file-level pointer, which the constructor saves and the
 * destructor restores, so nested doubles must be destroyed in reverse order of construction.
 */
#include "tests/doubles/pcd-double.h"

#include "tests/doubles/refusals.h"

namespace vesk::test {
namespace {
PcdNativeDouble *activeDouble = nullptr;
}  // namespace

PcdNativeDouble::PcdNativeDouble() : previous_(activeDouble) {
  FillSlotsWithRefusals(&table, sizeof table);
  table.TokenSet8 = TokenSet8;
  table.TokenSet32 = TokenSet32;
  activeDouble = this;
}

PcdNativeDouble::~PcdNativeDouble() { activeDouble = previous_; }

EFI_STATUS PcdNativeDouble::Install(vesk::host::Platform &platform) {
  EFI_HANDLE handle = nullptr;
  return platform.InstallProtocol(&handle, PCD_NATIVE_PROTOCOL_GUID, &table);
}

EFI_STATUS EFIAPI PcdNativeDouble::TokenSet8(UINTN TokenNumber, UINT8 Value) {
  activeDouble->calls_.push_back({15, TokenNumber, Value});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PcdNativeDouble::TokenSet32(UINTN TokenNumber, UINT32 Value) {
  activeDouble->calls_.push_back({17, TokenNumber, Value});
  return EFI_SUCCESS;
}

}  // namespace vesk::test
