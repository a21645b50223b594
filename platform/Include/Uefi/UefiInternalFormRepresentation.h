/** @file
  HII package formats: package lists, package headers, string packages and
  their string blocks, and the IFR opcodes the platform's modules walk.
**/
#ifndef PLATFORM_UEFI_INTERNAL_FORM_REPRESENTATION_H_
#define PLATFORM_UEFI_INTERNAL_FORM_REPRESENTATION_H_

#include <Uefi/UefiBaseType.h>

typedef VOID    *EFI_HII_HANDLE;
typedef CHAR16  *EFI_STRING;
typedef UINT16  EFI_IMAGE_ID;
typedef UINT16  EFI_QUESTION_ID;
typedef UINT16  EFI_STRING_ID;
typedef UINT16  EFI_FORM_ID;
typedef UINT16  EFI_VARSTORE_ID;
typedef UINT16  EFI_DEFAULT_ID;
typedef UINT32  EFI_HII_FONT_STYLE;

#pragma pack(1)

// A package list: this header, then packages up to an end package.
typedef struct {
  EFI_GUID  PackageListGuid;
  UINT32    PackageLength;   // the whole list, header included
} EFI_HII_PACKAGE_LIST_HEADER;

// Every package starts with a 24-bit length (header included) and a type.
typedef struct {
  UINT32  Length : 24;
  UINT32  Type   : 8;
} EFI_HII_PACKAGE_HEADER;

#define EFI_HII_PACKAGE_TYPE_ALL           0x00
#define EFI_HII_PACKAGE_TYPE_GUID          0x01
#define EFI_HII_PACKAGE_FORMS              0x02
#define EFI_HII_PACKAGE_STRINGS            0x04
#define EFI_HII_PACKAGE_FONTS              0x05
#define EFI_HII_PACKAGE_IMAGES             0x06
#define EFI_HII_PACKAGE_SIMPLE_FONTS       0x07
#define EFI_HII_PACKAGE_DEVICE_PATH        0x08
#define EFI_HII_PACKAGE_KEYBOARD_LAYOUT    0x09
#define EFI_HII_PACKAGE_ANIMATIONS         0x0A
#define EFI_HII_PACKAGE_END                0xDF
#define EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN  0xE0
#define EFI_HII_PACKAGE_TYPE_SYSTEM_END    0xFF

typedef struct {
  EFI_HII_PACKAGE_HEADER  Header;
  EFI_GUID                Guid;
} EFI_HII_GUID_PACKAGE_HDR;

// String package: fixed fields, the ASCII language (NUL-terminated), then
// string blocks from StringInfoOffset up to an end block.
typedef struct {
  EFI_HII_PACKAGE_HEADER  Header;
  UINT32                  HdrSize;
  UINT32                  StringInfoOffset;
  CHAR16                  LanguageWindow[16];
  EFI_STRING_ID           LanguageName;
  CHAR8                   Language[1];
} EFI_HII_STRING_PACKAGE_HDR;

#define EFI_HII_STRING_PACKAGE_FIXED_SIZE  46   // the header up to Language

typedef struct {
  UINT8  BlockType;
} EFI_HII_STRING_BLOCK;

#define EFI_HII_SIBT_END                 0x00
#define EFI_HII_SIBT_STRING_SCSU         0x10
#define EFI_HII_SIBT_STRING_SCSU_FONT    0x11
#define EFI_HII_SIBT_STRINGS_SCSU        0x12
#define EFI_HII_SIBT_STRINGS_SCSU_FONT   0x13
#define EFI_HII_SIBT_STRING_UCS2         0x14
#define EFI_HII_SIBT_STRING_UCS2_FONT    0x15
#define EFI_HII_SIBT_STRINGS_UCS2        0x16
#define EFI_HII_SIBT_STRINGS_UCS2_FONT   0x17
#define EFI_HII_SIBT_DUPLICATE           0x20
#define EFI_HII_SIBT_SKIP2               0x21
#define EFI_HII_SIBT_SKIP1               0x22
#define EFI_HII_SIBT_EXT1                0x30
#define EFI_HII_SIBT_EXT2                0x31
#define EFI_HII_SIBT_EXT4                0x32
#define EFI_HII_SIBT_FONT                0x40

// IFR: every opcode starts with this header; Length counts the header.
typedef struct {
  UINT8  OpCode;
  UINT8  Length : 7;
  UINT8  Scope  : 1;
} EFI_IFR_OP_HEADER;

#define EFI_IFR_FORM_OP      0x01
#define EFI_IFR_ACTION_OP    0x0C
#define EFI_IFR_FORM_SET_OP  0x0E
#define EFI_IFR_END_OP       0x29

typedef struct {
  EFI_IFR_OP_HEADER  Header;
  EFI_GUID           Guid;
  EFI_STRING_ID      FormSetTitle;
  EFI_STRING_ID      Help;
  UINT8              Flags;      // bits 0-1: number of class GUIDs that follow
} EFI_IFR_FORM_SET;

typedef struct {
  EFI_IFR_OP_HEADER  Header;
  EFI_FORM_ID        FormId;
  EFI_STRING_ID      FormTitle;
} EFI_IFR_FORM;

#pragma pack()

static_assert (sizeof (EFI_HII_PACKAGE_LIST_HEADER) == 20, "package list header");
static_assert (sizeof (EFI_HII_PACKAGE_HEADER) == 4, "package header");
static_assert (OFFSET_OF (EFI_HII_STRING_PACKAGE_HDR, Language) == EFI_HII_STRING_PACKAGE_FIXED_SIZE, "string package header");
static_assert (sizeof (EFI_IFR_FORM_SET) == 23, "form set opcode");
static_assert (sizeof (EFI_IFR_FORM) == 6, "form opcode");

// What a form browser asks of its caller when it returns.
typedef UINTN  EFI_BROWSER_ACTION_REQUEST;

#define EFI_BROWSER_ACTION_REQUEST_NONE    0
#define EFI_BROWSER_ACTION_REQUEST_RESET   1
#define EFI_BROWSER_ACTION_REQUEST_SUBMIT  2
#define EFI_BROWSER_ACTION_REQUEST_EXIT    3

#endif // PLATFORM_UEFI_INTERNAL_FORM_REPRESENTATION_H_
