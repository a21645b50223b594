/** @file
  The block write of the current engine (ZAPCI 15h): compare before write
  through 14h, the write with its SMI retries and the verify with its
  rewrite budget. The earlier engine has a write of its own (another
  contract), so this call lives in a file of its own.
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


///
/// Reads Size bytes at Address through 14h into the call buffer and tells
/// whether they equal Data. *Status gets the read status.
///
STATIC
BOOLEAN
ReadBackEquals (
  IN  UINT32       Address,
  IN  UINT8        *Scratch,
  IN  CONST UINT8  *Data,
  IN  UINT32       Size,
  OUT UINT8        *Status
  )
{
  ZeroMem (Scratch, Size);
  *Status = SMI_ReadRom (Address, Size, Scratch);
  return (BOOLEAN)((*Status == ZAPCI_SUCCESS) && (CompareMem (Scratch, Data, Size) == 0));
}

BOOLEAN
SMI_WriteRom (
  IN UINT32       Address,
  IN CONST UINT8  *Data,
  IN UINT32       Size
  )
{
  SMI_BUFFER  Buffer;
  UINT32      Memory;
  UINT8       *Work;
  UINT8       Status;
  UINT16      Flag;
  UINT32      Budget;
  UINT32      Verify;
  UINTN       Attempt;
  BOOLEAN     Same;

  TraceEnter (u"SMI_WriteRom");
  if (!ZapciAllocate (Size, &Buffer, &Memory)) {
    ConsolePrint (u"SMI_WriteRom (allocate pages failed)");
    TraceExit (u"SMI_WriteRom (allocate pages failed)");
    return FALSE;
  }
  Work = ZapciPointer (Memory, Size);

  if (g_sFunctionalSwitch.CompareBeforeWrite == 1) {
    Same = ReadBackEquals (Address, Work, Data, Size, &Status);
    if (Status == ZAPCI_ME_LOCKED) {
      ReleaseSmiBuffer (&Buffer);
      ConsolePrint (u"SMI_WriteRom (ME lock, skip write.)");
      TraceExit (u"SMI_WriteRom (ME lock, skip write.)");
      return TRUE;
    }
    if (Status != ZAPCI_SUCCESS) {
      ReleaseSmiBuffer (&Buffer);
      ConsolePrint (u"SMI_WriteRom (Compare, read rom failed )");
      TraceExit (u"SMI_WriteRom (Compare, read rom failed )");
      return FALSE;
    }
    if (Same) {
      ReleaseSmiBuffer (&Buffer);
      TraceExit (u"SMI_WriteRom (Data the same, skip write.)");
      return TRUE;
    }
  }

  Flag         = (UINT16)(IsSecureDataFlag () ? 1 : 0);
  WriteStarted = TRUE;
  Budget       = (g_sFunctionalSwitch.VerifyAfterWrite == 1) ? g_sFunctionalSwitch.VerifyErrorRetryCount : 0;
  Verify       = 0;

  for ( ; ; ) {
    ZeroMem (Work, EFI_PAGES_TO_SIZE (EFI_SIZE_TO_PAGES (Size == 0 ? 1 : Size)));
    CopyMem (Work, Data, Size);
    Status = ZAPCI_STATUS_NOT_CALLED;
    for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
      Status = AsmWriteRom (Memory, Size, Address, Flag);
      if ((Status == ZAPCI_SUCCESS) || (Status == ZAPCI_SAME_DATA)) {
        break;
      }
    }
    if (Status == ZAPCI_SAME_DATA) {
      ReleaseSmiBuffer (&Buffer);
      TraceExit (u"SMI_WriteRom (Data the same, skip write.)");
      return TRUE;
    }
    if (Status != ZAPCI_SUCCESS) {
      ReleaseSmiBuffer (&Buffer);
      ConsolePrint (u"SMI_WriteRom. (Write rom failed)");
      TraceExit (u"SMI_WriteRom. (Write rom failed)");
      return FALSE;
    }
    if (g_sFunctionalSwitch.VerifyAfterWrite != 1) {
      ReleaseSmiBuffer (&Buffer);
      TraceExit (u"SMI_WriteRom");
      return TRUE;
    }
    if (ReadBackEquals (Address, Work, Data, Size, &Status)) {
      ReleaseSmiBuffer (&Buffer);
      TraceExit (u"SMI_WriteRom (Verify success)");
      return TRUE;
    }
    Verify++;
    if (Verify >= Budget) {
      break;
    }
  }
  ReleaseSmiBuffer (&Buffer);
  TraceExit (u"SMI_WriteRom (Verify failed)");
  PrintError (u"SMI_WriteRom (Verify failed)");
  return FALSE;
}
