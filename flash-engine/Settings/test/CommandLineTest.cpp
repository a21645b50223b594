// The command-line parser, the option record and its merge.
#include "SettingsTestSupport.h"

#include <ostream>

#include <cstring>
#include <functional>

using namespace settings_test;

namespace {

// Puts one space between tokens and none in front: {"-n", "-r"} gives "-n -r", and an empty list
// gives an empty string. The PrintTo overloads use it to show a case's tokens.
std::string Join (const std::vector<std::string> &Tokens)
{
  std::string Out;
  for (auto &T : Tokens) {
    // The parentheses are needed: without them the + would bind to the literal before the ?: picks
    // a side. The separator depends on Out still being empty, not on an index.
    Out += (Out.empty () ? "" : " ") + T;
  }
  return Out;
}

// Returns a record by value that holds the parser's defaults. A zeroed record would not do as a
// starting point, because several defaults are not zero: CheckAC, CompareBeforeWrite and Reboot
// are 1 and the ChipsetRegion slots are 0xFF.
COMMAND_LINE_OPTIONS Fresh ()
{
  COMMAND_LINE_OPTIONS Options;
  ResetCommandLineOptions (&Options);
  return Options;
}

// Feeds the tokens one by one into the same record, so a later token sees what an earlier one set;
// "cusAbc" depends on this, as it is accepted after -oemcus and refused alone. Parsing stops at
// the first refused token, and whatever the earlier tokens set stays in Options. An empty list
// returns true.
bool ParseTokens (const std::vector<std::string> &Tokens, COMMAND_LINE_OPTIONS &Options)
{
  for (auto &T : Tokens) {
    std::u16string W = Wide (T);
    // ParseOneOption gets a writable, zero-terminated buffer. The range copy from the string does
    // not bring a terminator, hence the push_back. The buffer is gone after each round, so text
    // the checks read later, such as PasswordText, has to live in the record itself.
    std::vector<CHAR16> Buffer (W.begin (), W.end ());
    Buffer.push_back (0);
    if (!ParseOneOption (Buffer.data (), &Options)) {
      return false;
    }
  }
  return true;
}

// One row of the accepted options: Check runs once, on the record left after all Tokens have been
// parsed, so a row with several tokens tests their combined result.
struct OptionCase {
  std::vector<std::string> Tokens;
  std::function<void (const COMMAND_LINE_OPTIONS &)> Check;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failing row would be shown as raw bytes.
void PrintTo (const OptionCase &C, std::ostream *Out) { *Out << Join (C.Tokens); }


// WithParamInterface adds GetParam to a fixture that is already a test class. TestWithParam would
// bring in a second ::testing::Test base.
class OptionTest : public SettingsTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P (OptionTest, SetsItsFields)
{
  const OptionCase &C = GetParam ();
  COMMAND_LINE_OPTIONS Options = Fresh ();
  std::string Joined;
  for (auto &T : C.Tokens) {
    Joined += T + " ";
  }
  // The expectations sit in the table's lambdas, so a failure there does not name the row. The
  // trace adds the row's tokens to each message raised until the test body ends.
  SCOPED_TRACE (Joined);
  // An ASSERT, because checking a record whose parsing stopped halfway would only add misleading
  // failures.
  ASSERT_TRUE (ParseTokens (C.Tokens, Options));
  C.Check (Options);
}

// Names the vector type, so two literals become two strings in the order given. It is variadic
// because the commas between tokens split macro arguments, and __VA_ARGS__ puts them back
// together.
#define OPT(...) std::vector<std::string>{__VA_ARGS__}

// The rows fix how close spellings are told apart. Letter case does not matter (-ECBP and -ecbp),
// and / works like - in /?. A longer name is not read as a shorter one plus a rest: -ac clears
// both power checks while -acb sets both, and -r asks for a reboot while -r17 marks DMI type 17
// and leaves FinalActionGiven 0. Of several final actions the last one wins, so -n -r ends with
// Reboot 1 and DoNothing 0.
INSTANTIATE_TEST_SUITE_P (
  Table, OptionTest,
  ::testing::Values (
    OptionCase{OPT ("-?"), [] (auto &O) { EXPECT_EQ (O.Help, 1); }},
    OptionCase{OPT ("/?"), [] (auto &O) { EXPECT_EQ (O.Help, 1); }},
    OptionCase{OPT ("-H"), [] (auto &O) { EXPECT_EQ (O.Help, 1); }},
    OptionCase{OPT ("-ab"), [] (auto &O) { EXPECT_EQ (O.PowerCheckGiven, 1); EXPECT_EQ (O.CheckDC, 1); EXPECT_EQ (O.CheckAC, 1); }},
    OptionCase{OPT ("-ac"), [] (auto &O) { EXPECT_EQ (O.PowerCheckGiven, 1); EXPECT_EQ (O.CheckAC, 0); EXPECT_EQ (O.CheckDC, 0); }},
    OptionCase{OPT ("-ACB"), [] (auto &O) { EXPECT_EQ (O.CheckAC, 1); EXPECT_EQ (O.CheckDC, 1); }},
    OptionCase{OPT ("-all", "-alp", "-amddual"), [] (auto &O) { EXPECT_EQ (O.FlashAll, 1); EXPECT_EQ (O.FlashAllWithProtectArea, 1); EXPECT_EQ (O.AmdDualROM, 1); }},
    OptionCase{OPT ("-b", "-fm", "-fv", "-fd", "-fe", "-fl", "-fp", "-fn"),
               [] (auto &O) {
                 // Eight tokens must mark exactly these eight indexes. The index is streamed into
                 // the message because the failing line is the same in each round.
                 for (int t : {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x0F, 0x10}) {
                   EXPECT_EQ (O.FlashType[t], 1) << t;
                 }
                 // An index that none of the tokens names has to stay 0, which would catch an
                 // option that marks a whole range.
                 EXPECT_EQ (O.FlashType[0x06], 0);
               }},
    OptionCase{OPT ("-p"), [] (auto &O) { EXPECT_EQ (O.FlashType[3], 1); }},
    OptionCase{OPT ("-bios", "-gbe", "-me", "-pdr", "-desc", "-src"),
               [] (auto &O) { EXPECT_EQ (O.Bios + O.GbE + O.ME + O.PlatformData + O.DESC + O.SkipRegionCheck, 6); }},
    OptionCase{OPT ("-c"), [] (auto &O) { EXPECT_EQ (O.ClearCMOS, 1); }},
    OptionCase{OPT ("-cm"), [] (auto &O) { EXPECT_EQ (O.ClearCMOS, 1); }},
    OptionCase{OPT ("-cs:1f"), [] (auto &O) { EXPECT_EQ (O.SelectFlashRom, 1); EXPECT_EQ (O.SelectNumber, 0x1Fu); }},
    OptionCase{OPT ("-dc"), [] (auto &O) { EXPECT_EQ (O.CompareBeforeWrite, 0); }},
    OptionCase{OPT ("-debug", "-df", "-di"), [] (auto &O) { EXPECT_EQ (O.DebugMode, 1); EXPECT_EQ (O.DirectFlash, 1); EXPECT_EQ (O.HideIds, 1); }},
    OptionCase{OPT ("-e"), [] (auto &O) { EXPECT_EQ (O.UpdateEcWithBios, 1); EXPECT_EQ (O.UpdateFSA, 0); }},
    OptionCase{OPT ("-ECBP"), [] (auto &O) { EXPECT_EQ (O.UpdateEcWithBiosAndPercentage, 1); }},
    OptionCase{OPT ("-ecbp"), [] (auto &O) { EXPECT_EQ (O.UpdateEcWithBiosAndPercentage, 1); }},
    OptionCase{OPT ("-ecp"), [] (auto &O) { EXPECT_EQ (O.UpdateEcWithPercentage, 1); EXPECT_EQ (O.EcOnlyRequest, 1); }},
    OptionCase{OPT ("-ecb"), [] (auto &O) { EXPECT_EQ (O.UpdateEcWithBios, 1); EXPECT_EQ (O.EcOnlyRequest, 0); }},
    OptionCase{OPT ("-ec"), [] (auto &O) { EXPECT_EQ (O.UpdateEc, 1); EXPECT_EQ (O.EcOnlyRequest, 1); }},
    OptionCase{OPT ("-ep", "-eob", "-esp"), [] (auto &O) { EXPECT_EQ (O.PauseOnError, 1); EXPECT_EQ (O.EcBiosOnly, 1); EXPECT_EQ (O.EspSecureUpdate, 1); }},
    OptionCase{OPT ("-e:1000,2000,FFF00000"),
               [] (auto &O) {
                 // The three values are hexadecimal and go by position: offset, size, address. So
                 // 1000 is stored as 0x1000, which is 4096. A position left empty gives 0, as the
                 // rows after this one show. The colon matters too: plain -e sets UpdateEcWithBios
                 // and leaves UpdateFSA 0.
                 EXPECT_EQ (O.UpdateFSA, 1);
                 EXPECT_EQ (O.UpdateOffset, 0x1000u);
                 EXPECT_EQ (O.UpdateSize, 0x2000u);
                 EXPECT_EQ (O.UpdateAddress, 0xFFF00000u);
                 // This form also chooses the final action. It counts as given, selects DoNothing
                 // and takes back the default Reboot of 1, so a merge will carry it into the
                 // switch.
                 EXPECT_EQ (O.FinalActionGiven, 1);
                 EXPECT_EQ (O.DoNothing, 1);
                 EXPECT_EQ (O.Reboot, 0);
               }},
    OptionCase{OPT ("-e:,10,20"), [] (auto &O) { EXPECT_EQ (O.UpdateOffset, 0u); EXPECT_EQ (O.UpdateSize, 0x10u); EXPECT_EQ (O.UpdateAddress, 0x20u); }},
    OptionCase{OPT ("-e:5,,30"), [] (auto &O) { EXPECT_EQ (O.UpdateOffset, 5u); EXPECT_EQ (O.UpdateSize, 0u); EXPECT_EQ (O.UpdateAddress, 0x30u); }},
    OptionCase{OPT ("-e:5,,"), [] (auto &O) { EXPECT_EQ (O.UpdateOffset, 5u); EXPECT_EQ (O.UpdateSize, 0u); EXPECT_EQ (O.UpdateAddress, 0u); }},
    OptionCase{OPT ("-edt4f:data.bin", "-edtAs:Name", "-edtcw:1234", "-edt9dw:89ABCDEF"),
               [] (auto &O) {
                 // Each -edt token takes the next free slot, so the slot number follows the order
                 // of the tokens and not the digit in them.
                 EXPECT_EQ (O.ExtraDataCount, 4u);
                 // The character after -edt is one hexadecimal digit: 4 gives 4, A gives 10 and c
                 // gives 12. The refused table holds the neighbours 3 and D, so 4 and 12 are the
                 // ends of the range.
                 EXPECT_EQ (O.ExtraDataIndex[0], 4);
                 EXPECT_EQ (O.ExtraDataKind[0], EXTRA_DATA_KIND_FILE);
                 EXPECT_EQ (Narrow (O.ExtraDataValue[0]), "data.bin");
                 EXPECT_EQ (O.ExtraDataIndex[1], 10);
                 EXPECT_EQ (O.ExtraDataKind[1], EXTRA_DATA_KIND_STRING);
                 EXPECT_EQ (O.ExtraDataIndex[2], 12);
                 EXPECT_EQ (O.ExtraDataKind[2], EXTRA_DATA_KIND_WORD);
                 EXPECT_EQ (O.ExtraDataKind[3], EXTRA_DATA_KIND_DWORD);
                 // Word and dword values stay text in the record. The parser notes the kind but
                 // does not turn the digits into a number.
                 EXPECT_EQ (Narrow (O.ExtraDataValue[3]), "89ABCDEF");
               }},
    OptionCase{OPT ("-fcr:7", "-fcr:12", "-fcr:"),
               [] (auto &O) { EXPECT_EQ (O.ChipsetRegion[0], 7); EXPECT_EQ (O.ChipsetRegion[1], 12); EXPECT_EQ (O.ChipsetRegion[2], 0); EXPECT_EQ (O.ChipsetRegion[3], 0xFF); }},
    OptionCase{OPT ("-ff"), [] (auto &O) { EXPECT_EQ (O.SkipModelCheck, 1); EXPECT_EQ (O.FlatForceFlash, 1); }},
    OptionCase{OPT ("-ft:10"), [] (auto &O) { EXPECT_EQ (O.FlashType[0x10], 1); }},
    OptionCase{OPT ("-ft:FE"), [] (auto &O) { EXPECT_EQ (O.FlashType[0xFE], 1); }},
    OptionCase{OPT ("-forceit", "-forcetype", "-rebrand", "-ret2dos", "-writehdrfile"),
               [] (auto &O) {
                 // Each of these names sets its own slot of the OemCommand array.
                 EXPECT_EQ (O.OemCommand[OEM_COMMAND_FORCEIT], 1);
                 EXPECT_EQ (O.OemCommand[OEM_COMMAND_FORCETYPE], 1);
                 EXPECT_EQ (O.OemCommand[OEM_COMMAND_REBRAND], 1);
                 EXPECT_EQ (O.OemCommand[OEM_COMMAND_RET2DOS], 1);
                 EXPECT_EQ (O.OemCommand[OEM_COMMAND_WRITEHDRFILE], 1);
                 // None of the five tokens implies a no-pause run; contrast -factory in the next
                 // row.
                 EXPECT_EQ (O.OemCommand[OEM_COMMAND_NOPAUSE], 0);
               }},
    OptionCase{OPT ("-factory"),
               [] (auto &O) {
                 // One token switches on a group: -factory also acts as -nopause and -noreboot.
                 EXPECT_EQ (O.OemCommand[OEM_COMMAND_FACTORY], 1);
                 EXPECT_EQ (O.OemCommand[OEM_COMMAND_NOPAUSE], 1);
                 EXPECT_EQ (O.OemCommand[OEM_COMMAND_NOREBOOT], 1);
                 // This follows from the no-reboot part as well: the -noreboot row expects the
                 // same flag without -factory.
                 EXPECT_EQ (O.SecureDataNvStorage, 1);
               }},
    OptionCase{OPT ("-noreboot"), [] (auto &O) { EXPECT_EQ (O.OemCommand[OEM_COMMAND_NOREBOOT], 1); EXPECT_EQ (O.SecureDataNvStorage, 1); }},
    OptionCase{OPT ("-nopause"), [] (auto &O) { EXPECT_EQ (O.OemCommand[OEM_COMMAND_NOPAUSE], 1); }},
    OptionCase{OPT ("-wipeclean"),
               [] (auto &O) { EXPECT_EQ (O.OemCommand[OEM_COMMAND_WIPECLEAN], 1); EXPECT_EQ (O.FlashAll, 1); EXPECT_EQ (O.SkipSecureBootProtectNV, 1); }},
    OptionCase{OPT ("-g"), [] (auto &O) { EXPECT_EQ (O.SaveRom, 1); }},
    OptionCase{OPT ("-o"), [] (auto &O) { EXPECT_EQ (O.SaveRom, 1); }},
    OptionCase{OPT ("-mc"), [] (auto &O) { EXPECT_EQ (O.SkipModelCheck, 1); }},
    OptionCase{OPT ("-x"), [] (auto &O) { EXPECT_EQ (O.SkipModelCheck, 1); }},
    OptionCase{OPT ("-mfg", "-oemcus"), [] (auto &O) { EXPECT_EQ (O.MfgMode, 1); EXPECT_EQ (O.OemCustomization, 1); }},
    OptionCase{OPT ("-nv"), [] (auto &O) { EXPECT_EQ (O.UpdateNvStorage, 1); }},
    OptionCase{OPT ("-unvs", "-ufc", "-u"), [] (auto &O) { EXPECT_EQ (O.UpdateNvStorage, 1); EXPECT_EQ (O.UpdateFactoryCopy, 1); EXPECT_EQ (O.Confirm, 1); }},
    OptionCase{OPT ("-n"), [] (auto &O) { EXPECT_EQ (O.FinalActionGiven, 1); EXPECT_EQ (O.Reboot, 0); EXPECT_EQ (O.Shutdown, 0); EXPECT_EQ (O.DoNothing, 1); }},
    OptionCase{OPT ("-s"), [] (auto &O) { EXPECT_EQ (O.Reboot, 0); EXPECT_EQ (O.Shutdown, 1); EXPECT_EQ (O.DoNothing, 0); }},
    OptionCase{OPT ("-n", "-r"), [] (auto &O) { EXPECT_EQ (O.Reboot, 1); EXPECT_EQ (O.DoNothing, 0); }},
    OptionCase{OPT ("-reboot", "-n"), [] (auto &O) { EXPECT_EQ (O.Reboot, 0); EXPECT_EQ (O.DoNothing, 1); }},
    OptionCase{OPT ("-pass:secret"), [] (auto &O) { EXPECT_STREQ (O.PasswordText, "secret"); }},
    OptionCase{OPT ("-pass:longerpassword", "-pass:abc"),
               [] (auto &O) {
                 EXPECT_STREQ (O.PasswordText, "abc");
                 // A second, shorter password must clear the whole field. If only "abc" and its
                 // terminator were written over "longerpassword", indexes 4 to 13 would still hold
                 // "erpassword". The loop starts at 3, the terminator, and runs to the end of the
                 // array.
                 for (size_t i = 3; i < sizeof (O.PasswordText); i++) {
                   EXPECT_EQ (O.PasswordText[i], 0) << i;
                 }
               }},
    OptionCase{OPT ("-pbi:10"), [] (auto &O) { EXPECT_EQ (O.FlashProtectArea, 1); EXPECT_EQ (O.FlashAreaType, 0x10u); }},
    OptionCase{OPT ("-pn"), [] (auto &O) { EXPECT_EQ (O.FlashDeviceGiven, 1); EXPECT_EQ (O.FlashDevice, 2); }},
    OptionCase{OPT ("-ps"), [] (auto &O) { EXPECT_EQ (O.FlashDeviceGiven, 1); EXPECT_EQ (O.FlashDevice, 1); }},
    OptionCase{OPT ("-pq", "-priv", "-pi", "-pr", "-rmp"),
               [] (auto &O) { EXPECT_EQ (O.QueryProtectMap + O.QueryPrivateMap + O.QueryBvdtMap + O.QueryRegionMap + O.QueryWholeRomMap, 5); }},
    OptionCase{OPT ("-ppriv"), [] (auto &O) { EXPECT_EQ (O.QueryPrivateMap, 1); }},
    OptionCase{OPT ("-q"), [] (auto &O) { EXPECT_EQ (O.Silent, 1); }},
    OptionCase{OPT ("-r"), [] (auto &O) { EXPECT_EQ (O.FinalActionGiven, 1); EXPECT_EQ (O.Reboot, 1); EXPECT_EQ (O.PreserveDmiData, 0); }},
    OptionCase{OPT ("-r17"), [] (auto &O) { EXPECT_EQ (O.PreserveDmiData, 1); EXPECT_EQ (O.PreserveDmiType[17], 1); EXPECT_EQ (O.FinalActionGiven, 0); }},
    OptionCase{OPT ("-r255"), [] (auto &O) { EXPECT_EQ (O.PreserveDmiType[255], 1); }},
    OptionCase{OPT ("-ra"), [] (auto &O) { EXPECT_EQ (O.PreserveDmiData, 1); EXPECT_EQ (O.PreserveDmiType[0], 1); EXPECT_EQ (O.PreserveDmiType[255], 1); }},
    OptionCase{OPT ("-rt:A"), [] (auto &O) { EXPECT_EQ (O.SmiRetryGiven, 1); EXPECT_EQ (O.SMIErrorRetryCount, 10); EXPECT_EQ (O.SMIErrorRetryDelay, 0u); }},
    OptionCase{OPT ("-rt:0,64"), [] (auto &O) { EXPECT_EQ (O.SMIErrorRetryCount, 1); EXPECT_EQ (O.SMIErrorRetryDelay, 100u); }},
    OptionCase{OPT ("-rt:5,10", "-u"), [] (auto &O) { EXPECT_EQ (O.SMIErrorRetryCount, 5); EXPECT_EQ (O.SMIErrorRetryDelay, 0x10u); EXPECT_EQ (O.Confirm, 1); }},
    OptionCase{OPT ("-rt:FF,F4240"), [] (auto &O) { EXPECT_EQ (O.SMIErrorRetryCount, 0xFF); EXPECT_EQ (O.SMIErrorRetryDelay, 1000000u); }},
    OptionCase{OPT ("-rt:0x3,0x20"), [] (auto &O) { EXPECT_EQ (O.SMIErrorRetryCount, 3); EXPECT_EQ (O.SMIErrorRetryDelay, 0x20u); }},
    OptionCase{OPT ("-cs:FF", "-pbi:ff"), [] (auto &O) { EXPECT_EQ (O.SelectNumber, 0xFFu); EXPECT_EQ (O.FlashAreaType, 0xFFu); }},
    OptionCase{OPT ("-rva"), [] (auto &O) { EXPECT_EQ (O.PreserveVariableRegion, 1); }},
    OptionCase{OPT ("-sb", "-sc", "-sdt", "-skipsbp", "-ssb"),
               [] (auto &O) { EXPECT_EQ (O.ShowNewBiosId + O.ShowCurrentBiosId + O.ShowBuildDateTime + O.SkipSecureBootProtectionCheck + O.SkipSecureBootProtectNV, 5); }},
    OptionCase{OPT ("-spn", "-spo", "-spv", "-sp:1a"),
               [] (auto &O) {
                 // The four flags are 0 or 1, so a sum of 4 means that each token set its own
                 // flag.
                 EXPECT_EQ (O.SecureDataNvStorage + O.SecureDataOem + O.SecureDataVariable + O.SecureDataByType, 4);
                 // The type number is hexadecimal: 1a marks index 26.
                 EXPECT_EQ (O.SecureDataType[0x1A], 1);
               }},
    OptionCase{OPT ("-v", "-vrt:7"), [] (auto &O) { EXPECT_EQ (O.VerifyChecksum, 1); EXPECT_EQ (O.VerifyRetryGiven, 1); EXPECT_EQ (O.VerifyErrorRetryCount, 7u); }},
    OptionCase{OPT ("-vrt:255"), [] (auto &O) { EXPECT_EQ (O.VerifyErrorRetryCount, 255u); }},
    OptionCase{OPT ("-vrt:000000007"), [] (auto &O) { EXPECT_EQ (O.VerifyErrorRetryCount, 7u); }},
    OptionCase{OPT ("-oemcus", "cusAbc"), [] (auto &O) { EXPECT_STREQ (O.OemCustomString, "CUSABC"); }},
    OptionCase{OPT ("-oemcus", "CUSx-y"), [] (auto &O) { EXPECT_STREQ (O.OemCustomString, "CUSX-Y"); }}));

// A row needs no check of its own, since each one expects the same result: ParseTokens returns
// false.
struct RefusedCase {
  std::vector<std::string> Tokens;
};

// Cut to 40 characters because some rows carry very long tokens, one of them 301 characters.
// substr accepts a length beyond the end, so short rows are printed whole.
void PrintTo (const RefusedCase &C, std::ostream *Out) { *Out << Join (C.Tokens).substr (0, 40); }


class RefusedOptionTest : public SettingsTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P (RefusedOptionTest, Fails)
{
  COMMAND_LINE_OPTIONS Options = Fresh ();
  std::string Joined;
  for (auto &T : GetParam ().Tokens) {
    Joined += T + " ";
  }
  // A false result does not tell which token of a row was refused. For the row with eleven -fcr
  // tokens, LongestAcceptedValues shows that the first ten are accepted.
  EXPECT_FALSE (ParseTokens (GetParam ().Tokens, Options)) << Joined;
}

// Many rows sit one step outside a limit whose accepted side is tested elsewhere. -r256 stands
// against -r255 and -vrt:256 against -vrt:255, both decimal. -rt:100 is hexadecimal 256 against
// FF, and F4241 is 1000001 against F4240, which is 1000000. A password of 64 characters stands
// against 63. When a limit moves, change both sides. Other rows hold unknown names, trailing
// characters as in -allx, missing values and a cus token without -oemcus before it.
INSTANTIATE_TEST_SUITE_P (
  Table, RefusedOptionTest,
  ::testing::Values (
    RefusedCase{OPT ("-ecx")}, RefusedCase{OPT ("-?x")}, RefusedCase{OPT ("-help")}, RefusedCase{OPT ("-r256")},
    RefusedCase{OPT ("-rx")}, RefusedCase{OPT ("-r1234")}, RefusedCase{OPT ("-wxyz")}, RefusedCase{OPT ("-ft:FF")},
    RefusedCase{OPT ("-sp:FF")}, RefusedCase{OPT ("cusABC")}, RefusedCase{OPT ("file.bin")}, RefusedCase{OPT ("-")},
    RefusedCase{OPT ("-k")}, RefusedCase{OPT ("-z")}, RefusedCase{OPT ("-fcr:256")}, RefusedCase{OPT ("-fcr:1a")},
    RefusedCase{OPT ("-fcr:0001")}, RefusedCase{OPT ("-edt3f:x")}, RefusedCase{OPT ("-edtDf:x")}, RefusedCase{OPT ("-edt4q:x")},
    RefusedCase{OPT ("-edt4")}, RefusedCase{OPT ("-vrt:1234567890")}, RefusedCase{OPT ("-e:123456789ABCDEF01,1,1")},
    RefusedCase{OPT ("-allx")}, RefusedCase{OPT ("-bio")},
    // Numeric values out of their range or not numbers: nothing wraps.
    RefusedCase{OPT ("-rt:100")}, RefusedCase{OPT ("-rt:1FF")}, RefusedCase{OPT ("-rt:5,F4241")},
    RefusedCase{OPT ("-rt:5,FFFFFFFF0")}, RefusedCase{OPT ("-rt:5,1,2")}, RefusedCase{OPT ("-rt:")},
    RefusedCase{OPT ("-rt:x")}, RefusedCase{OPT ("-rt:5,")}, RefusedCase{OPT ("-rt:,5")}, RefusedCase{OPT ("-rt:-1")},
    RefusedCase{OPT ("-vrt:256")}, RefusedCase{OPT ("-vrt:123456789")}, RefusedCase{OPT ("-vrt:12a")},
    RefusedCase{OPT ("-vrt:")}, RefusedCase{OPT ("-cs:100")}, RefusedCase{OPT ("-cs:zz")}, RefusedCase{OPT ("-cs:")},
    RefusedCase{OPT ("-pbi:100")}, RefusedCase{OPT ("-pbi:")}, RefusedCase{OPT ("-pbi:1q")},
    RefusedCase{OPT ("-ft:1g")}, RefusedCase{OPT ("-sp:")}, RefusedCase{OPT ("-e:1G,1,1")}, RefusedCase{OPT ("-e:1,2,0x")},
    // Fields that would overflow are refused instead of cut.
    RefusedCase{OPT ("-pass:" + std::string (64, 'p'))},
    RefusedCase{OPT ("-oemcus", "cus" + std::string (61, 'c'))},
    RefusedCase{OPT ("-edt4s:" + std::string (128, 'v'))},
    RefusedCase{OPT ("-fcr:1", "-fcr:2", "-fcr:3", "-fcr:4", "-fcr:5", "-fcr:6", "-fcr:7", "-fcr:8", "-fcr:9", "-fcr:10", "-fcr:11")},
    RefusedCase{OPT ("-edt4s:a", "-edt4s:a", "-edt4s:a", "-edt4s:a", "-edt4s:a", "-edt4s:a", "-edt4s:a", "-edt4s:a", "-edt4s:a", "-edt4s:a")},
    RefusedCase{OPT ("-" + std::string (300, 'a'))}));

// The accepted side of the length limits in the refused table. One record can serve the first
// three parts because they write different fields.
TEST_F (SettingsTest, LongestAcceptedValues)
{
  COMMAND_LINE_OPTIONS Options = Fresh ();
  // 63 characters plus the terminator make 64; the refused table has the same option with 64
  // characters.
  ASSERT_TRUE (ParseTokens (OPT ("-pass:" + std::string (63, 'p')), Options));
  EXPECT_EQ (std::strlen (Options.PasswordText), 63u);
  // The cus prefix is stored and counts: 3 + 60 gives 63 characters, while 3 + 61 is refused.
  ASSERT_TRUE (ParseTokens (OPT ("-oemcus", "cus" + std::string (60, 'c')), Options));
  EXPECT_EQ (std::strlen (Options.OemCustomString), 63u);
  // This is the first -edt token for this record, so its value lands in slot 0. 127 characters fit
  // and 128 are refused.
  ASSERT_TRUE (ParseTokens (OPT ("-edt4s:" + std::string (127, 'v')), Options));
  EXPECT_EQ (Narrow (Options.ExtraDataValue[0]).size (), 127u);
  COMMAND_LINE_OPTIONS Ten = Fresh ();
  // The tenth region is the last one accepted and lands in slot 9. Its value is read as decimal,
  // so 10 means ten here, unlike -ft:10, which means 0x10.
  ASSERT_TRUE (ParseTokens (OPT ("-fcr:1", "-fcr:2", "-fcr:3", "-fcr:4", "-fcr:5", "-fcr:6", "-fcr:7", "-fcr:8", "-fcr:9", "-fcr:10"), Ten));
  EXPECT_EQ (Ten.ChipsetRegion[9], 10);
}

// Either pointer being null must give a plain false instead of a crash.
TEST_F (SettingsTest, NullArgumentsFail)
{
  COMMAND_LINE_OPTIONS Options = Fresh ();
  EXPECT_FALSE (ParseOneOption (nullptr, &Options));
  // -u is valid on its own, so the refusal below can come only from the missing record.
  CHAR16 Token[] = u"-u";
  EXPECT_FALSE (ParseOneOption (Token, nullptr));
}

// One row for a whole argument vector, with the inputs first and the expected outputs after them.
struct ArgvCase {
  const char *Name;
  std::vector<std::string> Argv;
  // When true, argument zero is taken as the file name: the packaged row starts with pack.efi and
  // expects that as FileName. In the other rows argument zero is the tool and is skipped.
  bool Packaged;
  // Options that come with the package. They are added after those from the vector, so -u with "-n
  // -q" gives " -u -n -q". May be null.
  const char *PackageOptions;
  bool Result;
  std::string FileName;
  // Each token is preceded by a space, so the expected text starts with one. Compared only for
  // rows that succeed.
  std::string CommandLine;
  // Empty on success; otherwise the token that stopped the parsing, cut to 31 characters.
  std::string BadToken;
};

void PrintTo (const ArgvCase &C, std::ostream *Out) { *Out << C.Name; }


class ParseArgumentsTest : public SettingsTest, public ::testing::WithParamInterface<ArgvCase> {};

// Runs ParseArgumentsInto on a record of its own, so the rows do not touch gCommandLineOptions.
TEST_P (ParseArgumentsTest, Vector)
{
  const ArgvCase &C = GetParam ();
  // Owns the characters that Argv points at, so it has to outlive the call.
  std::vector<std::u16string> Storage;
  for (auto &A : C.Argv) {
    Storage.push_back (Wide (A));
  }
  std::vector<CHAR16 *> Argv;
  // A second loop, because pointers may be taken only once Storage has stopped growing. A
  // push_back can move the strings, and a short string keeps its characters inside the object, so
  // an earlier pointer would dangle. The reference matters for the same reason: a copy would die
  // after each round.
  for (auto &S : Storage) {
    Argv.push_back (S.data ());
  }
  // The three buffers are not initialised. FileName and BadToken are read after a failure too, so
  // the parser has to terminate them on each path.
  CHAR16 FileName[COMMAND_LINE_FILE_NAME_CHARS];
  CHAR16 CommandLine[COMMAND_LINE_TEXT_CHARS];
  CHAR16 BadToken[COMMAND_LINE_BAD_TOKEN_CHARS];
  COMMAND_LINE_OPTIONS Options = Fresh ();
  BOOLEAN Result = ParseArgumentsInto (Argv.size (), Argv.data (), C.Packaged, C.PackageOptions, FileName, CommandLine,
                                       BadToken, &Options);
  EXPECT_EQ (Result != 0, C.Result) << C.Name;
  EXPECT_EQ (Narrow (FileName), C.FileName) << C.Name;
  // For a refused vector the test makes no demand on the command line text, while the file name
  // and the bad token are still checked.
  if (C.Result) {
    EXPECT_EQ (Narrow (CommandLine), C.CommandLine) << C.Name;
  }
  EXPECT_EQ (Narrow (BadToken), C.BadToken) << C.Name;
}

// The rows pin what is left after a failure: a file name read before the bad token is kept, as
// bios.bin is in the -bogus row. A file name of 255 characters is accepted and one of 256 refused.
// For display a bad token is cut to 31 characters, so "-" with 40 letters becomes "-" with 30. In
// the last row cusA is refused although -oemcus follows, because tokens are judged strictly from
// left to right.
INSTANTIATE_TEST_SUITE_P (
  Table, ParseArgumentsTest,
  ::testing::Values (
    ArgvCase{"file and options", {"tool", "bios.bin", "-u", "-n"}, false, nullptr, true, "bios.bin", " -u -n", ""},
    ArgvCase{"options only", {"tool", "-u", "/all"}, false, nullptr, true, "", " -u /all", ""},
    ArgvCase{"nothing", {"tool"}, false, nullptr, true, "", "", ""},
    ArgvCase{"packaged", {"pack.efi", "-u"}, true, "-n -q", true, "pack.efi", " -u -n -q", ""},
    ArgvCase{"bad token", {"tool", "bios.bin", "-u", "-bogus", "-n"}, false, nullptr, false, "bios.bin", "", "-bogus"},
    ArgvCase{"bad token cut for display", {"tool", "-" + std::string (40, 'q')}, false, nullptr, false, "", "", "-" + std::string (30, 'q')},
    ArgvCase{"file name too long", {"tool", std::string (256, 'f')}, false, nullptr, false, "", "", std::string (31, 'f')},
    ArgvCase{"longest file name", {"tool", std::string (255, 'f')}, false, nullptr, true, std::string (255, 'f'), "", ""},
    ArgvCase{"command line too long", {"tool", "-u", "-pass:" + std::string (505, 'p')}, false, nullptr, false, "", "", "-pass:" + std::string (25, 'p')},
    ArgvCase{"custom string needs oemcus first", {"tool", "-u", "cusA", "-oemcus"}, false, nullptr, false, "", "", "cusA"}));

// ParseArguments takes no record: its results go to gCommandLineOptions, the one a real run uses.
TEST_F (SettingsTest, ParseArgumentsFillsTheEngineRecord)
{
  // Named strings rather than literals, so that they are writable and can be compared again after
  // the call.
  std::u16string A0 = u"tool", A1 = u"-rt:5,10", A2 = u"-u";
  CHAR16 *Argv[] = {A0.data (), A1.data (), A2.data ()};
  CHAR16 FileName[COMMAND_LINE_FILE_NAME_CHARS];
  CHAR16 CommandLine[COMMAND_LINE_TEXT_CHARS];
  CHAR16 BadToken[COMMAND_LINE_BAD_TOKEN_CHARS];
  // The record is global, so it is reset first to keep the expectations independent of what was
  // parsed before.
  ResetCommandLineOptions (&gCommandLineOptions);
  ASSERT_TRUE (ParseArguments (3, Argv, FALSE, nullptr, FileName, CommandLine, BadToken));
  EXPECT_EQ (gCommandLineOptions.SMIErrorRetryCount, 5);
  // This is the telling check for -rt. The count of 5 equals the default, but the delay is 0x10,
  // or 16, where the default is 100.
  EXPECT_EQ (gCommandLineOptions.SMIErrorRetryDelay, 0x10u);
  EXPECT_EQ (gCommandLineOptions.Confirm, 1);
  // The arguments themselves are not changed by the tokeniser.
  EXPECT_EQ (A1, u"-rt:5,10");
}

// Calls the small value readers directly, with inputs that are awkward to reach through a whole
// option.
TEST_F (SettingsTest, ValueReaders)
{
  char Out[16];
  // The text is split at the first colon, so a password may contain colons itself.
  CopyAfterColon ("-pass:abc:d", Out, sizeof (Out));
  EXPECT_STREQ (Out, "abc:d");
  // Without a colon the result is an empty string. Out still holds "abc:d" from the call before,
  // so the reader has to write to it in this case too.
  CopyAfterColon ("nocolon", Out, sizeof (Out));
  EXPECT_STREQ (Out, "");
  EXPECT_EQ (DecimalAfterColon ("-vrt:42"), 42u);
  // Nine decimal digits reach at most 999999999, which fits 32 bits, so the sum cannot overflow.
  // The option itself is stricter and refuses values above 255.
  EXPECT_EQ (DecimalAfterColon ("-vrt:12345678901"), 123456789u);  // nine characters taken
  char List[] = "1,a\tFF\r\n10";
  UINT32 Values[8] = {};
  // Comma, tab, carriage return and line feed all separate values, and the pair \r\n does not
  // produce an empty one: four values, not five. The last argument is the room in Values.
  EXPECT_EQ (ParseHexList (List, Values, 8), 4u);
  EXPECT_EQ (Values[0], 1u);
  EXPECT_EQ (Values[1], 0xAu);
  EXPECT_EQ (Values[2], 0xFFu);
  EXPECT_EQ (Values[3], 0x10u);
  // Left uninitialised, so the zeros expected for the second and third value must be written by
  // ParseFsaArguments.
  UINT32 O, S, A;
  EXPECT_TRUE (ParseFsaArguments ("10", &O, &S, &A));
  EXPECT_EQ (O, 0x10u);
  EXPECT_EQ (S, 0u);
  EXPECT_EQ (A, 0u);
}

// Lists the defaults that a plain zero fill would get wrong, plus the null file name.
TEST_F (SettingsTest, OptionDefaults)
{
  COMMAND_LINE_OPTIONS O = Fresh ();
  EXPECT_EQ (O.CheckAC, 1);
  // These numbers do not reach the switch by themselves. The merge takes them only when the option
  // was given, which the row "no retry options keep the switch" shows.
  EXPECT_EQ (O.SMIErrorRetryCount, 5);
  EXPECT_EQ (O.SMIErrorRetryDelay, 100u);
  EXPECT_EQ (O.VerifyErrorRetryCount, 3u);
  EXPECT_EQ (O.CompareBeforeWrite, 1);
  EXPECT_EQ (O.Reboot, 1);
  // 0xFF marks an unused slot. Zero cannot do that, because -fcr: without a number stores region
  // 0.
  for (auto R : O.ChipsetRegion) {
    EXPECT_EQ (R, 0xFF);
  }
  EXPECT_EQ (O.ImageFileName, nullptr);
}

// ---------------------------------------------------------------------------
// Merge
// ---------------------------------------------------------------------------

struct MergeCase {
  // Printed by PrintTo and used in the trace, so it should tell the rows apart.
  const char *Name;
  std::vector<std::string> Tokens;
  // Prepares the switch before the merge. May be null when the defaults will do.
  std::function<void (FUNCTIONAL_SWITCH &)> Before;
  std::function<void (const FUNCTIONAL_SWITCH &)> Check;
};

void PrintTo (const MergeCase &C, std::ostream *Out) { *Out << C.Name; }


class MergeCommandLineTest : public SettingsTest, public ::testing::WithParamInterface<MergeCase> {};

// Merges parsed options into a copy of the switch, with a settings text kept so that the command
// line is the only source of change.
TEST_P (MergeCommandLineTest, IntoSwitch)
{
  const MergeCase &C = GetParam ();
  // With no text kept, the merge would first copy the BIOS switches and overwrite fields such as
  // CheckVersion and CompareBeforeWrite that a row has just prepared.
  LoadIniText ("");  // a settings text has been kept
  // Copied after the load, because loading merges into the global record. Before then works on the
  // copy, so nothing can overwrite its values ahead of the merge under test.
  FUNCTIONAL_SWITCH Switch = g_sFunctionalSwitch;
  // Calling an empty std::function throws, so rows with nullptr are skipped here.
  if (C.Before) {
    C.Before (Switch);
  }
  COMMAND_LINE_OPTIONS Options = Fresh ();
  ASSERT_TRUE (ParseTokens (C.Tokens, Options)) << C.Name;
  MergeCommandLineToSwitch (&Switch, &g_sBiosControlSwitch, &Options);
  SCOPED_TRACE (C.Name);
  C.Check (Switch);
}

// The fields follow different rules. Confirm, SkipModelCheck and the query flags are copied both
// ways, so a missing option clears them. CompareBeforeWrite can only be cleared, and area flags
// such as ME and FlashType can only be set. Retry, power, final action and password change only
// when their option was given. -fcr fills the slots from 0 and leaves the others: slot 5 keeps its
// 3. A new option needs a row for its absence as well as its presence.
INSTANTIATE_TEST_SUITE_P (
  Table, MergeCommandLineTest,
  ::testing::Values (
    MergeCase{"confirm cleared without -u", {}, [] (auto &S) { S.Confirm = 1; }, [] (auto &S) { EXPECT_EQ (S.Confirm, 0); }},
    MergeCase{"confirm set by -u", {"-u"}, nullptr, [] (auto &S) { EXPECT_EQ (S.Confirm, 1); }},
    MergeCase{"-dc clears compare", {"-dc"}, [] (auto &S) { S.CompareBeforeWrite = 1; }, [] (auto &S) { EXPECT_EQ (S.CompareBeforeWrite, 0); }},
    MergeCase{"no -dc never sets compare", {}, [] (auto &S) { S.CompareBeforeWrite = 0; }, [] (auto &S) { EXPECT_EQ (S.CompareBeforeWrite, 0); }},
    MergeCase{"-rt overrides both", {"-rt:3,20"}, nullptr,
              [] (auto &S) { EXPECT_EQ (S.SMIErrorRetryCount, 3); EXPECT_EQ (S.SMIErrorRetryDelay, 0x20u); EXPECT_EQ (S.VerifyErrorRetryCount, 3u); }},
    MergeCase{"-vrt only verify", {"-vrt:9"}, [] (auto &S) { S.SMIErrorRetryCount = 7; },
              [] (auto &S) { EXPECT_EQ (S.SMIErrorRetryCount, 7); EXPECT_EQ (S.VerifyErrorRetryCount, 9u); }},
    MergeCase{"no retry options keep the switch", {}, [] (auto &S) { S.SMIErrorRetryCount = 7; S.SMIErrorRetryDelay = 9; },
              [] (auto &S) { EXPECT_EQ (S.SMIErrorRetryCount, 7); EXPECT_EQ (S.SMIErrorRetryDelay, 9u); }},
    MergeCase{"power options", {"-ac"}, [] (auto &S) { S.CheckAC = 1; S.CheckDC = 1; },
              [] (auto &S) { EXPECT_EQ (S.CheckAC, 0); EXPECT_EQ (S.CheckDC, 0); }},
    MergeCase{"no power option keeps the switch", {}, [] (auto &S) { S.CheckAC = 0; S.CheckDC = 1; },
              [] (auto &S) { EXPECT_EQ (S.CheckAC, 0); EXPECT_EQ (S.CheckDC, 1); }},
    MergeCase{"skip model check", {"-mc"}, [] (auto &S) { S.CheckModelName = 1; S.CheckVersion = 1; },
              [] (auto &S) { EXPECT_EQ (S.SkipModelCheck, 1); EXPECT_EQ (S.CheckModelName, 0); EXPECT_EQ (S.CheckVersion, 0); }},
    MergeCase{"skip model check cleared", {}, [] (auto &S) { S.SkipModelCheck = 1; }, [] (auto &S) { EXPECT_EQ (S.SkipModelCheck, 0); }},
    MergeCase{"-di hides model", {"-di"}, nullptr, [] (auto &S) { EXPECT_EQ (S.ShowModelName, 0); }},
    MergeCase{"queries copied", {"-pq"}, [] (auto &S) { S.QueryRegionMap = 1; },
              [] (auto &S) { EXPECT_EQ (S.QueryProtectMap, 1); EXPECT_EQ (S.QueryRegionMap, 0); }},
    MergeCase{"flags only set", {"-bios", "-ft:20"}, [] (auto &S) { S.ME = 1; S.FlashType[3] = 1; },
              [] (auto &S) { EXPECT_EQ (S.Bios, 1); EXPECT_EQ (S.ME, 1); EXPECT_EQ (S.FlashType[0x20], 1); EXPECT_EQ (S.FlashType[3], 1); }},
    MergeCase{"chipset regions", {"-fcr:7", "-fcr:12"}, [] (auto &S) { S.ChipsetRegion[5] = 3; },
              [] (auto &S) { EXPECT_EQ (S.ChipsetRegion[0], 7); EXPECT_EQ (S.ChipsetRegion[1], 12); EXPECT_EQ (S.ChipsetRegion[5], 3); }},
    MergeCase{"flash device", {"-pn"}, nullptr, [] (auto &S) { EXPECT_EQ (S.FlashDevice, 2); }},
    MergeCase{"protect area", {"-pbi:5"}, nullptr, [] (auto &S) { EXPECT_EQ (S.FlashProtectArea, 1); EXPECT_EQ (S.FlashAreaType, 5u); }},
    MergeCase{"fixed area", {"-e:10,20,30"}, nullptr,
              [] (auto &S) {
                EXPECT_EQ (S.UpdateFSA, 1);
                EXPECT_EQ (S.UpdateOffset, 0x10u);
                EXPECT_EQ (S.UpdateAddress, 0x30u);
                // The final action implied by -e arrives with the values: the default Reboot of 1
                // is cleared and the matching override flag is set.
                EXPECT_EQ (S.Reboot, 0);
                EXPECT_EQ (S.OverrideDoNothing, 1);
              }},
    MergeCase{"final action -s", {"-s"}, nullptr,
              [] (auto &S) { EXPECT_EQ (S.Reboot, 0); EXPECT_EQ (S.Shutdown, 1); EXPECT_EQ (S.OverrideShutdown, 1); EXPECT_EQ (S.OverrideReboot, 0); }},
    MergeCase{"no final action keeps the switch", {}, [] (auto &S) { S.Reboot = 0; S.Shutdown = 1; },
              [] (auto &S) { EXPECT_EQ (S.Reboot, 0); EXPECT_EQ (S.Shutdown, 1); }},
    MergeCase{"custom string", {"-oemcus", "cusab"}, nullptr,
              [] (auto &S) { EXPECT_EQ (S.OemCustomization, 1); EXPECT_STREQ (S.OemCustomString, "CUSAB"); }},
    MergeCase{"select rom", {"-cs:2"}, nullptr, [] (auto &S) { EXPECT_EQ (S.SelectFlashRom, 1); EXPECT_EQ (S.SelectNumber, 2u); }},
    MergeCase{"oem commands", {"-factory"}, nullptr,
              [] (auto &S) { EXPECT_EQ (S.OemCommand[OEM_COMMAND_FACTORY], 1); EXPECT_EQ (S.SecureDataNvStorage, 1); }},
    MergeCase{"shorter password replaces a longer one", {"-pass:abc"},
              [] (auto &S) { std::strcpy (S.PasswordText, "longerpassword"); },
              [] (auto &S) {
                EXPECT_STREQ (S.PasswordText, "abc");
                // The merge has to replace the whole field, as the parser does. Copying "abc" with
                // its terminator alone would leave "erpassword" behind it.
                for (size_t i = 3; i < sizeof (S.PasswordText); i++) {
                  EXPECT_EQ (S.PasswordText[i], 0) << i;
                }
              }},
    MergeCase{"no password keeps the switch's", {}, [] (auto &S) { std::strcpy (S.PasswordText, "kept"); },
              [] (auto &S) { EXPECT_STREQ (S.PasswordText, "kept"); }}));

// Without a kept settings text, the command-line merge is the step that brings the BIOS switches
// in. Once a text is kept, loading has done that, and a second copy would undo what the ini
// decided.
TEST_F (SettingsTest, MergeTakesBiosSwitchesOnlyWithoutAnyKeptText)
{
  // Version check and compare are 1 in a default switch, so a 0 after the merge can only come from
  // here.
  g_sBiosControlSwitch.bCheckVersion = 0;
  g_sBiosControlSwitch.bCompareBeforeWrite = 0;
  g_sBiosControlSwitch.AllowAlp = 1;
  FUNCTIONAL_SWITCH Switch = g_sFunctionalSwitch;
  COMMAND_LINE_OPTIONS Options = Fresh ();
  // Stated as a precondition, since the first half means nothing if a text is already kept.
  ASSERT_FALSE (IsIniTextKept ());
  MergeCommandLineToSwitch (&Switch, &g_sBiosControlSwitch, &Options);
  EXPECT_EQ (Switch.CheckVersion, 0);
  EXPECT_EQ (Switch.CompareBeforeWrite, 0);
  EXPECT_EQ (Switch.AllowAlp, 1);

  // Even an empty text counts as kept, which is enough to turn the BIOS step off.
  LoadIniText ("");
  Switch = g_sFunctionalSwitch;
  // The load has just merged the BIOS values, so both fields are set to the opposite. A BIOS copy
  // in the next call would show up.
  Switch.CheckVersion = 1;
  Switch.AllowAlp = 0;
  MergeCommandLineToSwitch (&Switch, &g_sBiosControlSwitch, &Options);
  EXPECT_EQ (Switch.CheckVersion, 1);
  EXPECT_EQ (Switch.AllowAlp, 0);

  // Without options only the BIOS step runs; without a switch nothing does.
  FreeKeptIniText ();
  Switch = g_sFunctionalSwitch;
  Switch.Confirm = 1;
  MergeCommandLineToSwitch (&Switch, &g_sBiosControlSwitch, nullptr);
  // Confirm stays 1. A default option record would have cleared it, so this shows that null
  // options are not treated as defaults.
  EXPECT_EQ (Switch.Confirm, 1);
  EXPECT_EQ (Switch.CheckVersion, 0);
  // Has no expectation after it: returning without writing through the null pointer is the test.
  MergeCommandLineToSwitch (nullptr, &g_sBiosControlSwitch, &Options);
}

TEST_F (SettingsTest, ResetWipesThePassword)
{
  COMMAND_LINE_OPTIONS Options = Fresh ();
  ASSERT_TRUE (ParseTokens (OPT ("-pass:topsecret"), Options));
  ResetCommandLineOptions (&Options);
  // Walks the whole array: a reset that cleared just the first character would make the text look
  // empty and leave the rest in memory.
  for (auto C : Options.PasswordText) {
    EXPECT_EQ (C, 0);
  }
  ASSERT_TRUE (ParseTokens (OPT ("-pass:again"), Options));
  WipeCommandLinePassword (&Options);
  EXPECT_EQ (Options.PasswordText[0], 0);

  // At the end of a run both copies go.
  ASSERT_TRUE (ParseTokens (OPT ("-pass:endofrun"), gCommandLineOptions));
  // A null BIOS record is allowed; the options are merged all the same.
  MergeCommandLineToSwitch (&g_sFunctionalSwitch, nullptr, &gCommandLineOptions);
  // Makes sure that the password has reached the switch. Otherwise the zeros checked below would
  // prove nothing about the wipe.
  ASSERT_STREQ (g_sFunctionalSwitch.PasswordText, "endofrun");
  WipeSettingsSecrets ();
  // One index walks both arrays, so the password field of the option record must be at least as
  // long as that of the switch.
  for (size_t i = 0; i < sizeof (g_sFunctionalSwitch.PasswordText); i++) {
    EXPECT_EQ (g_sFunctionalSwitch.PasswordText[i], 0);
    EXPECT_EQ (gCommandLineOptions.PasswordText[i], 0);
  }
}

}  // namespace
