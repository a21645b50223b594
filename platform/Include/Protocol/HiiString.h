/** @file
  HII string protocol: the strings of a package list, by language.
**/
#ifndef PLATFORM_PROTOCOL_HII_STRING_H_
#define PLATFORM_PROTOCOL_HII_STRING_H_

#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiInternalFormRepresentation.h>

// Adds, reads and replaces strings held in the HII database. A string is addressed by package
// list, string ID and language together: NewString hands out the ID, which GetString and SetString
// then take, and the two language queries tell which languages can be asked for.
#define EFI_HII_STRING_PROTOCOL_GUID \
  { 0x0fd96974, 0x23aa, 0x4cdc, { 0xb9, 0xcb, 0x98, 0xd1, 0x77, 0x50, 0x32, 0x2a } }

typedef struct _EFI_HII_STRING_PROTOCOL EFI_HII_STRING_PROTOCOL;

// The font a string is drawn in (name NUL-terminated, of any length).
typedef struct {
  EFI_HII_FONT_STYLE  FontStyle;
  UINT16              FontSize;
  // Variable-length tail: the one element declared here already holds the terminator, so a
  // 5-character name needs sizeof (EFI_FONT_INFO) plus 5 more CHAR16.
  CHAR16              FontName[1];
} EFI_FONT_INFO;

typedef EFI_STATUS (EFIAPI *EFI_HII_NEW_STRING) (IN CONST EFI_HII_STRING_PROTOCOL *This, IN EFI_HII_HANDLE PackageList, OUT EFI_STRING_ID *StringId, IN CONST CHAR8 *Language, IN CONST CHAR16 *LanguageName OPTIONAL, IN CONST EFI_STRING String, IN CONST EFI_FONT_INFO *StringFontInfo OPTIONAL);
// Language comes before PackageList here, unlike in the other calls. StringSize counts bytes, not
// characters: it gives the buffer's size on entry and the size needed when the call returns
// EFI_BUFFER_TOO_SMALL.
typedef EFI_STATUS (EFIAPI *EFI_HII_GET_STRING) (IN CONST EFI_HII_STRING_PROTOCOL *This, IN CONST CHAR8 *Language, IN EFI_HII_HANDLE PackageList, IN EFI_STRING_ID StringId, OUT EFI_STRING String, IN OUT UINTN *StringSize, OUT EFI_FONT_INFO **StringFontInfo OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_HII_SET_STRING) (IN CONST EFI_HII_STRING_PROTOCOL *This, IN EFI_HII_HANDLE PackageList, IN EFI_STRING_ID StringId, IN CONST CHAR8 *Language, IN CONST EFI_STRING String, IN CONST EFI_FONT_INFO *StringFontInfo OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_HII_GET_LANGUAGES) (IN CONST EFI_HII_STRING_PROTOCOL *This, IN EFI_HII_HANDLE PackageList, IN OUT CHAR8 *Languages, IN OUT UINTN *LanguagesSize);
typedef EFI_STATUS (EFIAPI *EFI_HII_GET_2ND_LANGUAGES) (IN CONST EFI_HII_STRING_PROTOCOL *This, IN EFI_HII_HANDLE PackageList, IN CONST CHAR8 *PrimaryLanguage, IN OUT CHAR8 *SecondaryLanguages, IN OUT UINTN *SecondaryLanguagesSize);

struct _EFI_HII_STRING_PROTOCOL {
  EFI_HII_NEW_STRING         NewString;
  EFI_HII_GET_STRING         GetString;
  EFI_HII_SET_STRING         SetString;
  EFI_HII_GET_LANGUAGES      GetLanguages;
  EFI_HII_GET_2ND_LANGUAGES  GetSecondaryLanguages;
};

extern EFI_GUID  gEfiHiiStringProtocolGuid;

#endif // PLATFORM_PROTOCOL_HII_STRING_H_
