// Fuzz target: any byte sequence as a command line. The first bytes choose
// the mode and a filter bitmap; the rest is split into arguments at zero
// bytes, each byte pair forming one CHAR16.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <Uefi.h>
#include <FunctionalSwitch.h>
#include "../../CommandLine.h"
#include "../../CommandFilter.h"

extern "C" int LLVMFuzzerTestOneInput (const unsigned char *Data, size_t Size)
{
  static bool Initialised = false;
  if (!Initialised) {
    InitialFunctionalSwitch (FALSE);
    Initialised = true;
  }
  if (Size < 4) {
    return 0;
  }
  const bool Packaged = (Data[0] & 1) != 0;
  const bool WideChars = (Data[0] & 2) != 0;
  const UINT32 BitmapLength = Data[1] % 12;
  std::vector<UINT8> Bitmap (BitmapLength);
  for (UINT32 i = 0; i < BitmapLength; i++) {
    Bitmap[i] = Data[2] ^ (UINT8)(i * 37);
  }
  Data += 4;
  Size -= 4;

  std::vector<std::vector<CHAR16>> Args (1);
  for (size_t i = 0; i < Size;) {
    CHAR16 Char;
    if (WideChars && i + 1 < Size) {
      Char = (CHAR16)(Data[i] | (Data[i + 1] << 8));
      i += 2;
    } else {
      Char = Data[i];
      i += 1;
    }
    if (Char == 0) {
      Args.back ().push_back (0);
      Args.emplace_back ();
    } else {
      Args.back ().push_back (Char);
    }
  }
  Args.back ().push_back (0);
  std::vector<CHAR16 *> Argv;
  for (auto &A : Args) {
    Argv.push_back (A.data ());
  }

  CHAR16 FileName[COMMAND_LINE_FILE_NAME_CHARS];
  CHAR16 CommandLine[COMMAND_LINE_TEXT_CHARS];
  CHAR16 BadToken[COMMAND_LINE_BAD_TOKEN_CHARS];
  COMMAND_LINE_OPTIONS Options;
  ResetCommandLineOptions (&Options);
  const char *PackageOptions = Packaged ? "-n -q" : nullptr;
  ParseArgumentsInto (Argv.size (), Argv.data (), Packaged, PackageOptions, FileName, CommandLine, BadToken, &Options);

  CHAR16 Refused[FILTER_REFUSED_OPTION_CHARS];
  ChkFilterTblArgv (Bitmap.empty () ? nullptr : Bitmap.data (), BitmapLength, CommandLine, Refused);
  FUNCTIONAL_SWITCH Switch = g_sFunctionalSwitch;
  MergeCommandLineToSwitch (&Switch, &g_sBiosControlSwitch, &Options);
  ChkFilterTblIni (Bitmap.empty () ? nullptr : Bitmap.data (), BitmapLength, &Switch, &gPlatformIniSettings);

  // Each argument straight into the option parser as well.
  for (auto &A : Args) {
    ParseOneOption (A.data (), &Options);
  }
  return 0;
}
