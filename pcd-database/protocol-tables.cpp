// The four installed protocol tables. Boolean reads and writes share the 8-bit entry
// points: a BOOLEAN is one byte, so the slots have the same type.
#include "pcd-database/pcd-driver.h"

PCD_NATIVE_PROTOCOL PcdNativeProtocol = {
    PcdSetSku,
    PcdTokenGet8,
    PcdTokenGet16,
    PcdTokenGet32,
    PcdTokenGet64,
    PcdTokenGetPtr,
    PcdTokenGet8,
    PcdTokenGetSize,
    PcdGet8,
    PcdGet16,
    PcdGet32,
    PcdGet64,
    PcdGetPtr,
    PcdGet8,
    PcdGetSize,
    PcdTokenSet8,
    PcdTokenSet16,
    PcdTokenSet32,
    PcdTokenSet64,
    PcdTokenSetPtr,
    PcdTokenSet8,
    PcdSet8,
    PcdSet16,
    PcdSet32,
    PcdSet64,
    PcdSetPtr,
    PcdSet8,
    PcdCallbackOnSet,
    PcdCancelCallback,
    PcdGetNextToken,
    PcdGetNextTokenSpace,
};

EFI_PCD_PROTOCOL PcdPiProtocol = {
    PcdSetSku, PcdGet8,    PcdGet16,         PcdGet32,          PcdGet64,        PcdGetPtr,
    PcdGet8,   PcdGetSize, PcdSet8,          PcdSet16,          PcdSet32,        PcdSet64,
    PcdSetPtr, PcdSet8,    PcdCallbackOnSet, PcdCancelCallback, PcdGetNextToken, PcdGetNextTokenSpace,
};

PCD_NATIVE_INFO_PROTOCOL PcdNativeInfoProtocol = {PcdTokenGetInfo, PcdGetInfo, PcdGetSku};

EFI_GET_PCD_INFO_PROTOCOL PcdGetInfoProtocol = {PcdGetInfo, PcdGetSku};
