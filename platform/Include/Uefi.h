/** @file
  Everything a UEFI driver or application needs: base types and the UEFI
  service tables.
**/
#ifndef PLATFORM_UEFI_H_
#define PLATFORM_UEFI_H_

#include <Base.h>
#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiServiceTables.h>

#endif // PLATFORM_UEFI_H_
