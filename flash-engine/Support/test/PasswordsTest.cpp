// The password gates: the setup password through the setup-password
// service (its stand-in), the OEM password through the OEM password SMI
// (scripted here; the dispatcher's own answers are in the board tests).
#include "SupportTestSupport.h"

#include <deque>

#include <SetupPassword/SetupPasswordStandIn.h>

#include "CommandLine.h"
#include "ZapciCalls2.h"

namespace {

struct OemAnswer {
  bool Right;
  bool LockedOut;
};
// The defaults describe a machine where the OEM password is installed and required, so a test
// changes them only to keep the gate out of play. Answers are used up from the front, one for each
// check.
struct OemPasswordScript {
  UINT8 PapInstalled = 1;
  UINT8 AdminRequired = 1;
  std::deque<OemAnswer> Answers;
  std::vector<std::string> Checked;
} gOem;

}  // namespace

// These functions stand outside the unnamed namespace because CheckOemPassword, compiled in
// another source file, has to link to them.
UINT8 OemSmiCheckPapInstall (VOID) { return gOem.PapInstalled; }
UINT8 OemSmiCheckRequireAdminPassword (VOID) { return gOem.AdminRequired; }
BOOLEAN OemSmiCheckPassword (IN CONST VOID *Password, OUT UINT8 *LockedOut)
{
  // The text is copied at the time of the call, since CheckOemPassword reuses the buffer for the
  // next try and wipes it before returning.
  gOem.Checked.emplace_back (static_cast<const char *> (Password));
  // Once the script has run out, further checks count as wrong without a lockout, so an unexpected
  // extra try cannot pass.
  OemAnswer A = gOem.Answers.empty () ? OemAnswer { false, false } : gOem.Answers.front ();
  if (!gOem.Answers.empty ()) {
    gOem.Answers.pop_front ();
  }
  *LockedOut = A.LockedOut ? 1 : 0;
  return A.Right ? TRUE : FALSE;
}

namespace support_test {
namespace {

// The scan code is zero because ReadLine ignores keys with a nonzero one, apart from the left
// arrow.
EFI_INPUT_KEY Char (CHAR16 C) { return EFI_INPUT_KEY { 0, C }; }

class PasswordTest : public SupportTest {
 protected:
  void SetUp () override
  {
    SupportTest::SetUp ();
    gOem = OemPasswordScript {};
  }
  // Only queues the keys; they are read when the gate calls ReadLine. Several calls therefore line
  // up the answers to several prompts.
  void Type (const std::string &Text, bool Enter = true)
  {
    for (char C : Text) {
      World.Keys.push_back (Char (static_cast<CHAR16> (C)));
    }
    if (Enter) {
      World.Keys.push_back (Char (0x0D));
    }
  }
  void InstallSetupService ()
  {
    ASSERT_EQ (World.Install (World.NewHandle (), gSetupPasswordProtocolGuid, Service.Protocol ()), EFI_SUCCESS);
  }
  standins::SetupPasswordService Service;
};

// ---------------------------------------------------------------------------
// Setup password
// ---------------------------------------------------------------------------

TEST_F (PasswordTest, NoSetupServiceOrNoPasswordMeansNoGate)
{
  // The gate stays open in three situations: no service, a service without an installed password,
  // and a status call that fails. In none of them may the password be checked or anything be
  // printed.
  EXPECT_TRUE (CheckSetupPassword ());
  InstallSetupService ();
  Service.Installed = false;
  EXPECT_TRUE (CheckSetupPassword ());
  Service.Installed    = true;
  Service.StatusAnswer = EFI_DEVICE_ERROR;
  EXPECT_TRUE (CheckSetupPassword ());
  EXPECT_EQ (Service.CheckCalls, 0);
  EXPECT_EQ (Service.LastStatusRequest, SETUP_PASSWORD_REQUEST_STATUS);
  EXPECT_EQ (Screen (), "");
}

struct SetupCase {
  const char *Name;
  std::string Typed;
  bool Result;
  // Length of the text that reaches the service, which is also the number of stars expected on the
  // screen.
  size_t Checked;
  std::string Verdict;
};

class SetupPasswordTest : public PasswordTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P (SetupPasswordTest, TypedPasswordIsChecked)
{
  const auto &C = GetParam ();
  InstallSetupService ();
  Service.Password = u"S3cretS3cretS3cretS3cretS3cret32";   // 32 characters
  Type (C.Typed);

  EXPECT_EQ (CheckSetupPassword () != FALSE, C.Result);

  // The setup gate gives one attempt, so a wrong password must not lead to a second check.
  EXPECT_EQ (Service.CheckCalls, 1);
  EXPECT_EQ (Service.LastCheckRequest, SETUP_PASSWORD_REQUEST_CHECK);
  EXPECT_EQ (Service.LastCheckKind, SETUP_PASSWORD_KIND_SUPERVISOR);
  EXPECT_EQ (Service.LastCheckLength, C.Checked);
  const std::string Expected = "\r\nEnter SetUp Password:" + std::string (C.Checked, '*') + C.Verdict;
  EXPECT_EQ (Screen (), Expected);
}

// The second case types 33 characters. The last one is neither stored nor shown, so the service
// sees 32 and accepts them. An empty line is still sent to the service and fails there.
INSTANTIATE_TEST_SUITE_P (
  Typed, SetupPasswordTest,
  ::testing::Values (
    SetupCase { "Right", "S3cretS3cretS3cretS3cretS3cret32", true, 32, "\r\nCheck Password Pass\r\n" },
    SetupCase { "ThirtyThirdCharacterIgnored", "S3cretS3cretS3cretS3cretS3cret32X", true, 32, "\r\nCheck Password Pass\r\n" },
    SetupCase { "Wrong", "guess", false, 5, "\r\nCheck Password Fail\r\n" },
    SetupCase { "Empty", "", false, 0, "\r\nCheck Password Fail\r\n" }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (PasswordTest, BackspaceOnAnEmptySetupLinePrintsNothing)
{
  InstallSetupService ();
  Service.Password = u"ab";
  // Comes before any character, when there is nothing to erase. Printing the erase sequence here
  // would eat into the prompt.
  World.Keys.push_back (Char (0x08));
  Type ("ab");
  EXPECT_TRUE (CheckSetupPassword ());
  EXPECT_EQ (Screen ().find ("\b \b"), std::string::npos);
}

// ---------------------------------------------------------------------------
// OEM password
// ---------------------------------------------------------------------------

TEST_F (PasswordTest, OemGateOnlyForItsVendorAndAnInstalledRequiredPassword)
{
  // Every scripted answer is wrong, so a gate that wrongly asked would return FALSE and show up in
  // the checks below.
  gOem.Answers = { { false, false }, { false, false }, { false, false } };
  EXPECT_TRUE (CheckOemPassword ()) << "vendor 1656h";
  // From here on the vendor matches, so each later TRUE must come from the one condition switched
  // off before the call.
  SetVendorId (0x17AA);
  gOem.PapInstalled = 0;
  EXPECT_TRUE (CheckOemPassword ());
  gOem.PapInstalled  = 1;
  gOem.AdminRequired = 0;
  EXPECT_TRUE (CheckOemPassword ());
  EXPECT_TRUE (gOem.Checked.empty ());
  EXPECT_EQ (Screen (), "");
}

struct OemCase {
  const char *Name;
  std::string CommandLinePassword;       // -pass:
  std::vector<std::string> Typed;
  std::deque<OemAnswer> Answers;
  bool Result;
  // The passwords expected at the SMI, in order. A password given in advance comes first, because
  // it is tried before any prompt.
  std::vector<std::string> Checked;
  std::string Screen;
};

class OemPasswordTest : public PasswordTest, public ::testing::WithParamInterface<OemCase> {};

TEST_P (OemPasswordTest, ThreeTriesInAll)
{
  const auto &C = GetParam ();
  SetVendorId (0x17AA);
  std::strncpy (g_sFunctionalSwitch.PasswordText, C.CommandLinePassword.c_str (), PASSWORD_TEXT_LENGTH - 1);
  // Both copies are filled so that the checks at the end show that both get wiped, whatever the
  // verdict.
  std::strncpy (gCommandLineOptions.PasswordText, C.CommandLinePassword.c_str (), PASSWORD_TEXT_LENGTH - 1);
  for (const auto &T : C.Typed) {
    Type (T);
  }
  gOem.Answers = C.Answers;

  EXPECT_EQ (CheckOemPassword () != FALSE, C.Result);

  EXPECT_EQ (gOem.Checked, C.Checked);
  EXPECT_EQ (ScreenLf (), C.Screen);
  // No copy of the password stays behind.
  EXPECT_EQ (std::string (g_sFunctionalSwitch.PasswordText), "");
  EXPECT_EQ (std::string (gCommandLineOptions.PasswordText), "");
}

const std::string kRetry = "\nPassword fail!   Please retry password: ";
const std::string kFail3 = "\nInput password 3 times fail.\n";

// In the three-wrong case, "bad" is the first try without a prompt. Two retry prompts then take
// "no" and "nope", shown as two and four stars, before the failure text and the closing line feed.
// After a lockout the loop stops at one check, so the queued "never-read" is not used.
INSTANTIATE_TEST_SUITE_P (
  Tries, OemPasswordTest,
  ::testing::Values (
    OemCase { "CommandLineRight", "pw1", {}, { { true, false } }, true, { "pw1" }, "\n" },
    OemCase { "CommandLineWrongThenRightOnSecondTry", "bad", { "pw1" }, { { false, false }, { true, false } }, true,
              { "bad", "pw1" }, kRetry + "***\n" },
    OemCase { "ThreeWrong", "bad", { "no", "nope" }, { { false, false }, { false, false }, { false, false } }, false,
              { "bad", "no", "nope" }, kRetry + "**" + kRetry + "****" + kFail3 + "\n" },
    OemCase { "LockedOutAfterTheFirstWrongTry", "bad", { "never-read" }, { { false, true } }, false, { "bad" },
              kFail3 + "\n" },
    OemCase { "AskedWhenNotGiven", "", { "pw1" }, { { true, false } }, true, { "pw1" },
              "Please input password: ***\n" }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (PasswordTest, TypedOemPasswordKeepsAtMostSixtyThreeCharacters)
{
  SetVendorId (0x17AA);
  // ReadLine stores the first 63 characters and discards the other seven, and the queued Enter
  // then ends the line.
  Type (std::string (70, 'k'));
  gOem.Answers = { { true, false } };
  EXPECT_TRUE (CheckOemPassword ());
  ASSERT_EQ (gOem.Checked.size (), 1u);
  EXPECT_EQ (gOem.Checked[0], std::string (63, 'k'));
}

}  // namespace
}  // namespace support_test
