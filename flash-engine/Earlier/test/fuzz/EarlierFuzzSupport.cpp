// Fakes of the engine services the earlier engine's region maps and package
// reader call, for their fuzz targets (the settings fuzz support gives the
// console, the log, the pool and the block table).
#include <cstdlib>
#include <cstring>
#include <vector>

#include <Uefi.h>
#include <Library/UefiBootServicesTableLib.h>

#include "EarlierFuzzSupport.h"

#include "EarlierEngine.h"
#include "EarlierInternal.h"
#include "FlashEngineFlash.h"

UINT8    *m_pbyNewBiosImage = nullptr;
UINT8    *m_pbyEcImage      = nullptr;
BOOLEAN  gEcImagePresent    = FALSE;
UINT32   gEcImageSize       = 0;

FuzzWorld gFuzz;

namespace {

EFI_STATUS EFIAPI FakeAllocatePages (EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory)
{
  if (gFuzz.PageCount >= FuzzWorld::kPageSlots) {
    return EFI_OUT_OF_RESOURCES;
  }
  void *Page = std::calloc (Pages, EFI_PAGE_SIZE);
  if (Page == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  gFuzz.Pages[gFuzz.PageCount++] = static_cast<UINT8 *> (Page);
  *Memory                        = (EFI_PHYSICAL_ADDRESS)(UINTN)Page;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFreePages (EFI_PHYSICAL_ADDRESS Memory, UINTN)
{
  for (size_t Index = 0; Index < gFuzz.PageCount; Index++) {
    if (gFuzz.Pages[Index] == (UINT8 *)(UINTN)Memory) {
      std::free (gFuzz.Pages[Index]);
      gFuzz.Pages[Index] = nullptr;
      return EFI_SUCCESS;
    }
  }
  std::abort ();   // freeing what was never allocated
}

}  // namespace

void FuzzWorld::Start ()
{
  gBS->AllocatePages = FakeAllocatePages;
  gBS->FreePages     = FakeFreePages;
  if (m_pbyNewBiosImage == nullptr) {
    m_pbyNewBiosImage = static_cast<UINT8 *> (std::malloc (ENGINE_NEW_BIOS_IMAGE_SIZE));
    m_pbyEcImage      = static_cast<UINT8 *> (std::malloc (ENGINE_EC_IMAGE_SIZE));
  }
  PageCount = 0;
}

void FuzzWorld::CheckPagesReleased () const
{
  for (size_t Index = 0; Index < PageCount; Index++) {
    if (Pages[Index] != nullptr) {
      std::abort ();   // a ZAPCI page left behind
    }
  }
}

// ---- ZAPCI and the rest of the engine -------------------------------------

UINT8 AsmGetExternalRomMap (IN UINT32 Output, IN UINT32 Input, IN UINT32 Size)
{
  (VOID)Output;
  (VOID)Input;
  if ((gFuzz.PageCount == 0) || (Size != EFI_PAGE_SIZE)) {
    std::abort ();
  }
  // The output page is the first of the two the call allocated.
  std::memcpy (gFuzz.Pages[0], gFuzz.Answer, sizeof (gFuzz.Answer));
  return gFuzz.AnswerStatus;
}

BOOLEAN SMI_FlashComplete (IN BOOLEAN Cancel) { (VOID)Cancel; return TRUE; }
VOID MarkReservedBlock (VOID) {}
UINT32 GetFlashBlockCount (VOID) { return gFuzz.BlockCount; }
BOOLEAN IsSecureImageFlagSet (VOID) { return FALSE; }
BOOLEAN IsRbuImage (VOID) { return FALSE; }
BOOLEAN IsRbuSizeTrimmed (VOID) { return FALSE; }
BOOLEAN GetSecureImage (IN CONST UINT8 *, IN UINT32, OUT UINT32 *, OUT UINT32 *) { std::abort (); }
BOOLEAN ParseRbuHeader (IN CONST UINT8 *, IN UINT32, OUT UINT32 *, OUT UINT32 *) { std::abort (); }
UINT8 *GetSecureRunImage (VOID) { return gFuzz.Image; }
UINTN GetSecureRunImageCapacity (VOID) { return gFuzz.ImageSize; }
CONST UINT8 *GetLoadedImage (OUT UINT32 *Size)
{
  if (Size != nullptr) {
    *Size = gFuzz.ImageSize;
  }
  return gFuzz.Image;
}
BOOLEAN IsBvdtRomMapLoaded (VOID) { return FALSE; }
BOOLEAN GetPlatformRomMapBvdt (VOID) { return TRUE; }
BOOLEAN SMI_GetPlatformRomMap (VOID) { return TRUE; }
INT32 QueryWholeRomMap (VOID) { return 1; }
EFI_FILE_PROTOCOL *GetToolRoot (VOID) { return nullptr; }
