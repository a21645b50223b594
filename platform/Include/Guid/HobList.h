/** @file
  Configuration table GUID under which DXE publishes the HOB list.
**/
#ifndef PLATFORM_GUID_HOB_LIST_H_
#define PLATFORM_GUID_HOB_LIST_H_

#include <Pi/PiHob.h>

#define HOB_LIST_GUID \
  { 0x7739f24c, 0x93d7, 0x11d4, { 0x9a, 0x3a, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } }

#endif // PLATFORM_GUID_HOB_LIST_H_
