// DebugLib over the fake bridge: filtering by the error-level mask, the
// assertion texts and the dead loop after a failed assertion in debug builds,
// and in release builds the same macros compiled out (nothing evaluated,
// printed or stopped).
#include <gtest/gtest.h>

#include "FakeHostBridge.h"
#include "FirmwareBuild.h"

#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/DebugPrintErrorLevelLib.h>

namespace {

// Runs the DebugLib functions and macros with a FakeHostBridge that records debug output and dead
// loops, a new one in each test. A dead loop arrives as a FakeDeadLoop exception, so a test can
// carry on and inspect the log after a failed assertion. What the macros do depends on the build,
// so tests either branch on kReleaseFirmware or skip the build they do not apply to. Record serves
// the signature check of CR.
struct Record {
  UINT32      Signature;
  LIST_ENTRY  Link;
};

TEST (DebugLib, PrintsOnlyLevelsInTheMask)
{
  FakeHostBridge  Bridge;
  const UINT32    Mask = GetDebugPrintErrorLevel ();
  EXPECT_EQ (Mask, DEBUG_ERROR | DEBUG_WARN | DEBUG_INIT | DEBUG_LOAD | DEBUG_FS | DEBUG_INFO);
  // FALSE means the level was not changed, and the prints below still follow the mask read above.
  EXPECT_FALSE (SetDebugPrintErrorLevel (0));

  // Calls the function and not the DEBUG macro, so the expected output is the same in both builds.
  DebugPrint (DEBUG_INFO, "info %d\n", 1);
  DebugPrint (DEBUG_VERBOSE, "verbose %d\n", 2);
  DebugPrint (DEBUG_ERROR, "error %a\n", "x");
  // DEBUG_POOL is outside the mask but DEBUG_ERROR is in it, and one shared bit is enough.
  DebugPrint (DEBUG_POOL | DEBUG_ERROR, "any matching bit prints\n");
  DebugPrint (0x40000000, "platform POST level is not in the default mask\n");
  EXPECT_EQ (Bridge.DebugLines (), "info 1\nerror x\nany matching bit prints\n");
  EXPECT_TRUE (DebugPrintLevelEnabled (DEBUG_WARN));
  EXPECT_FALSE (DebugPrintLevelEnabled (DEBUG_VERBOSE));
}

TEST (DebugLib, DebugMacroPrintsInDebugBuildsOnly)
{
  FakeHostBridge  Bridge;
  int             Evaluated = 0;
  // The doubled parentheses hand the level, format and arguments to the macro as one argument. The
  // increment reveals whether they were evaluated at all.
  DEBUG ((DEBUG_ERROR, "count %d\n", ++Evaluated));
  if (kReleaseFirmware) {
    EXPECT_EQ (Evaluated, 0);
    EXPECT_EQ (Bridge.Debug (), "");
  } else {
    EXPECT_EQ (Evaluated, 1);
    EXPECT_EQ (Bridge.DebugLines (), "count 1\n");
  }
}

TEST (DebugLib, LongMessagesAreCutNotOverrun)
{
  FakeHostBridge  Bridge;
  std::string     Long (2000, 'x');
  DebugPrint (DEBUG_ERROR, "%a", Long.c_str ());
  // The message is cut one short of the buffer length, which leaves room for the terminator.
  EXPECT_EQ (Bridge.Debug (), std::string (MAX_DEBUG_MESSAGE_LENGTH - 1, 'x'));
}

TEST (DebugLib, FailedAssertPrintsFileLineExpressionAndDeadLoops)
{
  if (kReleaseFirmware) {
    // GTEST_SKIP returns from the test, so nothing below it runs.
    GTEST_SKIP () << "release builds check no assertion (ReleaseBuildChecksNoAssertion)";
  }
  FakeHostBridge  Bridge;
  int             Value = 3;
  EXPECT_THROW (ASSERT (Value == 4), FakeDeadLoop);
  const std::string  Log = Bridge.DebugLines ();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ (Log.rfind ("ASSERT ", 0), 0u) << Log;
  // The directory in front of the file name and the line number can vary, so only the fixed parts
  // are searched for.
  EXPECT_NE (Log.find ("DebugLibTest.cpp("), std::string::npos) << Log;
  EXPECT_NE (Log.find ("): Value == 4\n"), std::string::npos) << Log;
  // The fatal form protects the access to DeadLoops[0] on the next line.
  ASSERT_EQ (Bridge.DeadLoops.size (), 1u);
  EXPECT_NE (Bridge.DeadLoops[0].find ("Value == 4"), std::string::npos);

  // The log is emptied first, so any output seen afterwards would come from the assertion that
  // holds.
  Bridge.ClearDebug ();
  ASSERT (Value == 3);
  EXPECT_EQ (Bridge.Debug (), "");
}

TEST (DebugLib, AssertEfiErrorPrintsTheStatusName)
{
  if (kReleaseFirmware) {
    GTEST_SKIP () << "release builds check no assertion (ReleaseBuildChecksNoAssertion)";
  }
  FakeHostBridge  Bridge;
  EFI_STATUS      Status = EFI_SUCCESS;
  ASSERT_EFI_ERROR (Status);
  EXPECT_EQ (Bridge.Debug (), "");
  Status = EFI_NOT_FOUND;
  EXPECT_THROW (ASSERT_EFI_ERROR (Status), FakeDeadLoop);
  // The status line comes out ahead of the usual ASSERT line and begins with a newline of its own.
  EXPECT_EQ (Bridge.DebugLines ().rfind ("\nASSERT_EFI_ERROR (Status = Not Found)\nASSERT ", 0), 0u) << Bridge.DebugLines ();
}

TEST (DebugLib, ReleaseBuildChecksNoAssertion)
{
  if (!kReleaseFirmware) {
    GTEST_SKIP () << "debug builds check their assertions (FailedAssertPrintsFileLineExpressionAndDeadLoops)";
  }
  FakeHostBridge  Bridge;
  int             Evaluated = 0;
  // The condition would be false if evaluated (1 == 4), so a live assertion would both stop here
  // and change Evaluated.
  EXPECT_NO_THROW (ASSERT (++Evaluated == 4));
  EXPECT_NO_THROW (ASSERT_EFI_ERROR (EFI_NOT_FOUND));
  EXPECT_NO_THROW (ASSERT_RETURN_ERROR (RETURN_DEVICE_ERROR));
  EXPECT_EQ (Evaluated, 0) << "the expression of a compiled-out assertion is not evaluated";
  EXPECT_EQ (Bridge.Debug (), "");
  EXPECT_TRUE (Bridge.DeadLoops.empty ());
}

TEST (DebugLib, CrChecksTheRecordSignatureInDebugBuilds)
{
  FakeHostBridge  Bridge;
  Record          Good{ SIGNATURE_32 ('S', 'P', 'S', 'U'), {} };
  // CR steps back from Link to the start of the Record, then compares its Signature with the one
  // given.
  EXPECT_EQ (CR (&Good.Link, Record, Link, SIGNATURE_32 ('S', 'P', 'S', 'U')), &Good);
  if (kReleaseFirmware) {
    // Without the check, a wrong signature still yields the record's address, so release code gets
    // no warning of a mismatched type.
    EXPECT_EQ (CR (&Good.Link, Record, Link, SIGNATURE_32 ('N', 'E', 'T', 'L')), &Good);
    EXPECT_EQ (Bridge.Debug (), "");
  } else {
    EXPECT_THROW ((void)CR (&Good.Link, Record, Link, SIGNATURE_32 ('N', 'E', 'T', 'L')), FakeDeadLoop);
    EXPECT_NE (Bridge.DebugLines ().find ("CR has Bad Signature"), std::string::npos);
  }
}

TEST (DebugLib, DebugCodeRunsInDebugBuildsAndClearMemoryIsOff)
{
  FakeHostBridge  Bridge;
  int             Ran = 0;
  DEBUG_CODE_BEGIN ();
  // Ran is declared outside the block, so it keeps 0 when the block is compiled out.
  Ran = 1;
  DEBUG_CODE_END ();
  EXPECT_EQ (Ran, kReleaseFirmware ? 0 : 1);
  UINT8  Buffer[4] = { 1, 2, 3, 4 };
  // The macro leaves the buffer alone in both builds, while the direct call below does fill its
  // two bytes with 0xAF and returns the buffer.
  DEBUG_CLEAR_MEMORY (Buffer, sizeof (Buffer));
  EXPECT_EQ (Buffer[0], 1);
  EXPECT_EQ (DebugClearMemory (Buffer, 2), Buffer);
  EXPECT_EQ (Buffer[1], 0xAF);
}

}  // namespace
