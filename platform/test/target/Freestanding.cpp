// Compiles with the target flags: the platform headers need nothing from a
// standard library.
#include <PiPei.h>
#include <PiSmm.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/PrintLib.h>

UINTN
EFIAPI
FreestandingProbe (IN CHAR8 *Buffer, IN UINTN Size)
{
  return AsciiSPrint (Buffer, Size, "%a %d", "probe", 1);
}
