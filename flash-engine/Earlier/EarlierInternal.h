/** @file
  Helpers the earlier engine's files share among themselves.
**/
#ifndef FLASH_ENGINE_EARLIER_INTERNAL_H_
#define FLASH_ENGINE_EARLIER_INTERNAL_H_

#include <Uefi.h>
#include "EarlierEngine.h"

/// TRUE when the EC part goes with the BIOS (UpdateEcWithBios or
/// UpdateEcWithBiosAndPercentage).
BOOLEAN IsEcWithBios (VOID);

/// The image the current load works on (set by LoadFileEx) and its size.
CONST UINT8 *GetLoadedImage (OUT UINT32 *Size OPTIONAL);

/// The data of a new image inside the loaded file (secure BIOS block, RBU
/// payload or the whole file); FALSE when it cannot be found or does not
/// lie inside the file.
BOOLEAN FindImageData (IN CONST UINT8 *Image, IN UINT32 ImageSize, OUT UINT32 *Offset, OUT UINT32 *Size);

/// Splits the leading (*Size - Keep) bytes at *Offset of Image off as the
/// EC image (bounded by the EC buffer); the data then starts after them and
/// is Keep bytes long. FALSE, with the reason printed, when they do not fit.
BOOLEAN SplitEcImage (IN OUT UINT32 *Offset, IN OUT UINT32 *Size, IN UINT32 Keep, IN CONST UINT8 *Image);

/// The region the last alone placement went to.
REGION_RECORD_INDEX GetAloneFlashTarget (VOID);

VOID ResetEarlierMemberState (VOID);
VOID ResetEarlierSwitchState (VOID);
VOID ResetEarlierImageState (VOID);

#endif // FLASH_ENGINE_EARLIER_INTERNAL_H_
