/** @file
  OEM extra data (41h exchange, 42h write, with the PFAT support query and
  data request), the native ME update (32h) with its progress query, and the
  OEM password SMI.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PhysicalAddressLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "EngineHelpers.h"
#include "EngineLog.h"
#include "ZapciCalls.h"
#include "ZapciInternal.h"
#include "ZapciCalls2.h"
#include "Zapci2Internal.h"

// ---------------------------------------------------------------------------
// 41h, 42h
// ---------------------------------------------------------------------------

STATIC
VOID
WriteExtraDataInput (
  OUT UINT8   *Page,
  IN  UINT8   Type,
  IN  UINT8   Argument,
  IN  UINT32  Value
  )
{
  // The record is built in a local and copied as bytes, so Page needs no particular alignment.
  // Page must hold at least sizeof (EXTRA_DATA_INPUT) bytes.
  EXTRA_DATA_INPUT  Input;

  BuildSignature (Input.Signature, "#EDI", 4);
  Input.StructureSize = sizeof (EXTRA_DATA_INPUT);
  Input.Type          = Type;
  Input.Argument      = Argument;
  Input.Value         = Value;
  CopyMem (Page, &Input, sizeof (Input));
}

/// Attempts of 41h on the page; the status of the last one.
STATIC
UINT8
ExtraDataAttempts (
  IN UINT32  Address
  )
{
  UINT8  Status;
  UINTN  Attempt;

  Status = ZAPCI_STATUS_NOT_CALLED;
  // With a retry count of 3 this makes at most three calls, with a wait before the second and the
  // third. With a count of 0 no call is made and ZAPCI_STATUS_NOT_CALLED goes back to the caller.
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    if (Attempt != 0) {
      ZapciRetryWait ();
    }
    Status = AsmOemExtraDataComm (Address);
    if (Status == ZAPCI_SUCCESS) {
      break;
    }
  }
  return Status;
}

/// Length of the BIOS's answer (the low byte of its Size), bounded by Limit.
STATIC
UINT32
AnswerLength (
  IN CONST UINT8  *Page,
  IN UINT32       Limit
  )
{
  UINT32  Size;

  CopyMem (&Size, Page + OFFSET_OF (EXTRA_DATA_OUTPUT, Size), sizeof (Size));
  // Only the low byte counts as the length, so a Size of 0x118 means 0x18 bytes. With a Limit of
  // 0x10 the result would be 0x10. The copy that follows can therefore overrun neither the
  // caller's record nor 255 bytes.
  Size &= 0xFF;
  return (Size < Limit) ? Size : Limit;
}

// Sends a 41h request of the PFAT type and looks at nothing but the status, so the answer on the
// page is not read. Any status other than ZAPCI_FUN_NOT_SUPPORTED gives TRUE, while a failed
// allocation gives FALSE.
ZAPCI2_REPLACEABLE
BOOLEAN
IsPfatSupport (
  VOID
  )
{
  SMI_BUFFER  Buffer;
  UINT32      Address;
  UINT8       Status;

  TraceEnter (u"IsPfatSupport");
  if (!ZapciAllocate (ZAPCI_PAGE_SIZE, &Buffer, &Address)) {
    TraceExit (u"IsPfatSupport (Allocate memory fail)");
    return FALSE;
  }
  WriteExtraDataInput (ZapciPointer (Address, ZAPCI_PAGE_SIZE), EXTRA_DATA_TYPE_PFAT, 0xFF, 0);
  Status = ExtraDataAttempts (Address);
  ReleaseSmiBuffer (&Buffer);
  TraceExit (u"IsPfatSupport");
  return (BOOLEAN)(Status != ZAPCI_FUN_NOT_SUPPORTED);
}

// Asks the BIOS through 41h whether it can take DataSize bytes and, if it offers one, hands back a
// value. *Value is written only when the answer carries one, so a caller that needs it should
// preset it. TRUE means that the size was sufficient and no status bit was left over.
ZAPCI2_REPLACEABLE
BOOLEAN
SMI_PfatDataComm (
  IN  UINT8   Type,
  IN  UINT8   Argument,
  IN  UINT32  DataSize,
  OUT UINT64  *Value
  )
{
  SMI_BUFFER         Buffer;
  UINT32             Address;
  UINT8              *Page;
  UINT8              Status;
  EXTRA_DATA_OUTPUT  Output;
  UINT32             Length;
  UINT64             Offered;

  TraceEnter (u"SMI_PfatDataComm");
  if (!ZapciAllocate (ZAPCI_PAGE_SIZE, &Buffer, &Address)) {
    TraceExit (u"SMI_PfatDataComm (Allocate memory fail)");
    return FALSE;
  }
  Page = ZapciPointer (Address, ZAPCI_PAGE_SIZE);
  WriteExtraDataInput (Page, Type, Argument, DataSize);
  Status = ExtraDataAttempts (Address);
  if (Status != ZAPCI_SUCCESS) {
    ReleaseSmiBuffer (&Buffer);
    PrintMessage (u"\nError: ZAPCI 41h failed.\r\n");
    TraceExit (u"SMI_PfatDataComm");
    return FALSE;
  }

  // The BIOS says how long its answer is; the copy never passes the record.
  ZeroMem (&Output, sizeof (Output));
  // Output was zeroed first, so fields beyond a short answer read as 0 instead of stack contents.
  Length = AnswerLength (Page, sizeof (Output));
  CopyMem (&Output, Page, Length);

  // At least one of the two codes has to be 0xFF for the request to go on. If both hold real codes
  // they are printed and the request is refused.
  if ((Output.BlockSizeCode != 0xFF) && (Output.DataSizeCode != 0xFF)) {
    ReleaseSmiBuffer (&Buffer);
    PrintMessage (u"BIOS report block size = 0x%X\nData size index = 0x%X\r\n",
                  (UINT32)Output.BlockSizeCode, (UINT32)Output.DataSizeCode);
    TraceExit (u"SMI_PfatDataComm");
    return FALSE;
  }
  // A DataSizeCode of 0xFF means the size stands in PhysicalSize as a byte count; any other code
  // is converted to bytes first. The comparison below is made in 64 bits, and an offer equal to
  // DataSize is enough.
  Offered = (Output.DataSizeCode == 0xFF) ? Output.PhysicalSize : EcSizeCodeToBytes (Output.DataSizeCode);
  if (Offered < DataSize) {
    ReleaseSmiBuffer (&Buffer);
    PrintMessage (u"BIOS report physical size = 0x%lX\nData size for write request = 0x%lX\r\n",
                  (UINT64)DataSize, Offered);
    TraceExit (u"SMI_PfatDataComm (Data size too large)");
    return FALSE;
  }
  // The value bit is cleared only if the answer is longer than 16 bytes. A BIOS that sets the bit
  // but sends 16 bytes or fewer keeps it set, and the test below then rejects the answer.
  if (((Output.Status & EXTRA_DATA_STATUS_VALUE) != 0) && (Length > 16)) {
    if (Value != NULL) {
      *Value = Output.Value;
    }
    Output.Status &= (UINT16)~EXTRA_DATA_STATUS_VALUE;
  }
  // With the value bit consumed, whatever remains is an error. The not-supported bit merely
  // selects the message; both cases return FALSE.
  if (Output.Status != 0) {
    if ((Output.Status & EXTRA_DATA_STATUS_NOT_SUPPORTED) != 0) {
      PrintMessage (u"Type not support.\r\n");
    } else {
      PrintMessage (u"BIOS return data incorrect!");
    }
    ReleaseSmiBuffer (&Buffer);
    TraceExit (u"SMI_PfatDataComm (BIOS return data incorrect)");
    return FALSE;
  }
  ReleaseSmiBuffer (&Buffer);
  TraceExit (u"SMI_PfatDataComm");
  return TRUE;
}

// Plain 41h exchange: it shares the request record and the retries with SMI_PfatDataComm but
// leaves the answer uninterpreted. Answer is written only on success, and bytes past the reported
// length keep what the caller had there.
ZAPCI2_REPLACEABLE
BOOLEAN
SMI_OemExtraDataComm (
  IN  UINT8   Type,
  IN  UINT8   Argument,
  IN  UINT32  Value,
  OUT VOID    *Answer OPTIONAL,
  IN  UINT32  AnswerSize
  )
{
  SMI_BUFFER  Buffer;
  UINT32      Address;
  UINT8       *Page;
  UINT8       Status;

  TraceEnter (u"SMI_OemExtraDataComm");
  if (!ZapciAllocate (ZAPCI_PAGE_SIZE, &Buffer, &Address)) {
    TraceExit (u"SMI_OemExtraDataComm (Allocate memory fail)");
    return FALSE;
  }
  Page = ZapciPointer (Address, ZAPCI_PAGE_SIZE);
  WriteExtraDataInput (Page, Type, Argument, Value);
  Status = ExtraDataAttempts (Address);
  if (Status != ZAPCI_SUCCESS) {
    ReleaseSmiBuffer (&Buffer);
    PrintError (u"\nError: ZAPCI 41h failed.\r\n");
    TraceExit (u"SMI_OemExtraDataComm");
    return FALSE;
  }
  if (Answer != NULL) {
    // The BIOS says how long its answer is; the copy never passes Answer.
    CopyMem (Answer, Page, AnswerLength (Page, AnswerSize));
  }
  ReleaseSmiBuffer (&Buffer);
  TraceExit (u"SMI_OemExtraDataComm");
  return TRUE;
}

ZAPCI2_REPLACEABLE
BOOLEAN
SMI_OemExtraDataWrite (
  IN UINT8       Type,
  IN CONST VOID  *Data,
  IN UINT32      Size,
  IN UINT8       Offset
  )
{
  SMI_BUFFER  Buffer;
  UINT32      Address;
  UINT8       Status;
  UINTN       Attempt;

  TraceEnter (u"SMI_OemExtraDataWrite");
  // A NULL Data is accepted as long as Size is 0; the 42h call is then still made, with no data
  // copied.
  if ((Data == NULL) && (Size != 0)) {
    TraceExit (u"SMI_OemExtraDataWrite (Invalid parameter)");
    return FALSE;
  }
  if (!ZapciAllocate (Size, &Buffer, &Address)) {
    TraceExit (u"SMI_OemExtraDataWrite (Allocate memory fail)");
    return FALSE;
  }
  if (Size != 0) {
    CopyMem (ZapciPointer (Address, Size), Data, Size);
  }
  Status = ZAPCI_STATUS_NOT_CALLED;
  // Same retry scheme as ExtraDataAttempts, kept apart because 42h takes the type, size and offset
  // as arguments rather than from a record on the page.
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    if (Attempt != 0) {
      ZapciRetryWait ();
    }
    Status = AsmOemExtraDataWrite (Type, Size, Address, Offset);
    if (Status == ZAPCI_SUCCESS) {
      break;
    }
  }
  // Released before the status is tested, so that the failing and the successful path share one
  // release.
  ReleaseSmiBuffer (&Buffer);
  if (Status != ZAPCI_SUCCESS) {
    PrintMessage (u"\nError: ZAPCI 42h failed. Offset:%08X\r\n", (UINT32)Offset);
    TraceExit (u"SMI_OemExtraDataWrite");
    return FALSE;
  }
  TraceExit (u"SMI_OemExtraDataWrite");
  return TRUE;
}

// ---------------------------------------------------------------------------
// 32h
// ---------------------------------------------------------------------------

ZAPCI2_REPLACEABLE
BOOLEAN
FuncUpdateNativeMe (
  IN  ME_UPDATE_REQUEST  *Request,
  OUT ME_UPDATE_RESULT   *Result
  )
{
  // The request page is a header of ME_HEADER_SIZE bytes followed directly by the payload, and the
  // BIOS answers in the same page. Result is left untouched by the exits before the call. Code and
  // Percent are filled only when the function returns TRUE.
  SMI_BUFFER  Buffer;
  UINT32      Address;
  UINT8       *Page;
  UINT64      Total;
  UINT8       Status;
  UINTN       Attempt;
  UINT32      Value;
  CHAR8       Answered[4];

  TraceEnter (u"FuncUpdateNativeMe");
  if ((Request == NULL) || (Result == NULL)) {
    TraceExit (u"FuncUpdateNativeMe (Invalid parameter)");
    return FALSE;
  }
  if (Request->Function > ME_FUNCTION_MAX) {
    TraceExit (u"FuncUpdateNativeMe (Function type not support )");
    return FALSE;
  }
  // Added in 64 bits because a Size close to 4 GiB would wrap in 32 bits and lead to a buffer far
  // smaller than the copy below.
  Total = (UINT64)Request->Size + ME_HEADER_SIZE;
  if ((Total > MAX_UINT32) || !ZapciAllocate ((UINTN)Total, &Buffer, &Address) || (Address == 0)) {
    // When the size test failed, ZapciAllocate was not run and Buffer holds nothing meaningful, so
    // the size is tested again before Buffer.Kind is read.
    if ((Total <= MAX_UINT32) && (Buffer.Kind != SMI_BUFFER_KIND_NONE)) {
      ReleaseSmiBuffer (&Buffer);
    }
    TraceExit (u"FuncUpdateNativeMe (Allocate memory failed)");
    return FALSE;
  }
  Page = ZapciPointer (Address, (UINTN)Total);
  // Clearing the header makes an absent Param1 or Param2 read as 16 zero bytes.
  ZeroMem (Page, ME_HEADER_SIZE);
  BuildSignature ((CHAR8 *)Page, "#MEI", 4);
  Value = ME_HEADER_SIZE;
  CopyMem (Page + 4, &Value, sizeof (Value));
  Page[8] = Request->Function;
  CopyMem (Page + 0x0C, &Request->Size, sizeof (UINT32));
  // Param1 and Param2 are physical addresses of 16-byte blocks, not values. Zero stands for
  // absent; otherwise all 16 bytes must be readable.
  if (Request->Param1 != 0) {
    CopyMem (Page + 0x10, PhysicalToPointer (Request->Param1), 16);
  }
  if (Request->Param2 != 0) {
    CopyMem (Page + 0x20, PhysicalToPointer (Request->Param2), 16);
  }
  if ((Request->Data != 0) && (Request->Size != 0)) {
    CopyMem (Page + ME_HEADER_SIZE, PhysicalToPointer (Request->Data), Request->Size);
  }

  Status = ZAPCI_STATUS_NOT_CALLED;
  for (Attempt = 0; Attempt < g_sFunctionalSwitch.SMIErrorRetryCount; Attempt++) {
    if (Attempt != 0) {
      ZapciRetryWait ();
    }
    Status = AsmWriteNativeMe (Address, Address + ME_HEADER_SIZE);
    if (Status == ZAPCI_SUCCESS) {
      break;
    }
  }
  // Stored before the status is tested, so a caller that gets FALSE can still see which status the
  // last attempt gave.
  Result->ZapciStatus = Status;
  if (Status != ZAPCI_SUCCESS) {
    ReleaseSmiBuffer (&Buffer);
    TraceExit (u"FuncUpdateNativeMe (Update Native me failed)");
    return FALSE;
  }
  BuildSignature (Answered, "#MEO", 4);
  // The request went out as "#MEI". A page still carrying that signature was not answered, so its
  // other fields must not be taken as a result.
  if (CompareMem (Page, Answered, 4) != 0) {
    ReleaseSmiBuffer (&Buffer);
    TraceExit (u"FuncUpdateNativeMe (Output structure signature incorrect)");
    return FALSE;
  }
  CopyMem (&Result->Code, Page + 8, sizeof (UINT32));
  Result->Percent = Page[0x0C];
  ReleaseSmiBuffer (&Buffer);
  TraceExit (u"FuncUpdateNativeMe");
  return TRUE;
}

// Wraps FuncUpdateNativeMe for a write. Param1 is mandatory here although the lower function
// accepts its absence, and it must point to 16 bytes. The status and code in Result are dropped;
// the caller learns only success or failure.
ZAPCI2_REPLACEABLE
BOOLEAN
SMI_WriteDidazNativeMe (
  IN VOID    *Image,
  IN UINT32  Size,
  IN VOID    *Param1
  )
{
  ME_UPDATE_REQUEST  Request;
  ME_UPDATE_RESULT   Result;
  BOOLEAN            Done;

  TraceEnter (u"SMI_WriteDidazNativeMe");
  if ((Image == NULL) || (Size == 0) || (Param1 == NULL)) {
    TraceExit (u"SMI_WriteDidazNativeMe (Invalid parameter)");
    return FALSE;
  }
  ZeroMem (&Request, sizeof (Request));
  ZeroMem (&Result, sizeof (Result));
  Request.Function = ME_FUNCTION_WRITE;
  Request.Size     = Size;
  Request.Data     = PointerToPhysical (Image);
  Request.Param1   = PointerToPhysical (Param1);
  Request.Param2   = 0;
  Done = FuncUpdateNativeMe (&Request, &Result);
  TraceExit (u"SMI_WriteDidazNativeMe");
  return Done;
}

// Sends header-only requests, as Size and Data stay 0. TRUE means the queries were answered, not
// that the update has finished: after the last try the percentage is passed on even if the code is
// still busy. On failure *Percent is unchanged.
ZAPCI2_REPLACEABLE
BOOLEAN
SMI_QueryUpdatePercentage (
  OUT UINT8  *Percent
  )
{
  ME_UPDATE_REQUEST  Request;
  ME_UPDATE_RESULT   Result;
  UINTN              Call;

  TraceEnter (u"SMI_QueryUpdatePercentage");
  if (Percent == NULL) {
    TraceExit (u"SMI_QueryUpdatePercentage (Invalid parameter)");
    return FALSE;
  }
  ZeroMem (&Result, sizeof (Result));
  ZeroMem (&Request, sizeof (Request));
  Request.Function = ME_FUNCTION_PROGRESS;
  // The busy answers are asked again, a bounded number of times.
  for (Call = 0; Call < ME_PROGRESS_TRIES; Call++) {
    if (!FuncUpdateNativeMe (&Request, &Result)) {
      TraceExit (u"SMI_QueryUpdatePercentage (failed)");
      return FALSE;
    }
    if ((Result.Code != ME_CODE_BUSY) && (Result.Code != ME_CODE_BUSY2)) {
      break;
    }
    // No wait follows the last try, since no further query would profit from it.
    if (Call + 1 < ME_PROGRESS_TRIES) {
      gBS->Stall (ME_PROGRESS_WAIT_US);
    }
  }
  *Percent = Result.Percent;
  TraceExit (u"SMI_QueryUpdatePercentage");
  return TRUE;
}

// ---------------------------------------------------------------------------
// OEM password SMI
// ---------------------------------------------------------------------------

STATIC
UINT32
PasswordSmi (
  IN  UINT8   Function,
  IN  UINT8   Argument,
  IN  UINT32  Value1,
  IN  UINT32  Value2,
  OUT UINT32  Answer[3]
  )
{
  OEM_PASSWORD_REQUEST  Request;

  Request.Function = Function;
  Request.Argument = Argument;
  Request.Value1   = Value1;
  Request.Value2   = Value2;
  return CallOemPasswordSmi (&Request, Answer);
}

// Returns the low byte of the second answer word. Zero is also returned when the SMI reports bit 0
// or bit 3, so a caller cannot tell a failed query from an answer of 0.
ZAPCI2_REPLACEABLE
UINT8
OemSmiCheckRequireAdminPassword (
  VOID
  )
{
  UINT32  Answer[3];
  UINT32  Eax;

  TraceEnter (u"OemSmiCheckRequireAdminPassword");
  ZeroMem (Answer, sizeof (Answer));
  Eax = PasswordSmi (0, 0x80, 0, 0, Answer);
  if ((Eax & (BIT0 | BIT3)) != 0) {
    return 0;
  }
  return (UINT8)(Answer[1] & 0xFF);
}

ZAPCI2_REPLACEABLE
UINT8
OemSmiCheckPapInstall (
  VOID
  )
{
  UINT32  Answer[3];
  UINT32  Eax;

  TraceEnter (u"OemSmiCheckPapInstall");
  ZeroMem (Answer, sizeof (Answer));
  Eax = PasswordSmi (1, 0, 0, 0, Answer);
  // Bit 3 is not examined here, unlike in the admin password query: an Eax of 8 passes and the
  // answer byte is returned.
  if ((Eax & BIT0) != 0) {
    return 0;
  }
  return (UINT8)(Answer[1] & 0xFF);
}

/// Wipes the password page and releases it.
STATIC
VOID
ReleasePasswordPage (
  IN OUT SMI_BUFFER  *Buffer,
  IN     UINT8       *Page
  )
{
  // The page holds the password in clear, so it must be wiped while it is still owned; after the
  // release the memory may be handed to someone else.
  ZeroMem (Page, OEM_PASSWORD_LENGTH);
  ReleaseSmiBuffer (Buffer);
}

// Checks a password in two SMIs over the same page: the first call yields a word that the second
// must be given back. Password must be a readable block of OEM_PASSWORD_LENGTH bytes, since that
// many are copied whatever the text length.
ZAPCI2_REPLACEABLE
BOOLEAN
OemSmiCheckPassword (
  IN  CONST VOID  *Password,
  OUT UINT8       *LockedOut
  )
{
  SMI_BUFFER  Buffer;
  UINT32      Address;
  UINT8       *Page;
  UINT32      Answer[3];
  UINT32      Eax;

  TraceEnter (u"OemSmiCheckPassword");
  // Cleared up front so that each early return reports no lockout.
  if (LockedOut != NULL) {
    *LockedOut = 0;
  }
  if (Password == NULL) {
    return FALSE;
  }
  if (!ZapciAllocate (ZAPCI_PAGE_SIZE, &Buffer, &Address)) {
    return FALSE;
  }
  Page = ZapciPointer (Address, ZAPCI_PAGE_SIZE);
  CopyMem (Page, Password, OEM_PASSWORD_LENGTH);

  ZeroMem (Answer, sizeof (Answer));
  Eax = PasswordSmi (1, 1, Address, 0, Answer);
  if ((Eax & BIT0) != 0) {
    ReleasePasswordPage (&Buffer, Page);
    return FALSE;
  }
  // Answer[2] from the first call is passed by value before the same array is handed over for the
  // new answer. In the returned Eax bit 0 means refused and bit 1 locked out: 3 gives FALSE with
  // *LockedOut = 1, and 0 gives TRUE with 0.
  Eax = PasswordSmi (1, 5, Address, Answer[2], Answer);
  if (LockedOut != NULL) {
    *LockedOut = (UINT8)((Eax >> 1) & 1);
  }
  ReleasePasswordPage (&Buffer, Page);
  return (BOOLEAN)((Eax & BIT0) == 0);
}
