// The platform configuration database: the token type and the four protocols of the PCD
// database driver, as other drivers call them.
//
// None of the functions takes a This pointer: a caller locates a table and calls its
// slots with their own arguments. The slot order is the ABI (slot k at byte 8·k); other
// images were built against it, so a table is never reordered.
//
// Pointers returned by the reads point into storage the PCD driver owns; the caller reads
// the value through them and never frees them. The name an info call returns is a fresh
// pool block owned by the caller.
#pragma once

#include "base.h"
#include "status.h"

// The type a token reports through the information protocols.
typedef enum {
  EFI_PCD_TYPE_8 = 0,
  EFI_PCD_TYPE_16 = 1,
  EFI_PCD_TYPE_32 = 2,
  EFI_PCD_TYPE_64 = 3,
  EFI_PCD_TYPE_BOOL = 4,
  EFI_PCD_TYPE_PTR = 5,
} EFI_PCD_TYPE;
static_assert(sizeof(EFI_PCD_TYPE) == 4, "EFI_PCD_TYPE is 32 bits");

inline constexpr EFI_GUID PCD_NATIVE_PROTOCOL_GUID = {
    0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};
inline constexpr EFI_GUID EFI_PCD_PROTOCOL_GUID = {
    0x13A3F0F6, 0x264A, 0x3EF0, {0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34}};
inline constexpr EFI_GUID PCD_NATIVE_INFO_PROTOCOL_GUID = {
    0x5BE40F57, 0xFA68, 0x4610, {0xBB, 0xBF, 0xE9, 0xC5, 0xFC, 0xDA, 0xD3, 0x65}};
inline constexpr EFI_GUID EFI_GET_PCD_INFO_PROTOCOL_GUID = {
    0xFD0F4478, 0x0EFD, 0x461D, {0xBA, 0x2D, 0xE5, 0x8C, 0x45, 0xFD, 0x5F, 0x5E}};

// Called before a token's value is stored. Guid is the caller's token space for a
// GUID-qualified write (CallBackToken then is the number within that space) and null for
// a write by global token number. TokenData is the caller's buffer, not the stored value.
typedef VOID(EFIAPI *EFI_PCD_PROTOCOL_CALLBACK)(const EFI_GUID *Guid, UINTN CallBackToken, VOID *TokenData,
                                                UINTN TokenDataSize);

struct EFI_PCD_INFO {
  EFI_PCD_TYPE PcdType;
  UINTN PcdSize;
  CHAR8 *PcdName;  // ASCII, a pool block owned by the caller; null when the token has no name
};
EFI_ASSERT_SIZE(EFI_PCD_INFO, 24);
EFI_ASSERT_OFFSET(EFI_PCD_INFO, PcdSize, 8);
EFI_ASSERT_OFFSET(EFI_PCD_INFO, PcdName, 16);

// By global token number.
typedef VOID(EFIAPI *PCD_PROTOCOL_SET_SKU)(UINTN SkuId);
typedef UINT8(EFIAPI *PCD_PROTOCOL_TOKEN_GET8)(UINTN TokenNumber);
typedef UINT16(EFIAPI *PCD_PROTOCOL_TOKEN_GET16)(UINTN TokenNumber);
typedef UINT32(EFIAPI *PCD_PROTOCOL_TOKEN_GET32)(UINTN TokenNumber);
typedef UINT64(EFIAPI *PCD_PROTOCOL_TOKEN_GET64)(UINTN TokenNumber);
typedef VOID *(EFIAPI *PCD_PROTOCOL_TOKEN_GET_POINTER)(UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *PCD_PROTOCOL_TOKEN_GET_BOOLEAN)(UINTN TokenNumber);
typedef UINTN(EFIAPI *PCD_PROTOCOL_TOKEN_GET_SIZE)(UINTN TokenNumber);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_TOKEN_SET8)(UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_TOKEN_SET16)(UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_TOKEN_SET32)(UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_TOKEN_SET64)(UINTN TokenNumber, UINT64 Value);
// *SizeOfBuffer in/out: on a value longer than the token's maximum it comes back holding
// the maximum.
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_TOKEN_SET_POINTER)(UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_TOKEN_SET_BOOLEAN)(UINTN TokenNumber, BOOLEAN Value);

// By token space; the token number is used as 32 bits.
typedef UINT8(EFIAPI *EFI_PCD_PROTOCOL_GET8)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT16(EFIAPI *EFI_PCD_PROTOCOL_GET16)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT32(EFIAPI *EFI_PCD_PROTOCOL_GET32)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT64(EFIAPI *EFI_PCD_PROTOCOL_GET64)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef VOID *(EFIAPI *EFI_PCD_PROTOCOL_GET_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *EFI_PCD_PROTOCOL_GET_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINTN(EFIAPI *EFI_PCD_PROTOCOL_GET_SIZE)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET8)(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET16)(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET32)(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET64)(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfBuffer,
                                                         VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);

// Guid null: TokenNumber is a global token number; otherwise a number within that space.
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_CALLBACK_ON_SET)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                             EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_CANCEL_CALLBACK)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                             EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
// *TokenNumber 0 starts an enumeration; 0 with EFI_NOT_FOUND ends it.
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_GET_NEXT_TOKEN)(const EFI_GUID *Guid, UINTN *TokenNumber);
// *Guid null starts; null with EFI_NOT_FOUND ends. The GUIDs handed out belong to the driver.
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_GET_NEXT_TOKEN_SPACE)(const EFI_GUID **Guid);

typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_TOKEN_GET_INFO)(UINTN TokenNumber, EFI_PCD_INFO *PcdInfo);
typedef EFI_STATUS(EFIAPI *EFI_GET_PCD_INFO_PROTOCOL_GET_INFO)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                               EFI_PCD_INFO *PcdInfo);
typedef UINTN(EFIAPI *EFI_GET_PCD_INFO_PROTOCOL_GET_SKU)();

// The driver's own protocol: every operation, by number and by token space.
struct PCD_NATIVE_PROTOCOL {
  PCD_PROTOCOL_SET_SKU SetSku;                              // 0
  PCD_PROTOCOL_TOKEN_GET8 TokenGet8;                        // 1
  PCD_PROTOCOL_TOKEN_GET16 TokenGet16;                      // 2
  PCD_PROTOCOL_TOKEN_GET32 TokenGet32;                      // 3
  PCD_PROTOCOL_TOKEN_GET64 TokenGet64;                      // 4
  PCD_PROTOCOL_TOKEN_GET_POINTER TokenGetPtr;               // 5
  PCD_PROTOCOL_TOKEN_GET_BOOLEAN TokenGetBool;              // 6
  PCD_PROTOCOL_TOKEN_GET_SIZE TokenGetSize;                 // 7
  EFI_PCD_PROTOCOL_GET8 Get8;                               // 8
  EFI_PCD_PROTOCOL_GET16 Get16;                             // 9
  EFI_PCD_PROTOCOL_GET32 Get32;                             // 10
  EFI_PCD_PROTOCOL_GET64 Get64;                             // 11
  EFI_PCD_PROTOCOL_GET_POINTER GetPtr;                      // 12
  EFI_PCD_PROTOCOL_GET_BOOLEAN GetBool;                     // 13
  EFI_PCD_PROTOCOL_GET_SIZE GetSize;                        // 14
  PCD_PROTOCOL_TOKEN_SET8 TokenSet8;                        // 15
  PCD_PROTOCOL_TOKEN_SET16 TokenSet16;                      // 16
  PCD_PROTOCOL_TOKEN_SET32 TokenSet32;                      // 17
  PCD_PROTOCOL_TOKEN_SET64 TokenSet64;                      // 18
  PCD_PROTOCOL_TOKEN_SET_POINTER TokenSetPtr;               // 19
  PCD_PROTOCOL_TOKEN_SET_BOOLEAN TokenSetBool;              // 20
  EFI_PCD_PROTOCOL_SET8 Set8;                               // 21
  EFI_PCD_PROTOCOL_SET16 Set16;                             // 22
  EFI_PCD_PROTOCOL_SET32 Set32;                             // 23
  EFI_PCD_PROTOCOL_SET64 Set64;                             // 24
  EFI_PCD_PROTOCOL_SET_POINTER SetPtr;                      // 25
  EFI_PCD_PROTOCOL_SET_BOOLEAN SetBool;                     // 26
  EFI_PCD_PROTOCOL_CALLBACK_ON_SET CallbackOnSet;           // 27
  EFI_PCD_PROTOCOL_CANCEL_CALLBACK CancelCallback;          // 28
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN GetNextToken;             // 29
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN_SPACE GetNextTokenSpace;  // 30
};
EFI_ASSERT_SIZE(PCD_NATIVE_PROTOCOL, 31 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, SetSku, 0 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, TokenGet8, 1 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, TokenGet16, 2 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, TokenGet32, 3 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, TokenGet64, 4 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, TokenGetPtr, 5 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, TokenGetBool, 6 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, TokenGetSize, 7 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, Get8, 8 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, Get16, 9 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, Get32, 10 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, Get64, 11 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, GetPtr, 12 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, GetBool, 13 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, GetSize, 14 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, TokenSet8, 15 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, TokenSet16, 16 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, TokenSet32, 17 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, TokenSet64, 18 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, TokenSetPtr, 19 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, TokenSetBool, 20 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, Set8, 21 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, Set16, 22 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, Set32, 23 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, Set64, 24 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, SetPtr, 25 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, SetBool, 26 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, CallbackOnSet, 27 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, CancelCallback, 28 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, GetNextToken, 29 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_PROTOCOL, GetNextTokenSpace, 30 * 8);

// The PI protocol: the GUID-qualified subset, in the PI order.
struct EFI_PCD_PROTOCOL {
  PCD_PROTOCOL_SET_SKU SetSku;                              // 0
  EFI_PCD_PROTOCOL_GET8 Get8;                               // 1
  EFI_PCD_PROTOCOL_GET16 Get16;                             // 2
  EFI_PCD_PROTOCOL_GET32 Get32;                             // 3
  EFI_PCD_PROTOCOL_GET64 Get64;                             // 4
  EFI_PCD_PROTOCOL_GET_POINTER GetPtr;                      // 5
  EFI_PCD_PROTOCOL_GET_BOOLEAN GetBool;                     // 6
  EFI_PCD_PROTOCOL_GET_SIZE GetSize;                        // 7
  EFI_PCD_PROTOCOL_SET8 Set8;                               // 8
  EFI_PCD_PROTOCOL_SET16 Set16;                             // 9
  EFI_PCD_PROTOCOL_SET32 Set32;                             // 10
  EFI_PCD_PROTOCOL_SET64 Set64;                             // 11
  EFI_PCD_PROTOCOL_SET_POINTER SetPtr;                      // 12
  EFI_PCD_PROTOCOL_SET_BOOLEAN SetBool;                     // 13
  EFI_PCD_PROTOCOL_CALLBACK_ON_SET CallbackOnSet;           // 14
  EFI_PCD_PROTOCOL_CANCEL_CALLBACK CancelCallback;          // 15
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN GetNextToken;             // 16
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN_SPACE GetNextTokenSpace;  // 17
};
EFI_ASSERT_SIZE(EFI_PCD_PROTOCOL, 18 * 8);
EFI_ASSERT_OFFSET(EFI_PCD_PROTOCOL, SetSku, 0 * 8);
EFI_ASSERT_OFFSET(EFI_PCD_PROTOCOL, Get8, 1 * 8);
EFI_ASSERT_OFFSET(EFI_PCD_PROTOCOL, Get16, 2 * 8);
EFI_ASSERT_OFFSET(EFI_PCD_PROTOCOL, Get32, 3 * 8);
EFI_ASSERT_OFFSET(EFI_PCD_PROTOCOL, Get64, 4 * 8);
EFI_ASSERT_OFFSET(EFI_PCD_PROTOCOL, GetPtr, 5 * 8);
EFI_ASSERT_OFFSET(EFI_PCD_PROTOCOL, GetBool, 6 * 8);
EFI_ASSERT_OFFSET(EFI_PCD_PROTOCOL, GetSize, 7 * 8);
EFI_ASSERT_OFFSET(EFI_PCD_PROTOCOL, Set8, 8 * 8);
EFI_ASSERT_OFFSET(EFI_PCD_PROTOCOL, Set16, 9 * 8);
EFI_ASSERT_OFFSET(EFI_PCD_PROTOCOL, Set32, 10 * 8);
EFI_ASSERT_OFFSET(EFI_PCD_PROTOCOL, Set64, 11 * 8);
EFI_ASSERT_OFFSET(EFI_PCD_PROTOCOL, SetPtr, 12 * 8);
EFI_ASSERT_OFFSET(EFI_PCD_PROTOCOL, SetBool, 13 * 8);
EFI_ASSERT_OFFSET(EFI_PCD_PROTOCOL, CallbackOnSet, 14 * 8);
EFI_ASSERT_OFFSET(EFI_PCD_PROTOCOL, CancelCallback, 15 * 8);
EFI_ASSERT_OFFSET(EFI_PCD_PROTOCOL, GetNextToken, 16 * 8);
EFI_ASSERT_OFFSET(EFI_PCD_PROTOCOL, GetNextTokenSpace, 17 * 8);

struct PCD_NATIVE_INFO_PROTOCOL {
  PCD_PROTOCOL_TOKEN_GET_INFO TokenGetInfo;    // 0
  EFI_GET_PCD_INFO_PROTOCOL_GET_INFO GetInfo;  // 1
  EFI_GET_PCD_INFO_PROTOCOL_GET_SKU GetSku;    // 2
};
EFI_ASSERT_SIZE(PCD_NATIVE_INFO_PROTOCOL, 3 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_INFO_PROTOCOL, TokenGetInfo, 0 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_INFO_PROTOCOL, GetInfo, 1 * 8);
EFI_ASSERT_OFFSET(PCD_NATIVE_INFO_PROTOCOL, GetSku, 2 * 8);

struct EFI_GET_PCD_INFO_PROTOCOL {
  EFI_GET_PCD_INFO_PROTOCOL_GET_INFO GetInfo;  // 0
  EFI_GET_PCD_INFO_PROTOCOL_GET_SKU GetSku;    // 1
};
EFI_ASSERT_SIZE(EFI_GET_PCD_INFO_PROTOCOL, 2 * 8);
EFI_ASSERT_OFFSET(EFI_GET_PCD_INFO_PROTOCOL, GetInfo, 0 * 8);
EFI_ASSERT_OFFSET(EFI_GET_PCD_INFO_PROTOCOL, GetSku, 1 * 8);
