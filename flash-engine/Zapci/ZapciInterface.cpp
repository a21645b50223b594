/** @file
  ZAPCI call interface: discovery of the SMI value and the SMI command port,
  the call stubs, the generic register call, the BIOS command-buffer query,
  the OEM password SMI and the port and CPUID routines.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/PhysicalAddressLib.h>
#include <Library/SmiCallLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "EngineHelpers.h"
#include "EngineInit.h"
#include "EngineLog.h"
#include "ZapciCalls.h"
#include "ZapciInternal.h"
#include "EngineSupport.h"

// Goes into AL of each call raised through ZapciRaise. FindSMICommadPort may replace the default
// with the value the BIOS publishes.
STATIC UINT8   mSmiValue = ZAPCI_DEFAULT_SMI_VALUE;
// Zero means that no port is known yet. AsmZapciRegisterCall uses it as it stands, so
// FindSMICommadPort has to succeed before the first call.
STATIC UINT16  mSmiPort  = 0;

UINT8
GetZapciSmiValue (
  VOID
  )
{
  return mSmiValue;
}

UINT16
GetZapciSmiPort (
  VOID
  )
{
  return mSmiPort;
}

// Returns this module and the set-up, write and query modules to their starting state. The port is
// 0 again afterwards, so discovery must be repeated before another SMI is raised.
VOID
ResetZapciState (
  VOID
  )
{
  mSmiValue = ZAPCI_DEFAULT_SMI_VALUE;
  mSmiPort  = 0;
  ResetZapciSetupState ();
  ResetZapciWriteState ();
  ResetZapciQueryState ();
}

// ---------------------------------------------------------------------------
// Discovery
// ---------------------------------------------------------------------------

#define FADT_SMI_CMD_OFFSET        48

// Writes directly to the firmware console and does nothing where there is none. The cast only
// drops the const, because OutputString takes a plain CHAR16 pointer.
STATIC
VOID
ConsoleError (
  IN CONST CHAR16  *Text
  )
{
  if ((gST != NULL) && (gST->ConOut != NULL)) {
    gST->ConOut->OutputString (gST->ConOut, (CHAR16 *)Text);
  }
}

// Finds the SMI value first and the port second. A missing marker is no error, since the default
// value replaces it, but a missing ACPI table or a port of 0 returns FALSE with a message on the
// console.
ZAPCI_REPLACEABLE
BOOLEAN
FindSMICommadPort (
  VOID
  )
{
  CHAR8    Marker[6];
  UINT8    *Area;
  UINT32   Offset;
  VOID     *Rsdp;
  VOID     *Rsdt;
  VOID     *Fadt;
  UINT32   SmiCmd;

  TraceEnter (u"FindSMICommadPort");

  // In hook mode both values are fixed and only the port depends on the processor vendor. Neither
  // the BIOS area nor the ACPI tables are read.
  if (IsHookMode ()) {
    mSmiValue = ZAPCI_DEFAULT_SMI_VALUE;
    mSmiPort  = gEngineIsAmdProcessor ? ZAPCI_HOOK_SMI_PORT_AMD : ZAPCI_HOOK_SMI_PORT;
    return TRUE;
  }

  //
  // The SMI value follows the marker on a 16-byte boundary of the legacy
  // BIOS area.
  //
  mSmiValue = 0;
  // Marker holds exactly the six characters and no terminator, so it is compared by length and not
  // as a string.
  BuildSignature (Marker, "#ZAPCI", sizeof (Marker));
  Area = (UINT8 *)PhysicalToPointer (ZAPCI_MARKER_AREA_BASE);
  for (Offset = 0; Offset < ZAPCI_MARKER_AREA_SIZE; Offset += ZAPCI_MARKER_STEP) {
    if (CompareMem (Area + Offset, Marker, sizeof (Marker)) == 0) {
      // The value is the byte right after the marker: for a marker at offset 0x20 it is the one at
      // 0x26. The first match ends the search.
      mSmiValue = Area[Offset + sizeof (Marker)];
      break;
    }
  }
  // Covers two cases at once: no marker in the area, and a marker followed by a zero byte.
  if (mSmiValue == 0) {
    mSmiValue = ZAPCI_DEFAULT_SMI_VALUE;
  }

  // The port is reached through a chain of tables, RSDP to RSDT to FADT. Each pointer is set to
  // NULL before its lookup, because that is the only sign of failure tested here.
  Rsdp = NULL;
  FindAcpiRsdp (gST, &Rsdp);
  if (Rsdp == NULL) {
    ConsoleError (u"Error: RSDP not found!\r\n");
    TraceExit (u"FindSMICommadPort (RSDP not found)");
    return FALSE;
  }

  Rsdt = NULL;
  GetRsdtFromRsdp (Rsdp, &Rsdt);
  if (Rsdt == NULL) {
    ConsoleError (u"Error: RSDT not found!\r\n");
    TraceExit (u"FindSMICommadPort (RSDT not found)");
    return FALSE;
  }

  Fadt = NULL;
  // "FACP" is the signature under which ACPI stores the FADT.
  FindAcpiTable (Rsdt, &Fadt, "FACP");
  if (Fadt == NULL) {
    ConsoleError (u"Error: FADT not found!\r\n");
    TraceExit (u"FindSMICommadPort (FADT not found)");
    return FALSE;
  }

  // Copied bytewise, so the table needs no particular alignment. The field is 32 bits wide but I/O
  // ports have 16, so only the low half is kept.
  CopyMem (&SmiCmd, (UINT8 *)Fadt + FADT_SMI_CMD_OFFSET, sizeof (SmiCmd));
  mSmiPort = (UINT16)SmiCmd;
  LevelPrint (4, u"SMI port: %x\n", (UINT32)mSmiPort);
  // ACPI uses 0 here for a system without an SMI command port, so the value cannot be used for
  // calls.
  if (mSmiPort == 0) {
    ConsoleError (u"Error: SMI Cmd not found!\r\n");
    TraceExit (u"FindSMICommadPort (SMI command port not found)");
    return FALSE;
  }
  TraceExit (u"FindSMICommadPort");
  return TRUE;
}

// ---------------------------------------------------------------------------
// Stubs
// ---------------------------------------------------------------------------

///
/// One ZAPCI function: EBX the signature, AH the function, AL the SMI value,
/// the other registers as given; the answer replaces Regs.
///
STATIC
VOID
ZapciRaise (
  IN     UINT8            Function,
  IN OUT ZAPCI_REGISTERS  *Regs
  )
{
  // For function 12h and an SMI value of 5Ah, EAX becomes 0000125Ah. EAX and EBX are overwritten
  // here, which is why the stubs below leave their first two fields at 0.
  Regs->Eax = ((UINT32)Function << 8) | mSmiValue;
  Regs->Ebx = ZAPCI_CALLER_SIGNATURE;
  // The same structure can be input and output, because the callee copies all inputs before it
  // writes a result.
  AsmZapciRegisterCall (Regs, Regs);
}

#define AL_OF(r)  ((UINT8)((r).Eax & 0xFF))
#define AH_OF(r)  ((UINT8)(((r).Eax >> 8) & 0xFF))
#define CL_OF(r)  ((UINT8)((r).Ecx & 0xFF))
#define CH_OF(r)  ((UINT8)(((r).Ecx >> 8) & 0xFF))

// The single way from this module to the SMI, shared by the ZAPCI stubs and the OEM password call.
// It does not judge the answer: callers have to check the returned registers.
VOID
AsmZapciRegisterCall (
  IN  CONST ZAPCI_REGISTERS  *In,
  OUT ZAPCI_REGISTERS        *Out
  )
{
  SMI_CALL_REGISTERS  Call;

  Call.Rax = In->Eax;
  Call.Rbx = In->Ebx;
  Call.Rcx = In->Ecx;
  // The low half of EDX is replaced by the port and the high half is passed on, which is where the
  // write calls carry their flag. Flag 1 with port B2h gives 000100B2h. Anything a caller puts in
  // the low half is lost.
  Call.Rdx = (In->Edx & 0xFFFF0000U) | mSmiPort;
  Call.Rsi = In->Esi;
  Call.Rdi = In->Edi;
  SmiCallWithRegisters (mSmiPort, &Call);
  Out->Eax = (UINT32)Call.Rax;
  Out->Ebx = (UINT32)Call.Rbx;
  Out->Ecx = (UINT32)Call.Rcx;
  Out->Edx = (UINT32)Call.Rdx;
  Out->Esi = (UINT32)Call.Rsi;
  Out->Edi = (UINT32)Call.Rdi;
}

// Packs four result bytes as AH, AL, CH, CL from the top down: EAX 00001234h and ECX 0000ABCDh
// return 1234ABCDh.
UINT32
AsmIsSupport (
  IN UINT32  Buffer
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, 0, 0, 0, Buffer };

  ZapciRaise (ZAPCI_FN_IS_SUPPORT, &R);
  return ((UINT32)AH_OF (R) << 24) | ((UINT32)AL_OF (R) << 16) | ((UINT32)CH_OF (R) << 8) | CL_OF (R);
}

// Returns the whole of AX. Flags is optional and receives ECX whatever the result was, so the
// return value has to be checked before it is used.
UINT16
AsmGetPlatformInfo (
  IN  UINT32  Buffer,
  OUT UINT32  *Flags,
  IN  UINT32  Ext
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, 0, 0, Ext, Buffer };

  ZapciRaise (ZAPCI_FN_GET_PLATFORM_INFO, &R);
  if (Flags != NULL) {
    *Flags = R.Ecx;
  }
  return (UINT16)(R.Eax & 0xFFFF);
}

UINT8
AsmGetPlatformRomMap (
  IN UINT32  Map,
  IN UINT32  PrivateMap
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, 0, 0, PrivateMap, Map };

  ZapciRaise (ZAPCI_FN_GET_PLATFORM_ROM_MAP, &R);
  return AL_OF (R);
}

UINT8
AsmGetFlashPartInfo (
  IN UINT32  Info,
  IN UINT32  BlockMap,
  IN UINT8   Device
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, Device, 0, BlockMap, Info };

  ZapciRaise (ZAPCI_FN_GET_FLASH_PART_INFO, &R);
  return AL_OF (R);
}

UINT8
AsmReadRom (
  IN UINT32  Buffer,
  IN UINT32  Size,
  IN UINT32  Address
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, Size, 0, Buffer, Address };

  ZapciRaise (ZAPCI_FN_READ_ROM, &R);
  return AL_OF (R);
}

UINT8
AsmWriteRom (
  IN UINT32  Buffer,
  IN UINT32  Size,
  IN UINT32  Address,
  IN UINT16  Flag
  )
{
  // The flag goes into the upper 16 bits, because AsmZapciRegisterCall puts the port into the
  // lower ones.
  ZAPCI_REGISTERS  R = { 0, 0, Size, (UINT32)Flag << 16, Buffer, Address };

  ZapciRaise (ZAPCI_FN_WRITE_ROM, &R);
  return AL_OF (R);
}

// Unlike AsmWriteRom, this takes the ROM offset first and the buffer third, and it returns two
// bytes: AL in the low one and CL in the high one. AL 00h with CL 05h returns 0500h, so AL must be
// taken from the low byte alone.
UINT16
AsmNewWriteRom (
  IN UINT32  Offset,
  IN UINT32  Size,
  IN UINT32  Buffer,
  IN UINT16  Flag
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, Size, (UINT32)Flag << 16, Offset, Buffer };

  ZapciRaise (ZAPCI_FN_NEW_WRITE_ROM, &R);
  return (UINT16)(((UINT16)CL_OF (R) << 8) | AL_OF (R));
}

UINT16
AsmPassImageToBios (
  IN UINT32  Source,
  IN UINT32  Size
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, Size, 0, 0, Source };

  ZapciRaise (ZAPCI_FN_PASS_IMAGE_TO_BIOS, &R);
  return (UINT16)(((UINT16)CL_OF (R) << 8) | AL_OF (R));
}

// Ch comes before Cl here, while AsmOemOdmCustom2 and AsmEcWrite take Cl first. Both are UINT8, so
// the compiler does not notice a swap. Ch 1 and Cl 2 make 0102h.
UINT8
AsmFlashComplete (
  IN UINT8   Ch,
  IN UINT8   Cl,
  IN UINT32  Block
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, ((UINT32)Ch << 8) | Cl, 0, Block, 0 };

  ZapciRaise (ZAPCI_FN_FLASH_COMPLETE, &R);
  return AL_OF (R);
}

// The output buffer is the first argument and the input the second. Both are plain 32-bit
// addresses, so exchanging them compiles without a warning.
UINT8
AsmGetExternalRomMap (
  IN UINT32  Output,
  IN UINT32  Input,
  IN UINT32  Size
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, Size, 0, Input, Output };

  ZapciRaise (ZAPCI_FN_GET_EXTERNAL_ROM_MAP, &R);
  return AL_OF (R);
}

UINT8
AsmOemOdmCustomization (
  IN UINT32  Buffer
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, 1, 0, 0, Buffer };

  ZapciRaise (ZAPCI_FN_OEM_ODM_CUSTOMIZATION, &R);
  return AL_OF (R);
}

UINT8
AsmOemOdmCustom2 (
  IN UINT8  Cl,
  IN UINT8  Ch
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, ((UINT32)Ch << 8) | Cl, 0, 0, 0 };

  ZapciRaise (ZAPCI_FN_OEM_ODM_CUSTOM2, &R);
  return AL_OF (R);
}

UINT8
AsmSkipModelCheckVerify (
  IN UINT32  Size,
  IN UINT32  Buffer,
  IN UINT32  Address
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, Size, 0, Buffer, Address };

  ZapciRaise (ZAPCI_FN_SKIP_MODEL_CHECK, &R);
  return AL_OF (R);
}

UINT16
AsmIsATpSupport (
  VOID
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, 0, 0, 0, 0 };

  ZapciRaise (ZAPCI_FN_IS_ATP_SUPPORT, &R);
  return (UINT16)(((UINT16)CL_OF (R) << 8) | AL_OF (R));
}

UINT8
AsmGetWholeRomMap (
  IN UINT32  Buffer
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, 0, 0, 0, Buffer };

  ZapciRaise (ZAPCI_FN_GET_WHOLE_ROM_MAP, &R);
  return AL_OF (R);
}

UINT8
AsmAPHookPoint (
  IN UINT32  Point
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, Point, 0, 0, 0 };

  ZapciRaise (ZAPCI_FN_AP_HOOK_POINT, &R);
  return AL_OF (R);
}

UINT8
AsmEcWrite (
  IN UINT32  Buffer,
  IN UINT32  Size,
  IN UINT8   Cl,
  IN UINT8   Ch
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, ((UINT32)Ch << 8) | Cl, 0, Buffer, Size };

  ZapciRaise (ZAPCI_FN_EC_WRITE, &R);
  return AL_OF (R);
}

UINT16
AsmEcIsSupport (
  IN UINT8   SizeCode,
  IN UINT32  Buffer
  )
{
  // The size code is passed in CH and CL alike: code 2 becomes 0202h.
  ZAPCI_REGISTERS  R = { 0, 0, ((UINT32)SizeCode << 8) | SizeCode, 0, Buffer, 0 };

  ZapciRaise (ZAPCI_FN_EC_IS_SUPPORT, &R);
  return (UINT16)(((UINT16)CL_OF (R) << 8) | AL_OF (R));
}

UINT8
AsmWriteNativeMe (
  IN UINT32  Header,
  IN UINT32  Data
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, Header, 0, Data, 0 };

  ZapciRaise (ZAPCI_FN_WRITE_NATIVE_ME, &R);
  return AL_OF (R);
}

UINT8
AsmOemExtraDataComm (
  IN UINT32  Buffer
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, Buffer, 0, 0, 0 };

  ZapciRaise (ZAPCI_FN_OEM_EXTRA_DATA_COMM, &R);
  return AL_OF (R);
}

UINT8
AsmOemExtraDataWrite (
  IN UINT8   Type,
  IN UINT32  Size,
  IN UINT32  Buffer,
  IN UINT8   Offset
  )
{
  // Type goes to CL and Offset to CH: type 3 with offset 2 gives 0203h. Offset is a single byte,
  // so it cannot go beyond 255.
  ZAPCI_REGISTERS  R = { 0, 0, ((UINT32)Offset << 8) | Type, 0, Buffer, Size };

  ZapciRaise (ZAPCI_FN_OEM_EXTRA_DATA_WRITE, &R);
  return AL_OF (R);
}

UINT8
AsmFlashByBiosCheck (
  IN UINT32  Input,
  IN UINT32  Data
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, 0, 0, Input, Data };

  ZapciRaise (ZAPCI_FN_FLASH_BY_BIOS_CHECK, &R);
  return AL_OF (R);
}

UINT8
AsmCheckCondData (
  IN UINT32  Buffer
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, Buffer, 0, 0, 0 };

  ZapciRaise (ZAPCI_FN_CHECK_COND_DATA, &R);
  return AL_OF (R);
}

UINT8
AsmGetOem1Information (
  IN UINT32  Buffer
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, 0, 0, Buffer, 0 };

  ZapciRaise (ZAPCI_FN_GET_OEM1_INFORMATION, &R);
  return AL_OF (R);
}

UINT16
AsmSecureCapsuleFlash (
  IN UINT32  Table,
  IN UINT32  Size,
  IN UINT32  Ext
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, Size, 0, Table, Ext };

  ZapciRaise (ZAPCI_FN_SECURE_CAPSULE_FLASH, &R);
  return (UINT16)(((UINT16)CL_OF (R) << 8) | AL_OF (R));
}

UINT8
AsmFactoryCopyRestore (
  IN UINT32  Buffer
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, Buffer, 0, 0, 0 };

  ZapciRaise (ZAPCI_FN_FACTORY_COPY_RESTORE, &R);
  return AL_OF (R);
}

// Returns CX in the upper half and AX in the lower, the reverse of AsmIsSupport: EAX 00001234h and
// ECX 0000ABCDh return ABCD1234h.
UINT32
AsmOemSecureFlash (
  IN UINT32  Table,
  IN UINT32  Size,
  IN UINT32  Param
  )
{
  ZAPCI_REGISTERS  R = { 0, 0, Size, 0, Table, Param };

  ZapciRaise (ZAPCI_FN_OEM_SECURE_FLASH, &R);
  return ((R.Ecx & 0xFFFF) << 16) | (R.Eax & 0xFFFF);
}

// Asks the BIOS for two address and size pairs. The outputs are written only on success and each
// may be NULL; on any other answer they keep their old contents and AL is returned.
ZAPCI_REPLACEABLE
UINT8
AsmGetBiosCommandBuffer (
  OUT UINT32  *Address1,
  OUT UINT32  *Size1,
  OUT UINT32  *Address2,
  OUT UINT32  *Size2
  )
{
  ZAPCI_REGISTERS  R;

  R.Eax = ((UINT32)ZAPCI_FN_BIOS_COMMAND_BUFFER << 8) | mSmiValue;
  R.Ebx = ZAPCI_CALLER_SIGNATURE;
  R.Ecx = 0;
  R.Edx = 0;
  R.Esi = 0;
  R.Edi = 0;
  AsmZapciRegisterCall (&R, &R);
  if (AL_OF (R) != ZAPCI_SUCCESS) {
    return AL_OF (R);
  }
  if (Address1 != NULL) {
    *Address1 = R.Ecx;
  }
  if (Size1 != NULL) {
    *Size1 = R.Edx;
  }
  if (Address2 != NULL) {
    *Address2 = R.Esi;
  }
  if (Size2 != NULL) {
    *Size2 = R.Edi;
  }
  return ZAPCI_SUCCESS;
}

// Raises the password SMI on the port found by FindSMICommadPort, but without the ZAPCI signature:
// EBX carries the request's argument instead. Request must not be NULL; Result may be.
UINT32
CallOemPasswordSmi (
  IN  CONST OEM_PASSWORD_REQUEST  *Request,
  OUT UINT32                      Result[3]
  )
{
  ZAPCI_REGISTERS  R;

  // AL is a fixed value of this interface and not mSmiValue, so a value found through the marker
  // has no effect here. The function number goes into AH.
  R.Eax = OEM_PASSWORD_SMI_TAG | ((UINT32)Request->Function << 8) | OEM_PASSWORD_SMI_VALUE;
  R.Ebx = Request->Argument;
  R.Ecx = 0;
  R.Edx = 0;
  R.Esi = Request->Value1;
  R.Edi = Request->Value2;
  AsmZapciRegisterCall (&R, &R);
  // Only EAX, ECX and ESI are handed back, in that order. Result[0] equals the return value.
  if (Result != NULL) {
    Result[0] = R.Eax;
    Result[1] = R.Ecx;
    Result[2] = R.Esi;
  }
  return R.Eax;
}

// ---------------------------------------------------------------------------
// Ports and processor
// ---------------------------------------------------------------------------

UINT8  AsmIoRead8 (IN UINT16 Port) { return IoRead8 (Port); }
UINT16 AsmIoRead16 (IN UINT16 Port) { return IoRead16 (Port); }
VOID   AsmIoWrite8 (IN UINT16 Port, IN UINT8 Value) { IoWrite8 (Port, Value); }
VOID   AsmIoWrite16 (IN UINT16 Port, IN UINT16 Value) { IoWrite16 (Port, Value); }

// Regs needs room for four values and receives EAX, EBX, ECX and EDX in that order.
VOID
AsmCpuid (
  IN  UINT32  Leaf,
  OUT UINT32  Regs[4]
  )
{
  AsmCpuidEx (Leaf, Leaf, &Regs[0], &Regs[1], &Regs[2], &Regs[3]);
}

// ---------------------------------------------------------------------------
// Retry discipline
// ---------------------------------------------------------------------------

VOID
ZapciRetryWait (
  VOID
  )
{
  // Stall counts in microseconds, so the setting is in microseconds too. The processor waits here
  // for the whole time.
  gBS->Stall (g_sFunctionalSwitch.SMIErrorRetryDelay);
}

// Allocates whole pages below 4 GB, because the stubs pass addresses in 32-bit registers. On
// failure Address is 0 and the buffer is marked as holding nothing.
BOOLEAN
ZapciAllocate (
  IN  UINTN       Size,
  OUT SMI_BUFFER  *Buffer,
  OUT UINT32      *Address
  )
{
  EFI_PHYSICAL_ADDRESS  Max;
  UINTN                 Pages;

  // A size of 0 still gets one page, and 4097 bytes get two.
  Pages   = EFI_SIZE_TO_PAGES (Size == 0 ? 1 : Size);
  // In and out: the highest address allowed before the call, the address obtained after it. This
  // limit is what makes the cast to UINT32 below lossless.
  Max     = 0xFFFFFFFFULL;
  *Address = 0;
  if (EFI_ERROR (AllocateSmiBuffer (AllocateMaxAddress, Pages, &Max, Buffer))) {
    Buffer->Kind = SMI_BUFFER_KIND_NONE;
    return FALSE;
  }
  *Address = (UINT32)Max;
  return TRUE;
}

// Turns a 32-bit physical address into a pointer. Length does not enter the result, so staying
// inside the buffer is up to the caller.
UINT8 *
ZapciPointer (
  IN UINT32  Address,
  IN UINTN   Length
  )
{
  (VOID)Length;
  return (UINT8 *)PhysicalToPointer (Address);
}
