// Fuzz target: any byte sequence as a settings file, loaded fully and
// keys-only, looked up with names taken from the input, then compared as
// versions.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <Uefi.h>
#include <FunctionalSwitch.h>
#include "../../PlatformIni.h"
#include "../../VersionCompare.h"

extern "C" int LLVMFuzzerTestOneInput (const unsigned char *Data, size_t Size)
{
  static bool Initialised = false;
  if (!Initialised) {
    InitialFunctionalSwitch (FALSE);
    Initialised = true;
  }
  SetIniDefaults ();

  std::vector<CHAR8> Text (Data, Data + Size);
  UINTN Length = Size;
  LoadOption (Text.empty () ? nullptr : Text.data (), &Length);
  if (Length > Size) {
    std::abort ();
  }

  std::vector<CHAR8> Again (Data, Data + Size);
  Length = Size;
  CheckLoadOption (Again.empty () ? nullptr : Again.data (), &Length);

  // Names and values from the input itself.
  CHAR8 Section[64] = {};
  CHAR8 Key[64] = {};
  CHAR8 Value[INI_STRING_SIZE];
  size_t Half = Size / 2;
  std::memcpy (Section, Data, Half < 63 ? Half : 63);
  std::memcpy (Key, Data + Half, (Size - Half) < 63 ? (Size - Half) : 63);
  GetIniValue (Section, Key, Value);
  GetIniDecimal (Section, Key, 0);
  GetIniHex (Section, Key, 0);
  IsIniSectionFound (Section);

  BiosVerCmp (Section, Key);
  BiosVerFmtCmp (gPlatformIniSettings.VersionFormat, Section, Key);
  FUNCTIONAL_SWITCH Switch = g_sFunctionalSwitch;
  VersionCmp (&Switch, Section, Key);
  INTN Index;
  PlatformCmp (&Switch, Section, Key, &Index);

  FreeKeptIniText ();
  return 0;
}
