// Files of the current directory, the log file, traces, printers and power.
#include <cstring>
#include <string>
#include <vector>

#include "EngineTestSupport.h"

using namespace engine_test;

namespace {

// Exercises the engine's file access, log file, console printers, text replacement and power check
// against a simulated volume and screen. Each test starts with the tool image in "tools", so
// relative names resolve to that folder; the test prepares host files or switches, calls the
// engine, and compares the resulting files, screen or serial text. Log tests go through StartLog
// and read the file back with LogText. Counts of open file handles and live pool allocations serve
// as leak checks. Switches, vendor id and log settings are module-wide, so tests that loop over
// cases set the values they depend on for each case.
class FileTest : public EngineTest {
 protected:
  // The base set-up resets the module state, so the folder can only be chosen after it.
  void SetUp () override
  {
    EngineTest::SetUp ();
    UseToolFolder ("tools");
  }

  // Returns the file's bytes as text. A failed load and an empty file both give "", so a test that
  // must tell them apart passes Ok.
  std::string Load (const char16_t *Name, bool *Ok = nullptr)
  {
    VOID *Buffer = nullptr;
    UINTN Size = 0;
    BOOLEAN Result = LoadFileToBuffer (Name, &Buffer, &Size);
    if (Ok != nullptr) {
      *Ok = Result != 0;
    }
    std::string Text;
    if (Result) {
      Text.assign (static_cast<char *> (Buffer), Size);
      // A successful load hands the buffer to the caller, who must free it; otherwise the checks
      // for live pool allocations would fail.
      gBS->FreePool (Buffer);
    }
    return Text;
  }

  // Reads the host file afresh while the log may still be open, so messages have to reach the file
  // without a close.
  std::string LogText () { return World.ReadHostFile ("tools/FlashLog.txt"); }

  // Sets level and name before opening. ASSERT_TRUE leaves only this helper when it fails, not the
  // calling test, which then goes on without a working log.
  void StartLog (UINTN Level)
  {
    ASSERT_TRUE (SetLogLevel (Level));
    // The name is taken relative to the current directory, giving the file LogText reads; FALSE
    // keeps "Driver" from being inserted into it.
    SetLogFileName (u"FlashLog.txt", FALSE);
    ASSERT_TRUE (OpenLogFile (TRUE));
  }
};

TEST_F (FileTest, CurrentDirectoryComesFromTheToolImage)
{
  EXPECT_EQ (CurrentDirectory (), ".\\tools\\");
}

TEST_F (FileTest, LoadsAWholeFileAndTestsPresence)
{
  // 300000 bytes lie between one and two times 256 KiB (262144), hence the single dot below. The
  // distinct last byte exposes a lost or misplaced tail.
  std::string Content (300000, 'k');
  Content[299999] = 'z';
  World.WriteHostFile ("tools/platform.ini", Content);
  bool Ok = false;
  EXPECT_EQ (Load (u"platform.ini", &Ok), Content);
  EXPECT_TRUE (Ok);
  // One dot per 256 KiB when not loading the package.
  EXPECT_EQ (World.ScreenUtf8 (), ".");

  UINTN Size = 0;
  // Without a buffer pointer the call only tests for the file and reports its size; the size
  // pointer is optional too.
  EXPECT_TRUE (LoadFileToBuffer (u"platform.ini", nullptr, &Size));
  EXPECT_EQ (Size, Content.size ());
  EXPECT_TRUE (LoadFileToBuffer (u"platform.ini", nullptr, nullptr));
  EXPECT_EQ (World.OpenFileHandles (), 1u);           // only the cached root
  EXPECT_EQ (World.LivePoolAllocations (), 0u);
}

TEST_F (FileTest, MissingFileIsLoggedAtLevelFour)
{
  StartLog (4);
  bool Ok = true;
  Load (u"absent.ini", &Ok);
  EXPECT_FALSE (Ok);
  // Unescaped, the path reads .\tools\\absent.ini: the directory already ends in a backslash and
  // the message shows a second one.
  EXPECT_NE (LogText ().find ("Open file [.\\tools\\\\absent.ini] fail - Not Found\r\n"), std::string::npos) << LogText ();
}

TEST_F (FileTest, ReadThatStopsDeliveringEndsTheLoad)
{
  World.WriteHostFile ("tools/image.bin", std::string (20000, 'b'));
  // Reads deliver nothing more after 9000 bytes. The loader has to notice the lack of progress
  // instead of looping, report how far it got, and release the buffer it had already allocated.
  World.ShortReadAfter = 9000;
  StartLog (4);
  bool Ok = true;
  Load (u"image.bin", &Ok);
  EXPECT_FALSE (Ok);
  EXPECT_NE (LogText ().find ("the file ended after 9000 of 20000 bytes"), std::string::npos) << LogText ();
  EXPECT_EQ (World.LivePoolAllocations (), 0u);
}

TEST_F (FileTest, PackageLoadingReadsTheFirstMegabyte)
{
  std::string Content (0x180000, 'p');
  // A zero in the four bytes at 0x108 means that no size is stated, so the load takes 0x100000
  // bytes of the 0x180000 in the file.
  std::memset (&Content[0x108], 0, 4);
  World.WriteHostFile ("tools/Flash.efi", Content);
  SetPackageLoadingFlag (TRUE);
  bool Ok = false;
  std::string Read = Load (u"Flash.efi", &Ok);
  // The flag is module state and changes how later files are loaded, so it is switched off as soon
  // as the load is done.
  SetPackageLoadingFlag (FALSE);
  EXPECT_TRUE (Ok);
  EXPECT_EQ (Read.size (), 0x100000u);
  EXPECT_EQ (World.ScreenUtf8 (), "");                // no dots while loading the package
}

TEST_F (FileTest, PackageLoadingHonoursTheStatedSizeWithinTheFile)
{
  std::string Content (0x180000, 'p');
  // The amount read is the stated size plus 0x400: 0x120000 gives 0x120400 bytes. That is above
  // the 1 MiB default and below the file's 0x180000, so neither can be mistaken for it.
  UINT32 Stated = 0x120000;
  std::memcpy (&Content[0x108], &Stated, 4);
  World.WriteHostFile ("tools/Flash.efi", Content);
  SetPackageLoadingFlag (TRUE);
  bool Ok = false;
  std::string Read = Load (u"Flash.efi", &Ok);
  EXPECT_TRUE (Ok);
  EXPECT_EQ (Read.size (), Stated + 0x400u);
  EXPECT_EQ (Read, Content.substr (0, Stated + 0x400));

  // A stated size beyond the file is refused, with a message.
  Stated = 0x200000;
  std::memcpy (&Content[0x108], &Stated, 4);
  World.WriteHostFile ("tools/Flash.efi", Content);
  Load (u"Flash.efi", &Ok);
  SetPackageLoadingFlag (FALSE);
  EXPECT_FALSE (Ok);
  EXPECT_NE (World.ScreenUtf8 ().find ("is damaged (stated size 0x200000, file size 0x180000)"), std::string::npos)
    << World.ScreenUtf8 ();
  EXPECT_EQ (World.LivePoolAllocations (), 0u);
}

// An empty Before means that the test writes no old file for that case.
struct RewriteCase {
  std::string Before;
  std::string After;
};

TEST_F (FileTest, RewrittenFilesHoldExactlyTheNewData)
{
  // Covers creating, shrinking, keeping the length, emptying and growing. Shrinking is the case
  // that leaves a stale tail if the file is not cut to its new length.
  const RewriteCase Cases[] = {
    { "", "fresh" },
    { "a much longer old content", "short" },
    { "same!", "SAME?" },
    { "old", "" },
    { "old", "a longer replacement text" },
  };
  for (const auto &C : Cases) {
    if (!C.Before.empty ()) {
      World.WriteHostFile ("tools/out.bin", C.Before);
    }
    EXPECT_TRUE (WriteFileAt (u"out.bin", C.After.data (), C.After.size ()));
    EXPECT_EQ (World.ReadHostFile ("tools/out.bin"), C.After) << C.Before;
    // arch.bin is not prepared per case, so each round replaces what the previous one wrote;
    // "SAME?", for instance, is replaced by nothing.
    EXPECT_TRUE (WriteArchiveFile (u"arch.bin", C.After.data (), C.After.size ()));
    EXPECT_EQ (World.ReadHostFile ("tools/arch.bin"), C.After);
  }
  EXPECT_EQ (World.OpenFileHandles (), 1u);
}

TEST_F (FileTest, RewriteFailsCleanlyWhenTheFileCannotBeCut)
{
  World.WriteHostFile ("tools/out.bin", "long old content");
  // Changing the file's length now fails. The old content can only survive if the cut is attempted
  // before any new data is written.
  World.FailSetInfo = true;
  EXPECT_FALSE (WriteFileAt (u"out.bin", "new", 3));
  EXPECT_EQ (World.ReadHostFile ("tools/out.bin"), "long old content");  // nothing half-written
}

TEST_F (FileTest, DeleteFileIfPresent)
{
  World.WriteHostFile ("tools/gone.txt", "x");
  EXPECT_TRUE (DeleteFileIfPresent (u"gone.txt"));
  EXPECT_FALSE (World.HostFileExists ("tools/gone.txt"));
  EXPECT_TRUE (DeleteFileIfPresent (u"gone.txt"));   // absent is fine
}

TEST_F (FileTest, TooLongNamesAreRefusedWithAReason)
{
  StartLog (4);
  std::u16string Long (600, u'n');
  bool Ok = true;
  Load (Long.c_str (), &Ok);
  EXPECT_FALSE (Ok);
  EXPECT_FALSE (WriteFileAt (Long.c_str (), "x", 1));
  EXPECT_NE (LogText ().find ("is too long"), std::string::npos);

  CHAR16 Out[16];
  // The directory ".\tools\" takes 8 characters and the name 19, so 27 plus the terminator cannot
  // fit in 16. A refused path leaves an empty string, not a truncated one that might name another
  // file.
  EXPECT_FALSE (BuildPath (Out, 16, u"a-name-that-is-long"));
  CHAR16 Wide[32];
  EXPECT_EQ (Out[0], 0);
  EXPECT_TRUE (BuildPath (Wide, 32, u"bios.rom"));
  EXPECT_EQ (Narrow (Wide), ".\\tools\\bios.rom");
}

TEST_F (FileTest, ToolVolumeFiles)
{
  // These calls take a path from the root of the tool's volume, not one relative to the current
  // directory.
  EXPECT_EQ (WriteToolFile (u"\\tools\\sub.bin", "12345", 5), EFI_SUCCESS);
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  BOOLEAN IsDirectory = TRUE;
  ASSERT_EQ (ReadToolFile (u"\\tools\\sub.bin", &Buffer, &Size, &IsDirectory), EFI_SUCCESS);
  EXPECT_EQ (std::string (static_cast<char *> (Buffer), Size), "12345");
  EXPECT_FALSE (IsDirectory);
  gBS->FreePool (Buffer);
  // A directory opens successfully and is told apart only by IsDirectory; outputs the caller does
  // not want may be null.
  ASSERT_EQ (ReadToolFile (u"\\tools", nullptr, nullptr, &IsDirectory), EFI_SUCCESS);
  EXPECT_TRUE (IsDirectory);
  EXPECT_EQ (ReadToolFile (u"\\nothing.bin", nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  // Unlike LoadFileToBuffer, which leaves its cached root open, these functions open a root per
  // call and must close it.
  EXPECT_EQ (World.OpenFileHandles (), 0u);          // fresh roots, all closed again

  // The volume is found through the tool's image handle, so without one there is nothing to open.
  SetImageHandle (nullptr);
  EFI_FILE_PROTOCOL *Root = nullptr;
  EXPECT_EQ (OpenToolVolume (&Root), EFI_PROTOCOL_ERROR);
}

TEST_F (FileTest, CutToDirectoryKeepsDirectories)
{
  // Creating the file also makes "deep" a real directory. Therefore "\tools\deep" stays as it is,
  // while the file's path is cut just after its last backslash, and a name without any backslash
  // becomes empty.
  World.WriteHostFile ("tools/deep/file.efi", "x");
  CHAR16 Path[64];
  StrCopyBounded (Path, 64, u"\\tools\\deep");
  CutToDirectory (Path);
  EXPECT_EQ (Narrow (Path), "\\tools\\deep");
  StrCopyBounded (Path, 64, u"\\tools\\deep\\file.efi");
  CutToDirectory (Path);
  EXPECT_EQ (Narrow (Path), "\\tools\\deep\\");
  StrCopyBounded (Path, 64, u"file.efi");
  CutToDirectory (Path);
  EXPECT_EQ (Narrow (Path), "");
}

// ---------------------------------------------------------------------------
// Log
// ---------------------------------------------------------------------------

TEST_F (FileTest, LogLevelsFilterMessages)
{
  StartLog (2);
  // Levels run from 0 to 4; a refused value leaves the old level in force.
  EXPECT_FALSE (SetLogLevel (5));
  EXPECT_EQ (GetLogLevel (), 2u);
  for (UINTN Level = 0; Level <= 4; Level++) {
    // The cast gives %d the 32-bit argument it conventionally takes; UINTN is 64 bits wide on
    // 64-bit platforms.
    LevelPrint (Level, u"level %d\n", static_cast<UINT32> (Level));
  }
  EXPECT_EQ (LogText (), "level 0\r\nlevel 1\r\nlevel 2\r\n");
}

TEST_F (FileTest, LogIsAppendedAndOnlyWrittenWhenActive)
{
  // The old line keeps its bare "\n" because appending leaves earlier bytes alone; only the
  // engine's own lines get "\r\n".
  World.WriteHostFile ("tools/FlashLog.txt", "earlier run\n");
  LevelPrint (0, u"not active yet\n");
  StartLog (0);
  LevelPrint (0, u"second run\n");
  EXPECT_TRUE (OpenLogFile (FALSE));        // switching off is done at once
  LevelPrint (0, u"requested off\n");
  EXPECT_EQ (LogText (), "earlier run\nsecond run\r\n");
  // Switching off stops the output, but the log still counts as active until CloseLogFile.
  EXPECT_TRUE (IsLogActive ());
  CloseLogFile ();
  EXPECT_FALSE (IsLogActive ());
}

TEST_F (FileTest, LogFailsQuietlyWhenItCannotOpen)
{
  SetLogFileName (u"missing-folder\\log.txt", FALSE);
  EXPECT_FALSE (OpenLogFile (TRUE));
  EXPECT_FALSE (IsLogActive ());
  EXPECT_EQ (World.ScreenUtf8 (), "");
}

TEST_F (FileTest, LongLogLinesAreWrittenWhole)
{
  StartLog (0);
  // Far longer than 256 characters, with distinct letters at positions 254 and 255, so a character
  // lost or swapped near that boundary changes the result.
  std::string Line (300, 'L');
  Line[254] = 'A';
  Line[255] = 'B';
  std::u16string Wide = U16 (Line);
  LevelPrint (0, u"%s\n", Wide.c_str ());
  EXPECT_EQ (LogText (), Line + "\r\n");
}

struct LogNameCase {
  const char16_t *Name;
  bool InsertDriver;
  const char *Path;
};

TEST_F (FileTest, LogFileNames)
{
  // "Driver" goes in front of the last dot, so "a.b.c" becomes "a.bDriver.c". A name with no dot,
  // or with its only dot at the start, is left alone.
  const LogNameCase Cases[] = {
    { u"TamrikFlash.Log", true, ".\\tools\\TamrikFlashDriver.Log" },
    { u"log", true, ".\\tools\\log" },
    { u".log", true, ".\\tools\\.log" },
    { u"a.b.c", true, ".\\tools\\a.bDriver.c" },
    { u"TamrikFlash.Log", false, ".\\tools\\TamrikFlash.Log" },
  };
  for (const auto &C : Cases) {
    SetLogFileName (C.Name, C.InsertDriver ? TRUE : FALSE);
    EXPECT_EQ (Narrow (GetLogFilePath ()), C.Path) << Narrow (C.Name);
  }
  SetLogFileName (u"", TRUE);                       // empty: unchanged
  EXPECT_EQ (Narrow (GetLogFilePath ()), ".\\tools\\TamrikFlash.Log");
  std::u16string Long (600, u'x');
  SetLogFileName (Long.c_str (), TRUE);             // too long: refused, unchanged
  EXPECT_EQ (Narrow (GetLogFilePath ()), ".\\tools\\TamrikFlash.Log");
  EXPECT_NE (World.ScreenUtf8 ().find ("is too long"), std::string::npos);
}

struct StampCase {
  bool Date;
  bool Time;
  const char *Text;
};

TEST_F (FileTest, TimeStamps)
{
  StartLog (4);
  const StampCase Cases[] = {
    { true, true, "[2026/12/17 09:05:07] " },
    { true, false, "[2026/12/17] " },
    { false, true, "[09:05:07] " },
    { false, false, "" },
  };
  for (const auto &C : Cases) {
    // The log is opened for appending, so it is emptied before each case; otherwise the stamps of
    // earlier cases would pile up.
    World.WriteHostFile ("tools/FlashLog.txt", "");
    StartLog (4);
    // The stamp ends in a space and no line break, so that a message can follow on the same line.
    // Hours, minutes and seconds below ten get a leading zero.
    PrintTimeStamp (3, C.Date, C.Time);
    EXPECT_EQ (LogText (), C.Text);
  }
  World.WriteHostFile ("tools/FlashLog.txt", "");
  StartLog (2);
  PrintTimeStamp (3, TRUE, TRUE);                   // above the level
  EXPECT_EQ (LogText (), "");
}

TEST_F (FileTest, TraceLines)
{
  StartLog (2);
  TraceEnter (u"Initialize");
  TraceExit (u"Initialize (FindSMICommadPort fail)");
  // Only the entry line carries the time, and at this level both lines go to the log but not to
  // the screen.
  EXPECT_EQ (LogText (), "===> Initialize [09:05:07] \r\n<=== Initialize (FindSMICommadPort fail)\r\n");
  EXPECT_EQ (World.ScreenUtf8 (), "");

  // Debug mode adds the trace to the screen, there without the time.
  g_sFunctionalSwitch.DebugMode = 1;
  TraceEnter (u"FreeResource");
  EXPECT_EQ (World.ScreenUtf8 (), "===> FreeResource\r\n");

  // Level 1 keeps traces out of the log.
  World.WriteHostFile ("tools/FlashLog.txt", "");
  StartLog (1);
  TraceEnter (u"X");
  TraceExit (u"X");
  EXPECT_EQ (LogText (), "");
}

// ---------------------------------------------------------------------------
// Console printers
// ---------------------------------------------------------------------------

struct PrinterCase {
  bool Silent;
  bool Hook;
  bool Debug;
  bool Summarize;
  const char *Screen;
  const char *Serial;
};

TEST_F (FileTest, PrintersObeyTheOutputModes)
{
  // M: PrintMessage, E: PrintError, C: plain console print, G: PrintDebug.
  const PrinterCase Cases[] = {
    { false, false, false, false, "MEC", "" },
    { true, false, false, false, "EC", "" },
    { false, true, true, false, "C", "" },
    { false, false, true, false, "MECG", "" },
    { false, false, false, true, "C", "ME" },
    { true, false, true, true, "C", "EG" },
    { false, true, false, true, "C", "" },
  };
  // Plain console prints always reach the screen. Silent drops messages but keeps errors, hook
  // mode drops all three engine printers, and debug text needs DebugMode. Summarize moves whatever
  // is left to the serial port: with Silent, Debug and Summarize set, the screen shows "C" and the
  // port gets "EG".
  for (const auto &C : Cases) {
    World.ClearScreen ();
    World.Serial.clear ();
    g_sFunctionalSwitch.Silent           = C.Silent;
    g_sFunctionalSwitch.DebugMode        = C.Debug;
    g_sFunctionalSwitch.SummarizeDisplay = C.Summarize;
    // Hook mode is read from the ZAPCI double, not from the switch block, so it has to be set
    // separately for each case.
    gZapci.HookMode                      = C.Hook;
    PrintMessage (u"M");
    PrintError (u"E");
    ConsolePrint (u"C");
    PrintDebug (u"G");
    EXPECT_EQ (World.ScreenUtf8 (), C.Screen) << C.Silent << C.Hook << C.Debug << C.Summarize;
    EXPECT_EQ (World.Serial, C.Serial) << C.Silent << C.Hook << C.Debug << C.Summarize;
  }
}

TEST_F (FileTest, SerialOutputGivesUpOnAStuckPort)
{
  // Summarize mode routes the message to the serial port. That the test returns at all shows that
  // the wait for the port is bounded.
  g_sFunctionalSwitch.SummarizeDisplay = 1;
  World.SerialStuck = true;
  PrintMessage (u"lost");
  EXPECT_EQ (World.Serial, "");
}

TEST_F (FileTest, LongConsoleTextIsCutAt1023Characters)
{
  std::u16string Long (1500, u'c');
  PrintMessage (u"%s", Long.c_str ());
  EXPECT_EQ (World.Screen.size (), 1023u);
}

// ---------------------------------------------------------------------------
// Vendor id, text replacement and the power check
// ---------------------------------------------------------------------------

TEST_F (FileTest, VendorId)
{
  // The first id is the default after a reset; setting another replaces it, so one id is valid at
  // a time.
  EXPECT_TRUE (IsVendorId (0x1656));
  SetVendorId (0x1028);
  EXPECT_TRUE (IsVendorId (0x1028));
  EXPECT_FALSE (IsVendorId (0x1656));
  EXPECT_EQ (GetVendorId (), 0x1028);
}

TEST_F (FileTest, ReplaceText)
{
  char Text[64] = "a %X% b %X% c";
  // FALSE replaces only the first occurrence, and the second marker is still there afterwards.
  EXPECT_EQ (ReplaceText (Text, sizeof (Text), "%X%", "12", FALSE), 1);
  EXPECT_STREQ (Text, "a 12 b %X% c");
  EXPECT_EQ (ReplaceText (Text, sizeof (Text), "%X%", "345", TRUE), 1);
  EXPECT_STREQ (Text, "a 12 b 345 c");
  EXPECT_EQ (ReplaceText (Text, sizeof (Text), "%none%", "z", TRUE), 0);

  // Three replacements would need 18 characters plus the terminator, more than 16 bytes. One alone
  // would fit (12 + 1), so the unchanged text shows that a partial result is never left behind.
  char Small[16] = "%X%%X%%X%";
  EXPECT_EQ (ReplaceText (Small, sizeof (Small), "%X%", "123456", TRUE), -1);
  EXPECT_STREQ (Small, "%X%%X%%X%");               // unchanged when it would not fit

  std::string Big (1000, 'm');
  std::vector<char> Huge (Big.begin (), Big.end ());
  Huge.resize (2048, 0);
  // 1000 characters and the terminator fill the stated 1001 bytes exactly, so growing by one is
  // refused. With the full 2048 bytes the next call succeeds and leaves 1001 characters; doubling
  // them all would take 2003 bytes, which fits the caller's buffer but not the work buffer.
  EXPECT_EQ (ReplaceText (Huge.data (), 1001, "m", "mm", FALSE), -1);     // the caller's buffer is too small
  EXPECT_EQ (ReplaceText (Huge.data (), Huge.size (), "m", "mm", FALSE), 1);
  EXPECT_EQ (ReplaceText (Huge.data (), 2048, "m", "mm", TRUE), -1);   // beyond the 1024-byte work buffer
}

struct PowerCase {
  UINT16 Vendor;
  bool CheckAc;
  bool CheckDc;
  UINT8 Ac, Battery, Bound, Charge;
  bool Ok;
  const char *Title;       // expected box title, nullptr = no box
};

TEST_F (FileTest, PowerStatusDecisions)
{
  // Vendor 0x1656 checks just what the switches ask for. For 0x17AA, CheckAc alone also brings in
  // the battery, so a charge of 10 against a bound of 20 fails although AC is present. For 0x1179
  // a failure uses a general error title.
  const PowerCase Cases[] = {
    { 0x1656, true, false, 1, 0, 0, 0, true, nullptr },
    { 0x1656, true, false, 0, 1, 20, 90, false, "Warning: No AC Connected" },
    { 0x1656, false, true, 1, 0, 20, 0, false, "Warning: No Battery Connected" },
    { 0x1656, false, true, 1, 1, 20, 10, false, "Warning: Battery Too Low" },
    { 0x1656, true, true, 0, 1, 20, 10, false, "Warning: No AC Connected or Battery Too Low" },
    { 0x1656, true, true, 0, 0, 20, 0, false, "Warning: No AC Connected or Battery Too Low" },
    { 0x1656, false, false, 0, 0, 20, 0, true, nullptr },
    { 0x17AA, true, false, 1, 1, 20, 10, false, "Warning: Battery Too Low" },   // battery checked too
    { 0x17AA, false, false, 0, 0, 0, 0, true, nullptr },
    { 0x1179, true, false, 0, 1, 20, 90, false, "==== ERROR ====" },
    { 0x1179, true, true, 1, 1, 20, 50, true, nullptr },
  };
  for (const auto &C : Cases) {
    World.ClearScreen ();
    World.Attributes.clear ();
    SetVendorId (C.Vendor);
    g_sFunctionalSwitch.CheckAC = C.CheckAc;
    g_sFunctionalSwitch.CheckDC = C.CheckDc;
    std::strcpy (g_sFunctionalSwitch.PowerMessage[0], "Plug in the AC adapter.");
    std::strcpy (g_sFunctionalSwitch.PowerMessage[2], "Insert a battery.");
    std::strcpy (g_sFunctionalSwitch.PowerMessage[3], "Battery %ActualBatteryLife%%% is below %BatteryBound%%%.");
    // Packs AC, battery, bound and charge from the lowest byte up: 0, 1, 20 and 90 give
    // 0x5A140100. The cast keeps the shift into the top byte unsigned.
    UINT32 Status = C.Ac | (C.Battery << 8) | (C.Bound << 16) | (static_cast<UINT32> (C.Charge) << 24);
    EXPECT_EQ (CheckPowerStatus (Status) != 0, C.Ok) << C.Vendor << " " << C.Title;
    std::string Screen = World.ScreenUtf8 ();
    if (C.Title == nullptr) {
      EXPECT_EQ (Screen, "");
      continue;
    }
    EXPECT_NE (Screen.find (C.Title), std::string::npos) << Screen;
    // One attribute change for the box and one after it; a missing second change would leave the
    // colours of later output altered.
    EXPECT_EQ (World.Attributes, (std::vector<UINTN> { 0x4F, 0x0F }));
    EXPECT_EQ (Screen.substr (0, 80), std::string (80, ' '));
  }
}

TEST_F (FileTest, PowerBoxTexts)
{
  g_sFunctionalSwitch.CheckDC = 1;
  std::strcpy (g_sFunctionalSwitch.PowerMessage[3], "Charge is %ActualBatteryLife% of %BatteryBound% percent.");
  // A charge of 12 against a bound of 30 selects the low-battery text, and both placeholders must
  // be filled from the status bytes.
  CheckPowerStatus (1 | (1 << 8) | (30 << 16) | (12u << 24));
  std::string Screen = World.ScreenUtf8 ();
  std::string Framed = "# Charge is 12 of 30 percent.";
  // The text has 27 characters and is padded to 76; with two characters of frame on either side
  // the line is 80 wide.
  Framed += std::string (76 - 27, ' ') + " #";
  EXPECT_NE (Screen.find (Framed), std::string::npos) << Screen;

  // A long text wraps at 76 characters; every framed line is 80 wide.
  World.ClearScreen ();
  // 100 characters split into a full line of 76 and a rest of 24, padded with 52 spaces.
  std::string Long (100, 'w');
  std::strcpy (g_sFunctionalSwitch.PowerMessage[0], Long.c_str ());
  g_sFunctionalSwitch.CheckDC = 0;
  g_sFunctionalSwitch.CheckAC = 1;
  CheckPowerStatus (0);
  Screen = World.ScreenUtf8 ();
  EXPECT_NE (Screen.find ("# " + std::string (76, 'w') + " #"), std::string::npos);
  EXPECT_NE (Screen.find ("# " + std::string (24, 'w') + std::string (52, ' ') + " #"), std::string::npos);
  EXPECT_EQ (Screen.size () % 80, 2u);              // every line 80 wide, then "\r\n"

  World.ClearScreen ();
  g_sFunctionalSwitch.CheckDC = 1;
  // AC is missing and the charge of 5 is below 20, so with both checks on the box shows the
  // engine's own combined text, with the bound filled in, instead of one of the configured
  // messages.
  CheckPowerStatus (0 | (1 << 8) | (20 << 16) | (5u << 24));
  EXPECT_NE (World.ScreenUtf8 ().find ("# This process requires AC power and a 20% full battery to avoid accidental    #"),
             std::string::npos);
}

}  // namespace
