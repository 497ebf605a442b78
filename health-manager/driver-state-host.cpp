/*
 * Clears the manager's shared globals without freeing anything.
 */
#include "health-manager/health-manager.h"

VOID ResetHealthManagerState() {
  HealthTable = nullptr;
  HealthCount = 0;
  HealthHiiHandle = nullptr;
  HealthHiiDatabase = nullptr;
  // Null makes DevicePathText locate the converter again.
  DevicePathToText = nullptr;
}
