/** @file
  HII helper library of DXE drivers: registers a driver's packages with the
  HII database, and reads and writes its strings by language.

  A package array (as the build emits a driver's string or form package)
  starts with a UINT32 holding the array's whole length, that UINT32 included,
  followed by one package.
**/
#ifndef PLATFORM_LIBRARY_HII_LIB_H_
#define PLATFORM_LIBRARY_HII_LIB_H_

#include <Uefi.h>
#include <Uefi/UefiInternalFormRepresentation.h>

/**
  Registers one package list made of the package arrays given (a NULL-ended
  list of pointers) under PackageListGuid for DeviceHandle.
  Returns the HII handle, or NULL when the list could not be registered.
**/
EFI_HII_HANDLE EFIAPI HiiAddPackages (IN CONST EFI_GUID *PackageListGuid, IN EFI_HANDLE DeviceHandle OPTIONAL, ...);

/** Removes the package list of HiiHandle from the HII database. **/
VOID EFIAPI HiiRemovePackages (IN EFI_HII_HANDLE HiiHandle);

/**
  Sets string StringId of HiiHandle to String in each language of
  SupportedLanguages (";"-separated; NULL: every language of the list).
  StringId 0 adds a new string. Returns the string's id, 0 on failure.
**/
EFI_STRING_ID EFIAPI HiiSetString (IN EFI_HII_HANDLE HiiHandle, IN EFI_STRING_ID StringId, IN CONST EFI_STRING String, IN CONST CHAR8 *SupportedLanguages OPTIONAL);

/**
  Returns string StringId of HiiHandle in Language (NULL: the platform
  language "PlatformLang" when the list has it, else the list's first
  language), in pool the caller frees; NULL when there is none.
**/
EFI_STRING EFIAPI HiiGetString (IN EFI_HII_HANDLE HiiHandle, IN EFI_STRING_ID StringId, IN CONST CHAR8 *Language OPTIONAL);

/**
  Returns the HII handles of every package list (PackageListGuid NULL) or of
  those registered under PackageListGuid, as a NULL-ended array in pool the
  caller frees; NULL when there is none.
**/
EFI_HII_HANDLE * EFIAPI HiiGetHiiHandles (IN CONST EFI_GUID *PackageListGuid OPTIONAL);

#endif // PLATFORM_LIBRARY_HII_LIB_H_
