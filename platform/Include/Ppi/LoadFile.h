/** @file
  Load-file PPI: the PEI core's loader of the PE/TE image in a firmware file.
**/
#ifndef PLATFORM_PPI_LOAD_FILE_H_
#define PLATFORM_PPI_LOAD_FILE_H_

#include <PiPei.h>

#define EFI_PEI_LOAD_FILE_PPI_GUID \
  { 0xb9e0abfe, 0x5979, 0x4914, { 0x97, 0x7f, 0x6d, 0xee, 0x78, 0xc2, 0x78, 0xa6 } }

typedef struct _EFI_PEI_LOAD_FILE_PPI EFI_PEI_LOAD_FILE_PPI;

///
/// Loads the image of FileHandle's PE32 (or TE) section and reports where it
/// lies, its size and its entry point. EFI_NOT_FOUND: the file carries no
/// image section.
///
typedef EFI_STATUS (EFIAPI *EFI_PEI_LOAD_FILE) (
  IN CONST EFI_PEI_LOAD_FILE_PPI  *This,
  IN EFI_PEI_FILE_HANDLE          FileHandle,
  OUT EFI_PHYSICAL_ADDRESS        *ImageAddress,
  OUT UINT64                      *ImageSize,
  OUT EFI_PHYSICAL_ADDRESS        *EntryPoint,
  OUT UINT32                      *AuthenticationState
  );

struct _EFI_PEI_LOAD_FILE_PPI {
  EFI_PEI_LOAD_FILE  LoadFile;
};

#if defined(PLATFORM_TARGET_BUILD) && defined(MDE_CPU_IA32)
static_assert (sizeof (EFI_PEI_LOAD_FILE_PPI) == 4, "IA32 EFI_PEI_LOAD_FILE_PPI size");
#endif

extern EFI_GUID  gEfiPeiLoadFilePpiGuid;

#endif // PLATFORM_PPI_LOAD_FILE_H_
