/** @file
  What the instances of the S3 boot-script save library share: the entry
  encoding (S3BootScriptLibCommon.cpp) writes into the table the instance
  names for each entry.
**/
#ifndef PLATFORM_LIBRARY_S3_BOOT_SCRIPT_LIB_INTERNAL_H_
#define PLATFORM_LIBRARY_S3_BOOT_SCRIPT_LIB_INTERNAL_H_

#include <Uefi.h>
#include <Guid/BootScriptTable.h>
#include <Library/S3BootScriptLib.h>

/**
  The table an entry of Length bytes goes to, with room for it at its end;
  NULL with the reason in *Status (the refusal is printed). Each instance
  provides it.
**/
BOOT_SCRIPT_TABLE_HEADER *
S3BootScriptTableFor (
  UINTN          Length,
  UINT16         OpCode,
  RETURN_STATUS  *Status
  );

/**
  The boot's one table (configuration table gBootScriptTableGuid, in ACPI
  NVS pages), created or grown through the boot services as needed. Refused
  once the table is closed, when it is damaged or when it would pass its
  bound. Length 0 only makes sure the table exists.
**/
BOOT_SCRIPT_TABLE_HEADER *
S3BootScriptBootTableFor (
  UINTN          Length,
  UINT16         OpCode,
  RETURN_STATUS  *Status
  );

#endif // PLATFORM_LIBRARY_S3_BOOT_SCRIPT_LIB_INTERNAL_H_
