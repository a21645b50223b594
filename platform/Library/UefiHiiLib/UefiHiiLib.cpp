/** @file
  HII helper library: package lists built from package arrays, strings set
  and read by language through the HII database and string protocols.
**/
#include <Uefi.h>
#include <Guid/GlobalVariable.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>

// Callers add and remove package lists, set and read their strings and look up their handles here,
// and each call locates the protocol it needs afresh, so no state is kept between calls. Results
// of unknown size are fetched in two steps: a call with size 0 has to answer EFI_BUFFER_TOO_SMALL
// and gives the size, then a second call fills a pool buffer. The strings and handle arrays handed
// out belong to the caller, who frees them with FreePool; working buffers are freed before return.
// Language lists are cut up by NextLanguage both for setting a string and for choosing the
// language to read.
extern EFI_GUID  gEfiGlobalVariableGuid;

//
// The one instance of a protocol, or NULL.
//
STATIC
VOID *
LocateOne (
  IN EFI_GUID  *Guid
  )
{
  VOID  *Interface;

  // gBS is NULL until its library constructor has run; a call made before that ends like one for a
  // protocol that is not installed.
  if (gBS == NULL || EFI_ERROR (gBS->LocateProtocol (Guid, NULL, &Interface))) {
    return NULL;
  }
  return Interface;
}

// Each use of these macros is a new protocol lookup, so callers keep the result in a local and
// test it for NULL.
#define HiiDatabase()  ((EFI_HII_DATABASE_PROTOCOL *)LocateOne (&gEfiHiiDatabaseProtocolGuid))
#define HiiStrings()   ((EFI_HII_STRING_PROTOCOL *)LocateOne (&gEfiHiiStringProtocolGuid))

// The variable arguments are package arrays ended by a NULL. Each array starts with a UINT32
// length that counts itself, followed by the package bytes. The arguments are walked twice, first
// to size the list and then to fill it. Arrays of length 104 and 54 give 20 (list header) + 100 +
// 50 + 4 (end package) = 174 bytes. Returns NULL on failure.
EFI_HII_HANDLE
EFIAPI
HiiAddPackages (
  IN CONST EFI_GUID  *PackageListGuid,
  IN EFI_HANDLE      DeviceHandle OPTIONAL,
  ...
  )
{
  EFI_HII_DATABASE_PROTOCOL    *Database;
  EFI_HII_PACKAGE_LIST_HEADER  *List;
  EFI_HII_HANDLE               Handle;
  VA_LIST                      Args;
  UINT8                        *Array;
  UINT8                        *Next;
  UINT32                       ArrayLength;
  UINT64                       Total;

  Database = HiiDatabase ();
  if (PackageListGuid == NULL || Database == NULL) {
    return NULL;
  }
  //
  // Size the list: header, each array's package, the end package.
  //
  Total = sizeof (EFI_HII_PACKAGE_LIST_HEADER) + sizeof (EFI_HII_PACKAGE_HEADER);
  VA_START (Args, DeviceHandle);
  for (Array = VA_ARG (Args, UINT8 *); Array != NULL; Array = VA_ARG (Args, UINT8 *)) {
    // The length is copied out because a byte array need not be aligned for a UINT32 read.
    CopyMem (&ArrayLength, Array, sizeof (ArrayLength));
    // A length below 4 cannot even cover itself, and the subtraction below would wrap to a huge
    // size.
    if (ArrayLength < sizeof (UINT32)) {
      VA_END (Args);
      return NULL;
    }
    Total += ArrayLength - sizeof (UINT32);
  }
  VA_END (Args);
  // The sum is kept in 64 bits so that it can be checked here before it is narrowed to the 32-bit
  // PackageLength.
  if (Total > MAX_UINT32) {
    return NULL;
  }
  List = (EFI_HII_PACKAGE_LIST_HEADER *)AllocateZeroPool ((UINTN)Total);
  if (List == NULL) {
    return NULL;
  }
  CopyMem (&List->PackageListGuid, PackageListGuid, sizeof (EFI_GUID));
  List->PackageLength = (UINT32)Total;
  Next = (UINT8 *)(List + 1);
  // The first walk used up the argument list, so it has to be started again to reach the same
  // arrays.
  VA_START (Args, DeviceHandle);
  for (Array = VA_ARG (Args, UINT8 *); Array != NULL; Array = VA_ARG (Args, UINT8 *)) {
    CopyMem (&ArrayLength, Array, sizeof (ArrayLength));
    CopyMem (Next, Array + sizeof (UINT32), ArrayLength - sizeof (UINT32));
    Next += ArrayLength - sizeof (UINT32);
  }
  VA_END (Args);
  ((EFI_HII_PACKAGE_HEADER *)Next)->Length = sizeof (EFI_HII_PACKAGE_HEADER);
  ((EFI_HII_PACKAGE_HEADER *)Next)->Type   = EFI_HII_PACKAGE_END;

  Handle = NULL;
  if (EFI_ERROR (Database->NewPackageList (Database, List, DeviceHandle, &Handle))) {
    Handle = NULL;
  }
  // The list only carries the packages into the call and is freed whether or not the database
  // accepted it.
  FreePool (List);
  return Handle;
}

VOID
EFIAPI
HiiRemovePackages (
  IN EFI_HII_HANDLE  HiiHandle
  )
{
  EFI_HII_DATABASE_PROTOCOL  *Database;

  Database = HiiDatabase ();
  // A NULL handle is ignored, so a caller may pass on the result of a failed HiiAddPackages. The
  // status of the removal is not reported.
  if (Database != NULL && HiiHandle != NULL) {
    Database->RemovePackageList (Database, HiiHandle);
  }
}

//
// The ";"-separated languages of a package list, in pool (NULL: none).
//
STATIC
CHAR8 *
ListLanguages (
  IN EFI_HII_STRING_PROTOCOL  *Strings,
  IN EFI_HII_HANDLE           HiiHandle
  )
{
  CHAR8  *Languages;
  UINTN  Size;

  Size = 0;
  // With no buffer and size 0, the only useful answer is EFI_BUFFER_TOO_SMALL, which sets Size;
  // success or another error counts as no languages.
  if (Strings->GetLanguages (Strings, HiiHandle, NULL, &Size) != EFI_BUFFER_TOO_SMALL) {
    return NULL;
  }
  Languages = (CHAR8 *)AllocateZeroPool (Size);
  if (Languages == NULL) {
    return NULL;
  }
  if (EFI_ERROR (Strings->GetLanguages (Strings, HiiHandle, Languages, &Size))) {
    FreePool (Languages);
    return NULL;
  }
  return Languages;
}

//
// Copies the language at *Cursor (up to ";" or the end) into Language and
// moves the cursor past it. FALSE at the end of the list or for a language
// longer than the buffer.
//
STATIC
BOOLEAN
NextLanguage (
  IN OUT CONST CHAR8  **Cursor,
  OUT CHAR8           *Language,
  IN UINTN            Capacity
  )
{
  UINTN  Length;

  // The cursor is left on the separator after each language, so it is skipped here. For
  // "en-US;fr-FR" the first call copies "en-US" and stops at ";", the second copies "fr-FR" and
  // the third returns FALSE.
  while (**Cursor == ';') {
    (*Cursor)++;
  }
  if (**Cursor == '\0') {
    return FALSE;
  }
  for (Length = 0; (*Cursor)[Length] != '\0' && (*Cursor)[Length] != ';'; Length++) {
  }
  // One byte is needed for the terminator, so a 64-byte buffer takes at most 63 characters. The
  // cursor does not move on this path, and the caller's loop ends.
  if (Length >= Capacity) {
    return FALSE;
  }
  CopyMem (Language, *Cursor, Length);
  Language[Length] = '\0';
  *Cursor += Length;
  return TRUE;
}

// Includes the terminator. Language buffers passed to ChooseLanguage must have this size, since it
// copies a whole Candidate array into them.
#define HII_LANGUAGE_CAPACITY  64

// StringId 0 creates a string, another value replaces the text of that string. Returns the id, or
// 0 on failure. Without SupportedLanguages the string is set in every language ListLanguages
// reports.
EFI_STRING_ID
EFIAPI
HiiSetString (
  IN EFI_HII_HANDLE   HiiHandle,
  IN EFI_STRING_ID    StringId,
  IN CONST EFI_STRING String,
  IN CONST CHAR8      *SupportedLanguages OPTIONAL
  )
{
  EFI_HII_STRING_PROTOCOL  *Strings;
  CHAR8                    *Owned;
  CONST CHAR8              *Cursor;
  CHAR8                    Language[HII_LANGUAGE_CAPACITY];
  EFI_STATUS               Status;

  Strings = HiiStrings ();
  if (Strings == NULL || HiiHandle == NULL || String == NULL) {
    return 0;
  }
  Owned = NULL;
  if (SupportedLanguages == NULL) {
    Owned = ListLanguages (Strings, HiiHandle);
    if (Owned == NULL) {
      return 0;
    }
    SupportedLanguages = Owned;
  }
  Cursor = SupportedLanguages;
  // This status stands if the list yields no language, so an empty list returns 0 instead of an id
  // that was never set.
  Status = EFI_NOT_FOUND;
  while (NextLanguage (&Cursor, Language, sizeof (Language))) {
    // Only the first pass can see 0: NewString fills in StringId, and later passes take the other
    // branch. With id 0 and "en-US;fr-FR", the string is created in en-US and then set under the
    // same id in fr-FR.
    if (StringId == 0) {
      // The new id is reserved in every language; the others are set below.
      Status = Strings->NewString (Strings, HiiHandle, &StringId, Language, NULL, String, NULL);
    } else {
      Status = Strings->SetString (Strings, HiiHandle, StringId, Language, String, NULL);
    }
    // The first failure ends the loop and makes the result 0; languages already written are not
    // rolled back.
    if (EFI_ERROR (Status)) {
      break;
    }
  }
  if (Owned != NULL) {
    FreePool (Owned);
  }
  return EFI_ERROR (Status) ? 0 : StringId;
}

//
// The language to read a string in when the caller names none: the platform
// language when the list has it, else the list's first language.
//
STATIC
BOOLEAN
ChooseLanguage (
  IN EFI_HII_STRING_PROTOCOL  *Strings,
  IN EFI_HII_HANDLE           HiiHandle,
  OUT CHAR8                   *Language
  )
{
  CHAR8        *Languages;
  CONST CHAR8  *Cursor;
  CHAR8        Platform[HII_LANGUAGE_CAPACITY];
  CHAR8        Candidate[HII_LANGUAGE_CAPACITY];
  UINTN        Size;
  BOOLEAN      Found;

  Languages = ListLanguages (Strings, HiiHandle);
  if (Languages == NULL) {
    return FALSE;
  }
  // The last byte is held back from GetVariable and stays zero, so Platform is terminated even
  // when the stored value is not.
  Size = sizeof (Platform) - 1;
  ZeroMem (Platform, sizeof (Platform));
  if (gRT == NULL || EFI_ERROR (gRT->GetVariable ((CHAR16 *)u"PlatformLang", &gEfiGlobalVariableGuid, NULL, &Size, Platform))) {
    Platform[0] = '\0';
  }
  Found  = FALSE;
  Cursor = Languages;
  while (NextLanguage (&Cursor, Candidate, sizeof (Candidate))) {
    // The first language is taken as the fallback and overwritten if a later one matches. For
    // "en-US;fr-FR" and a platform language of "fr-fr" the result is "fr-FR", as the comparison
    // ignores case; for "de-DE" it stays "en-US".
    if (!Found) {
      CopyMem (Language, Candidate, sizeof (Candidate));
      Found = TRUE;
    }
    if (Platform[0] != '\0' && AsciiStriCmp (Candidate, Platform) == 0) {
      CopyMem (Language, Candidate, sizeof (Candidate));
      break;
    }
  }
  FreePool (Languages);
  return Found;
}

// Returns the text in a pool buffer the caller frees, or NULL. A language named by the caller is
// used as given, with no fallback to another one.
EFI_STRING
EFIAPI
HiiGetString (
  IN EFI_HII_HANDLE  HiiHandle,
  IN EFI_STRING_ID   StringId,
  IN CONST CHAR8     *Language OPTIONAL
  )
{
  EFI_HII_STRING_PROTOCOL  *Strings;
  CHAR8                    Chosen[HII_LANGUAGE_CAPACITY];
  EFI_STRING               Text;
  UINTN                    Size;

  Strings = HiiStrings ();
  if (Strings == NULL || HiiHandle == NULL || StringId == 0) {
    return NULL;
  }
  if (Language == NULL) {
    if (!ChooseLanguage (Strings, HiiHandle, Chosen)) {
      return NULL;
    }
    Language = Chosen;
  }
  Size = 0;
  if (Strings->GetString (Strings, Language, HiiHandle, StringId, NULL, &Size, NULL) != EFI_BUFFER_TOO_SMALL) {
    return NULL;
  }
  Text = (EFI_STRING)AllocateZeroPool (Size);
  if (Text == NULL) {
    return NULL;
  }
  if (EFI_ERROR (Strings->GetString (Strings, Language, HiiHandle, StringId, Text, &Size, NULL))) {
    FreePool (Text);
    return NULL;
  }
  return Text;
}

//
// Whether the package list of HiiHandle is registered under Guid.
//
STATIC
BOOLEAN
ListHasGuid (
  IN EFI_HII_DATABASE_PROTOCOL  *Database,
  IN EFI_HII_HANDLE             HiiHandle,
  IN CONST EFI_GUID             *Guid
  )
{
  EFI_HII_PACKAGE_LIST_HEADER  *List;
  UINTN                        Size;
  BOOLEAN                      Same;

  Size = 0;
  // The GUID is read from an export of the whole list, so the size must cover at least the list
  // header before that header is looked at.
  if (Database->ExportPackageLists (Database, HiiHandle, &Size, NULL) != EFI_BUFFER_TOO_SMALL ||
      Size < sizeof (EFI_HII_PACKAGE_LIST_HEADER))
  {
    return FALSE;
  }
  List = (EFI_HII_PACKAGE_LIST_HEADER *)AllocateZeroPool (Size);
  if (List == NULL) {
    return FALSE;
  }
  // The export has to succeed before the comparison runs; otherwise the zeroed buffer would be
  // compared.
  Same = !EFI_ERROR (Database->ExportPackageLists (Database, HiiHandle, &Size, List)) &&
         CompareMem (&List->PackageListGuid, Guid, sizeof (EFI_GUID)) == 0;
  FreePool (List);
  return Same;
}

// Returns a pool array ended by a NULL handle, which the caller frees, or NULL when nothing
// matches. Without a GUID every registered list is returned.
EFI_HII_HANDLE *
EFIAPI
HiiGetHiiHandles (
  IN CONST EFI_GUID  *PackageListGuid OPTIONAL
  )
{
  EFI_HII_DATABASE_PROTOCOL  *Database;
  EFI_HII_HANDLE             *Handles;
  UINTN                      Size;
  UINTN                      Count;
  UINTN                      Index;
  UINTN                      Kept;

  Database = HiiDatabase ();
  if (Database == NULL) {
    return NULL;
  }
  Size = 0;
  if (Database->ListPackageLists (Database, EFI_HII_PACKAGE_TYPE_ALL, NULL, &Size, NULL) != EFI_BUFFER_TOO_SMALL) {
    return NULL;
  }
  // One extra slot is allocated for the NULL that ends the array.
  Handles = (EFI_HII_HANDLE *)AllocateZeroPool (Size + sizeof (EFI_HII_HANDLE));
  if (Handles == NULL) {
    return NULL;
  }
  if (EFI_ERROR (Database->ListPackageLists (Database, EFI_HII_PACKAGE_TYPE_ALL, NULL, &Size, Handles))) {
    FreePool (Handles);
    return NULL;
  }
  Count = Size / sizeof (EFI_HII_HANDLE);
  Kept  = Count;
  if (PackageListGuid != NULL) {
    Kept = 0;
    for (Index = 0; Index < Count; Index++) {
      if (ListHasGuid (Database, Handles[Index], PackageListGuid)) {
        // Matches are moved to the front of the same array; Kept never passes Index, so no unread
        // handle is overwritten. If the second of three handles does not match, the first and
        // third end up in slots 0 and 1.
        Handles[Kept++] = Handles[Index];
      }
    }
  }
  if (Kept == 0) {
    FreePool (Handles);
    return NULL;
  }
  // Needed after filtering as well, since the slots behind the kept handles still hold old values.
  Handles[Kept] = NULL;
  return Handles;
}
