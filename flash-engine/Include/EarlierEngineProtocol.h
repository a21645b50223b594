/** @file
  The earlier engine's interface with its front end: the 33-member engine
  protocol (under gFlashEngineProtocolGuid) and the packed functional switch
  the two exchange. Both are binary interfaces with a separately built front
  end: the table's slot order and the record's byte layout never change.
**/
#ifndef FLASH_ENGINE_EARLIER_ENGINE_PROTOCOL_H_
#define FLASH_ENGINE_EARLIER_ENGINE_PROTOCOL_H_

#include <Uefi.h>

#include "FlashEngine.h"
#include "FunctionalSwitch.h"

// Fixes the binary contract between two separately built modules: a table of function pointers one
// side calls, and the byte-packed settings record passed through some of those pointers. Settings
// cross in both directions as whole records, through the initialise, set and get slots, while
// compile-time checks pin the record's offsets and total size. Three byte ranges then divide parts
// of the record for copying and leave the remaining bytes outside. Functions beyond the fixed
// table are reached by name through its last function slot, so the table need not grow. The
// platform information type is only declared here, since the table passes it by pointer.
struct _PLATFORM_INFO;

// ---------------------------------------------------------------------------
// The packed functional switch: the record crossing to the front end
// ---------------------------------------------------------------------------

#define PACKED_SWITCH_FLASH_TYPE_COUNT      255
// Counted in CHAR16 units, not bytes: 256 characters take 512 bytes of the record and hold at most
// 255 characters plus a terminator.
#define PACKED_SWITCH_LOG_NAME_LENGTH       256
#define PACKED_SWITCH_MFD_NAME_LENGTH       64
// 256 entries give every value of an 8-bit type number its own index; the 255-entry arrays stop at
// index 254, so value 255 must not be used to index them.
#define PACKED_SWITCH_DMI_TYPE_COUNT        256
#define PACKED_SWITCH_SECURE_TYPE_COUNT     255
#define PACKED_SWITCH_KORVEL_COMMAND_BYTES  9
#define PACKED_SWITCH_PASSWORD_BYTES        64

#pragma pack(1)
///
/// The front end's copy of the settings. Packed, versioned by its first
/// field; the engine keeps its own FUNCTIONAL_SWITCH and converts field by
/// field (Earlier/EarlierSwitch.cpp). Bytes from 1234 on are the engine's
/// run-time part.
///
typedef struct {
  // Lies below PACKED_SWITCH_V1_FIRST, so none of the byte ranges covers it and a range copy
  // leaves the receiver's version as it was.
  UINT32  StructVersion;
  UINT8   Confirm;
  UINT8   VerifyChecksum;
  UINT8   SkipModelCheck;
  UINT8   CheckModelName;
  UINT8   CheckVersion;
  UINT8   ShowModelName;
  UINT8   ShowVersion;
  UINT8   AllowSameVersionUpdate;
  UINT8   QueryProtectMap;
  UINT8   QueryRegionMap;
  UINT8   QueryWholeRomMap;
  UINT8   CheckAC;
  UINT8   CheckDC;
  UINT8   SMIErrorRetryCount;
  UINT32  SMIErrorRetryDelay;
  UINT32  VerifyErrorRetryCount;
  UINT8   FlashAll;
  UINT8   FlashType[PACKED_SWITCH_FLASH_TYPE_COUNT];
  UINT8   Bios;
  UINT8   GbE;
  UINT8   ME;
  UINT8   PlatformData;
  UINT8   DESC;
  UINT8   CompareBeforeWrite;
  UINT8   FlashDevice;
  UINT8   FlashProtectArea;
  UINT32  FlashAreaType;
  UINT8   UpdateFSA;
  UINT32  UpdateOffset;
  UINT32  UpdateSize;
  UINT32  UpdateAddress;
  UINT8   UpdateEcWithBiosAndPercentage;
  UINT8   UpdateEcWithPercentage;
  UINT8   Reboot;
  UINT8   Shutdown;
  UINT8   ClearCMOS;
  UINT8   OverrideReboot;
  UINT8   OverrideShutdown;
  UINT8   OverrideS3;
  UINT8   OverrideDoNothing;
  UINT8   RestoreFactoryCopy;
  UINT8   UpdateFactoryCopy;
  UINT8   UpdateNvStorage;
  UINT8   SkipSecureBootProtectionCheck;
  UINT8   SkipSecureBootProtectNV;
  UINT8   MultiModelName;
  UINT8   DisableSecureCapsuleFlash;
  // A 16-bit field at odd offset 323. Access it through the packed type or a byte copy, because an
  // ordinary UINT16 pointer would promise an alignment it lacks.
  UINT16  VendorID;
  UINT8   UpdateEcWithBios;
  UINT8   UpdateEc;
  UINT8   FlashAllWithProtectArea;
  UINT8   UseBvdtRomMap;
  // From here through MFDFileIni (bytes 329 to 1233) the fields belong to no copy range, so moving
  // them takes separate handling.
  UINT8   DebugLog;
  UINT8   DebugLevel;
  // Starts at odd offset 331, so the text is not aligned for CHAR16; 331 + 2 * 256 gives 843,
  // where AllowAlp follows.
  CHAR16  LogFileName[PACKED_SWITCH_LOG_NAME_LENGTH];
  UINT8   AllowAlp;
  UINT16  ZAPCIVersion;
  UINT8   VerifyAfterWrite;
  UINT8   VersionCheckByBios;
  UINT8   EnableVersionFormat;
  UINT8   EnableMultiFd;
  CHAR16  MFDFileBios[PACKED_SWITCH_MFD_NAME_LENGTH];
  CHAR16  MFDFileMe[PACKED_SWITCH_MFD_NAME_LENGTH];
  CHAR16  MFDFileIni[PACKED_SWITCH_MFD_NAME_LENGTH];
  //
  // Run-time part.
  //
  UINT8   ShowNewBiosId;
  UINT8   ShowCurrentBiosId;
  UINT8   QuietMode;
  UINT8   SummarizeDisplay;
  UINT8   PreserveDmiData;
  UINT8   PreserveDmiType[PACKED_SWITCH_DMI_TYPE_COUNT];
  UINT8   SecureDataNvStorage;
  // This byte and the next two fill offsets 1496 to 1498, between the checked offsets 1495 and
  // 1499, so their order must be kept by hand.
  UINT8   SecureDataOem;
  UINT8   SecureDataVariable;
  UINT8   SecureDataByType;
  UINT8   SecureDataType[PACKED_SWITCH_SECURE_TYPE_COUNT];
  // The run-time range ends inside this array: it starts at 1754 and the range stops before 1761,
  // so elements 0 to 6 are covered and 7 and 8 are not.
  UINT8   KorvelCommand[PACKED_SWITCH_KORVEL_COMMAND_BYTES];
  UINT8   RunTimeByte;
  // Lies behind PACKED_SWITCH_RUNTIME_END, so copying the run-time range does not carry the
  // password text along.
  CHAR8   PasswordText[PACKED_SWITCH_PASSWORD_BYTES];
  UINT8   DirectFlash;
  UINT8   PreserveVariableRegion;
  UINT8   ShowBuildDateTime;
  UINT8   FlatForceFlash;
} PACKED_FUNCTIONAL_SWITCH;
#pragma pack()

// Stops the build when a field moves, naming the field in the message. The macro has no closing
// semicolon; each use supplies it.
#define PACKED_SWITCH_CHECK(Field, Offset) \
  static_assert (OFFSET_OF (PACKED_FUNCTIONAL_SWITCH, Field) == (Offset), #Field " offset")

PACKED_SWITCH_CHECK (StructVersion, 0);
PACKED_SWITCH_CHECK (Confirm, 4);
PACKED_SWITCH_CHECK (VerifyChecksum, 5);
PACKED_SWITCH_CHECK (SkipModelCheck, 6);
PACKED_SWITCH_CHECK (CheckModelName, 7);
PACKED_SWITCH_CHECK (CheckVersion, 8);
PACKED_SWITCH_CHECK (ShowModelName, 9);
PACKED_SWITCH_CHECK (ShowVersion, 10);
PACKED_SWITCH_CHECK (AllowSameVersionUpdate, 11);
PACKED_SWITCH_CHECK (QueryProtectMap, 12);
PACKED_SWITCH_CHECK (QueryRegionMap, 13);
PACKED_SWITCH_CHECK (QueryWholeRomMap, 14);
PACKED_SWITCH_CHECK (CheckAC, 15);
PACKED_SWITCH_CHECK (CheckDC, 16);
PACKED_SWITCH_CHECK (SMIErrorRetryCount, 17);
PACKED_SWITCH_CHECK (SMIErrorRetryDelay, 18);
PACKED_SWITCH_CHECK (VerifyErrorRetryCount, 22);
PACKED_SWITCH_CHECK (FlashAll, 26);
PACKED_SWITCH_CHECK (FlashType, 27);
PACKED_SWITCH_CHECK (Bios, 282);
PACKED_SWITCH_CHECK (GbE, 283);
PACKED_SWITCH_CHECK (ME, 284);
PACKED_SWITCH_CHECK (PlatformData, 285);
PACKED_SWITCH_CHECK (DESC, 286);
PACKED_SWITCH_CHECK (CompareBeforeWrite, 287);
PACKED_SWITCH_CHECK (FlashDevice, 288);
PACKED_SWITCH_CHECK (FlashProtectArea, 289);
PACKED_SWITCH_CHECK (FlashAreaType, 290);
PACKED_SWITCH_CHECK (UpdateFSA, 294);
PACKED_SWITCH_CHECK (UpdateOffset, 295);
PACKED_SWITCH_CHECK (UpdateSize, 299);
PACKED_SWITCH_CHECK (UpdateAddress, 303);
PACKED_SWITCH_CHECK (UpdateEcWithBiosAndPercentage, 307);
PACKED_SWITCH_CHECK (UpdateEcWithPercentage, 308);
PACKED_SWITCH_CHECK (Reboot, 309);
PACKED_SWITCH_CHECK (Shutdown, 310);
PACKED_SWITCH_CHECK (ClearCMOS, 311);
PACKED_SWITCH_CHECK (OverrideReboot, 312);
PACKED_SWITCH_CHECK (OverrideShutdown, 313);
PACKED_SWITCH_CHECK (OverrideS3, 314);
PACKED_SWITCH_CHECK (OverrideDoNothing, 315);
PACKED_SWITCH_CHECK (RestoreFactoryCopy, 316);
PACKED_SWITCH_CHECK (UpdateFactoryCopy, 317);
PACKED_SWITCH_CHECK (UpdateNvStorage, 318);
PACKED_SWITCH_CHECK (SkipSecureBootProtectionCheck, 319);
PACKED_SWITCH_CHECK (SkipSecureBootProtectNV, 320);
PACKED_SWITCH_CHECK (MultiModelName, 321);
PACKED_SWITCH_CHECK (DisableSecureCapsuleFlash, 322);
PACKED_SWITCH_CHECK (VendorID, 323);
PACKED_SWITCH_CHECK (UpdateEcWithBios, 325);
PACKED_SWITCH_CHECK (UpdateEc, 326);
PACKED_SWITCH_CHECK (FlashAllWithProtectArea, 327);
PACKED_SWITCH_CHECK (UseBvdtRomMap, 328);
PACKED_SWITCH_CHECK (DebugLog, 329);
PACKED_SWITCH_CHECK (DebugLevel, 330);
PACKED_SWITCH_CHECK (LogFileName, 331);
PACKED_SWITCH_CHECK (AllowAlp, 843);
PACKED_SWITCH_CHECK (ZAPCIVersion, 844);
PACKED_SWITCH_CHECK (VerifyAfterWrite, 846);
PACKED_SWITCH_CHECK (VersionCheckByBios, 847);
PACKED_SWITCH_CHECK (EnableVersionFormat, 848);
PACKED_SWITCH_CHECK (EnableMultiFd, 849);
PACKED_SWITCH_CHECK (MFDFileBios, 850);
PACKED_SWITCH_CHECK (MFDFileMe, 978);
PACKED_SWITCH_CHECK (MFDFileIni, 1106);
PACKED_SWITCH_CHECK (ShowNewBiosId, 1234);
PACKED_SWITCH_CHECK (QuietMode, 1236);
PACKED_SWITCH_CHECK (SummarizeDisplay, 1237);
PACKED_SWITCH_CHECK (PreserveDmiData, 1238);
PACKED_SWITCH_CHECK (PreserveDmiType, 1239);
PACKED_SWITCH_CHECK (SecureDataNvStorage, 1495);
PACKED_SWITCH_CHECK (SecureDataType, 1499);
PACKED_SWITCH_CHECK (KorvelCommand, 1754);
PACKED_SWITCH_CHECK (RunTimeByte, 1763);
PACKED_SWITCH_CHECK (PasswordText, 1764);
PACKED_SWITCH_CHECK (DirectFlash, 1828);
PACKED_SWITCH_CHECK (FlatForceFlash, 1831);
// Catches growth behind the last checked field: FlatForceFlash is one byte at 1831, so the record
// must end at 1832.
static_assert (sizeof (PACKED_FUNCTIONAL_SWITCH) == 1832, "PACKED_FUNCTIONAL_SWITCH size");

//
// Byte ranges of the copy rule (bytes from the start of the record).
//
#define PACKED_SWITCH_V1_FIRST         4      ///< Confirm .. SkipSecureBootProtectNV
// The END values are exclusive, so a length is END minus FIRST: 321 - 4 = 317 bytes here, the last
// being offset 320.
#define PACKED_SWITCH_V1_END           321
#define PACKED_SWITCH_V2_FIRST         321    ///< MultiModelName .. UseBvdtRomMap
// Eight bytes, 321 to 328. This range begins exactly where the previous one ends, so copying both
// leaves no gap and no overlap.
#define PACKED_SWITCH_V2_END           329
#define PACKED_SWITCH_RUNTIME_FIRST    1234   ///< run-time part up to KorvelCommand[6]
// 1754 + 7 = 1761, which makes the range 527 bytes long.
#define PACKED_SWITCH_RUNTIME_END      1761

// Counts the functions only, slots 0 to 32; the closing End pointer is an additional entry.
#define EARLIER_ENGINE_SLOT_COUNT  33

#pragma pack(1)
///
/// What slot 19 hands out: the signing flag and the security-flash version
/// of the last image IsSecureImageCheck saw.
///
typedef struct {
  UINT8  Signed;
  // Has room for 16 bytes including any terminator, and brings the whole record to 17 bytes.
  CHAR8  SecurityFlashVersion[16];
} SECURE_IMAGE_INFO;
#pragma pack()

// Slots are numbered from 0 in declaration order, so inserting, removing or reordering a member
// makes a separately built caller reach the wrong function. EFIAPI on each entry fixes the calling
// convention, which both modules must share.
typedef struct {
  BOOLEAN    (EFIAPI *InitialSmi)(VOID);
  BOOLEAN    (EFIAPI *InitialPlatformInfo)(VOID);
  EFI_STATUS (EFIAPI *RunShellUpdate)(IN UINT8 *Image, IN UINT32 Size);
  EFI_STATUS (EFIAPI *GetImagePlatformInfo)(IN UINT8 *Image, IN UINT32 Size, OUT struct _PLATFORM_INFO *Info);
  EFI_STATUS (EFIAPI *GetOnboardPlatformInfo)(OUT struct _PLATFORM_INFO *Info);
  VOID       (EFIAPI *SetCallerContext)(IN VOID *Context);
  // IniSize is a pointer used in both directions, so the caller must pass a variable and not rely
  // on its keeping the input value.
  EFI_STATUS (EFIAPI *LoadSettings)(IN CHAR8 *IniText, IN OUT UINT32 *IniSize);
  EFI_STATUS (EFIAPI *RunSecureUpdate)(IN UINT8 *Image, IN UINT32 Size, IN VOID *LoaderArgument, IN UINT32 LoaderSize);
  BOOLEAN    (EFIAPI *GetEmbeddedBiosImage)(OUT VOID **Buffer, OUT UINT64 *Size);
  BOOLEAN    (EFIAPI *GetEmbeddedIniImage)(OUT VOID **Buffer, OUT UINT64 *Size);
  BOOLEAN    (EFIAPI *GetEmbeddedEcImage)(OUT VOID **Buffer, OUT UINT64 *Size);
  BOOLEAN    (EFIAPI *IsEmbeddedEcImagePresent)(VOID);
  BOOLEAN    (EFIAPI *GetEcSizeCode)(OUT UINT64 *Code);
  BOOLEAN    (EFIAPI *GetOnboardBiosImage)(OUT UINT8 *Buffer, IN OUT UINT32 *Size);
  VOID       (EFIAPI *InitialFunctionalSwitch)(OUT PACKED_FUNCTIONAL_SWITCH *Switch, IN BOOLEAN Force);
  VOID       (EFIAPI *SetFunctionalSwitch)(IN PACKED_FUNCTIONAL_SWITCH *Switch);
  VOID       (EFIAPI *GetBiosControlSwitch)(IN OUT BIOS_CONTROL_SWITCH *Control);
  VOID       (EFIAPI *GetPowerStatus)(OUT UINT32 *PowerStatus);
  // Version is also read here, unlike in GetEfrOderuHeader, so the caller must set it before the
  // call. No buffer lengths are passed for the three texts; both sides must agree on their room.
  VOID       (EFIAPI *GetShellFlashHeader)(OUT CHAR16 *Title, IN OUT CHAR16 *Version, OUT CHAR16 *Build);
  // The untyped pointer stands for a SECURE_IMAGE_INFO, so the compiler cannot catch a wrong or
  // short buffer. IsSecureImageCheck has to run first for the result to describe the intended
  // image.
  BOOLEAN    (EFIAPI *GetSecureImageInfo)(OUT VOID *Information);
  VOID       (EFIAPI *GetEfrOderuHeader)(OUT CHAR16 *Title, OUT CHAR16 *Version, OUT CHAR16 *Build);
  VOID       (EFIAPI *GetFunctionalSwitch)(OUT PACKED_FUNCTIONAL_SWITCH *Switch);
  BOOLEAN    (EFIAPI *IsSecureImageCheck)(IN UINT8 *Image, IN UINT32 Size);
  VOID       (EFIAPI *ComparePlatformName)(IN CHAR16 *ModelName, IN CHAR16 *Version, OUT CHAR16 *OutName, OUT CHAR16 *OutVersion);
  BOOLEAN    (EFIAPI *ChkFilterTblArgv)(IN CHAR8 *Option, OUT CHAR8 *Buffer);
  VOID       (EFIAPI *DisplayUsage)(VOID);
  // The image comes back as a 64-bit integer rather than a pointer, so the caller has to convert
  // it before reading ImageSize bytes.
  EFI_STATUS (EFIAPI *LoadPackageFD)(IN CHAR8 *Package, IN UINT32 PackageSize, IN CHAR16 *FdName, OUT UINT64 *Image, OUT UINT32 *ImageSize);
  VOID       (EFIAPI *SetErrorCode)(IN UINT32 Code);
  UINT64     (EFIAPI *GetErrorStatus)(VOID);
  BOOLEAN    (EFIAPI *GetMeLockStatus)(VOID);
  VOID       (EFIAPI *SetPackageMode)(IN BOOLEAN Mode);
  VOID       (EFIAPI *SetShellExecuteCallback)(IN SHELL_EXECUTE_CALLBACK Callback);
  // The result carries no signature: the caller must cast it to the matching function type, such
  // as the two typedefs below, before calling it.
  VOID       *(EFIAPI *GetFunctionByName)(IN CONST CHAR16 *Name);
  VOID       *End;   ///< always NULL
} EARLIER_FLASH_ENGINE_PROTOCOL;

///
/// The two late exports found by name through slot 32: the front end's
/// image handle (its device holds the tool files) and its file name.
///
typedef VOID (EFIAPI *EARLIER_SET_IMAGE_HANDLE_LAUNCHER)(IN EFI_HANDLE Handle);
// Must stay in step with the function exported under its name, since a lookup by text gives the
// compiler nothing to compare.
typedef VOID (EFIAPI *EARLIER_SET_APPLICATION_NAME)(IN CONST CHAR16 *Name);

#endif // FLASH_ENGINE_EARLIER_ENGINE_PROTOCOL_H_
