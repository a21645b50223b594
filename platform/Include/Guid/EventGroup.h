/** @file
  Event group GUIDs of the boot flow (declared in Uefi/UefiServiceTables.h).
**/
#ifndef PLATFORM_GUID_EVENT_GROUP_H_
#define PLATFORM_GUID_EVENT_GROUP_H_

#include <Uefi.h>

#endif // PLATFORM_GUID_EVENT_GROUP_H_
