// Fuzz target: any byte sequence as an FD package read by LoadPackageFD
// under a few FD names. A delivered image is a copy of bytes of the package;
// a refusal hands nothing out.
#include <cstdlib>
#include <cstring>

#include <Uefi.h>
#include <Library/UefiBootServicesTableLib.h>

#include "EarlierFuzzSupport.h"
#include "EarlierEngine.h"

UINT32 RomSize = 0;

extern "C" int LLVMFuzzerTestOneInput (const unsigned char *Data, size_t Size)
{
  static const CHAR16 *const Names[] = { u"first.fd", u"second.fd", u"", u"third.fd" };
  if (Size < 1) {
    return 0;
  }
  gFuzz.Start ();
  const CHAR16 *Name = Names[Data[0] % 4];
  UINT64 Image       = 0;
  UINT32 ImageSize   = 0;
  const EFI_STATUS Status = LoadPackageFD ((const CHAR8 *)(Data + 1), (UINT32)(Size - 1), Name, &Image, &ImageSize);
  if (Status == EFI_SUCCESS) {
    if ((Image == 0) || (ImageSize == 0) || (ImageSize > Size - 1) ||
        (memmem (Data + 1, Size - 1, (const void *)(UINTN)Image, ImageSize) == nullptr))
    {
      std::abort ();
    }
    gBS->FreePool ((VOID *)(UINTN)Image);
  } else if (Image != 0) {
    std::abort ();
  }
  return 0;
}
