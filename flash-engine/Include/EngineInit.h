/** @file
  Engine initialisation at driver load, the platform-information step of
  every run, the release of the engine's resources, the marking of reserved
  blocks and the flash progress display.
**/
#ifndef FLASH_ENGINE_INIT_H_
#define FLASH_ENGINE_INIT_H_

#include <Uefi.h>
#include "EngineInterfaces.h"
#include "EngineBuild.h"

/// The new-image buffer: 128 MiB in the current engine, 32 MiB in the earlier one.
#define ENGINE_NEW_BIOS_IMAGE_SIZE  (kEarlierEngineBuild ? 0x2000000U : 0x8000000U)
#define ENGINE_EC_IMAGE_SIZE        0x200000U    ///< 2 MiB

#define ENGINE_PROGRESS_CELLS       50
#define ENGINE_PROTECT_AREA_COUNT   254

extern UINT8          *m_pbyNewBiosImage;
extern UINT8          *m_pbyEcImage;
extern BOOLEAN        gEngineIsAmdProcessor;
extern PLATFORM_INFO  g_sCurrentPlatformInfo;
/// The new image's record as the write or secure-update command read it from
/// the image (empty otherwise); the update summary sent for the BIOS's
/// verdict (ZAPCI 44h) carries its version and model.
extern PLATFORM_INFO  g_sNewPlatformInfo;

EFI_STATUS Initialize (IN EFI_SYSTEM_TABLE *SystemTable, IN EFI_HANDLE ImageHandle);

/// Allocates a zeroed boot-services work buffer of Size bytes into *Buffer
/// unless it is allocated already.
EFI_STATUS AllocateWorkBuffer (IN OUT UINT8 **Buffer, IN UINTN Size);

/// Allocates the two work buffers when they are not allocated (a second run
/// after FreeResource gets fresh ones). FALSE with a message when pool runs out.
BOOLEAN    EnsureWorkBuffers (VOID);

BOOLEAN    InitialPlatformInfo (VOID);
VOID       FreeResource (VOID);
VOID       MarkReservedBlock (VOID);

VOID       ShowFlashProgress (IN UINT32 Address, IN UINT32 Size);
VOID       EndProgress (VOID);
/// One loading dot per 256 KiB read (Count = dots shown so far, from 1).
VOID       ShowLoadingDot (IN UINTN Count);

/// ROM size used by the progress display (set with the block table).
VOID       SetProgressRomSize (IN UINT32 RomSize);
/// The line form skips addresses below the BIOS region during a BIOS-only flash.
VOID       SetProgressBiosOnly (IN BOOLEAN BiosOnlyRun, IN UINT32 BiosRegionStart);

VOID       ResetInitState (VOID);

#endif // FLASH_ENGINE_INIT_H_
