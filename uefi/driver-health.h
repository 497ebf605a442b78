// EFI_DRIVER_HEALTH_PROTOCOL: the health of the controllers a driver manages.
#pragma once

#include "base.h"
#include "hii-package.h"
#include "status.h"

inline constexpr EFI_GUID EFI_DRIVER_HEALTH_PROTOCOL_GUID = {
    0x2A534210, 0x9280, 0x41D8, {0xAE, 0x79, 0xCA, 0xDA, 0x01, 0xA2, 0xB1, 0x27}};

enum EFI_DRIVER_HEALTH_STATUS : UINT32 {
  EfiDriverHealthStatusHealthy,
  EfiDriverHealthStatusRepairRequired,
  EfiDriverHealthStatusConfigurationRequired,
  EfiDriverHealthStatusFailed,
  EfiDriverHealthStatusReconnectRequired,
  EfiDriverHealthStatusRebootRequired
};
EFI_ASSERT_SIZE(EFI_DRIVER_HEALTH_STATUS, 4);

// A message list ends with an entry whose HiiHandle is null.
struct EFI_DRIVER_HEALTH_HII_MESSAGE {
  EFI_HII_HANDLE HiiHandle;
  EFI_STRING_ID StringId;
  UINT64 MessageCode;
};
EFI_ASSERT_SIZE(EFI_DRIVER_HEALTH_HII_MESSAGE, 24);
EFI_ASSERT_OFFSET(EFI_DRIVER_HEALTH_HII_MESSAGE, StringId, 8);
EFI_ASSERT_OFFSET(EFI_DRIVER_HEALTH_HII_MESSAGE, MessageCode, 16);

// Value runs from 0 to Limit; a Limit of 0 means the progress is unknown.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_HEALTH_REPAIR_NOTIFY)(UINTN Value, UINTN Limit);

struct EFI_DRIVER_HEALTH_PROTOCOL;

// MessageList, when returned, is boot-services pool owned by the caller.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_HEALTH_GET_HEALTH_STATUS)(EFI_DRIVER_HEALTH_PROTOCOL *This,
                                                                EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                                                EFI_DRIVER_HEALTH_STATUS *HealthStatus,
                                                                EFI_DRIVER_HEALTH_HII_MESSAGE **MessageList,
                                                                EFI_HII_HANDLE *FormHiiHandle);
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_HEALTH_REPAIR)(EFI_DRIVER_HEALTH_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                     EFI_HANDLE ChildHandle,
                                                     EFI_DRIVER_HEALTH_REPAIR_NOTIFY RepairNotify);

struct EFI_DRIVER_HEALTH_PROTOCOL {
  EFI_DRIVER_HEALTH_GET_HEALTH_STATUS GetHealthStatus;
  EFI_DRIVER_HEALTH_REPAIR Repair;
};
EFI_ASSERT_SIZE(EFI_DRIVER_HEALTH_PROTOCOL, 16);
