/** @file
  ROM map, read, write and completion calls: the platform ROM map with its
  protected and private areas (12h), the whole ROM map (1Eh), ROM reads
  (14h), block writes (15h), the image hand-over and BIOS-side block writes
  (50h, 51h), the OEM/ODM notification (1Ah), the AP hook points (1Fh) and
  the flash-complete call (16h).
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "EngineHelpers.h"
#include "EngineInit.h"
#include "EngineLog.h"
#include "ZapciCalls.h"
#include "ZapciInternal.h"
#include "EngineBuild.h"

PROTECT_AREA_TABLE  gProtectAreaTable;

BOOLEAN  WriteStarted       = FALSE;
INT32    NewWriteBlockIndex = 0;
UINT32   NewWriteOffset     = 0;
UINT32   NewWriteBase       = 0;
UINT8    NewWriteContinue   = 0;
UINT32   RomSize            = 0;

STATIC FLASH_COMPLETE_BLOCK  mFlashCompleteBlock;

VOID
ResetZapciWriteState (
  VOID
  )
{
  WriteStarted       = FALSE;
  NewWriteBlockIndex = 0;
  NewWriteOffset     = 0;
  NewWriteContinue   = 0;
}

BOOLEAN
IsSecureDataFlag (
  VOID
  )
{
  return (BOOLEAN)(g_sFunctionalSwitch.SecureDataNvStorage || g_sFunctionalSwitch.SecureDataOem ||
                   g_sFunctionalSwitch.SecureDataVariable || g_sFunctionalSwitch.SecureDataByType);
}

CONST CHAR16 *
GetRomMapTypeName (
  IN UINT8  Type
  )
{
  switch (Type) {
    case 0:   return u"PEI";
    case 1:   return u"CPU Microcode";
    case 2:   return u"Variable";
    case 3:   return u"DXE";
    case 4:   return u"EC";
    case 5:   return u"LOGO";
    case 15:  return u"Password";
    case 16:  return u"OEM NVS";
    case 254: return u"Private";
    default:  return u"";
  }
}

// ---------------------------------------------------------------------------
// 12h
// ---------------------------------------------------------------------------

#define PRIVATE_MAP_PAGE_OFFSET  0x1000

ZAPCI_REPLACEABLE
BOOLEAN
GetPlatformProtectArea (
  IN  UINTN            Index,
  OUT ENGINE_ROM_AREA  *Area
  )
{
  if (Index >= PROTECT_AREA_ROWS) {
    return FALSE;
  }
  Area->Type  = gProtectAreaTable.Type[Index];
  Area->Start = gProtectAreaTable.Start[Index];
  Area->End   = gProtectAreaTable.End[Index];
  return TRUE;
}

BOOLEAN
SMI_GetPlatformRomMap (
  VOID
  )
{
  SMI_BUFFER     Buffer;
  UINT32         Address;
  UINT8          *Map;
  UINT8          *Private;
  UINT8          Status;
  UINTN          Attempt;
  UINT32         Row;
  UINT32         Offset;
  UINT32         Base;
  UINT32         Size;
  UINT8          Type;
  UINT32         Start;
  BOOLEAN        Record;
  BOOLEAN        Ended;

  TraceEnter (u"SMI_GetPlatformRomMap");
  ZeroMem (&gProtectAreaTable, sizeof (gProtectAreaTable));

  if (g_sFunctionalSwitch.FlashAllWithProtectArea) {
    TraceExit (u"SMI_GetPlatformRomMap (Flash all with protect area)");
    return TRUE;
  }

  if (!ZapciAllocate (2 * ZAPCI_PAGE_SIZE, &Buffer, &Address)) {
    return FALSE;
  }
  Map     = ZapciPointer (Address, 2 * ZAPCI_PAGE_SIZE);
  Private = Map + PRIVATE_MAP_PAGE_OFFSET;
  ZeroMem (Map, ROM_MAP_CLEARED_BYTES);
  ZeroMem (Private, ROM_MAP_CLEARED_BYTES);

  Status = ZAPCI_STATUS_NOT_CALLED;
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    if (Attempt != 0) {
      ZapciRetryWait ();
    }
    Status = AsmGetPlatformRomMap (Address, Address + PRIVATE_MAP_PAGE_OFFSET);
    if (Status == ZAPCI_SUCCESS) {
      break;
    }
  }
  if (Status != ZAPCI_SUCCESS) {
    ReleaseSmiBuffer (&Buffer);
    TraceExit (u"SMI_GetPlatformRomMap (byBiosReturn != ZAPCI_SUCCESS)");
    return FALSE;
  }

  //
  // Private list first; one row index runs through both lists and advances
  // with every entry examined. Each list must end inside its page.
  //
  Row = 0;
  if (g_sFunctionalSwitch.QueryPrivateMap) {
    ConsolePrint (u"        ROM MAP Protection (Private)\r\n");
  }
  Ended = FALSE;
  for (Offset = 0; Offset + sizeof (PRIVATE_MAP_ENTRY) <= ZAPCI_PAGE_SIZE; Offset += sizeof (PRIVATE_MAP_ENTRY)) {
    if (Private[Offset] == ROM_MAP_TYPE_END) {
      Ended = TRUE;
      break;
    }
    ReadRomMapEntry8 (Private + Offset, &Base, &Size);
    if ((Size != 0) && (Row < PROTECT_AREA_ROWS)) {
      gProtectAreaTable.Type[Row]  = ROM_MAP_TYPE_PRIVATE;
      gProtectAreaTable.Start[Row] = Base;
      gProtectAreaTable.End[Row]   = Base + Size - 1;
      if (g_sFunctionalSwitch.QueryPrivateMap) {
        ConsolePrint (u"  TYPE: FE  DESP:       Private  Addrss: %x  Size: %8x \r\n", Base, Size);
      }
    }
    Row++;
  }
  if (!Ended) {
    ReleaseSmiBuffer (&Buffer);
    PrintError (u"SMI_GetPlatformRomMap (Private map has no end inside the answer buffer)\n");
    TraceExit (u"SMI_GetPlatformRomMap (Private map malformed)");
    return FALSE;
  }

  if (g_sFunctionalSwitch.QueryProtectMap) {
    ConsolePrint (u"        ROM MAP Protection\r\n");
  }
  Ended = FALSE;
  for (Offset = 0; Offset + sizeof (ROM_MAP_ENTRY) <= ZAPCI_PAGE_SIZE; Offset += sizeof (ROM_MAP_ENTRY)) {
    ReadRomMapEntry9 (Map + Offset, &Type, &Start, &Size);
    if (Type == ROM_MAP_TYPE_END) {
      Ended = TRUE;
      break;
    }
    if ((g_sFunctionalSwitch.FlashType[Type] == 0) && (Size != 0)) {
      if (!g_sFunctionalSwitch.FlashAll || g_sFunctionalSwitch.QueryProtectMap) {
        Record = TRUE;
      } else {
        Record = (BOOLEAN)((Type == ROM_MAP_TYPE_VARIABLE) && g_sFunctionalSwitch.PreserveVariableRegion);
      }
      if (Record && (Row < PROTECT_AREA_ROWS)) {
        gProtectAreaTable.Type[Row]  = Type;
        gProtectAreaTable.Start[Row] = Start;
        gProtectAreaTable.End[Row]   = Start + Size - 1;
      }
      if (g_sFunctionalSwitch.QueryProtectMap) {
        ConsolePrint (u"  TYPE: %2x  DESP: %13s  Addrss: %x  Size: %8x \r\n", (UINT32)Type, GetRomMapTypeName (Type), Start, Size);
      }
    }
    Row++;
  }
  ReleaseSmiBuffer (&Buffer);
  if (!Ended) {
    PrintError (u"SMI_GetPlatformRomMap (ROM map has no end inside the answer buffer)\n");
    TraceExit (u"SMI_GetPlatformRomMap (ROM map malformed)");
    return FALSE;
  }
  TraceExit (u"SMI_GetPlatformRomMap");
  return TRUE;
}

// ---------------------------------------------------------------------------
// 1Eh
// ---------------------------------------------------------------------------

#define WHOLE_MAP_KEY_PAGE  21

STATIC
VOID
PrintRule (
  VOID
  )
{
  CHAR16  Line[72];
  UINTN   Index;

  for (Index = 0; Index < 70; Index++) {
    Line[Index] = u'=';
  }
  Line[70] = u'\n';
  Line[71] = 0;
  ConsolePrint (u"%s", Line);
}

BOOLEAN
SMI_GetWholeRomMap (
  OUT WHOLE_ROM_MAP_ITEM  *Items,
  IN  INT32               Count
  )
{
  SMI_BUFFER  Buffer;
  UINT32      Address;
  UINT8       *Page;
  UINT8       Status;
  UINTN       Attempt;
  INT32       Index;
  UINT32      Offset;
  UINT8       Type;
  UINT32      Start;
  UINT32      Size;
  UINT32      Attribute;
  BOOLEAN     Query;

  TraceEnter (u"SMI_GetWholeRomMap");
  Query = (BOOLEAN)(g_sFunctionalSwitch.QueryWholeRomMap != 0);
  if (!ZapciAllocate (ZAPCI_PAGE_SIZE, &Buffer, &Address)) {
    TraceExit (u"SMI_GetWholeRomMap (Allocate memory fail)");
    return FALSE;
  }
  if (Address == 0) {
    ReleaseSmiBuffer (&Buffer);
    TraceExit (u"SMI_GetWholeRomMap (Address is NULL)");
    return FALSE;
  }
  Page = ZapciPointer (Address, ZAPCI_PAGE_SIZE);

  Status = ZAPCI_STATUS_NOT_CALLED;
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    if (Attempt != 0) {
      ZapciRetryWait ();
    }
    Status = AsmGetWholeRomMap (Address);
    if (Status == ZAPCI_SUCCESS) {
      break;
    }
  }
  if (Status != ZAPCI_SUCCESS) {
    ReleaseSmiBuffer (&Buffer);
    if (Query) {
      ConsolePrint (u"    SMI_GetWholeRomMap Not Support\r\n");
    }
    TraceExit (u"SMI_GetWholeRomMap (byBiosReturn != ZAPCI_SUCCESS)");
    return FALSE;
  }

  if (Query) {
    ConsolePrint (u"Whole Rom Map\r\n");
    PrintRule ();
  }
  for (Index = 0; Index < Count; Index++) {
    Offset = (UINT32)Index * sizeof (WHOLE_ROM_MAP_ENTRY);
    if (Offset + sizeof (WHOLE_ROM_MAP_ENTRY) > ZAPCI_PAGE_SIZE) {
      ReleaseSmiBuffer (&Buffer);
      PrintError (u"SMI_GetWholeRomMap (Map has no end inside the answer buffer)\n");
      TraceExit (u"SMI_GetWholeRomMap (Map malformed)");
      return FALSE;
    }
    ReadRomMapEntry13 (Page + Offset, &Type, &Start, &Size, &Attribute);
    if ((Type == ROM_MAP_TYPE_END) || ((Start == 0) && (Size == 0))) {
      break;
    }
    Items[Index].Type         = Type;
    Items[Index].Offset       = Start - GetRomBaseAddress ();
    Items[Index].Size         = Size;
    Items[Index].StartAddress = Start;
    Items[Index].EndAddress   = Start + Size - 1;
    Items[Index].Attribute    = Attribute;
    if (Query) {
      ConsolePrint (u"Type = %02x, Size = %08x, StartAddr = %08x, Attr = %08x\n", (UINT32)Type, Size, Start, Attribute);
      if ((Index % WHOLE_MAP_KEY_PAGE) == WHOLE_MAP_KEY_PAGE - 1) {
        ConsolePrint (u"Press Any Key to Continue....\n");
        WaitForKey (NULL);
      }
    }
  }
  if (Query) {
    PrintRule ();
  }
  ReleaseSmiBuffer (&Buffer);
  TraceExit (u"SMI_GetWholeRomMap");
  return TRUE;
}

INT32
QueryWholeRomMap (
  VOID
  )
{
  WHOLE_ROM_MAP_ITEM  *Items;
  EFI_STATUS          Status;
  BOOLEAN             Done;

  Items = (WHOLE_ROM_MAP_ITEM *)AllocateZeroPoolWithStatus (sizeof (WHOLE_ROM_MAP_ITEM) * WHOLE_ROM_MAP_ITEM_COUNT,
                                                            EfiBootServicesData, &Status);
  Done  = (BOOLEAN)((Items != NULL) && SMI_GetWholeRomMap (Items, WHOLE_ROM_MAP_ITEM_COUNT));
  FreePoolAndClear ((VOID **)&Items);
  if (Done) {
    TraceExit (u"ProcessQueryCommand (SMI_GetWholeRomMap success)");
    return 1;
  }
  TraceExit (u"ProcessQueryCommand (SMI_GetWholeRomMap fail)");
  return -1;
}

// ---------------------------------------------------------------------------
// 14h
// ---------------------------------------------------------------------------

UINT8
SMI_ReadRom (
  IN  UINT32  Address,
  IN  UINT32  Size,
  OUT VOID    *Destination
  )
{
  SMI_BUFFER  Buffer;
  UINT32      Memory;
  UINT8       *Data;
  UINT8       Status;

  if (!ZapciAllocate (Size, &Buffer, &Memory)) {
    ConsolePrint (u"SMI_ReadRom (Allocate memory fail)");
    TraceExit (u"SMI_ReadRom (Allocate memory fail)");
    return ZAPCI_FUN_NOT_SUPPORTED;
  }
  if (Memory == 0) {
    ReleaseSmiBuffer (&Buffer);
    ConsolePrint (u"SMI_ReadRom (Address is NULL)");
    TraceExit (u"SMI_ReadRom (Address is NULL)");
    return ZAPCI_FUN_NOT_SUPPORTED;
  }
  Data = ZapciPointer (Memory, Size);
  ZeroMem (Data, Size);
  Status = AsmReadRom (Memory, Size, Address);
  if (Status == ZAPCI_SUCCESS) {
    CopyMem (Destination, Data, Size);
  }
  ReleaseSmiBuffer (&Buffer);
  return Status;
}

// ---------------------------------------------------------------------------
// 50h
// ---------------------------------------------------------------------------

STATIC
VOID
ShowSignatureFailure (
  VOID
  )
{
  ConsolePrint (u"ROM file digital signature failed authentication.\r\n");
}

BOOLEAN
SMI_PassImageToBios (
  IN  UINT32  Source,
  IN  UINT32  Size,
  OUT UINT8   *BiosAnswer
  )
{
  SMI_BUFFER  Buffer;
  UINT32      Memory;
  UINT16      Answer;
  UINT8       Status;

  TraceEnter (u"SMI_PassImageToBios");
  *BiosAnswer = 0;
  Memory      = 0;
  Buffer.Kind = SMI_BUFFER_KIND_NONE;
  if (Source != 0) {
    if (!ZapciAllocate (Size, &Buffer, &Memory)) {
      ConsolePrint (u"ZAPCI 50h fail (0x%02x).\r\n", (UINT32)ZAPCI_STATUS_NOT_CALLED);
      return FALSE;
    }
    CopyMem (ZapciPointer (Memory, Size), ZapciPointer (Source, Size), Size);
  }
  Answer      = AsmPassImageToBios (Source == 0 ? 0 : Memory, Size);
  Status      = (UINT8)Answer;
  *BiosAnswer = (UINT8)(Answer >> 8);
  if (Status != ZAPCI_SUCCESS) {
    ZapciRetryWait ();
  }
  ReleaseSmiBuffer (&Buffer);
  if ((Status == ZAPCI_SIGNATURE_FAILED) && IsVendorId (ENGINE_VENDOR_ID_OEM1)) {
    ShowSignatureFailure ();
    return FALSE;
  }
  if (Status != ZAPCI_SUCCESS) {
    ConsolePrint (u"ZAPCI 50h fail (0x%02x).\r\n", (UINT32)Status);
    return FALSE;
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// 51h
// ---------------------------------------------------------------------------

STATIC
INT32
NewWriteBlockDone (
  IN  UINT32  Size,
  OUT UINT32  *Offset
  )
{
  if (NewWriteContinue == 0) {
    NewWriteOffset += Size;
    *Offset         = NewWriteOffset;
  }
  if (NewWriteOffset >= RomSize) {
    return 1;
  }
  if (NewWriteContinue == 0) {
    NewWriteBlockIndex++;
  }
  return 0;
}

STATIC
INT32
NewWriteBlockSkipped (
  IN  UINT32  Size,
  OUT UINT32  *Offset
  )
{
  NewWriteOffset += Size;
  *Offset         = NewWriteOffset;
  if (NewWriteOffset >= RomSize) {
    return 1;
  }
  NewWriteBlockIndex++;
  return 0;
}

///
/// One 51h write of the block in the call buffer. Returns the status.
///
STATIC
UINT8
NewWriteOnce (
  IN UINT32       Memory,
  IN UINT8        *Work,
  IN CONST UINT8  *Data,
  IN UINT32       Size,
  IN UINT16       Flag
  )
{
  UINT16  Answer;

  ZeroMem (Work, Size);
  CopyMem (Work, Data, Size);
  Answer           = AsmNewWriteRom (NewWriteOffset - NewWriteBase, Size, Memory, Flag);
  NewWriteContinue = (UINT8)(Answer >> 8);
  return (UINT8)Answer;
}

INT32
SMI_NewWriteRom (
  OUT UINT32       *Offset,
  IN  CONST UINT8  *Data,
  IN  BOOLEAN      Compare,
  IN  BOOLEAN      Verify,
  IN  INT32        VerifyRetries
  )
{
  FLASH_BLOCK_ENTRY  Entry;
  SMI_BUFFER         Buffer;
  UINT32             Memory;
  UINT8              *Work;
  UINT8              Status;
  UINT8              ReadStatus;
  UINT16             Flag;
  BOOLEAN            Secure;

  TraceEnter (u"SMI_NewWriteRom");
  if ((NewWriteBlockIndex < 0) || ((UINT32)NewWriteBlockIndex >= FLASH_BLOCK_TABLE_MAX)) {
    PrintError (u"SMI_NewWriteRom (Block index outside the block table)\n");
    TraceExit (u"SMI_NewWriteRom (Block index outside the block table)");
    return -1;
  }
  Entry = BlockTable[NewWriteBlockIndex];

  if (Entry.Flag == 1) {
    TraceExit (u"SMI_NewWriteRom");
    return NewWriteBlockSkipped (Entry.Size, Offset);
  }

  if (!ZapciAllocate (Entry.Size, &Buffer, &Memory)) {
    ConsolePrint (u"SMI_NewWriteRom (Allocate memory fail)");
    TraceExit (u"SMI_NewWriteRom (Allocate memory fail)");
    return -1;
  }
  if (Memory == 0) {
    ReleaseSmiBuffer (&Buffer);
    ConsolePrint (u"SMI_NewWriteRom (Address is NULL)");
    TraceExit (u"SMI_NewWriteRom (Address is NULL)");
    return -1;
  }
  Work = ZapciPointer (Memory, Entry.Size);

  Secure       = IsSecureDataFlag ();
  Flag         = (UINT16)(Secure ? 1 : 0);
  WriteStarted = TRUE;

  if (Compare && !Secure && (NewWriteContinue == 0)) {
    ZeroMem (Work, Entry.Size);
    ReadStatus = SMI_ReadRom (Entry.Address, Entry.Size, Work);
    if (ReadStatus == ZAPCI_ME_LOCKED) {
      ReleaseSmiBuffer (&Buffer);
      LevelPrint (4, u"Me Lock skip write rom!\n");
      TraceExit (u"SMI_NewWriteRom");
      return NewWriteBlockSkipped (Entry.Size, Offset);
    }
    if (ReadStatus != ZAPCI_SUCCESS) {
      ReleaseSmiBuffer (&Buffer);
      LevelPrint (4, u"Read ROM failed!\n");
      ConsolePrint (u"Read ROM failed!\n");
      WriteStarted = FALSE;
      TraceExit (u"SMI_NewWriteRom (Read ROM failed)");
      return -2;
    }
    if (CompareMem (Work, Data, Entry.Size) == 0) {
      ReleaseSmiBuffer (&Buffer);
      TraceExit (u"SMI_NewWriteRom");
      return NewWriteBlockDone (Entry.Size, Offset);
    }
  }

  Status = NewWriteOnce (Memory, Work, Data, Entry.Size, Flag);
  if ((Status == ZAPCI_SIGNATURE_FAILED) && IsVendorId (ENGINE_VENDOR_ID_OEM1)) {
    ShowSignatureFailure ();
  }
  if ((Status != ZAPCI_SUCCESS) && (Status != ZAPCI_SAME_DATA)) {
    ReleaseSmiBuffer (&Buffer);
    LevelPrint (4, u"ZAPCI return not success! (0x%02x)\n", (UINT32)Status);
    ConsolePrint (u"ZAPCI 51h fail (0x%02x).\r\n", (UINT32)Status);
    TraceExit (u"SMI_NewWriteRom (ZAPCI 51h fail)");
    return -1;
  }

  if (Verify && (Status != ZAPCI_SAME_DATA) && (NewWriteContinue == 0)) {
    ZeroMem (Work, Entry.Size);
    ReadStatus = SMI_ReadRom (Entry.Address, Entry.Size, Work);
    if (ReadStatus != ZAPCI_SUCCESS) {
      ReleaseSmiBuffer (&Buffer);
      LevelPrint (4, u"Read ROM failed!\n");
      ConsolePrint (u"Read ROM failed!\n");
      TraceExit (u"SMI_NewWriteRom (Read ROM failed)");
      return -2;
    }
    if (CompareMem (Work, Data, Entry.Size) != 0) {
      Status = NewWriteOnce (Memory, Work, Data, Entry.Size, Flag);
      if ((Status == ZAPCI_SIGNATURE_FAILED) && IsVendorId (ENGINE_VENDOR_ID_OEM1)) {
        ReleaseSmiBuffer (&Buffer);
        ShowSignatureFailure ();
        TraceExit (u"SMI_NewWriteRom (ZAPCI 51h retry fail)");
        return -1;
      }
      if ((Status != ZAPCI_SUCCESS) && (Status != ZAPCI_SAME_DATA)) {
        ReleaseSmiBuffer (&Buffer);
        LevelPrint (4, u"ZAPCI return not success on write retry! (0x%02x)\n", (UINT32)Status);
        ConsolePrint (u"ZAPCI 51h retry fail (0x%02x).\r\n", (UINT32)Status);
        TraceExit (u"SMI_NewWriteRom (ZAPCI 51h retry fail)");
        return -1;
      }
      ZeroMem (Work, Entry.Size);
      ReadStatus = SMI_ReadRom (Entry.Address, Entry.Size, Work);
      if (ReadStatus != ZAPCI_SUCCESS) {
        ReleaseSmiBuffer (&Buffer);
        LevelPrint (4, u"Read ROM failed!\n");
        ConsolePrint (u"Read ROM failed!\n");
        TraceExit (u"SMI_NewWriteRom (Read ROM failed)");
        return -2;
      }
      if (CompareMem (Work, Data, Entry.Size) != 0) {
        ReleaseSmiBuffer (&Buffer);
        LevelPrint (4, u"Verify after write failed!\n");
        ConsolePrint (u"Verify after write failed!\n");
        TraceExit (u"SMI_NewWriteRom (Verify after write failed)");
        return (VerifyRetries == 0) ? -3 : -6;
      }
    }
  }

  ReleaseSmiBuffer (&Buffer);
  TraceExit (u"SMI_NewWriteRom");
  return NewWriteBlockDone (Entry.Size, Offset);
}

// ---------------------------------------------------------------------------
// 16h, 1Ah, 1Fh
// ---------------------------------------------------------------------------

#define FLASH_COMPLETE_ACTION_NOTHING   0
#define FLASH_COMPLETE_ACTION_SHUTDOWN  1
#define FLASH_COMPLETE_ACTION_REBOOT    2
#define HOOK_MODE_RESET_WAIT_US         5000000U

ZAPCI_REPLACEABLE
BOOLEAN
SMI_FlashComplete (
  IN BOOLEAN  Cancel
  )
{
  UINT8          Action;
  UINT8          Ch;
  EFI_INPUT_KEY  Key;
  SMI_BUFFER     Buffer;
  UINT32         Memory;
  UINT8          Status;
  UINTN          Attempt;

  TraceEnter (u"SMI_FlashComplete");
  SMI_APHookPoint (AP_HOOK_TOOL_END);

  Action = FLASH_COMPLETE_ACTION_REBOOT;
  if (Cancel) {
    Action = FLASH_COMPLETE_ACTION_NOTHING;
  } else if (g_sFunctionalSwitch.UpdateEcWithBiosAndPercentage || g_sFunctionalSwitch.UpdateEcWithBios) {
    Action = FLASH_COMPLETE_ACTION_NOTHING;
  } else {
    if (g_sFunctionalSwitch.Shutdown) {
      Action = FLASH_COMPLETE_ACTION_SHUTDOWN;
    } else if (!g_sFunctionalSwitch.Reboot) {
      Action = FLASH_COMPLETE_ACTION_NOTHING;
    }
    GetFlashByBiosAction (&Action);
  }

  if (IsVendorId (ENGINE_VENDOR_ID_OEM1) && !Cancel) {
    if (g_sFunctionalSwitch.OemCommand[OEM_COMMAND_FACTORY]) {
      Action = FLASH_COMPLETE_ACTION_NOTHING;
    } else if (g_sFunctionalSwitch.OemCommand[OEM_COMMAND_NOPAUSE]) {
      Action = FLASH_COMPLETE_ACTION_REBOOT;
    } else if (g_sFunctionalSwitch.OemCommand[OEM_COMMAND_NOREBOOT]) {
      Action = FLASH_COMPLETE_ACTION_NOTHING;
    } else if (g_sFunctionalSwitch.OemCommand[OEM_COMMAND_FORCEIT] || g_sFunctionalSwitch.OemCommand[OEM_COMMAND_FORCETYPE]) {
      ConsolePrint (u"\r\nRestart System (Yes/No)?\r\n");
      Key.ScanCode    = 0;
      Key.UnicodeChar = 0;
      WaitForKey (&Key);
      Action = ((Key.UnicodeChar == u'Y') || (Key.UnicodeChar == u'y')) ? FLASH_COMPLETE_ACTION_REBOOT : FLASH_COMPLETE_ACTION_NOTHING;
    }
    if (IsOemSecurePlatform () && g_sFunctionalSwitch.OemCommand[OEM_COMMAND_RET2DOS]) {
      Action = FLASH_COMPLETE_ACTION_NOTHING;
    }
  }

  if (IsOemStatusHookPresent ()) {
    Action = FLASH_COMPLETE_ACTION_NOTHING;
  }

  //
  // The earlier engine shows no completion line and does not wait before
  // the reset.
  //
  if ((Action == FLASH_COMPLETE_ACTION_REBOOT) && !kEarlierEngineBuild) {
    if (g_sFunctionalSwitch.SummarizeDisplay) {
      PrintMessage (u"\n\nUpdate complete.  Resetting ...\n");
    }
    if (IsHookMode ()) {
      gBS->Stall (HOOK_MODE_RESET_WAIT_US);
    }
  }

  Ch = (UINT8)((!Cancel && g_sFunctionalSwitch.ClearCMOS) ? 1 : 0);

  if ((Action == FLASH_COMPLETE_ACTION_SHUTDOWN) && g_sFunctionalSwitch.AutoWakeup) {
    SetAutoWakeupAlarm (g_sFunctionalSwitch.AutoWakeupInterval);
  }

  BuildSignature (mFlashCompleteBlock.Signature, "#FINISHI", sizeof (mFlashCompleteBlock.Signature));
  mFlashCompleteBlock.Size   = sizeof (FLASH_COMPLETE_BLOCK);
  mFlashCompleteBlock.Status = 0;
  if (WriteStarted && (g_sFunctionalSwitch.Bios || g_sFunctionalSwitch.FlashAll)) {
    mFlashCompleteBlock.Status = 1;
  }
  if (IsSecureDataFlag ()) {
    mFlashCompleteBlock.Status = 2;
  }
  if (g_sFunctionalSwitch.PreserveVariableRegion) {
    mFlashCompleteBlock.Status = 0;
  }
  //
  // The earlier engine keeps no completion variable.
  //
  if ((mFlashCompleteBlock.Status == 1) && !kEarlierEngineBuild) {
    WriteOemCompleteActionToVariable ();
  }

  //
  // The run ends here: the next flash run in this load starts from a clean
  // write state and sets the interface up again.
  //
  ResetZapciWriteState ();
  ResetZapciSetupState ();

  Status = ZAPCI_STATUS_NOT_CALLED;
  if (ZapciAllocate (ZAPCI_PAGE_SIZE, &Buffer, &Memory)) {
    CopyMem (ZapciPointer (Memory, sizeof (mFlashCompleteBlock)), &mFlashCompleteBlock, sizeof (mFlashCompleteBlock));
    for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
      if (Attempt != 0) {
        ZapciRetryWait ();
      }
      Status = AsmFlashComplete (Ch, Action, Memory);
      if (Status == ZAPCI_SUCCESS) {
        break;
      }
    }
    ReleaseSmiBuffer (&Buffer);
  }
  if ((Status == ZAPCI_SUCCESS) || (Status == ZAPCI_FUN_NOT_SUPPORTED)) {
    TraceExit (u"SMI_FlashComplete");
    return TRUE;
  }
  TraceExit (u"SMI_FlashComplete (BIOS return error code)");
  return FALSE;
}

BOOLEAN
SMI_OemOdmCustom2 (
  IN UINT8  Cl,
  IN UINT8  Ch
  )
{
  UINT8  Status;
  UINTN  Attempt;

  TraceEnter (u"SMI_OemOdmCustom2");
  Status = ZAPCI_STATUS_NOT_CALLED;
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    Status = AsmOemOdmCustom2 (Cl, Ch);
    if ((Status == ZAPCI_SUCCESS) || (Status == ZAPCI_FUN_NOT_SUPPORTED)) {
      TraceExit (u"SMI_OemOdmCustom2");
      return TRUE;
    }
  }
  TraceExit (u"SMI_OemOdmCustom2 1A failed.");
  return FALSE;
}

ZAPCI_REPLACEABLE
BOOLEAN
SMI_APHookPoint (
  IN UINT32  Point
  )
{
  UINT8  Status;
  UINTN  Attempt;

  //
  // The earlier engine never calls the AP hook points.
  //
  if constexpr (kEarlierEngineBuild) {
    (VOID)Point;
    return TRUE;
  }
  TraceEnter (u"SMI_APHookPoint");
  Status = ZAPCI_STATUS_NOT_CALLED;
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    if (Attempt != 0) {
      ZapciRetryWait ();
    }
    Status = AsmAPHookPoint (Point);
    if (Status == ZAPCI_SUCCESS) {
      break;
    }
  }
  TraceExit (u"SMI_APHookPoint");
  return (BOOLEAN)(Status == ZAPCI_SUCCESS);
}
