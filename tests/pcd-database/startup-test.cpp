// Start-up of the driver: where its databases come from, and what happens when they cannot
// be had.
#include <gtest/gtest.h>

#include <cstring>

#include "pcd-database/pcd-driver.h"
#include "pcd-driver-fixture.h"
#include "pcd-format/pcd-image.h"
#include "uefi/pi-hob.h"

namespace vesk::test {
namespace {

const EFI_GUID kSpace = Guid(0x50);

PcdDescription StartupDescription() {
  PcdDescription d;
  d.Pei.Tokens = {Fixed(TokenType::Uint32, 0x11), MappedAreaBaseToken(),
                  InSpace(Fixed(TokenType::Uint8, 2), kSpace, 1)};
  d.Dxe.Tokens = {Fixed(TokenType::Uint32, 0x22), InSpace(Fixed(TokenType::Uint16, 3), kSpace, 2)};
  return d;
}

PcdDescription DxeOnlyDescription() {
  PcdDescription d;
  d.Dxe.Tokens = {Fixed(TokenType::Uint32, 0x22), MappedAreaBaseToken(),
                  InSpace(Fixed(TokenType::Uint16, 3), kSpace, 2)};
  return d;
}

TEST(Startup, AssemblesBothDatabasesAndReadsTheMappedAreaBase) {
  PcdDriverHarness harness;
  ASSERT_EQ(harness.Start(StartupDescription()), EFI_SUCCESS);
  EXPECT_EQ(harness.PcdHandles(), 4u);
  PCD_NATIVE_PROTOCOL *native = harness.Native();
  EXPECT_EQ(native->TokenGet32(1), 0x11u);
  EXPECT_EQ(native->TokenGet32(4), 0x22u);
  EXPECT_EQ(native->Get64(&MAPPED_AREA_TOKEN_SPACE_GUID, MAPPED_AREA_BASE_TOKEN_NUMBER),
            harness.mappedArea.BaseAddress());
  // The PEI database is used where the hand-off lies: a write lands in the HOB's data.
  EXPECT_EQ(native->TokenSet32(1, 0x99), EFI_SUCCESS);
  EXPECT_EQ(native->TokenGet32(1), 0x99u);
  EXPECT_EQ(harness.platform.CurrentTpl(), TPL_APPLICATION);
}

TEST(Startup, WithoutPeiHandOffTheDxeDatabaseStandsAlone) {
  PcdDriverHarness harness;
  ASSERT_EQ(harness.Start(DxeOnlyDescription(), StartOptions{.PeiHandOff = false}), EFI_SUCCESS);
  UINTN n = 0;
  EXPECT_EQ(harness.Native()->GetNextToken(nullptr, &n), EFI_SUCCESS);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(harness.Native()->TokenGet32(1), 0x22u);
  EXPECT_EQ(harness.Pi()->Get16(&kSpace, 2), 3u);
  EXPECT_EQ(harness.Native()->TokenGet64(2), harness.mappedArea.BaseAddress());
}

// A DXE image numbered after three PEI tokens, booted without their hand-off (a normal
// configuration): its tokens keep their numbers, and the PEI numbers are unknown tokens.
TEST(Startup, DxeImageNumberedAfterMissingPeiTokensKeepsItsNumbers) {
  PcdDriverHarness harness;
  ASSERT_EQ(harness.Start(StartupDescription(), StartOptions{.PeiHandOff = false}), EFI_SUCCESS);
  PCD_NATIVE_PROTOCOL *native = harness.Native();
  EXPECT_EQ(native->TokenGet32(4), 0x22u);
  EXPECT_EQ(native->TokenGetSize(5), 2u);
  EXPECT_EQ(harness.Pi()->Get16(&kSpace, 2), 3u);
  EXPECT_EQ(harness.Pi()->Set16(&kSpace, 2, 7), EFI_SUCCESS);
  EXPECT_EQ(native->TokenGet16(5), 7u);
  EXPECT_EQ(native->TokenSet32(4, 0x33), EFI_SUCCESS);
  EXPECT_EQ(native->TokenGet32(4), 0x33u);
  // The PEI numbers, and the PEI space's token, are unknown.
  for (UINTN missing : {UINTN{1}, UINTN{2}, UINTN{3}, UINTN{6}}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(native->TokenGet32(missing), 0u);
    EXPECT_EQ(native->TokenGetSize(missing), 0u);
    EXPECT_EQ(native->TokenSet32(missing, 1), EFI_NOT_FOUND);
    EFI_PCD_INFO info{};
    EXPECT_EQ(harness.NativeInfo()->TokenGetInfo(missing, &info), EFI_NOT_FOUND);
  }
  EXPECT_EQ(harness.Pi()->Get8(&kSpace, 1), 0u);
  // The plain enumeration starts at the first DXE token.
  UINTN n = 0;
  EXPECT_EQ(harness.Pi()->GetNextToken(nullptr, &n), EFI_SUCCESS);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(harness.Pi()->GetNextToken(nullptr, &n), EFI_NOT_FOUND);
  EXPECT_EQ(n, 0u);
  n = 2;
  EXPECT_EQ(harness.Pi()->GetNextToken(nullptr, &n), EFI_NOT_FOUND);
  EXPECT_EQ(n, 2u);
}

// What another driver's notification sees when it runs inside the entry point, woken by
// the installation of the token protocols.
struct InstallWitness {
  vesk::host::Platform *platform = nullptr;
  int calls = 0;
  bool piInstalled = false;
  bool infoInstalled = false;
  UINT32 mappedValue = 0xFFFFFFFF;
  UINT64 baseToken = 0;
};

VOID EFIAPI WitnessInstallation(EFI_EVENT, VOID *context) {
  auto *w = static_cast<InstallWitness *>(context);
  EFI_BOOT_SERVICES *bs = w->platform->BootServices();
  VOID *interface = nullptr;
  if (bs->LocateProtocol(&PCD_NATIVE_PROTOCOL_GUID, nullptr, &interface) != EFI_SUCCESS) return;
  auto *native = static_cast<PCD_NATIVE_PROTOCOL *>(interface);
  ++w->calls;
  VOID *other = nullptr;
  w->piInstalled = bs->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, &other) == EFI_SUCCESS;
  w->infoInstalled = bs->LocateProtocol(&PCD_NATIVE_INFO_PROTOCOL_GUID, nullptr, &other) == EFI_SUCCESS;
  w->mappedValue = native->TokenGet32(2);
  w->baseToken = native->Get64(&MAPPED_AREA_TOKEN_SPACE_GUID, MAPPED_AREA_BASE_TOKEN_NUMBER);
}

TEST(Startup, NotificationDuringInstallationSeesTheTokenProtocolsBeforeTheMappedBase) {
  PcdDescription d;
  d.Pei.Tokens = {MappedAreaBaseToken()};            // 1
  d.Dxe.Tokens = {Mapped(TokenType::Uint32, 0x10)};  // 2
  PcdDriverHarness harness;
  ASSERT_TRUE(harness.mappedArea.Write(0x10, Le(0xDEADBEEF, 4)));
  InstallWitness witness;
  witness.platform = &harness.platform;
  EFI_EVENT event = nullptr;
  VOID *registration = nullptr;
  StartOptions options;
  options.BeforeStart = [&](vesk::host::Platform &p) {
    ASSERT_EQ(p.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, WitnessInstallation, &witness, &event),
              EFI_SUCCESS);
    ASSERT_EQ(p.BootServices()->RegisterProtocolNotify(&PCD_NATIVE_PROTOCOL_GUID, event, &registration), EFI_SUCCESS);
  };
  ASSERT_EQ(harness.Start(d, options), EFI_SUCCESS);
  ASSERT_EQ(witness.calls, 1);
  // The two token protocols come together, the information protocols after them.
  EXPECT_TRUE(witness.piInstalled);
  EXPECT_FALSE(witness.infoInstalled);
  // The base token's value is there, but the driver reads it only after the installations:
  // a mapped token still reads as zeros.
  EXPECT_EQ(witness.baseToken, harness.mappedArea.BaseAddress());
  EXPECT_EQ(witness.mappedValue, 0u);
  EXPECT_EQ(harness.Native()->TokenGet32(2), 0xDEADBEEFu);
  harness.platform.BootServices()->CloseEvent(event);
}

// Every way of not getting a sound database: an error, nothing installed, no block kept.
TEST(Startup, RefusesWhenTheDatabasesCannotBeHad) {
  auto corruptDxe = [](auto &, auto &, std::vector<uint8_t> &dxe) {
    StoreLe32(dxe.data() + 20, static_cast<uint32_t>(dxe.size() + 1));  // ImageSize past the image
  };
  auto corruptPei = [](std::vector<uint8_t> &pei, auto &, auto &) {
    StoreLe32(pei.data() + 40, 0xFFFFFF00u);  // token table far outside
  };
  auto corruptPatch = [](auto &, auto &, std::vector<uint8_t> &dxe) {
    // A patch block whose length runs past the image.
    size_t at = AlignUpToPatchBlock(dxe.size());
    dxe.resize(at + 24, 0);
    StoreLe64(dxe.data() + at, 1);
    StoreLe32(dxe.data() + at + 16, 64);
  };
  auto shortDxe = [](auto &, auto &, std::vector<uint8_t> &dxe) { dxe.resize(40); };
  struct Case {
    const char *what;
    PcdDescription description;
    StartOptions options;
  } cases[] = {
      {"no HOB list", StartupDescription(), StartOptions{.HobList = false}},
      {"no firmware volume", StartupDescription(), StartOptions{.Volume = false}},
      {"DXE image corrupted", StartupDescription(), StartOptions{.Tweak = corruptDxe}},
      {"DXE image shorter than a header", StartupDescription(), StartOptions{.Tweak = shortDxe}},
      {"DXE patch chain corrupted", StartupDescription(), StartOptions{.Tweak = corruptPatch}},
      {"PEI hand-off corrupted", StartupDescription(), StartOptions{.Tweak = corruptPei}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    PcdDriverHarness harness;
    EFI_STATUS status = harness.Start(c.description, c.options);
    EXPECT_TRUE(EFI_ERROR(status)) << status;
    EXPECT_EQ(harness.PcdHandles(), 0u);
    EXPECT_EQ(harness.platform.TotalOutstandingBlocks(), harness.OutstandingBeforeStart());
  }
}

// Strings, variables and names in both databases, and a SKU: validation then needs its
// scratch index for each database and each patch chain.
PcdDescription IndexedDescription() {
  const EFI_GUID vendor = Guid(0x51);
  PcdDescription d;
  d.Skus = {{2, "Two"}};
  for (auto [db, phase] : {std::pair{&d.Pei, std::string("Pei")}, std::pair{&d.Dxe, std::string("Dxe")}}) {
    TokenDesc perSku = Named(Fixed(TokenType::Uint32, 5), "gSpace", phase + "PerSku");
    perSku.SkuValues = {{2, Le(6, 4)}};
    db->Tokens = {
        perSku, Named(Pointer(8, {'a'}, Storage::String), "gSpace", phase + "Text"),
        Named(BoundTo(Fixed(TokenType::Uint16, 1), std::u16string(u"Var"), vendor, 0), "gSpace", phase + "Var")};
  }
  return d;
}

TEST(Startup, EveryStartupAllocationFailingInTurn) {
  struct Case {
    const char *what;
    PcdDescription description;
    bool peiHandOff;
    size_t allocations;
  } cases[] = {
      // The raw section, the DXE copy, (the empty PEI database,) the space list and the
      // callback table.
      {"with PEI hand-off", StartupDescription(), true, 4},
      {"without PEI hand-off", DxeOnlyDescription(), false, 5},
      // Besides those: validation's string ends and range index of each database (PEI,
      // DXE), each kept for its patch chain.
      {"with strings, variables and names", IndexedDescription(), true, 4 + 2 + 2},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    size_t failures = 0;
    for (uint64_t n = 1; n < 64; ++n) {
      SCOPED_TRACE(n);
      PcdDriverHarness harness;
      StartOptions options;
      options.PeiHandOff = c.peiHandOff;
      options.BeforeStart = [n](vesk::host::Platform &p) { p.FailAllocationAt(n); };
      EFI_STATUS status = harness.Start(c.description, options);
      if (status == EFI_SUCCESS) {
        EXPECT_EQ(harness.PcdHandles(), 4u);
        break;
      }
      ++failures;
      EXPECT_TRUE(EFI_ERROR(status));
      EXPECT_EQ(harness.PcdHandles(), 0u);
      EXPECT_EQ(harness.platform.TotalOutstandingBlocks(), harness.OutstandingBeforeStart())
          << harness.platform.LeakReport();
    }
    EXPECT_EQ(failures, c.allocations);
  }
}

TEST(Startup, SamplePlatformTakesTheSetupDriversWrites) {
  PcdDescription d = vesk::pcd::ReadPcdDescriptionFile(std::string(VESK_SOURCE_DIR) + "/samples/pcd.toml");
  PcdDriverHarness harness;
  ASSERT_EQ(harness.Start(d), EFI_SUCCESS);
  PCD_NATIVE_PROTOCOL *native = harness.Native();
  // The platform setup driver's slots 17 and 15, with its token numbers and widths.
  for (UINTN token : {UINTN{43}, UINTN{37}, UINTN{44}, UINTN{38}}) {
    EXPECT_EQ(native->TokenGetSize(token), 4u) << token;
    EXPECT_EQ(native->TokenSet32(token, 0x500 + static_cast<UINT32>(token)), EFI_SUCCESS) << token;
    EXPECT_EQ(native->TokenGet32(token), 0x500u + token);
  }
  EXPECT_EQ(native->TokenGetSize(53), 1u);
  EXPECT_EQ(native->TokenSet8(53, 1), EFI_SUCCESS);
  EXPECT_EQ(native->TokenGet8(53), 1);
  EXPECT_EQ(native->Get64(&MAPPED_AREA_TOKEN_SPACE_GUID, MAPPED_AREA_BASE_TOKEN_NUMBER),
            harness.mappedArea.BaseAddress());
}

// The hand-off walk over lists the earlier phase may have got wrong.
TEST(HobWalk, EndsOnZeroLengthsAndAtTheListEnd) {
  alignas(8) uint8_t list[256] = {};
  auto putHob = [&](size_t at, uint16_t type, uint16_t length) {
    StoreLe16(list + at, type);
    StoreLe16(list + at + 2, length);
  };
  // A zero-length HOB ahead of the hand-off: the walk stops instead of standing still.
  putHob(0, EFI_HOB_TYPE_CPU, 0);
  putHob(8, EFI_HOB_TYPE_GUID_EXTENSION, 32);
  std::memcpy(list + 16, &PCD_HANDOFF_HOB_GUID, 16);
  EXPECT_EQ(FindGuidHob(list, nullptr, &PCD_HANDOFF_HOB_GUID), nullptr);
  putHob(0, EFI_HOB_TYPE_CPU, 8);
  putHob(40, EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  EXPECT_EQ(FindGuidHob(list, nullptr, &PCD_HANDOFF_HOB_GUID), list + 8);
  // A PHIT whose end-of-list address comes first bounds the walk.
  std::memset(list, 0, sizeof list);
  putHob(0, EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  putHob(56, EFI_HOB_TYPE_CPU, 8);
  StoreLe64(list + 48, reinterpret_cast<uintptr_t>(list + 56));
  putHob(64, EFI_HOB_TYPE_GUID_EXTENSION, 32);
  std::memcpy(list + 72, &PCD_HANDOFF_HOB_GUID, 16);
  EXPECT_EQ(HobListEnd(list), list + 64);
  EXPECT_EQ(FindGuidHob(list, HobListEnd(list), &PCD_HANDOFF_HOB_GUID), nullptr);
  StoreLe64(list + 48, reinterpret_cast<uintptr_t>(list + 96));
  putHob(96, EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  EXPECT_EQ(FindGuidHob(list, HobListEnd(list), &PCD_HANDOFF_HOB_GUID), list + 64);
}

}  // namespace
}  // namespace vesk::test
