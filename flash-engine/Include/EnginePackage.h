/** @file
  The payload blocks the engine carries in its own image: the BIOS image,
  the settings text and optional EC, ME, OEM id and PFAT data. A packaging
  tool appends them to the last section of the engine's PE image.
**/
#ifndef FLASH_ENGINE_PACKAGE_H_
#define FLASH_ENGINE_PACKAGE_H_

#include <Uefi.h>

#pragma pack(1)
typedef struct {
  CHAR8   Signature[16];
  UINT32  BlockLength;        ///< distance to the next block: 24 + DataSize, rounded up to 32
  UINT32  DataSize;           ///< payload bytes that follow the header
} PACKAGE_BLOCK_HEADER;
#pragma pack()

static_assert (sizeof (PACKAGE_BLOCK_HEADER) == 24, "package block header size");
static_assert (OFFSET_OF (PACKAGE_BLOCK_HEADER, BlockLength) == 16, "BlockLength offset");
static_assert (OFFSET_OF (PACKAGE_BLOCK_HEADER, DataSize) == 20, "DataSize offset");

#define PACKAGE_SIGNATURE_LENGTH  16
#define PACKAGE_BLOCK_ALIGNMENT   32
#define PACKAGE_SCAN_STEP         8

//
// Slots, in the order the signatures are tested.
//
typedef enum {
  PackageSlotBios = 0,
  PackageSlotIni,
  PackageSlotEc,
  PackageSlotMe,
  PackageSlotOemId,
  PackageSlotPfatHeader,
  PackageSlotPfatCertificate,
  PackageSlotCount
} PACKAGE_SLOT;

///
/// Block pointers of the seven slots. Optional slots whose block is absent
/// point at a read-only dummy block (16 spaces, lengths 0); BIOS and INI are
/// NULL when absent.
///
extern CONST PACKAGE_BLOCK_HEADER  *g_sPackageBlock[PackageSlotCount];

//
// Names of the two main slots as the rest of the engine uses them.
//
#define g_sBiosImage  (g_sPackageBlock[PackageSlotBios])
#define g_sIniImage   (g_sPackageBlock[PackageSlotIni])
#define g_sEcImage    (g_sPackageBlock[PackageSlotEc])
#define g_sMeImage    (g_sPackageBlock[PackageSlotMe])
#define g_sOemIdImage (g_sPackageBlock[PackageSlotOemId])
#define g_sPfatHeaderImage       (g_sPackageBlock[PackageSlotPfatHeader])
#define g_sPfatCertificateImage  (g_sPackageBlock[PackageSlotPfatCertificate])

/// Address of the BIOS block's payload (block start + 24); NULL when absent.
extern CONST UINT8  *g_pbyBiosImageData;

/// Sum of the BlockLength values of the slots present.
extern UINT32  g_dwPackageLength;

/// The dummy block of absent optional slots.
extern CONST PACKAGE_BLOCK_HEADER  gEmptyPackageBlock;

/// Signature of a slot (16 characters, no terminator), built at run time.
VOID    GetPackageSignature (IN PACKAGE_SLOT Slot, OUT CHAR8 Signature[PACKAGE_SIGNATURE_LENGTH]);

/// Finds the blocks of the loaded image of ImageHandle.
EFI_STATUS InitialModuleVariable (IN EFI_HANDLE ImageHandle);

/// The scan itself over an image in memory (ImageBase, ImageSize). Also used
/// by readers of engine images outside a load (recovery, capsules, tests).
EFI_STATUS ScanPackageBlocks (IN CONST UINT8 *ImageBase, IN UINT64 ImageSize);

/// Back to the state before any scan.
VOID    ResetPackageBlocks (VOID);

/// Payload and size of a slot (size 0 and the dummy's payload when absent).
CONST UINT8 *GetPackageData (IN PACKAGE_SLOT Slot, OUT UINT32 *DataSize OPTIONAL);

/// A copy of a slot's payload in pool of PoolType that the caller frees.
/// FALSE for an empty slot ("Error: Settings buffer is empty!" with
/// ReportEmpty) or a failed allocation (with its message); the outputs are
/// then left as they were.
BOOLEAN CopyPackageData (IN PACKAGE_SLOT Slot, IN EFI_MEMORY_TYPE PoolType, IN BOOLEAN ReportEmpty,
                         OUT VOID **Buffer, OUT UINT32 *Size);

#endif // FLASH_ENGINE_PACKAGE_H_
