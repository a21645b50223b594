// The native ME update against the scripted fake BIOS: the image handed
// over by 32h, the progress poll with its busy answers, refusals, failures
// and a BIOS that never finishes; and the ME-only run of UefrOderuMain from
// an engine image that carries only an ME image.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "EngineImageBuilder.h"
#include "OemFlashHooksStandIn.h"
#include "Zapci2TestSupport.h"

#include "EngineInterfaces.h"
#include "OemFlashHooks.h"

namespace zapci_test {
namespace {

// The BIOS side of 32h: function 0 takes the image (and the OEM id at 10h),
// function 1 answers the next scripted (code, percent), the last repeating.
struct NativeMeBios {
  // A value other than 0 refuses function 0. The attempt is still counted in Writes, but neither
  // the image nor the OEM id is kept.
  uint8_t WriteStatus = 0;
  std::vector<std::pair<uint32_t, uint8_t>> Progress;
  // Consumed from the front, one for each query. A status other than 0 ends the call before
  // Queries moves on, so a failed query does not use up a Progress step.
  std::deque<uint8_t> QueryStatuses;   // statuses of the next queries (default 0)
  std::vector<uint8_t> Image;
  std::vector<uint8_t> OemId;
  // Counts only queries answered with status 0, busy codes included, and doubles as the index into
  // Progress.
  size_t Queries = 0;
  size_t Writes  = 0;

  void Attach (FakeBios &Bios)
  {
    // The handler captures this object and Bios by reference, so both must stay where they are
    // while calls can arrive. Assigning a fresh NativeMeBios to the same variable keeps the
    // address and only resets the contents.
    Bios.On (0x32, [this, &Bios] (HOST_SMI_REGISTERS &R) -> uint8_t {
      uint32_t Page = static_cast<uint32_t> (R.Rcx);
      uint8_t *P    = Bios.Mem (Page, 0x30);
      // A request is accepted only with the "$MEI" signature, a header length of 0x30 at offset 4,
      // and the low half of RSI pointing directly behind that header. Anything else gets 0x8B, so
      // a wrongly built buffer shows up as a failed call.
      if ((std::memcmp (P, "$MEI", 4) != 0) || (Get32 (P + 4) != 0x30) || ((R.Rsi & 0xFFFFFFFF) != Page + 0x30ULL)) {
        return 0x8B;
      }
      if (P[8] == 0) {
        Writes++;
        if (WriteStatus != 0) {
          return WriteStatus;
        }
        // The image size is at offset 0x0C and the image itself follows the 0x30-byte header,
        // while the 16-byte OEM id lies inside the header at 0x10.
        uint32_t Size = Get32 (P + 0x0C);
        Image         = Bios.Read (Page + 0x30, Size);
        OemId         = Bios.Read (Page + 0x10, 16);
      } else if (P[8] == 1) {
        uint8_t Status = 0;
        if (!QueryStatuses.empty ()) {
          Status = QueryStatuses.front ();
          QueryStatuses.pop_front ();
        }
        if (Status != 0) {
          return Status;
        }
        // The index stops at the last step: with two steps, queries 0, 1, 2 and 3 read steps 0, 1,
        // 1 and 1. The empty list is handled first because size () - 1 would wrap around.
        auto Step = Progress.empty () ? std::pair<uint32_t, uint8_t> { 0, 0 } : Progress[std::min (Queries, Progress.size () - 1)];
        Queries++;
        Bios.Write (Page, "$MEO");
        // The answer overwrites the request in the same page: signature at 0, 32-bit code at 8 and
        // percentage byte at 0x0C.
        Put32 (Bios.Mem (Page + 8, 4), Step.first);
        *Bios.Mem (Page + 0x0C) = Step.second;
        return 0;
      }
      // An accepted write arrives here too, as its branch does not return; it is answered with the
      // signature alone.
      Bios.Write (Page, "$MEO");
      return 0;
    });
  }
};

class NativeMeUpdateTest : public Zapci2Test {
 protected:
  void SetUp () override
  {
    Zapci2Test::SetUp ();
    // Two attempts in all for a failing call. The failure table depends on it: a refused write is
    // counted twice, and a failing query needs two bad statuses in the script.
    g_sFunctionalSwitch.SMIErrorRetryCount = 2;
    g_sFunctionalSwitch.SMIErrorRetryDelay = 0;
    Me.Attach (Bios);
  }
  size_t Lines (const std::string &Text) const
  {
    // Each search resumes one character after the previous match, so the same text is not counted
    // twice at one position.
    size_t Count = 0;
    for (size_t At = Screen ().find (Text); At != std::string::npos; At = Screen ().find (Text, At + 1)) {
      Count++;
    }
    return Count;
  }

  NativeMeBios Me;
};

// Each answered percentage is printed before the loop tests it again, so the final 100 has its own
// progress line, followed by a stall and the completion line.
TEST_F (NativeMeUpdateTest, PollsTheBiosUntilItReportsItIsDone)
{
  struct Case {
    const char *Name;
    std::vector<std::pair<uint32_t, uint8_t>> Progress;
    std::vector<std::string> Shown;   // progress lines, in order
    // One second for each progress line plus half a second for each busy answer. The first row
    // shows three lines and so stalls for 3000000 microseconds; in the busy row only 100 is shown,
    // which gives 1000000 + 1000000.
    uint64_t StalledUs;
  };
  const Case Cases[] = {
    { "40, 80, 100", { { 0, 40 }, { 0, 80 }, { 0, 100 } }, { "40%", "80%", "100%" }, 3000000 },
    // Busy answers are asked again half a second later inside one query.
    { "busy, then done", { { 0x2001, 0 }, { 0x2214, 0 }, { 0, 100 } }, { "100%" }, 2 * 500000 + 1000000 },
    { "a percentage above 100 ends the poll", { { 0, 10 }, { 0, 0xFF } }, { "10%", "255%" }, 2000000 },
  };
  for (const Case &C : Cases) {
    // Drops the image, counters and script of the previous row; otherwise Queries would start past
    // the first step.
    Me            = NativeMeBios {};
    Me.Progress   = C.Progress;
    Me.Attach (Bios);
    World.ClearScreen ();
    World.StalledUs = 0;
    uint8_t *Image  = ArenaBuffer (0x3000);
    uint8_t *OemId  = ArenaBuffer (16);
    // The byte pattern repeats only every 256 bytes, because 3 is odd, so a copy shifted by a few
    // bytes fails the comparison.
    for (size_t I = 0; I < 0x3000; I++) {
      Image[I] = static_cast<uint8_t> (I * 3 + 1);
    }
    for (size_t I = 0; I < 16; I++) {
      OemId[I] = static_cast<uint8_t> (0xA0 + I);
    }
    EXPECT_TRUE (UpdateNativeMe (Image, 0x3000, OemId)) << C.Name;
    EXPECT_EQ (Me.Image, std::vector<uint8_t> (Image, Image + 0x3000)) << C.Name;
    EXPECT_EQ (Me.OemId, std::vector<uint8_t> (OemId, OemId + 16)) << C.Name;
    std::string Screen = this->Screen ();
    EXPECT_NE (Screen.find ("\r\n                           Start Native ME Update\r\n\r\n"), std::string::npos) << C.Name;
    // Carried from one search to the next, so that the lines must appear in the order listed and
    // not merely somewhere on the screen.
    size_t At = 0;
    for (const std::string &Line : C.Shown) {
      At = Screen.find ("\r                           Updating Native ME " + Line, At);
      EXPECT_NE (At, std::string::npos) << C.Name << " " << Line;
    }
    EXPECT_EQ (Lines ("Updating Native ME "), C.Shown.size () + 1) << C.Name;   // + the completion line
    EXPECT_NE (Screen.find ("\r                           Updating Native ME complete.\r\n"), std::string::npos) << C.Name;
    EXPECT_TRUE (Traced ("UpdateNativeMe")) << C.Name;
    EXPECT_EQ (World.StalledUs, C.StalledUs) << C.Name;
  }
}

// Covers the ways a run can fail before the poll limit: the write call fails, or a later query
// does. All of them share the failure line on the screen, so the exit trace is what tells them
// apart.
TEST_F (NativeMeUpdateTest, RefusalsAndFailuresEndWithTheFailureLine)
{
  struct Case {
    const char *Name;
    uint8_t WriteStatus;
    std::vector<std::pair<uint32_t, uint8_t>> Progress;
    std::deque<uint8_t> QueryStatuses;
    bool OemId;
    const char *Exit;
    size_t Writes;    // 32h function 0 calls
    size_t Queries;   // answered progress queries
  };
  // In the last row the first query takes status 0 and reports 50. The second meets 0xEF on both
  // of its attempts and fails. One poll was counted, well below the limit, so the trace says
  // "failed" and not "time out". The row without an OEM id has a BIOS ready to report 100, which
  // shows that the refusal comes from the engine side.
  const Case Cases[] = {
    { "write refused (both attempts)", 0x2A, {}, {}, true, "UpdateNativeMe (Update filed)", 2, 0 },
    { "no OEM id: refused before any call", 0, { { 0, 100 } }, {}, false, "UpdateNativeMe (Update filed)", 0, 0 },
    { "query fails after 50 %", 0, { { 0, 50 } }, { 0, 0xEF, 0xEF }, true, "UpdateNativeMe (failed)", 1, 1 },
  };
  for (const Case &C : Cases) {
    Me               = NativeMeBios {};
    Me.WriteStatus   = C.WriteStatus;
    Me.Progress      = C.Progress;
    Me.QueryStatuses = C.QueryStatuses;
    Me.Attach (Bios);
    Bios.Log.clear ();
    World.ClearScreen ();
    uint8_t *Image = ArenaBuffer (0x100);
    uint8_t *OemId = ArenaBuffer (16);
    EXPECT_FALSE (UpdateNativeMe (Image, 0x100, C.OemId ? OemId : nullptr)) << C.Name;
    EXPECT_NE (Screen ().find ("\r\n                           Updating Native ME failed.\r\n"), std::string::npos) << C.Name;
    EXPECT_TRUE (Traced (C.Exit)) << C.Name;
    EXPECT_EQ (Screen ().find ("complete."), std::string::npos) << C.Name;
    EXPECT_EQ (Me.Writes, C.Writes) << C.Name;
    EXPECT_EQ (Me.Queries, C.Queries) << C.Name;
    EXPECT_TRUE (BuffersBalanced ()) << C.Name;
  }
}

// The poll limit itself decides the outcome here: each query succeeds, but the percentage stays
// below 100.
TEST_F (NativeMeUpdateTest, ABiosThatNeverFinishesIsGivenUpAfterTheBound)
{
  // The last step repeats, so 10 is reported once and 50 for the other 1799 queries. With one
  // second of stall after each, the recorded total is 1800 seconds.
  Me.Progress = { { 0, 10 }, { 0, 50 } };
  uint8_t *Image = ArenaBuffer (0x100);
  uint8_t *OemId = ArenaBuffer (16);
  EXPECT_FALSE (UpdateNativeMe (Image, 0x100, OemId));
  EXPECT_EQ (Me.Queries, static_cast<size_t> (NATIVE_ME_MAX_POLLS));
  EXPECT_EQ (World.StalledUs, static_cast<uint64_t> (NATIVE_ME_MAX_POLLS) * NATIVE_ME_POLL_STALL_US);
  EXPECT_TRUE (Traced ("UpdateNativeMe (time out)"));
  EXPECT_NE (Screen ().find ("Updating Native ME failed."), std::string::npos);
  EXPECT_TRUE (BuffersBalanced ());
}

// ---------------------------------------------------------------------------
// The ME-only run
// ---------------------------------------------------------------------------

std::vector<UINT8> MeOnlyEngineImage (size_t MeSize, size_t OemIdSize)
{
  using namespace engine_test;
  EngineImageLayout Layout;
  Layout.Blocks = { Block ("$_QFLASH_BIOSIMG", {}), Block ("$_QFLASH_INI_IMG", Bytes ("[UI]\r\n")),
                    Block ("$_QFLASH_ME_IMG_", Pattern (MeSize, 2)) };
  // Size 0 leaves the OEM id block out of the package altogether instead of adding an empty one.
  if (OemIdSize != 0) {
    Layout.Blocks.push_back (Block ("$_QFLASH_OEM_ID_", Pattern (OemIdSize, 3)));
  }
  return BuildEngineImage (Layout);
}

// Goes through the entry point and UefrOderuMain rather than calling UpdateNativeMe directly, so
// the image and the OEM id have to be found in the package first.
TEST_F (NativeMeUpdateTest, MeOnlyRunHandsTheEmbeddedImageToTheBiosAndPollsToTheEnd)
{
  struct Case {
    const char *Name;
    size_t OemIdSize;
    bool Result;
  };
  // The second row is one byte short of the 16 that the request header holds. It must fail without
  // a single 32h call.
  for (const Case &C : { Case { "OEM id of 16 bytes", 16, true }, Case { "OEM id of 15 bytes", 15, false } }) {
    // Clears what the previous row left in the engine's module state before another image is
    // loaded.
    FlashEngineResetModuleState ();
    Me          = NativeMeBios {};
    Me.Progress = { { 0x2001, 0 }, { 0, 60 }, { 0, 100 } };
    Me.Attach (Bios);
    Bios.Log.clear ();
    standin::OemFlashHooks Hooks;
    ASSERT_EQ (Hooks.Install (gBS), EFI_SUCCESS);
    Bios.Status (0x1F, 0);
    EFI_HANDLE Engine = World.AddEngineImage (MeOnlyEngineImage (0x2345, C.OemIdSize));
    // The loader places the image in memory the BIOS can be handed.
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = World.LoadedImage (Engine);
    uint8_t *InMemory                 = ArenaBuffer (Loaded->ImageSize);
    std::memcpy (InMemory, Loaded->ImageBase, Loaded->ImageSize);
    // Must precede FlashEngineEntryPoint, so that the engine works from the copy in the arena.
    Loaded->ImageBase = InMemory;
    ASSERT_EQ (FlashEngineEntryPoint (Engine, &World.SystemTable), EFI_SUCCESS) << C.Name;
    EXPECT_EQ (UefrOderuMain () != 0, C.Result) << C.Name;
    if (C.Result) {
      // The arguments repeat those used in MeOnlyEngineImage: pattern 2 for the image and pattern
      // 3 for the OEM id. Swapped blocks would therefore not compare equal.
      EXPECT_EQ (Me.Image, engine_test::Pattern (0x2345, 2)) << C.Name;
      EXPECT_EQ (Me.OemId, engine_test::Pattern (16, 3)) << C.Name;
      // The busy answer, 60 and 100. The busy answer counts here although it is asked again inside
      // one SMI_QueryUpdatePercentage call, so the poll loop itself goes round only twice.
      EXPECT_EQ (Me.Queries, 3u) << C.Name;
    } else {
      EXPECT_EQ (Bios.CountOf (0x32), 0u) << C.Name;
    }
    // Nothing but the start hook point, the command-buffer query and the ME
    // calls reach the BIOS.
    for (const SmiRecord &R : Bios.Log) {
      EXPECT_TRUE ((R.Function == 0x32) || (R.Function == 0x1F) || (R.Function == 0x83)) << C.Name << " " << std::hex << int (R.Function);
    }
    // The status hook heard the engine load; no flash progress codes.
    EXPECT_EQ (Hooks.status_reports, (std::vector<std::pair<uint32_t, uint8_t>> { { 0, 0 } })) << C.Name;
    EndProgram ();
    Hooks.Uninstall ();
    FlashEngineUnload (Engine);
  }
}

}  // namespace
}  // namespace zapci_test
