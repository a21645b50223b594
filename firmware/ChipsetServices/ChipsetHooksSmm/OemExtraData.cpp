/** @file
  OEM extra data of the ZAPCI interface (41h communication, 42h write): the
  OEM activation data (OA30) in flash, the PFAT update package hand-over and
  the PFAT status, and the board hooks for logo, signature and video BIOS.

  Every buffer named by the caller's registers must lie wholly in system
  memory below 4 GiB and outside SMRAM, and what decides about it is copied
  into SMRAM once before it is checked and used. The PFAT buffer, its area
  size and its I/O port come from the copy of the ACPI NVS values taken at
  boot (the area itself is memory the operating system can write).
**/
#include <PiSmm.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PhysicalAddressLib.h>
#include <Library/SmmOemSvcChipsetLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/SmramBufferCheckLib.h>
#include <Protocol/SmmCpu.h>

#include "ChipsetHooksSmm.h"

#define TRACE_HOOK(Name, Status)  DEBUG ((DEBUG_INFO, "SmmOemSvcChipsetLib " Name ", Status : %r\n", (Status)))

//
// Reads the 4096-byte OA30 window into Buffer (SMRAM).
//
static EFI_STATUS
ReadOa30Window (
  OUT UINT8  *Buffer
  )
{
  EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL  *FwBlock = ChipsetLocateFwBlock ();
  UINTN                              Size     = SMM_CS_OA30_WINDOW_SIZE;
  EFI_STATUS                         Status;

  if (FwBlock == NULL) {
    return EFI_NOT_READY;
  }
  Status = FwBlock->Read (FwBlock, SMM_CS_OA30_ADDRESS, 0, &Size, Buffer);
  if (!EFI_ERROR (Status) && (Size != SMM_CS_OA30_WINDOW_SIZE)) {
    Status = EFI_DEVICE_ERROR;
  }
  return Status;
}

//
// The OA30 data counts as present unless its words at 0, 8 and 16 are all
// erased; a failed read or allocation counts as absent.
//
static BOOLEAN
Oa30DataPresent (
  VOID
  )
{
  UINT8    *Buffer = NULL;
  BOOLEAN  Present = FALSE;

  if ((gSmst == NULL) || EFI_ERROR (gSmst->SmmAllocatePool (EfiRuntimeServicesData, SMM_CS_OA30_WINDOW_SIZE, (VOID **)&Buffer)) ||
      (Buffer == NULL))
  {
    return FALSE;
  }
  if (!EFI_ERROR (ReadOa30Window (Buffer))) {
    Present = (BOOLEAN)!((ReadUnaligned32 ((UINT32 *)(Buffer + 0)) == 0xFFFFFFFF) &&
                         (ReadUnaligned32 ((UINT32 *)(Buffer + 8)) == 0xFFFFFFFF) &&
                         (ReadUnaligned32 ((UINT32 *)(Buffer + 16)) == 0xFFFFFFFF));
  }
  gSmst->SmmFreePool (Buffer);
  return Present;
}

static VOID
SetRecordHeader (
  IN OUT SMM_CS_EXTRA_DATA_RECORD  *Output
  )
{
  Output->Signature  = SMM_CS_EXTRA_DATA_SIGNATURE;
  Output->RecordSize = sizeof (SMM_CS_EXTRA_DATA_RECORD);
}

static EFI_STATUS
Oa30Query (
  IN OUT SMM_CS_EXTRA_DATA_RECORD  *Input,
  IN OUT SMM_CS_EXTRA_DATA_RECORD  *Output
  )
{
  EFI_STATUS  Status;

  switch (Input->SubFunction) {
    case 0xFD:
    case 0xFF:
      Output->DataType    = 0;
      Output->SubFunction = Input->SubFunction;
      Output->DataSize    = SMM_CS_OA30_DATA_SIZE;
      SetRecordHeader (Output);
      break;
    case 0xFE:
      Output->DataSize    = 0;
      Output->DataType    = 0;
      Output->SubFunction = 0xFE;
      SetRecordHeader (Output);
      break;
    default:
      break;
  }
  if (!Oa30DataPresent ()) {
    Output->StatusFlags |= SMM_CS_EXTRA_FLAG_OA30_ABSENT;
  }
  Status = OemSvcZapciS41T50HookOa30ReadWriteFunction (Input, Output);
  TRACE_HOOK ("OemSvcZapciS41T50HookOa30ReadWriteFunction", Status);
  return EFI_SUCCESS;
}

static EFI_STATUS
Oa30Erase (
  IN OUT SMM_CS_EXTRA_DATA_RECORD  *Input,
  IN OUT SMM_CS_EXTRA_DATA_RECORD  *Output
  )
{
  EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL  *FwBlock;
  EFI_STATUS                         Status = EFI_SUCCESS;
  UINTN                              Try;
  UINTN                              Size;

  if (Oa30DataPresent ()) {
    FwBlock = ChipsetLocateFwBlock ();
    if (FwBlock == NULL) {
      Status = EFI_NOT_READY;
    } else {
      FwBlock->SetWriteAccess (FwBlock, TRUE);
      for (Try = 0; Try < CHIPSET_OA30_MAX_TRIES; Try++) {
        Size   = SMM_CS_OA30_WINDOW_SIZE;
        Status = FwBlock->EraseBlocks (FwBlock, SMM_CS_OA30_ADDRESS, &Size);
        if (!EFI_ERROR (Status)) {
          break;
        }
      }
    }
  } else {
    Output->StatusFlags |= SMM_CS_EXTRA_FLAG_OA30_ABSENT;
  }
  Output->SubFunction = Input->SubFunction;
  Output->DataSize    = Input->DataSize;
  return Status;
}

//
// PFAT availability (and, with Status, the PFAT status data).
//
static EFI_STATUS
PfatQuery (
  IN     SMM_CS_EXTRA_DATA_RECORD  *Input,
  IN OUT SMM_CS_EXTRA_DATA_RECORD  *Output,
  IN     BOOLEAN                   WithStatus
  )
{
  CONST CHIPSET_PFAT_SETTINGS  *Pfat = ChipsetPfatSettings ();

  if (Pfat == NULL) {
    return EFI_UNSUPPORTED;
  }
  if (Pfat->Buffer == 0) {
    Output->StatusFlags = SMM_CS_EXTRA_FLAG_PFAT_UNAVAILABLE;
    return EFI_UNSUPPORTED;
  }
  if (WithStatus) {
    //
    // The status is read from the area the firmware reserved, and only when
    // the boot-time check found it to be that area.
    //
    if (!Pfat->AreaUsable || !SmmIsCallerBufferValid (Pfat->Buffer, sizeof (Output->PfatStatus))) {
      DEBUG ((DEBUG_ERROR, "PFAT status: the PFAT buffer is not usable\n"));
      return EFI_UNSUPPORTED;
    }
    CopyMem (Output->PfatStatus, PhysicalRangeToPointer (Pfat->Buffer, sizeof (Output->PfatStatus)), sizeof (Output->PfatStatus));
    if (ReadUnaligned16 ((UINT16 *)Output->PfatStatus) == 0) {
      ZeroMem (Output->PfatStatus, sizeof (Output->PfatStatus));
    }
    Output->StatusFlags = SMM_CS_EXTRA_FLAG_PFAT_STATUS;
  }
  Output->DataType    = 0xFF;
  Output->SubFunction = 0xFF;
  Output->DataSize    = Input->DataSize;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
OemExtraDataCommHook (
  IN OUT VOID  *Input,
  IN OUT VOID  *Output
  )
{
  SMM_CS_EXTRA_DATA_RECORD  In;
  SMM_CS_EXTRA_DATA_RECORD  Out;
  EFI_STATUS                Status;
  EFI_STATUS                HookStatus;

  if ((Input == NULL) || (Output == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  CopyMem (&In, Input, sizeof (In));
  CopyMem (&Out, Output, sizeof (Out));

  switch (In.DataType) {
    case SMM_CS_EXTRA_TYPE_VBIOS:
      HookStatus = OemSvcZapciS41T1VbiosFunction (&In, &Out);
      TRACE_HOOK ("OemSvcZapciS41T1VbiosFunction", HookStatus);
      Status = EFI_SUCCESS;
      break;
    case SMM_CS_EXTRA_TYPE_OA30:
      Status = Oa30Query (&In, &Out);
      break;
    case SMM_CS_EXTRA_TYPE_OA30_ERASE:
      Status = Oa30Erase (&In, &Out);
      break;
    case 0x52:
    case 0x53:
      Status = EFI_SUCCESS;
      break;
    case SMM_CS_EXTRA_TYPE_LOGO:
      HookStatus = OemSvcZapciS41T54LogoUpdateFunction (&In, &Out);
      TRACE_HOOK ("OemSvcZapciS41T54LogoUpdateFunction", HookStatus);
      Status = EFI_SUCCESS;
      break;
    case SMM_CS_EXTRA_TYPE_BIOS_SIGN:
      HookStatus = OemSvcZapciS41T55CheckBiosSignBySystemBiosFunction (&In, &Out);
      TRACE_HOOK ("OemSvcZapciS41T55CheckBiosSignBySystemBiosFunction", HookStatus);
      Status = EFI_SUCCESS;
      break;
    case SMM_CS_EXTRA_TYPE_PFAT:
      Status = PfatQuery (&In, &Out, FALSE);
      break;
    case SMM_CS_EXTRA_TYPE_PFAT_STATUS:
      Status = PfatQuery (&In, &Out, TRUE);
      break;
    default:
      HookStatus = OemSvcZapciS41ReservedFunction (&In, &Out);
      TRACE_HOOK ("OemSvcZapciS41ReservedFunction", HookStatus);
      Status = EFI_UNSUPPORTED;
      break;
  }

  CopyMem (Output, &Out, sizeof (Out));
  if (EFI_ERROR (Status)) {
    return EFI_UNSUPPORTED;
  }
  CopyMem (Input, &Out, sizeof (Out));
  return EFI_SUCCESS;
}

static BOOLEAN
ReadCallerRegisters (
  OUT UINT32  *Rsi,
  OUT UINT32  *Rdi,
  OUT UINT32  *Rcx
  )
{
  ZAPCI_REGISTER_ACCESS_PROTOCOL  *Registers = ChipsetLocateZapciRegisters ();

  if ((Registers == NULL) || (Registers->GetRegister32 == NULL)) {
    return FALSE;
  }
  *Rsi = Registers->GetRegister32 (EFI_SMM_SAVE_STATE_REGISTER_RSI);
  *Rdi = Registers->GetRegister32 (EFI_SMM_SAVE_STATE_REGISTER_RDI);
  *Rcx = Registers->GetRegister32 (EFI_SMM_SAVE_STATE_REGISTER_RCX);
  return TRUE;
}

static EFI_STATUS
Oa30Write (
  VOID
  )
{
  UINT32                             Rsi, Rdi, Rcx;
  UINT8                              *Buffer = NULL;
  EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL  *FwBlock;
  EFI_STATUS                         Status;
  UINTN                              Try;
  UINTN                              Size;

  if (!ReadCallerRegisters (&Rsi, &Rdi, &Rcx)) {
    return EFI_UNSUPPORTED;
  }
  if (Rdi != SMM_CS_OA30_DATA_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  if (!SmmIsCallerBufferValid (Rsi, SMM_CS_OA30_DATA_SIZE)) {
    DEBUG ((DEBUG_ERROR, "OA30 write: the data at %x is not in memory outside SMRAM\n", Rsi));
    return EFI_INVALID_PARAMETER;
  }
  FwBlock = ChipsetLocateFwBlock ();
  if (FwBlock == NULL) {
    return EFI_NOT_READY;
  }
  if (EFI_ERROR (gSmst->SmmAllocatePool (EfiRuntimeServicesData, SMM_CS_OA30_WINDOW_SIZE, (VOID **)&Buffer)) || (Buffer == NULL)) {
    return EFI_OUT_OF_RESOURCES;
  }
  //
  // The rest of the window is written back as it is: without it the write
  // would replace the neighbouring bytes with garbage.
  //
  Status = ReadOa30Window (Buffer);
  if (EFI_ERROR (Status)) {
    gSmst->SmmFreePool (Buffer);
    return EFI_DEVICE_ERROR;
  }
  CopyMem (Buffer, PhysicalRangeToPointer (Rsi, SMM_CS_OA30_DATA_SIZE), SMM_CS_OA30_DATA_SIZE);

  FwBlock->SetWriteAccess (FwBlock, TRUE);
  Status = EFI_DEVICE_ERROR;
  for (Try = 0; Try < CHIPSET_OA30_MAX_TRIES; Try++) {
    Size = SMM_CS_OA30_WINDOW_SIZE;
    FwBlock->EraseBlocks (FwBlock, SMM_CS_OA30_ADDRESS, &Size);
    Size   = SMM_CS_OA30_WINDOW_SIZE;
    Status = FwBlock->Write (FwBlock, SMM_CS_OA30_ADDRESS, &Size, Buffer);
    if (!EFI_ERROR (Status)) {
      break;
    }
  }
  gSmst->SmmFreePool (Buffer);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "OA30 data write failed (%r)\n", Status));
    return Status;              // no reboot or power-off after a failed write
  }

  switch (Rcx & 0xFF) {
    case 3:
      RebootSystem ();
      break;
    case 4:
      PowerOffSystem ();
      break;
    default:
      break;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS
PfatPackageHandOver (
  VOID
  )
{
  CONST CHIPSET_PFAT_SETTINGS  *Pfat = ChipsetPfatSettings ();
  UINT32                       Rsi, Rdi, Rcx;
  UINT8                        Header[SMM_CS_PFAT_HEADER_SIZE];
  UINT64                       Length;
  UINT64                       AreaSize;
  UINT8                        *Package;
  UINT8                        *Area;
  UINT8                        Zero = 0;

  if ((Pfat == NULL) || (Pfat->Buffer == 0)) {
    return EFI_UNSUPPORTED;
  }
  if (!ReadCallerRegisters (&Rsi, &Rdi, &Rcx)) {
    return EFI_UNSUPPORTED;
  }
  if (Rdi < SMM_CS_PFAT_HEADER_SIZE + SMM_CS_PFAT_CERTIFICATE_SIZE) {
    DEBUG ((DEBUG_ERROR, "PFAT package: %u bytes cannot hold a header and a certificate\n", Rdi));
    return EFI_INVALID_PARAMETER;
  }
  if (!SmmIsCallerBufferValid (Rsi, Rdi)) {
    DEBUG ((DEBUG_ERROR, "PFAT package: %x (%x bytes) is not in memory outside SMRAM\n", Rsi, Rdi));
    return EFI_INVALID_PARAMETER;
  }
  Package = (UINT8 *)PhysicalRangeToPointer (Rsi, Rdi);
  CopyMem (Header, Package, sizeof (Header));

  Length = (UINT64)SMM_CS_PFAT_HEADER_SIZE + ReadUnaligned32 ((UINT32 *)(Header + SMM_CS_PFAT_SECTION1_OFFSET)) +
           ReadUnaligned32 ((UINT32 *)(Header + SMM_CS_PFAT_SECTION2_OFFSET));
  if (Length + SMM_CS_PFAT_CERTIFICATE_SIZE != Rdi) {
    DEBUG ((DEBUG_ERROR, "PFAT package: its sections do not add up to %x bytes\n", Rdi));
    return EFI_INVALID_PARAMETER;
  }
  //
  // The area is the one the firmware reserved at boot (the copy taken then),
  // checked again here; the package must fit below the certificate, which
  // sits 160 KiB before the end of the area, and must not overlap the area
  // (it would be cleared before it is copied).
  //
  AreaSize = Pfat->AreaSize;
  if (!Pfat->AreaUsable || !SmmIsCallerBufferValid (Pfat->Buffer, AreaSize)) {
    DEBUG ((DEBUG_ERROR, "PFAT package: the PFAT buffer is not usable\n"));
    return EFI_UNSUPPORTED;
  }
  if ((AreaSize < SMM_CS_PFAT_CERTIFICATE_FROM_END) || (Length > AreaSize - SMM_CS_PFAT_CERTIFICATE_FROM_END)) {
    DEBUG ((DEBUG_ERROR, "PFAT package: %lx bytes do not fit the PFAT area\n", Length));
    return EFI_INVALID_PARAMETER;
  }
  if (((UINT64)Rsi < Pfat->Buffer + AreaSize) && (Pfat->Buffer < (UINT64)Rsi + Rdi)) {
    DEBUG ((DEBUG_ERROR, "PFAT package: it overlaps the PFAT area\n"));
    return EFI_INVALID_PARAMETER;
  }
  Area = (UINT8 *)PhysicalRangeToPointer (Pfat->Buffer, AreaSize);
  ZeroMem (Area, (UINTN)AreaSize);
  CopyMem (Area, Header, sizeof (Header));
  CopyMem (Area + sizeof (Header), Package + sizeof (Header), (UINTN)Length - sizeof (Header));
  CopyMem (Area + AreaSize - SMM_CS_PFAT_CERTIFICATE_FROM_END, Package + Length, SMM_CS_PFAT_CERTIFICATE_SIZE);

  return gSmst->SmmIo.Io.Write (&gSmst->SmmIo, SMM_IO_UINT8, Pfat->IoPort, 1, &Zero);
}

EFI_STATUS
EFIAPI
OemExtraDataWriteHook (
  IN UINT8  Type
  )
{
  switch (Type) {
    case SMM_CS_EXTRA_TYPE_OA30:
      return Oa30Write ();
    case SMM_CS_EXTRA_TYPE_PFAT:
      return PfatPackageHandOver ();
    default:
      return EFI_UNSUPPORTED;
  }
}
