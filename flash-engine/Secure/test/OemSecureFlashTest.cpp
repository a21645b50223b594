// OEM secure flash (4Ch): validation, then the update, and what each answer
// of the BIOS makes of the run.
#include "SecureFixture.h"

namespace secure_test {

// Plays scripted BIOS answers to RunOemSecureFlash and checks its result, the phases called, the
// texts and the final action. Each case carries one answer for the validation and one for the
// update, copied into gDoubles before the call. Phase 1 is the validation and phase 0 the update,
// so a phase list of just 1 shows that the run stopped before updating. Two further tests cover
// the platform flag and the code of the final action.
struct OemCase {
  const char *Name;
  bool ValidateCall;
  std::vector<uint8_t> Validate;   // BiosValue, Flag0, Flag1, Flag2, Denied
  bool UpdateCall;
  std::vector<uint8_t> Update;
  bool Expected;
  bool ContinueAnyway;
  std::vector<uint8_t> Phases;
  const char *Message;
  const char *Trace;
  size_t Completions;              // 16h calls (the final action)
};

class OemSecureTest : public SecureTest, public ::testing::WithParamInterface<OemCase> {};

TEST_P (OemSecureTest, AnswersDecideTheRun)
{
  const auto &C = GetParam ();
  gDoubles.OemValidateCall = C.ValidateCall;
  gDoubles.OemUpdateCall   = C.UpdateCall;
  std::copy (C.Validate.begin (), C.Validate.end (), gDoubles.ValidateAnswer);
  std::copy (C.Update.begin (), C.Update.end (), gDoubles.UpdateAnswer);
  std::vector<uint8_t> Image (0x1000, 0x5C);
  // Starts as neither TRUE nor FALSE. If the call left it unwritten, 2 would read as true and fail
  // the cases that expect false.
  BOOLEAN Continue = 2;
  EXPECT_EQ (RunOemSecureFlash (Image.data (), 0x1000, &Continue) != FALSE, C.Expected);
  EXPECT_EQ (Continue != FALSE, C.ContinueAnyway);
  EXPECT_EQ (gDoubles.OemPhases, C.Phases);
  EXPECT_TRUE (Shows (C.Message)) << Screen ();
  EXPECT_TRUE (Traced (C.Trace)) << Screen ();
  EXPECT_EQ (Completions ().size (), C.Completions);
}

// Several cases differ in one byte only. The two NotAuthentic cases differ in Flag1, which alone
// decides ContinueAnyway there; UpdateFailed is Updated with Flag2 of the update answer turned
// from 1 to 0. Only Updated reaches the final action, so the others expect no 16h call.
INSTANTIATE_TEST_SUITE_P (Answers, OemSecureTest, ::testing::Values (
    OemCase { "Updated", true, { 0, 1, 0, 0, 0 }, true, { 1, 1, 0, 1, 0 }, true, false, { 1, 0 },
              "\r\n                        Flash complete!\r\n", "RunOemSecureFlash", 1 },
    OemCase { "ValidationCallFails", false, { 0, 1, 0, 0, 0 }, true, { 1, 1, 0, 1, 0 }, false, false, { 1 },
              "Some error occur during calling secure flash interface.\r\n", "RunSecureCapsuleFlash (Can't run secure flash)", 0 },
    OemCase { "Denied", true, { 0, 1, 1, 0, 1 }, true, { 1, 1, 0, 1, 0 }, false, false, { 1 },
              "The BIOS image does not support the current hardware configuration.",
              "RunSecureCapsuleFlash (Feature Flag Fail)", 0 },
    OemCase { "NotAuthenticContinue", true, { 0, 0, 1, 0, 0 }, true, { 1, 1, 0, 1, 0 }, false, true, { 1 },
              "ROM file digital signature failed authentication.\r\n",
              "RunSecureCapsuleFlash (Invalid image, can't run secure flash)", 0 },
    OemCase { "NotAuthenticStop", true, { 0, 0, 0, 0, 0 }, true, { 1, 1, 0, 1, 0 }, false, false, { 1 },
              "ROM file digital signature failed authentication.\r\n",
              "RunSecureCapsuleFlash (Invalid image, can't run secure flash)", 0 },
    OemCase { "UpdateCallFails", true, { 0, 1, 0, 0, 0 }, false, { 1, 1, 0, 1, 0 }, false, false, { 1, 0 },
              "Some error occur during calling secure flash interface.\r\n",
              "RunSecureCapsuleFlash (Call secure flash interface failed)", 0 },
    OemCase { "UpdateFailed", true, { 0, 1, 0, 0, 0 }, true, { 1, 1, 0, 0, 0 }, false, false, { 1, 0 },
              "Secure update failed!\r\n", "RunSecureCapsuleFlash (Secure flash result failed)", 0 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// Checks the flag before it is set, so a value left over from another test would show, and then
// that ResetSecureState takes it back.
TEST_F (SecureTest, OemSecureFlagIsKeptForTheRun)
{
  EXPECT_FALSE (IsOemSecurePlatform ());
  SetOemSecurePlatform (TRUE);
  EXPECT_TRUE (IsOemSecurePlatform ());
  ResetSecureState ();
  EXPECT_FALSE (IsOemSecurePlatform ());
}

// Changes just the first byte of the update answer, so the fixture's other default answers have to
// describe a successful update.
TEST_F (SecureTest, FinalActionOfAnOemSecureUpdateIsTheBiosValue)
{
  // BiosValue 2 (shut down) becomes the 16h code 1.
  gDoubles.UpdateAnswer[0] = 2;
  std::vector<uint8_t> Image (0x1000, 0x5C);
  BOOLEAN Continue = FALSE;
  // Stops the test on failure, because the completion code means something only after a successful
  // update.
  ASSERT_TRUE (RunOemSecureFlash (Image.data (), 0x1000, &Continue));
  EXPECT_EQ (Completions (), (std::vector<uint8_t> { 1 }));
}

}  // namespace secure_test
