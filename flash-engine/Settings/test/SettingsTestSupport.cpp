// Fakes of the engine services the settings sources call, with captures,
// and a minimal boot-services table for pool memory and key input.
#include "SettingsTestSupport.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/PhysicalAddressLib.h>

namespace settings_test {

namespace {

Capture gCapture;

std::string Format (const CHAR16 *Format, VA_LIST Marker)
{
  CHAR16 Buffer[2048];
  UnicodeVSPrint (Buffer, sizeof (Buffer), Format, Marker);
  return Narrow (Buffer);
}

// Boot services: pool from the host heap, a console that always has a key.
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

VOID EFIAPI FakeSetMem (VOID *Buffer, UINTN Size, UINT8 Value)
{
  std::memset (Buffer, Value, Size);
}

VOID EFIAPI FakeCopyMem (VOID *Destination, VOID *Source, UINTN Length)
{
  std::memmove (Destination, Source, Length);
}

EFI_STATUS EFIAPI FakeStall (UINTN)
{
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeReadKeyStroke (EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *Key)
{
  gCapture.KeyWaits++;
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
    std::memset (&mBootServices, 0, sizeof (mBootServices));
    std::memset (&mSystemTable, 0, sizeof (mSystemTable));
    std::memset (&mConIn, 0, sizeof (mConIn));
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

Capture &Captured ()
{
  return gCapture;
}

void ResetCapture ()
{
  gCapture = Capture ();
}

std::string LevelText (UINTN Level)
{
  std::string Text;
  std::string Prefix = std::to_string (Level) + ":";
  for (auto &Line : gCapture.LevelLines) {
    if (Line.compare (0, Prefix.size (), Prefix) == 0) {
      Text += Line.substr (Prefix.size ());
    }
  }
  return Text;
}

std::string Narrow (const CHAR16 *Text)
{
  std::string Out;
  for (; Text != nullptr && *Text != 0; Text++) {
    Out.push_back ((char)*Text);
  }
  return Out;
}

std::u16string Wide (const std::string &Text)
{
  std::u16string Out;
  for (unsigned char C : Text) {
    Out.push_back ((char16_t)C);
  }
  return Out;
}

void LoadIniText (const std::string &Text)
{
  std::vector<CHAR8> Buffer (Text.begin (), Text.end ());
  Buffer.push_back (0);
  UINTN Length = Text.size ();
  LoadOption (Buffer.data (), &Length);
}

void CheckLoadIniText (const std::string &Text)
{
  std::vector<CHAR8> Buffer (Text.begin (), Text.end ());
  Buffer.push_back (0);
  UINTN Length = Text.size ();
  CheckLoadOption (Buffer.data (), &Length);
}

std::string Normalize (const std::string &Text)
{
  std::vector<CHAR8> Buffer (Text.begin (), Text.end ());
  Buffer.push_back (0);
  UINTN Length = Text.size ();
  NormalizeIniText (Buffer.data (), &Length);
  return std::string (Buffer.data (), Length);
}

void SettingsTest::SetUp ()
{
  ResetCapture ();
  FreeKeptIniText ();
  SetIniDefaults ();
  // Fields the defaults leave alone start from zero in every test.
  gPlatformIniSettings.SummarizeDisplay = FALSE;
  gPlatformIniSettings.SkipRegionCheck = FALSE;
  gPlatformIniSettings.SkipSecureBootProtectNV = FALSE;
  gPlatformIniSettings.OemCompleteActionEnable = FALSE;
  gPlatformIniSettings.OemCompleteAction0 = 0;
  gPlatformIniSettings.OemCompleteAction1 = 0;
  std::memset (gPlatformIniSettings.PreserveType, 0, sizeof (gPlatformIniSettings.PreserveType));
  InitialFunctionalSwitch (TRUE);
  g_sBiosControlSwitch = {2, 1, 1, 1, 1, 1, 1, 1, 0};
  ResetCommandLineOptions (&gCommandLineOptions);
  gPowerStatus = {};
  SetBlockCount (0);
  ResetCapture ();
}

void SettingsTest::TearDown ()
{
  FreeKeptIniText ();
}

}  // namespace settings_test

using settings_test::Captured;

// ---------------------------------------------------------------------------
// Engine services
// ---------------------------------------------------------------------------

VOID TraceEnter (IN CONST CHAR16 *Name)
{
  Captured ().Traces.push_back ("> " + settings_test::Narrow (Name));
}

VOID TraceExit (IN CONST CHAR16 *Name)
{
  Captured ().Traces.push_back ("< " + settings_test::Narrow (Name));
}

VOID EFIAPI LevelPrint (IN UINTN Level, IN CONST CHAR16 *Format, ...)
{
  VA_LIST Marker;
  VA_START (Marker, Format);
  Captured ().LevelLines.push_back (std::to_string (Level) + ":" + settings_test::Format (Format, Marker));
  VA_END (Marker);
}

VOID EFIAPI PrintMessage (IN CONST CHAR16 *Format, ...)
{
  VA_LIST Marker;
  VA_START (Marker, Format);
  Captured ().Messages += settings_test::Format (Format, Marker);
  VA_END (Marker);
}

VOID EFIAPI PrintDebug (IN CONST CHAR16 *Format, ...)
{
  (VOID)Format;
}

VOID EFIAPI ConsolePrint (IN CONST CHAR16 *Format, ...)
{
  VA_LIST Marker;
  VA_START (Marker, Format);
  Captured ().Console += settings_test::Format (Format, Marker);
  VA_END (Marker);
}

BOOLEAN SetLogLevel (IN UINTN Level)
{
  if (Level > 4) {
    return FALSE;
  }
  Captured ().LogLevel = Level;
  return TRUE;
}

VOID SetLogFileName (IN CONST CHAR16 *Name, IN BOOLEAN InsertDriver)
{
  (VOID)InsertDriver;
  Captured ().LogFileName = Name;
}

BOOLEAN OpenLogFile (IN BOOLEAN Enable)
{
  Captured ().LogOpened = Enable != 0;
  return TRUE;
}

BOOLEAN IsHookMode (VOID)
{
  return Captured ().HookMode;
}

BOOLEAN SMI_APHookPoint (IN UINT32 Point)
{
  (VOID)Point;
  return TRUE;
}

UINT8 AsmGetBiosCommandBuffer (OUT UINT32 *Address1, OUT UINT32 *Size1, OUT UINT32 *Address2, OUT UINT32 *Size2)
{
  *Address1 = *Size1 = *Address2 = *Size2 = 0;
  return 1;
}

BOOLEAN
SMI_CheckCondData (
  IN  UINT8        Condition,
  IN  UINT8        Format,
  IN  UINT16       DataSize,
  IN  CONST CHAR8  *Data,
  OUT UINT8        *Result
  )
{
  auto &C = Captured ();
  C.CondDataCalls++;
  EXPECT_EQ (Condition, 4);
  EXPECT_EQ (Format, 1);
  C.CondDataText.assign (Data, DataSize);
  if (!C.CondDataSucceeds) {
    return FALSE;
  }
  *Result = C.CondDataVerdict;
  return TRUE;
}

POWER_STATUS       gPowerStatus;
FLASH_BLOCK_ENTRY  BlockTable[FLASH_BLOCK_TABLE_MAX];

// Pages handed to the BIOS are host memory here.
VOID * EFIAPI PhysicalToPointer (IN EFI_PHYSICAL_ADDRESS Address)
{
  return (VOID *)(UINTN)Address;
}
