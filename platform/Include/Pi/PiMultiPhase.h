/** @file
  Definitions shared by the PI phases: status code types, boot modes and the
  SMRAM descriptor.
**/
#ifndef PLATFORM_PI_MULTI_PHASE_H_
#define PLATFORM_PI_MULTI_PHASE_H_

#include <Uefi/UefiMultiPhase.h>
#include <Pi/PiBootMode.h>

//
// PI status codes beyond UEFI's.
//
#define DXE_ERROR(StatusCode)     ((EFI_STATUS)(MAX_BIT | (MAX_BIT >> 2) | (StatusCode)))
// The two top bits set by DXE_ERROR keep these codes apart from plain UEFI errors: with a 32-bit
// EFI_STATUS this is 0xA0000001, with a 64-bit one 0xA000000000000001.
#define EFI_REQUEST_UNLOAD_IMAGE  DXE_ERROR (1)
#ifndef EFI_NOT_AVAILABLE_YET
#define EFI_NOT_AVAILABLE_YET     DXE_ERROR (2)
#endif

//
// Status codes.
//
typedef UINT32  EFI_STATUS_CODE_TYPE;
typedef UINT32  EFI_STATUS_CODE_VALUE;

// Header of variable-length data. Size counts only the bytes after the header, so the data begins
// HeaderSize bytes from the start of this struct.
typedef struct {
  UINT16    HeaderSize;
  UINT16    Size;
  EFI_GUID  Type;
} EFI_STATUS_CODE_DATA;

// A code type combines one severity with one kind: EFI_ERROR_MAJOR | EFI_ERROR_CODE is 0x80000002,
// and this mask extracts the 2. Compare masked values for equality, because EFI_DEBUG_CODE (3)
// contains the bits of both other kinds.
#define EFI_STATUS_CODE_TYPE_MASK      0x000000FF
#define EFI_STATUS_CODE_SEVERITY_MASK  0xFF000000
#define EFI_STATUS_CODE_RESERVED_MASK  0x00FFFF00
#define EFI_PROGRESS_CODE              0x00000001
#define EFI_ERROR_CODE                 0x00000002
#define EFI_DEBUG_CODE                 0x00000003
#define EFI_ERROR_MINOR                0x40000000
#define EFI_ERROR_MAJOR                0x80000000
#define EFI_ERROR_UNRECOVERED          0x90000000
#define EFI_ERROR_UNCONTAINED          0xa0000000

//
// SMRAM description.
//
#define EFI_SMRAM_OPEN                0x00000002
#define EFI_SMRAM_CLOSED              0x00000004
#define EFI_SMRAM_LOCKED              0x00000008
#define EFI_CACHEABLE                 0x00000008
#define EFI_ALLOCATED                 0x00000010
#define EFI_NEEDS_TESTING             0x00000020
#define EFI_NEEDS_ECC_INITIALIZATION  0x00000040

// PhysicalStart and CpuStart describe the same region, as seen in physical memory and as addressed
// by the processor.
typedef struct {
  EFI_PHYSICAL_ADDRESS  PhysicalStart;
  EFI_PHYSICAL_ADDRESS  CpuStart;
  UINT64                PhysicalSize;
  UINT64                RegionState;
} EFI_SMRAM_DESCRIPTOR;
typedef EFI_SMRAM_DESCRIPTOR EFI_MMRAM_DESCRIPTOR;

typedef enum {
  EFI_PCD_TYPE_8,
  EFI_PCD_TYPE_16,
  EFI_PCD_TYPE_32,
  EFI_PCD_TYPE_64,
  EFI_PCD_TYPE_BOOL,
  EFI_PCD_TYPE_PTR
} EFI_PCD_TYPE;

#endif // PLATFORM_PI_MULTI_PHASE_H_
