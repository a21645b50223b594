/** @file
  Primary BIOS integrity check: the internal interfaces of the module (the
  check, the map parser and the local hash service), shared by its sources
  and its tests.
**/
#ifndef PRIMARY_BIOS_VERIFY_PEI_H_
#define PRIMARY_BIOS_VERIFY_PEI_H_

#include <PiPei.h>
#include <FlashDeviceMap.h>
#include <Protocol/Hash.h>

///
/// The BIOS region of the flash part as the processor sees it: the top 8 MB
/// below 4 GiB. Every map and every hashed region lies inside it.
///
#define PRIMARY_BIOS_FLASH_BASE    0xFF800000U
#define PRIMARY_BIOS_FLASH_LIMIT   0x100000000ULL       ///< first address above the window
#define PRIMARY_BIOS_SCAN_TOP      0xFFFFF000U          ///< first 4 KB block the map scan tries
#define PRIMARY_BIOS_SCAN_STEP     0x1000U

///
/// Where the first variant's images keep the map; the second variant reads
/// its address from PcdFlashDeviceMapBase.
///
#define PRIMARY_BIOS_MAP_ADDRESS_V1  0xFFDA4000U

///
/// The check's own reading of a usable map: the header form of the variant
/// (20 or 28 bytes) and entries long enough to hold the 32-byte digest at 52.
///
#define PRIMARY_BIOS_MAP_HEADER_LENGTH  ((BOARD_VARIANT == 2) ? FLASH_DEVICE_MAP_HEADER_LENGTH_V2 : FLASH_DEVICE_MAP_HEADER_LENGTH_V1)
#define PRIMARY_BIOS_MAP_MIN_ENTRY_SIZE (OFFSET_OF (FLASH_DEVICE_MAP_ENTRY, Digest) + 32)
#define PRIMARY_BIOS_MAP_MAX_ENTRIES    255

#define PRIMARY_BIOS_ME_WAIT_US         3000000      ///< FPGA told -> ME in recovery
#define PRIMARY_BIOS_SWITCH_WAIT_US     2000000      ///< flash toggle -> reset
#define PRIMARY_BIOS_RESET_PORT         0xCF9
#define PRIMARY_BIOS_FULL_RESET         0x0E
#define PRIMARY_BIOS_POST_CODE_PORT     0x80
///
/// POST code left on port 0x80 when the golden chip fails the check as well:
/// the board halts instead of switching back to the chip that failed first.
///
#define PRIMARY_BIOS_GOLDEN_FAILED_POST_CODE  0xE9

///
/// One slot of the local hash service's algorithm table. A slot whose Init
/// member is NULL is not supported.
///
typedef UINTN   (EFIAPI *LOCAL_HASH_PREPARE) (VOID);    ///< bytes of context the algorithm needs
typedef BOOLEAN (EFIAPI *LOCAL_HASH_INIT) (OUT VOID *Context);
typedef BOOLEAN (EFIAPI *LOCAL_HASH_FINAL) (IN OUT VOID *Context, OUT UINT8 *Digest);
typedef BOOLEAN (EFIAPI *LOCAL_HASH_UPDATE) (IN OUT VOID *Context, IN CONST VOID *Data, IN UINTN DataSize);
typedef VOID    (EFIAPI *LOCAL_HASH_COPY_DIGEST) (IN CONST UINT8 *Digest, OUT UINT8 *Output);

typedef struct {
  CONST EFI_GUID          *Algorithm;
  UINT32                  BlockAligned;   ///< non-zero: messages must be whole 64-byte blocks
  LOCAL_HASH_PREPARE      Prepare;
  LOCAL_HASH_INIT         Init;
  LOCAL_HASH_FINAL        Final;
  LOCAL_HASH_UPDATE       Update;
  LOCAL_HASH_COPY_DIGEST  CopyDigest;
} LOCAL_HASH_ALGORITHM;

#define LOCAL_HASH_ALGORITHM_SLOTS  8
#define LOCAL_HASH_WORK_AREA_SIZE   112    ///< context and digest areas, zeroed before each hash

///
/// The local hash service: the layout of EFI_HASH_PROTOCOL.
///
extern CONST EFI_HASH_PROTOCOL  mPrimaryBiosHashService;

EFI_STATUS EFIAPI GetHashSize (IN CONST EFI_HASH_PROTOCOL *This, IN CONST EFI_GUID *HashAlgorithm, OUT UINTN *HashSize);
EFI_STATUS EFIAPI Hash (IN CONST EFI_HASH_PROTOCOL *This, IN CONST EFI_GUID *HashAlgorithm, IN BOOLEAN Extend,
                        IN CONST UINT8 *Message, IN UINT64 MessageSize, IN OUT EFI_HASH_OUTPUT *Output);

/// Checks the map at Map (a pointer into the flash window): signature,
/// header sum over the variant's reach, and a usable shape. *Count gets the
/// number of entries.
EFI_STATUS CheckFdmHeader (IN CONST VOID *Map, OUT UINT8 *Count);

/// Verifies entry Index (1-based) of the map: a firmware-volume, version-table
/// or microcode region must hash to the entry's digest.
EFI_STATUS VerifyFdmEntryDigest (IN CONST VOID *Map, IN UINT32 FlashBase, IN UINT8 Index);

/// Finds the map (the variant's address, else the downward scan) and
/// verifies every entry.
EFI_STATUS VerifyPrimaryBiosRegions (VOID);

EFI_STATUS EFIAPI IntegrityCheckNotify (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                        IN VOID *Ppi);

#endif // PRIMARY_BIOS_VERIFY_PEI_H_
