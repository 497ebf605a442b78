// The print engine against the host C library on the formats the drivers use. Each
// pair renders the same text; the C side spells the engine's differences its own way
// ("%ls" for UCS-2 strings, "ll" for 64-bit, no commas, a name string for "%r").
// Measures only: run print-bench and compare the pairs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cwchar>

#include "support/print.h"

namespace {

const char16_t CONFIG_HDR[] =
    u"GUID=1cc535728c0cab4c87ac3b084a6304b1&NAME=004d00610069006e0046006f0072006d005300740061007400"
    u"65&PATH=01041400a1ffa1f0b2c3d4e5f60718293a4b5c6d7f01ff0400";
const wchar_t CONFIG_HDR_HOST[] =
    L"GUID=1cc535728c0cab4c87ac3b084a6304b1&NAME=004d00610069006e0046006f0072006d005300740061007400"
    L"65&PATH=01041400a1ffa1f0b2c3d4e5f60718293a4b5c6d7f01ff0400";
const char CONFIG_HDR_ASCII[] =
    "GUID=1cc535728c0cab4c87ac3b084a6304b1&NAME=004d00610069006e0046006f0072006d005300740061007400"
    "65&PATH=01041400a1ffa1f0b2c3d4e5f60718293a4b5c6d7f01ff0400";
const EFI_GUID GUID = {0x7235C51C, 0x0C80, 0x4CAB, {0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1}};
constexpr UINT64 LARGE_NUMBER = 1234567890123ull;
// Read through a volatile pointer so the compiler cannot fold the C library call into a
// plain copy of a known string.
const char *volatile STATUS_NAME = "Not Found";

template <typename Body> void Run(benchmark::State &State, Body Render) {
  for (auto _ : State) {
    benchmark::DoNotOptimize(Render());
    benchmark::ClobberMemory();
  }
}

char16_t wideBuffer[512];
wchar_t hostWideBuffer[512];
char asciiBuffer[512];
char hostAsciiBuffer[512];

// "%s&OFFSET=0&WIDTH=%016LX": the block request of a storage.
void BM_ConfigRequest_FormatWide(benchmark::State &s) {
  Run(s, [] { return FormatWide(wideBuffer, sizeof wideBuffer, u"%s&OFFSET=0&WIDTH=%016LX", CONFIG_HDR, (UINT64)36); });
}
void BM_ConfigRequest_swprintf(benchmark::State &s) {
  Run(s, [] { return std::swprintf(hostWideBuffer, 512, L"%ls&OFFSET=0&WIDTH=%016llX", CONFIG_HDR_HOST, 36ull); });
}
void BM_ConfigRequest_FormatAscii(benchmark::State &s) {
  Run(s, [] { return FormatAscii(asciiBuffer, sizeof asciiBuffer, "%a&OFFSET=0&WIDTH=%016LX", CONFIG_HDR_ASCII, (UINT64)36); });
}
void BM_ConfigRequest_snprintf(benchmark::State &s) {
  Run(s, [] { return std::snprintf(hostAsciiBuffer, 512, "%s&OFFSET=0&WIDTH=%016llX", CONFIG_HDR_ASCII, 36ull); });
}

// "%Ldx%Ld": a resolution label.
void BM_Resolution_FormatWide(benchmark::State &s) {
  Run(s, [] { return FormatWide(wideBuffer, 32, u"%Ldx%Ld", (UINT64)1920, (UINT64)1080); });
}
void BM_Resolution_swprintf(benchmark::State &s) {
  Run(s, [] { return std::swprintf(hostWideBuffer, 16, L"%lldx%lld", 1920ll, 1080ll); });
}
void BM_Resolution_FormatAscii(benchmark::State &s) {
  Run(s, [] { return FormatAscii(asciiBuffer, 16, "%Ldx%Ld", (UINT64)1920, (UINT64)1080); });
}
void BM_Resolution_snprintf(benchmark::State &s) {
  Run(s, [] { return std::snprintf(hostAsciiBuffer, 16, "%lldx%lld", 1920ll, 1080ll); });
}

// The GUID format, field by field.
#define GUID_FIELDS                                                                                        \
  GUID.Data1, GUID.Data2, GUID.Data3, GUID.Data4[0], GUID.Data4[1], GUID.Data4[2], GUID.Data4[3],       \
      GUID.Data4[4], GUID.Data4[5], GUID.Data4[6], GUID.Data4[7]
void BM_Guid_FormatWide(benchmark::State &s) {
  Run(s, [] {
    return FormatWide(wideBuffer, sizeof wideBuffer, u"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", GUID_FIELDS);
  });
}
void BM_Guid_swprintf(benchmark::State &s) {
  Run(s, [] {
    return std::swprintf(hostWideBuffer, 512, L"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", GUID_FIELDS);
  });
}
void BM_Guid_FormatAscii(benchmark::State &s) {
  Run(s, [] {
    return FormatAscii(asciiBuffer, sizeof asciiBuffer, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", GUID_FIELDS);
  });
}
void BM_Guid_snprintf(benchmark::State &s) {
  Run(s, [] {
    return std::snprintf(hostAsciiBuffer, 512, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", GUID_FIELDS);
  });
}

// "%,d" of a large number (the C side without commas).
void BM_Commas_FormatWide(benchmark::State &s) {
  Run(s, [] { return FormatWide(wideBuffer, sizeof wideBuffer, u"%,Ld", LARGE_NUMBER); });
}
void BM_Commas_swprintf(benchmark::State &s) {
  Run(s, [] { return std::swprintf(hostWideBuffer, 512, L"%lld", (long long)LARGE_NUMBER); });
}
void BM_Commas_FormatAscii(benchmark::State &s) {
  Run(s, [] { return FormatAscii(asciiBuffer, sizeof asciiBuffer, "%,Ld", LARGE_NUMBER); });
}
void BM_Commas_snprintf(benchmark::State &s) {
  Run(s, [] { return std::snprintf(hostAsciiBuffer, 512, "%lld", (long long)LARGE_NUMBER); });
}

// "%r" of an error (the C side prints the name as a string).
void BM_Status_FormatWide(benchmark::State &s) {
  Run(s, [] { return FormatWide(wideBuffer, sizeof wideBuffer, u"%r", EFI_NOT_FOUND); });
}
void BM_Status_swprintf(benchmark::State &s) {
  Run(s, [] { return std::swprintf(hostWideBuffer, 512, L"%s", STATUS_NAME); });
}
void BM_Status_FormatAscii(benchmark::State &s) {
  Run(s, [] { return FormatAscii(asciiBuffer, sizeof asciiBuffer, "%r", EFI_NOT_FOUND); });
}
void BM_Status_snprintf(benchmark::State &s) {
  Run(s, [] { return std::snprintf(hostAsciiBuffer, 512, "%s", STATUS_NAME); });
}

}  // namespace

BENCHMARK(BM_ConfigRequest_FormatWide);
BENCHMARK(BM_ConfigRequest_swprintf);
BENCHMARK(BM_ConfigRequest_FormatAscii);
BENCHMARK(BM_ConfigRequest_snprintf);
BENCHMARK(BM_Resolution_FormatWide);
BENCHMARK(BM_Resolution_swprintf);
BENCHMARK(BM_Resolution_FormatAscii);
BENCHMARK(BM_Resolution_snprintf);
BENCHMARK(BM_Guid_FormatWide);
BENCHMARK(BM_Guid_swprintf);
BENCHMARK(BM_Guid_FormatAscii);
BENCHMARK(BM_Guid_snprintf);
BENCHMARK(BM_Commas_FormatWide);
BENCHMARK(BM_Commas_swprintf);
BENCHMARK(BM_Commas_FormatAscii);
BENCHMARK(BM_Commas_snprintf);
BENCHMARK(BM_Status_FormatWide);
BENCHMARK(BM_Status_swprintf);
BENCHMARK(BM_Status_FormatAscii);
BENCHMARK(BM_Status_snprintf);
