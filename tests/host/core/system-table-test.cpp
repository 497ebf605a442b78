// System table, table headers, pool accounting and fault injection, configuration
// tables, ResetSystem.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "host-fixture.h"
#include "host/core/platform.h"
#include "tests/doubles/allocation-failures.h"
#include "tests/doubles/fault-reports.h"
#include "tests/doubles/machine-run.h"

namespace {

using vesk::host::Platform;

// Drives a simulated UEFI platform through its service tables, the way a driver would, and
// compares the answers with the platform's own books: outstanding blocks, recorded faults,
// configuration entries and console text. A test normally builds its own Platform, which becomes
// the current one for its lifetime. Reading faults with TakeFaults also clears them, so tests take
// them right after the step that caused them. HeaderCrcIsValid serves the table tests and is
// called again after changes, because a table edit without a new checksum would leave the header
// stale.
template <typename Table>
bool HeaderCrcIsValid(const Table &table) {
  // The checksum is defined over the header with its own CRC32 field zero, so the field is cleared
  // in a copy and the live table stays untouched.
  Table copy = table;
  copy.Hdr.CRC32 = 0;
  // HeaderSize sets how many bytes are summed, so a wrong size in the header fails this check as
  // well.
  return vesk::host::Crc32(&copy, copy.Hdr.HeaderSize) == table.Hdr.CRC32;
}

TEST(SystemTable, HeadersCarrySignaturesAndValidCrcsAndEverySlotIsFilled) {
  Platform platform;
  EFI_SYSTEM_TABLE *st = platform.SystemTable();
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(st->BootServices->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(st->RuntimeServices->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_TRUE(HeaderCrcIsValid(*st));
  EXPECT_TRUE(HeaderCrcIsValid(*st->BootServices));
  EXPECT_TRUE(HeaderCrcIsValid(*st->RuntimeServices));
  // The slots start after the 24-byte table header: an 8-byte signature and four 4-byte fields.
  // From there the table is read as a plain array of pointers, so an unfilled service shows up as
  // null by its index.
  const auto *bsSlots = reinterpret_cast<void *const *>(reinterpret_cast<const uint8_t *>(st->BootServices) + 24);
  for (size_t i = 0; i < 44; ++i) {
    if (i == 17) continue;  // Reserved
    EXPECT_NE(bsSlots[i], nullptr) << "boot service slot " << i;
  }
  const auto *rtSlots = reinterpret_cast<void *const *>(reinterpret_cast<const uint8_t *>(st->RuntimeServices) + 24);
  for (size_t i = 0; i < 14; ++i) EXPECT_NE(rtSlots[i], nullptr) << "runtime service slot " << i;
  // A filled slot only promises that the call is answered: GetMemoryMap can be called, even with
  // all null arguments, and says it is unsupported.
  EXPECT_EQ(st->BootServices->GetMemoryMap(nullptr, nullptr, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);

  // CRC-32 check value, through the service too.
  EXPECT_EQ(vesk::host::Crc32("123456789", 9), 0xCBF43926u);
  // The service must give the same value as the host function above, which ties both to one
  // algorithm.
  UINT32 crc = 0;
  EXPECT_EQ(st->BootServices->CalculateCrc32("123456789", 9, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, 0xCBF43926u);
  // Zero length is refused even though the data and result pointers are valid.
  EXPECT_EQ(st->BootServices->CalculateCrc32("x", 0, &crc), EFI_INVALID_PARAMETER);

  // The device path utilities are published from the start.
  EXPECT_EQ(platform.Current(), &platform);
  EXPECT_TRUE(platform.IsValidHandle(platform.PlatformHandle()));
  EXPECT_NE(platform.LoadedImage(platform.FirmwareImageHandle()), nullptr);
}

// What a boot-service platform has no use for answers Unsupported, not a crash: leaving
// boot services, the runtime address map, capsules.
TEST(SystemTable, ServicesThePlatformDoesNotOfferAnswerUnsupported) {
  Platform platform;
  EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();
  // ConvertPointer takes the address of a pointer and could rewrite it, so it starts with a known
  // value that is compared after the refusal.
  void *pointer = &platform;
  UINT64 size = 0;
  EFI_RESET_TYPE reset = EfiResetCold;
  EXPECT_EQ(platform.BootServices()->ExitBootServices(nullptr, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(rt->SetVirtualAddressMap(0, 0, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(rt->ConvertPointer(0, &pointer), EFI_UNSUPPORTED);
  EXPECT_EQ(pointer, &platform);
  EXPECT_EQ(rt->UpdateCapsule(nullptr, 0, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(rt->QueryCapsuleCapabilities(nullptr, 0, &size, &reset), EFI_UNSUPPORTED);
  // Refusing an unsupported service is an ordinary answer, so none of these calls may leave a
  // fault behind.
  EXPECT_TRUE(platform.TakeFaults().empty());
}

// Current() behaves like a stack: constructing a Platform makes it current and destroying it
// brings back the one before. The guard makes an older platform current for a scope without
// destroying the newer one, so the sequence here is inner, outer, inner, outer.
TEST(SystemTable, PlatformsNestAndTheGuardRestores) {
  Platform outer;
  {
    Platform inner;
    EXPECT_EQ(Platform::Current(), &inner);
    {
      vesk::host::CurrentPlatformGuard guard(outer);
      EXPECT_EQ(Platform::Current(), &outer);
    }
    EXPECT_EQ(Platform::Current(), &inner);
  }
  EXPECT_EQ(Platform::Current(), &outer);
}

// Follows blocks from allocation to release and checks the status, the counters and the fault
// texts together, since a bad free must show in all three.
TEST(Pool, EveryBlockIsTrackedAndBadFreesAreCountedAndFault) {
  Platform platform;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 10, &a), EFI_SUCCESS);
  // A zero-byte request still yields a block that must be freed. It counts among the 2 blocks but
  // adds nothing to the 10 bytes.
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 0, &b), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  EXPECT_EQ(platform.OutstandingBlocks(nullptr), 2u);
  EXPECT_EQ(platform.TotalOutstandingBytes(), 10u);
  // The report has one line per live block in allocation order. Types 4 and 6 are the numeric
  // values of EfiBootServicesData and EfiRuntimeServicesData.
  EXPECT_EQ(platform.LeakReport(), "10 bytes, type 4, owner host\n0 bytes, type 6, owner host\n");
  EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER);  // twice
  int local = 0;
  // The address of a stack variable was never handed out by the pool, so it gets the same refusal
  // as the second free of a block.
  EXPECT_EQ(bs->FreePool(&local), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform.InvalidFrees(), 2u);
  // Both bad frees produce the same text. Taking the faults here also empties the list before the
  // valid free below.
  EXPECT_EQ(platform.TakeFaults(), std::vector<std::string>(2, "FreePool of a pointer that is no pool block"));
  EXPECT_EQ(bs->FreePool(b), EFI_SUCCESS);
  EXPECT_EQ(platform.LeakReport(), "");

  // Memory types that cannot be requested from the pool, and a missing result pointer, are refused
  // before anything is allocated.
  EXPECT_EQ(bs->AllocatePool(EfiConventionalMemory, 8, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePool(EfiMaxMemoryType, 8, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);

  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &pages), EFI_SUCCESS);
  EXPECT_EQ(pages % 4096, 0u);
  EXPECT_EQ(platform.OutstandingPageAllocations(), 1u);
  // A range must be freed with the page count it was allocated with. Freeing 1 of 2 pages is
  // refused and leaves the range intact, so the full free on the next line still succeeds.
  EXPECT_EQ(bs->FreePages(pages, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePages(pages, 2), EFI_SUCCESS);
  // Once the range is gone its address is unknown, which is reported as not found rather than as a
  // bad argument.
  EXPECT_EQ(bs->FreePages(pages, 2), EFI_NOT_FOUND);
}

TEST(Pool, AWritePastABlockFaultsWhenItIsFreedOrThePlatformGoes) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer stops at the write itself: its builds allocate pool blocks exactly";
#endif
#endif
  // Allocates a block and writes the single byte at index size, the first one outside it. For size
  // 0 that is already byte 0. The caller decides how the block ends: freed, or left to the
  // platform.
  auto overrun = [](Platform &platform, size_t size) {
    void *block = nullptr;
    EXPECT_EQ(platform.BootServices()->AllocatePool(EfiBootServicesData, size, &block), EFI_SUCCESS);
    static_cast<unsigned char *>(block)[size] = 0;
    return block;
  };
  Platform platform;
  for (size_t size : {0, 1, 10, 16}) {
    SCOPED_TRACE(size);
    // The free itself succeeds. The damage is reported only through the fault, so a test that
    // looks at the status alone would miss it.
    EXPECT_EQ(platform.BootServices()->FreePool(overrun(platform, size)), EFI_SUCCESS);
    EXPECT_EQ(platform.TakeFaults(), std::vector<std::string>{"a write past the end of a pool block of " +
                                                              std::to_string(size) + " bytes (owner host)"});
  }
  {
    Platform going;
    // The block is left allocated on purpose, so the check has to happen when the platform is
    // destroyed at the end of this scope.
    overrun(going, 8);
  }
  // The platform that found the write no longer exists, so its fault is read from the test-wide
  // reports, where it carries a "platform: " prefix.
  EXPECT_EQ(vesk::test::TakeFaultReports(),
            std::vector<std::string>{"platform: a write past the end of a pool block of 8 bytes (owner host)"});
}

TEST(Pool, FailAllocationAtFailsExactlyTheNthCall) {
  Platform platform;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  // The counter is compared as a difference, so calls made before this point do not matter.
  uint64_t before = platform.AllocationCalls();
  // The number counts from this call onward, and the failure happens once: the second allocation
  // fails and the third succeeds again.
  platform.FailAllocationAt(2);
  void *p[3] = {};
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &p[0]), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &p[1]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &p[2]), EFI_SUCCESS);
  // A call that was made to fail is still counted, hence 3 calls but only 2 blocks to free.
  EXPECT_EQ(platform.AllocationCalls() - before, 3u);
  EXPECT_EQ(platform.TotalOutstandingBlocks(), 2u);
  bs->FreePool(p[0]);
  bs->FreePool(p[2]);
}

// The pattern every allocating operation's tests follow: fail each of its allocations in
// turn; it must fail cleanly and leave nothing behind.
TEST(Pool, ServicesThatAllocateFailCleanlyAtEachAllocation) {
  Platform platform;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  int iface = 0;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h, &vesk::test::kProtocolA, EFI_NATIVE_INTERFACE, &iface), EFI_SUCCESS);
  // One run makes two allocations, the handle buffer and the GUID list, and frees both. It passes
  // on the first error so that the caller can see which status the failed allocation produced.
  auto operation = [&]() -> EFI_STATUS {
    EFI_HANDLE *handles = nullptr;
    UINTN count = 0;
    EFI_STATUS status = bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles);
    if (EFI_ERROR(status)) return status;
    EFI_GUID **guids = nullptr;
    status = bs->ProtocolsPerHandle(handles[0], &guids, &count);
    // The handle buffer is freed before the status is examined. Otherwise a failure of the second
    // allocation would return early and leak the first.
    bs->FreePool(handles);
    if (EFI_ERROR(status)) return status;
    bs->FreePool(guids);
    return EFI_SUCCESS;
  };
  EFI_STATUS status = EFI_SUCCESS;
  // The result is the number of allocations that were failed in turn: 2, one for each buffer. The
  // second callback checks the status after each of those runs.
  EXPECT_EQ(vesk::test::ForEachAllocationFailure(
                platform, [&] { status = operation(); },
                [&](uint64_t n) { EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << "allocation " << n; }),
            2u);
  // The variable still holds the status of the last run, in which nothing was made to fail.
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(platform.TotalOutstandingBlocks(), 0u);
}

TEST(ConfigurationTables, AddReplaceDeleteKeepTheSystemTableCurrent) {
  Platform platform;
  EFI_SYSTEM_TABLE *st = platform.SystemTable();
  EFI_BOOT_SERVICES *bs = st->BootServices;
  constexpr EFI_GUID g1 = {1, 0, 0, {0}}, g2 = {2, 0, 0, {0}};
  int t1 = 0, t2 = 0, t3 = 0;
  // A null table means delete, and there is no entry for this GUID yet, so there is nothing to
  // remove.
  EXPECT_EQ(bs->InstallConfigurationTable(&g1, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->InstallConfigurationTable(nullptr, &t1), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs->InstallConfigurationTable(&g1, &t1), EFI_SUCCESS);
  // The host call and the boot service edit the same list, so this entry lands at index 1, after
  // the one installed through the service.
  ASSERT_EQ(platform.SetConfigurationTable(g2, &t2), EFI_SUCCESS);
  ASSERT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_EQ(st->ConfigurationTable[1].VendorTable, &t2);
  // The entry count lies inside the checksummed header range, so each change to the list needs a
  // new CRC.
  EXPECT_TRUE(HeaderCrcIsValid(*st));
  ASSERT_EQ(bs->InstallConfigurationTable(&g1, &t3), EFI_SUCCESS);  // replace
  EXPECT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_EQ(platform.FindConfigurationTable(g1), &t3);
  ASSERT_EQ(bs->InstallConfigurationTable(&g1, nullptr), EFI_SUCCESS);  // delete
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  // Deleting closes the gap: the g2 entry moves from index 1 to index 0.
  EXPECT_EQ(std::memcmp(&st->ConfigurationTable[0].VendorGuid, &g2, sizeof g2), 0);
  EXPECT_EQ(platform.FindConfigurationTable(g1), nullptr);
  EXPECT_TRUE(HeaderCrcIsValid(*st));
}

TEST(Reset, ResetSystemEndsTheMachineAndTheHostLearnsTheCall) {
  // The reset ends the code inside the machine and not the test, so the lambda is left in the
  // middle of the call and its outcome comes back as a value.
  const vesk::host::MachineEnd end = vesk::test::RunInMachine([] {
    Platform platform;
    platform.RuntimeServices()->ResetSystem(EfiResetWarm, EFI_SUCCESS, 4, "why");
    // Reached only if the service returns, which it must not do.
    ADD_FAILURE() << "ResetSystem returned";
  });
  const vesk::host::ResetRecord *reset = vesk::test::ResetOf(end);
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->type, EfiResetWarm);
  EXPECT_EQ(reset->status, EFI_SUCCESS);
  // The data size of 4 covers the three letters and the terminating zero, so the record holds the
  // zero byte too.
  EXPECT_EQ(reset->data, (std::vector<uint8_t>{'w', 'h', 'y', 0}));
}

// With no surrounding machine to end, the process itself has to stop. The death test runs the
// block in a child process and looks for the service's name in its error output.
TEST(ResetDeathTest, OutsideAMachineTheProcessStops) {
  EXPECT_DEATH(
      {
        Platform platform;
        platform.RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
      },
      "ResetSystem");
}

}  // namespace

namespace {

// The small services drivers lean on: counters, time, memory copies.
TEST(SmallServices, MonotonicCountsRiseAndTheHighWordStartsANewRun) {
  Platform platform;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();
  UINT64 first = 0, second = 0;
  ASSERT_EQ(bs->GetNextMonotonicCount(&first), EFI_SUCCESS);
  ASSERT_EQ(bs->GetNextMonotonicCount(&second), EFI_SUCCESS);
  EXPECT_EQ(second, first + 1);
  UINT32 high = 0;
  ASSERT_EQ(rt->GetNextHighMonotonicCount(&high), EFI_SUCCESS);
  // The new high word is one above that of the last count. If second were 1, high would be 1 and
  // the next count 0x100000000.
  EXPECT_EQ(high, static_cast<UINT32>(second >> 32) + 1);
  UINT64 after = 0;
  ASSERT_EQ(bs->GetNextMonotonicCount(&after), EFI_SUCCESS);
  EXPECT_EQ(after >> 32, high);
  EXPECT_EQ(after & 0xFFFFFFFF, 0u);  // the low word starts again from zero
  EXPECT_EQ(bs->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->GetNextHighMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
}

TEST(SmallServices, GetTimeGivesTodayInUtcWithUnspecifiedZone) {
  Platform platform;
  EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();
  EFI_TIME time{};
  EFI_TIME_CAPABILITIES capabilities{};
  ASSERT_EQ(rt->GetTime(&time, &capabilities), EFI_SUCCESS);
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // tm_year counts from 1900, while the firmware time holds the full year.
  EXPECT_EQ(time.Year, utc.tm_year + 1900);
  EXPECT_GE(time.Month, 1);
  EXPECT_LE(time.Month, 12);
  EXPECT_GE(time.Day, 1);
  EXPECT_LE(time.Day, 31);
  EXPECT_LE(time.Hour, 23);
  // 0x07FF is the value UEFI reserves for an unspecified time zone.
  EXPECT_EQ(time.TimeZone, 0x07FF);
  EXPECT_EQ(capabilities.Resolution, 1u);
  // The capabilities are optional, the time is not.
  EXPECT_EQ(rt->GetTime(&time, nullptr), EFI_SUCCESS);
  EXPECT_EQ(rt->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
  // What the platform has no clock hardware for.
  EXPECT_EQ(rt->SetTime(&time), EFI_UNSUPPORTED);
  BOOLEAN enabled = FALSE, pending = FALSE;
  EXPECT_EQ(rt->GetWakeupTime(&enabled, &pending, &time), EFI_UNSUPPORTED);
  EXPECT_EQ(rt->SetWakeupTime(FALSE, nullptr), EFI_UNSUPPORTED);
}

TEST(SmallServices, CopyMemHandlesOverlapAndSetMemFills) {
  Platform platform;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Copies 1 to 5 onto positions 2 to 6. A simple ascending byte loop would read bytes it had
  // already overwritten and give 1 2 1 2 1 2 1 8.
  bs->CopyMem(bytes + 2, bytes, 5);  // forwards over itself
  EXPECT_EQ(std::memcmp(bytes, "\x01\x02\x01\x02\x03\x04\x05\x08", 8), 0);
  // The opposite overlap: 2 3 4 5 8 moves down from position 3 to 0, and the last three bytes keep
  // their values. Here a descending loop would destroy its own source.
  bs->CopyMem(bytes, bytes + 3, 5);  // backwards over itself
  EXPECT_EQ(std::memcmp(bytes, "\x02\x03\x04\x05\x08\x04\x05\x08", 8), 0);
  // Null pointers are accepted when the length is zero, for copying and for filling.
  bs->CopyMem(nullptr, nullptr, 0);
  bs->SetMem(bytes + 1, 3, 0xAB);
  EXPECT_EQ(std::memcmp(bytes, "\x02\xAB\xAB\xAB\x08\x04\x05\x08", 8), 0);
  bs->SetMem(nullptr, 0, 0);
  EXPECT_EQ(bs->Stall(10), EFI_SUCCESS);
}

}  // namespace

// Drivers print to ConOut from their entry point, and some refuse to start without it:
// the consoles are there from the start, on handles that carry their protocols.
TEST(Consoles, ConInConOutAndStdErrExistOnTheirHandlesFromTheStart) {
  Platform platform;
  EFI_SYSTEM_TABLE *st = platform.SystemTable();
  ASSERT_NE(st->ConIn, nullptr);
  ASSERT_NE(st->ConOut, nullptr);
  ASSERT_NE(st->StdErr, nullptr);
  // Both outputs implement the same protocol, but they must be separate records because each
  // stream keeps its own text.
  EXPECT_NE(st->ConOut, st->StdErr);
  // A driver may reach a console through the system table or through its handle, and both ways
  // must lead to the same record.
  EXPECT_EQ(platform.GetInterface(st->ConsoleInHandle, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID), st->ConIn);
  EXPECT_EQ(platform.GetInterface(st->ConsoleOutHandle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID), st->ConOut);
  EXPECT_EQ(platform.GetInterface(st->StandardErrorHandle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID), st->StdErr);
  EXPECT_TRUE(HeaderCrcIsValid(*st));

  EFI_INPUT_KEY key{};
  EXPECT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_NOT_READY);
  EXPECT_EQ(st->BootServices->CheckEvent(st->ConIn->WaitForKey), EFI_NOT_READY);

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = st->ConOut;
  // MaxMode is a count, so 1 means that mode 0 is the only valid number.
  EXPECT_EQ(out->Mode->MaxMode, 1);
  UINTN columns = 0, rows = 0;
  EXPECT_EQ(out->QueryMode(out, 0, &columns, &rows), EFI_SUCCESS);
  EXPECT_EQ(columns, 80u);
  EXPECT_EQ(rows, 25u);
  EXPECT_EQ(out->QueryMode(out, 1, &columns, &rows), EFI_UNSUPPORTED);
  EXPECT_EQ(out->SetMode(out, 1), EFI_UNSUPPORTED);
  // Positions count from zero: 79, 24 is the last cell of an 80 by 25 screen and column 80 is just
  // outside.
  EXPECT_EQ(out->SetCursorPosition(out, 79, 24), EFI_SUCCESS);
  EXPECT_EQ(out->SetCursorPosition(out, 80, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(out->SetAttribute(out, EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE)), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->Attribute, EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE));
  EXPECT_EQ(out->OutputString(out, nullptr), EFI_INVALID_PARAMETER);
}

TEST(Consoles, OutputIsKeptAndHandedOnLineByLinePerStream) {
  Platform platform;
  std::vector<std::pair<bool, std::string>> lines;
  // The sink receives finished lines only, with a flag that is true for standard error.
  platform.SetConsoleSink([&](bool error, const std::string &line) { lines.push_back({error, line}); });
  EFI_SYSTEM_TABLE *st = platform.SystemTable();
  char16_t banner[] = u"iPXE \u00e9\r\nsecond";
  char16_t rest[] = u" half\r\n";
  char16_t oops[] = u"oops\n";
  EXPECT_EQ(st->ConOut->OutputString(st->ConOut, reinterpret_cast<CHAR16 *>(banner)), EFI_SUCCESS);
  EXPECT_EQ(st->StdErr->OutputString(st->StdErr, reinterpret_cast<CHAR16 *>(oops)), EFI_SUCCESS);
  EXPECT_EQ(st->ConOut->OutputString(st->ConOut, reinterpret_cast<CHAR16 *>(rest)), EFI_SUCCESS);
  // "second" has no line end yet when "oops" is printed, so it waits and arrives last, joined with
  // " half". The streams do not mix, and line ends are removed here but kept in ConsoleText.
  const std::vector<std::pair<bool, std::string>> expected = {
      {false, "iPXE \xc3\xa9"}, {true, "oops"}, {false, "second half"}};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(platform.ConsoleText(), "iPXE \xc3\xa9\r\nsecond half\r\n");
  EXPECT_EQ(platform.ConsoleText(true), "oops\n");
  EXPECT_EQ(st->ConOut->Mode->CursorColumn, 0);
  // Two line feeds move the cursor from row 0 to row 2, and the carriage return before the last
  // one puts it in column 0.
  EXPECT_EQ(st->ConOut->Mode->CursorRow, 2);
}
