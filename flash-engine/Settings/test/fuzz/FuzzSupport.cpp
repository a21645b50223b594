// Fakes of the engine services for the fuzz targets: output is formatted
// (so format strings and their arguments are exercised) and dropped.
#include <cstdlib>
#include <cstring>

#include <Uefi.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/PhysicalAddressLib.h>
#include "../../SettingsExternal.h"

namespace {

// Lets the settings code run in an ordinary host process with fake firmware tables and fake print,
// log and BIOS calls. gInstall fills the tables during static initialisation, before the fuzz
// entry point runs, and sets gBS and gST to them. PrintMessage, LevelPrint and ConsolePrint pass
// their arguments to Consume, which formats into a fixed buffer whose size is given in bytes and
// then drops the text.
void Consume (const CHAR16 *Format, VA_LIST Marker)
{
  CHAR16 Buffer[2048];
  UnicodeVSPrint (Buffer, sizeof (Buffer), Format, Marker);
}

// A zero size still asks for one byte, because malloc (0) may return null and would look like a
// lack of memory.
EFI_STATUS EFIAPI FakeAllocatePool (EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer)
{
  *Buffer = std::malloc (Size == 0 ? 1 : Size);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI FakeFreePool (VOID *Buffer)
{
  std::free (Buffer);
  return EFI_SUCCESS;
}

// The firmware call takes size before value, the reverse of memset, so the arguments change
// places.
VOID EFIAPI FakeSetMem (VOID *Buffer, UINTN Size, UINT8 Value)
{
  std::memset (Buffer, Value, Size);
}

VOID EFIAPI FakeCopyMem (VOID *Destination, VOID *Source, UINTN Length)
{
  // Uses memmove because the firmware's CopyMem allows overlapping ranges.
  std::memmove (Destination, Source, Length);
}

// Returns at once, so retry delays cost the fuzzer no time.
EFI_STATUS EFIAPI FakeStall (UINTN)
{
  return EFI_SUCCESS;
}

// A space is ready at every call, so a loop waiting for a key ends.
EFI_STATUS EFIAPI FakeReadKeyStroke (EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *Key)
{
  Key->ScanCode = 0;
  Key->UnicodeChar = u' ';
  return EFI_SUCCESS;
}

EFI_BOOT_SERVICES mBootServices;
EFI_SYSTEM_TABLE mSystemTable;
EFI_SIMPLE_TEXT_INPUT_PROTOCOL mConIn;

struct InstallTables {
  InstallTables ()
  {
    // Entries not set here stay null, as the tables have static storage; code that starts using
    // another service needs a fake added here.
    mBootServices.AllocatePool = FakeAllocatePool;
    mBootServices.FreePool = FakeFreePool;
    mBootServices.SetMem = FakeSetMem;
    mBootServices.CopyMem = FakeCopyMem;
    mBootServices.Stall = FakeStall;
    mConIn.ReadKeyStroke = FakeReadKeyStroke;
    mSystemTable.BootServices = &mBootServices;
    mSystemTable.ConIn = &mConIn;
    gBS = &mBootServices;
    gST = &mSystemTable;
  }
};

InstallTables gInstall;

}  // namespace

VOID TraceEnter (IN CONST CHAR16 *Name) { (VOID)Name; }
VOID TraceExit (IN CONST CHAR16 *Name) { (VOID)Name; }

VOID EFIAPI LevelPrint (IN UINTN Level, IN CONST CHAR16 *Format, ...)
{
  (VOID)Level;
  VA_LIST Marker;
  VA_START (Marker, Format);
  Consume (Format, Marker);
  VA_END (Marker);
}

VOID EFIAPI PrintMessage (IN CONST CHAR16 *Format, ...)
{
  VA_LIST Marker;
  VA_START (Marker, Format);
  Consume (Format, Marker);
  VA_END (Marker);
}

VOID EFIAPI PrintDebug (IN CONST CHAR16 *Format, ...) { (VOID)Format; }

VOID EFIAPI ConsolePrint (IN CONST CHAR16 *Format, ...)
{
  VA_LIST Marker;
  VA_START (Marker, Format);
  Consume (Format, Marker);
  VA_END (Marker);
}

// Accepts 0 to 4, so a level of 5 takes the caller's failure path.
BOOLEAN SetLogLevel (IN UINTN Level) { return Level <= 4; }
VOID SetLogFileName (IN CONST CHAR16 *Name, IN BOOLEAN InsertDriver) { (VOID)Name; (VOID)InsertDriver; }
BOOLEAN OpenLogFile (IN BOOLEAN Enable) { (VOID)Enable; return TRUE; }
BOOLEAN IsHookMode (VOID) { return FALSE; }
BOOLEAN SMI_APHookPoint (IN UINT32 Point) { (VOID)Point; return TRUE; }

// Zeroes all four outputs, so the caller never reads unset values.
UINT8 AsmGetBiosCommandBuffer (OUT UINT32 *Address1, OUT UINT32 *Size1, OUT UINT32 *Address2, OUT UINT32 *Size2)
{
  *Address1 = *Size1 = *Address2 = *Size2 = 0;
  return 1;
}

// The lowest bit of the first byte is the verdict: "1.0" starts with 0x31 and gives 1, "2.0"
// starts with 0x32 and gives 0. Input can thus reach both outcomes, and empty data gives 0 without
// being read.
BOOLEAN
SMI_CheckCondData (
  IN  UINT8        Condition,
  IN  UINT8        Format,
  IN  UINT16       DataSize,
  IN  CONST CHAR8  *Data,
  OUT UINT8        *Result
  )
{
  (VOID)Condition;
  (VOID)Format;
  *Result = (UINT8)(DataSize > 0 ? (UINT8)Data[0] & 1 : 0);
  return TRUE;
}

POWER_STATUS       gPowerStatus;
FLASH_BLOCK_ENTRY  BlockTable[FLASH_BLOCK_TABLE_MAX];

// Pages handed to the BIOS are host memory here.
VOID * EFIAPI PhysicalToPointer (IN EFI_PHYSICAL_ADDRESS Address)
{
  return (VOID *)(UINTN)Address;
}

VOID * EFIAPI PhysicalRangeToPointer (IN EFI_PHYSICAL_ADDRESS Address, IN UINT64 Length)
{
  (VOID)Length;
  return (VOID *)(UINTN)Address;
}

// The plain cast matches PhysicalToPointer, so a pointer survives the round trip unchanged.
EFI_PHYSICAL_ADDRESS EFIAPI PointerToPhysical (IN CONST VOID *Pointer)
{
  return (EFI_PHYSICAL_ADDRESS)(UINTN)Pointer;
}
