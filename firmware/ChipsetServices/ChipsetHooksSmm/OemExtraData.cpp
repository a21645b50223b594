/** @file
  OEM extra data of the ZAPCI interface (41h communication, 42h write): the
  OEM activation data (OA30) in flash, the PFAT update package hand-over and
  the PFAT status, and the board hooks for logo, signature and video BIOS.

  Every buffer named by the caller's registers must lie wholly outside SMRAM
  and is copied into SMRAM once before its contents are checked and used.
  Every value read from the ACPI NVS area (which the operating system can
  write) is read once and checked before use.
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
  UINT8   *Nvs;
  UINT64  PfatBuffer;
  UINT8   *Pfat;

  Nvs = ChipsetLocateNvsArea ();
  if (Nvs == NULL) {
    return EFI_UNSUPPORTED;
  }
  PfatBuffer = ReadUnaligned64 ((UINT64 *)(Nvs + GLOBAL_NVS_PFAT_BUFFER_OFFSET));
  if (PfatBuffer == 0) {
    Output->StatusFlags = SMM_CS_EXTRA_FLAG_PFAT_UNAVAILABLE;
    return EFI_UNSUPPORTED;
  }
  Output->DataType    = 0xFF;
  Output->SubFunction = 0xFF;
  Output->DataSize    = Input->DataSize;
  if (WithStatus) {
    if (!SmmIsBufferOutsideSmram (PfatBuffer, sizeof (Output->PfatStatus))) {
      return EFI_UNSUPPORTED;
    }
    Output->StatusFlags = SMM_CS_EXTRA_FLAG_PFAT_STATUS;
    Pfat                = (UINT8 *)PhysicalRangeToPointer (PfatBuffer, sizeof (Output->PfatStatus));
    CopyMem (Output->PfatStatus, Pfat, sizeof (Output->PfatStatus));
    if (ReadUnaligned16 ((UINT16 *)Output->PfatStatus) == 0) {
      ZeroMem (Output->PfatStatus, sizeof (Output->PfatStatus));
    }
  }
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
  if (((UINT64)Rsi + SMM_CS_OA30_DATA_SIZE > BASE_4GB) || !SmmIsBufferOutsideSmram (Rsi, SMM_CS_OA30_DATA_SIZE)) {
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
  UINT8   *Nvs;
  UINT64  PfatBuffer;
  UINT64  AreaSize;
  UINT16  Port;
  UINT32  Rsi, Rdi, Rcx;
  UINT8   Header[SMM_CS_PFAT_HEADER_SIZE];
  UINT64  Length;
  UINT8   *Package;
  UINT8   *Pfat;
  UINT8   Zero = 0;

  Nvs = ChipsetLocateNvsArea ();
  if (Nvs == NULL) {
    return EFI_UNSUPPORTED;
  }
  PfatBuffer = ReadUnaligned64 ((UINT64 *)(Nvs + GLOBAL_NVS_PFAT_BUFFER_OFFSET));
  AreaSize   = (UINT64)Nvs[GLOBAL_NVS_PFAT_AREA_SIZE_OFFSET] * SIZE_1MB;
  Port       = ReadUnaligned16 ((UINT16 *)(Nvs + GLOBAL_NVS_PFAT_IO_TRAP_OFFSET));
  if (PfatBuffer == 0) {
    return EFI_UNSUPPORTED;
  }
  if (!ReadCallerRegisters (&Rsi, &Rdi, &Rcx)) {
    return EFI_UNSUPPORTED;
  }
  if (Rdi < SMM_CS_PFAT_HEADER_SIZE + SMM_CS_PFAT_CERTIFICATE_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  if (((UINT64)Rsi + Rdi > BASE_4GB) || !SmmIsBufferOutsideSmram (Rsi, Rdi)) {
    return EFI_INVALID_PARAMETER;
  }
  Package = (UINT8 *)PhysicalRangeToPointer (Rsi, Rdi);
  CopyMem (Header, Package, sizeof (Header));

  Length = (UINT64)SMM_CS_PFAT_HEADER_SIZE + ReadUnaligned32 ((UINT32 *)(Header + SMM_CS_PFAT_SECTION1_OFFSET)) +
           ReadUnaligned32 ((UINT32 *)(Header + SMM_CS_PFAT_SECTION2_OFFSET));
  if (Length + SMM_CS_PFAT_CERTIFICATE_SIZE != Rdi) {
    return EFI_INVALID_PARAMETER;
  }
  //
  // The package must fit below the certificate, which sits 160 KiB before
  // the end of the area, and the area must be plain memory outside SMRAM.
  //
  if ((AreaSize < SMM_CS_PFAT_CERTIFICATE_FROM_END) || (Length > AreaSize - SMM_CS_PFAT_CERTIFICATE_FROM_END)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!SmmIsBufferOutsideSmram (PfatBuffer, AreaSize)) {
    return EFI_UNSUPPORTED;
  }
  Pfat = (UINT8 *)PhysicalRangeToPointer (PfatBuffer, AreaSize);
  ZeroMem (Pfat, (UINTN)AreaSize);
  CopyMem (Pfat, Header, sizeof (Header));
  CopyMem (Pfat + sizeof (Header), Package + sizeof (Header), (UINTN)Length - sizeof (Header));
  CopyMem (Pfat + AreaSize - SMM_CS_PFAT_CERTIFICATE_FROM_END, Package + Length, SMM_CS_PFAT_CERTIFICATE_SIZE);

  return gSmst->SmmIo.Io.Write (&gSmst->SmmIo, SMM_IO_UINT8, Port, 1, &Zero);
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
