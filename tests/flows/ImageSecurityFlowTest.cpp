// The image-security layer on whole-board boots of each variant's built
// image: while the secure-flash setup mode is on (the certificate offered in
// "SecureFlashCertData", as the capsule processor offers it around loading a
// flash tool image), a tool image signed for that certificate loads and runs,
// the same tool unsigned is refused with EFI_SECURITY_VIOLATION, and the
// execution information table shows both verdicts; once the mode is
// withdrawn images load unjudged again. The boot manager's OS loader
// (\EFI\BOOT\BOOTX64.EFI of the EFI system partition) is judged the same
// way: signed it boots, unsigned it is refused and no option starts.
#include <gtest/gtest.h>

#include <Guid/ImageAuthentication.h>
#include <Guid/SecureFlash.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ImageSecurityStandIn.h"
#include "ImageSigner.h"
#include "scenario/BoardBoot.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Two parameterised suites boot a whole board and set the secure-flash variables from hooks in the
// boot plan. The first loads images by hand at ready-to-boot and keeps what it saw in a static
// record; the second arms the mode after DXE, leaves loading to the boot manager and judges by its
// result and log. Both take the certificate from the key that signs the image and write it before
// the mode variable. Expectations run only after RunBoardBoot has returned.
EFI_GUID gFlashTool = FLASH_TOOL_VARIABLE_GUID;
EFI_GUID gImageSecurityDb = EFI_IMAGE_SECURITY_DATABASE_GUID;
// Without the non-volatile bit the variables last for one boot only and never reach the flash
// store.
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Wraps the DER certificate in a signature list, the form the certificate variable carries. The
// owner GUID is passed as its 16 bytes in memory order.
Bytes CertData(const Bytes& cert) {
  const EFI_GUID owner = SECURE_FLASH_CERT_OWNER_GUID;
  uint8_t bytes[16];
  std::memcpy(bytes, &owner, 16);
  return standin::signing::X509SignatureList(cert, bytes);
}

// What the ready-to-boot hook observed. The statuses start as EFI_NOT_STARTED, which no
// expectation accepts, so a hook that never ran or returned early fails the test.
struct Seen {
  EFI_STATUS signedLoad = EFI_NOT_STARTED;
  EFI_STATUS signedStart = EFI_NOT_STARTED;
  EFI_STATUS unsignedLoad = EFI_NOT_STARTED;
  EFI_STATUS unsignedAfterMode = EFI_NOT_STARTED;
  bool tableRead = false;
  std::vector<standin::ImageSecurityStandIn::TableRecord> records;
  int toolRuns = 0;
};

class ImageSecurityFlow : public ::testing::TestWithParam<int> {};

TEST_P(ImageSecurityFlow, SignedToolLoadsUnsignedIsRefusedAndBothVerdictsAreRecorded) {
  // Static, so the key is generated once and serves both variants.
  static const auto key = standin::signing::SigningKey::Generate("Board flow: secure flash");
  const Bytes tool = standin::signing::MakePeImage("flash tool of the flow");
  const Bytes signedTool = standin::signing::SignPeImage(tool, key);
  const Bytes certData = CertData(key.CertificateDer());

  // Static because the FlowTool entry captures nothing and still has to count its runs. It
  // outlives one parameter, hence the reset on the next line.
  static Seen seen;
  seen = {};
  scenario::BoardBootOptions options;
  options.variant = GetParam();
  options.prepare = [](board::Board&, cores::ImageLoader& loader) {
    // Does nothing when run; it is loaded only to give LoadImage a valid parent handle.
    loader.Register("FlowParent", [](void*, void*) -> EFI_STATUS { return EFI_SUCCESS; });
    loader.Register("FlowTool", [](void*, void*) -> EFI_STATUS {
      ++seen.toolRuns;
      return EFI_SUCCESS;
    });
  };
  options.plan = [&](cores::BootPlan& plan) {
    // Signed and unsigned bytes go in under one name, so a run of either would count in toolRuns.
    plan.images.push_back({"FlowTool", cores::ImageKind::Application, signedTool});
    plan.images.push_back({"FlowTool", cores::ImageKind::Application, tool});
    plan.readyToBoot = [&](cores::BootContext& ctx) {
      EFI_BOOT_SERVICES* bs = ctx.dxe->BootServices();
      EFI_RUNTIME_SERVICES* rt = ctx.dxe->RuntimeServices();
      EFI_HANDLE parent = nullptr;
      // On failure the record keeps its starting values and the expectations below report it.
      if (EFI_ERROR(ctx.dxe->LoadModule("FlowParent", {}, &parent))) return;
      UINT8 zero = 0;
      rt->SetVariable(const_cast<CHAR16*>(SECURE_FLASH_CERT_DATA_NAME), &gFlashTool, kBsRt, certData.size(),
                      const_cast<uint8_t*>(certData.data()));
      // Written after the certificate, so the mode is never on without one. The byte is zero and
      // the mode still counts as on; it ends below by deleting the variable, not by writing
      // another value.
      rt->SetVariable(const_cast<CHAR16*>(SECURE_FLASH_SETUP_MODE_NAME), &gFlashTool, kBsRt, 1, &zero);
      EFI_HANDLE image = nullptr;
      seen.signedLoad = bs->LoadImage(FALSE, parent, nullptr, const_cast<uint8_t*>(signedTool.data()),
                                      signedTool.size(), &image);
      // Only a loaded image is started; otherwise signedStart stays EFI_NOT_STARTED.
      if (seen.signedLoad == EFI_SUCCESS) seen.signedStart = bs->StartImage(image, nullptr, nullptr);
      // Cleared so that the next load cannot leave the signed tool's handle behind.
      image = nullptr;
      seen.unsignedLoad =
          bs->LoadImage(FALSE, parent, nullptr, const_cast<uint8_t*>(tool.data()), tool.size(), &image);
      // A size of zero deletes a variable, which withdraws the certificate and then the mode.
      rt->SetVariable(const_cast<CHAR16*>(SECURE_FLASH_CERT_DATA_NAME), &gFlashTool, kBsRt, 0, nullptr);
      rt->SetVariable(const_cast<CHAR16*>(SECURE_FLASH_SETUP_MODE_NAME), &gFlashTool, kBsRt, 0, nullptr);
      // Read before the third load, so the records can only come from loads made up to here.
      seen.tableRead = standin::ImageSecurityStandIn::ReadTable(ctx.dxe->FindConfigurationTable(gImageSecurityDb),
                                                               1 << 16, &seen.records);
      image = nullptr;
      seen.unsignedAfterMode =
          bs->LoadImage(FALSE, parent, nullptr, const_cast<uint8_t*>(tool.data()), tool.size(), &image);
      // Unloaded without being started, which keeps toolRuns at the one run of the signed tool.
      if (seen.unsignedAfterMode == EFI_SUCCESS) bs->UnloadImage(image);
    };
  };
  // The hooks hold references to locals of this test, which is sound because they run inside this
  // call.
  const auto r = scenario::RunBoardBoot(options);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.boots.size(), 1u);
  EXPECT_TRUE(r.boots[0].outcome.completed()) << scenario::DescribeBoot(r.boots[0]);

  EXPECT_EQ(seen.signedLoad, EFI_SUCCESS);
  EXPECT_EQ(seen.signedStart, EFI_SUCCESS);
  EXPECT_EQ(seen.toolRuns, 1);
  EXPECT_EQ(seen.unsignedLoad, EFI_SECURITY_VIOLATION);
  ASSERT_TRUE(seen.tableRead);
  // Must stop the test on a mismatch, as the next lines index both records.
  ASSERT_EQ(seen.records.size(), 2u);
  // Records follow load order: the signed tool first, then the unsigned one, which had no
  // signature to check and so is untested rather than failed.
  EXPECT_EQ(seen.records[0].action, static_cast<UINT32>(EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED));
  EXPECT_EQ(seen.records[1].action, static_cast<UINT32>(EFI_IMAGE_EXECUTION_AUTH_UNTESTED));
  EXPECT_EQ(seen.unsignedAfterMode, EFI_SUCCESS);
}

struct LoaderCase {
  int variant;
  bool signedLoader;
};
class BootLoaderUnderSetupMode : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(BootLoaderUnderSetupMode, TheOptionsFileIsJudgedLikeAnyImage) {
  static const auto key = standin::signing::SigningKey::Generate("Board flow: OS loader");
  const LoaderCase c = GetParam();
  const Bytes loader = standin::signing::MakePeImage("OS loader of the flow");
  scenario::BoardBootOptions options;
  options.variant = c.variant;
  // Both cases use the same loader bytes, so the signature is the only difference between them.
  options.bds.osLoaderImage = c.signedLoader ? standin::signing::SignPeImage(loader, key) : loader;
  const Bytes certData = CertData(key.CertificateDer());
  options.plan = [&](cores::BootPlan& plan) {
    // Set once DXE is done, so the mode is already on when the boot manager loads its option. It
    // is not withdrawn in this boot.
    plan.afterDxe = [&](cores::BootContext& ctx) {
      UINT8 zero = 0;
      EFI_RUNTIME_SERVICES* rt = ctx.dxe->RuntimeServices();
      rt->SetVariable(const_cast<CHAR16*>(SECURE_FLASH_CERT_DATA_NAME), &gFlashTool, kBsRt, certData.size(),
                      const_cast<uint8_t*>(certData.data()));
      rt->SetVariable(const_cast<CHAR16*>(SECURE_FLASH_SETUP_MODE_NAME), &gFlashTool, kBsRt, 1, &zero);
    };
  };
  const auto r = scenario::RunBoardBoot(options);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.boots.size(), 1u);
  ASSERT_EQ(r.bds.size(), 1u);
  const auto& log = r.bds[0].log;
  if (c.signedLoader) {
    EXPECT_TRUE(r.boots[0].outcome.completed()) << scenario::DescribeBoot(r.boots[0]);
    // The first option started. An empty result compares unequal to 0, so a boot without an option
    // fails here too.
    EXPECT_EQ(r.bds[0].booted, 0);
  } else {
    EXPECT_FALSE(r.boots[0].outcome.completed());
    EXPECT_FALSE(r.bds[0].booted.has_value());
    // The log line ties the failed boot to the security verdict and not to some other loading
    // error.
    EXPECT_NE(std::find(log.begin(), log.end(), "loader not loaded: EFI_SECURITY_VIOLATION"), log.end());
  }
}

INSTANTIATE_TEST_SUITE_P(Loaders, BootLoaderUnderSetupMode,
                         ::testing::Values(LoaderCase{1, true}, LoaderCase{1, false}, LoaderCase{2, true},
                                           LoaderCase{2, false}),
                         [](const ::testing::TestParamInfo<LoaderCase>& info) {
                           // Test names must be unique, so both fields go in: {2, false} becomes
                           // Variant2UnsignedLoaderIsRefused.
                           return "Variant" + std::to_string(info.param.variant) +
                                  (info.param.signedLoader ? "SignedLoaderBoots" : "UnsignedLoaderIsRefused");
                         });

INSTANTIATE_TEST_SUITE_P(Variants, ImageSecurityFlow, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) { return "Variant" + std::to_string(info.param); });

}  // namespace
