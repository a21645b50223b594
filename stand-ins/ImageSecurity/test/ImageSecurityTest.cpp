// The image-security layer on a DXE core: LoadImage asks it about every
// image; while "SecureFlashSetupMode" exists only images signed for the
// offered certificate load, and each verdict is appended to the execution
// information table the capsule processor reads.
#include <gtest/gtest.h>

#include <Guid/SecureFlash.h>

#include <cstring>
#include <functional>

#include "ImageSecurityStandIn.h"
#include "ImageSigner.h"
#include "TestKeys.h"
#include "board/board.h"
#include "cores/BootRunner.h"

namespace standin::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Kept as non-const variables because the UEFI services and the table lookup are handed their
// addresses.
EFI_GUID gFlashTool = FLASH_TOOL_VARIABLE_GUID;
EFI_GUID gImageSecurityDb = EFI_IMAGE_SECURITY_DATABASE_GUID;
EFI_GUID gX509 = EFI_CERT_X509_GUID;
EFI_GUID gSha256 = EFI_CERT_SHA256_GUID;
EFI_GUID gOwner = SECURE_FLASH_CERT_OWNER_GUID;

// Without the non-volatile attribute, so the variables are asked for as volatile ones that live
// only for the current boot.
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// "SecureFlashCertData" as the capsule processor writes it: one X.509 list
// (or, to see it refused, one list of another type).
Bytes CertData(const Bytes& cert, const EFI_GUID& type = gX509) {
  uint8_t owner[16];
  std::memcpy(owner, &gOwner, 16);
  Bytes out = signing::X509SignatureList(cert, owner);
  std::memcpy(out.data(), &type, 16);
  return out;
}

// The members depend on their order, since they are initialised from top to bottom: the loader and
// the runner need the board, the core needs the loader and the stores, and the context and both
// service tables come from the core. Moving one above what it uses would read an object not yet
// built. Destruction runs the other way, so the core goes before the stores it was given.
struct ImageSecurityTest : ::testing::Test {
  board::Board board;
  cores::ImageLoader loader{cores::DefaultImageRoot(), board.host_bridge()};
  cores::VariableStore variables;
  cores::StatusCodeRouter statusCodes;
  cores::BootRunner runner{board, loader};
  std::unique_ptr<cores::DxeCore> core =
      std::make_unique<cores::DxeCore>(cores::BoardDxePlatform(board, loader, variables, statusCodes));
  cores::BootContext ctx{board, runner, 0, nullptr, core.get(), nullptr};
  ImageSecurityStandIn security;
  EFI_BOOT_SERVICES* bs = core->BootServices();
  EFI_RUNTIME_SERVICES* rt = core->RuntimeServices();
  EFI_HANDLE parent = nullptr;
  // Counts runs of the tool's entry point, which tells an image that was really started from one
  // that was merely loaded.
  int started = 0;

  // The security layer starts before anything is loaded. The parent is loaded while setup mode is
  // still off, so it is not judged and the tests can count records from zero.
  void SetUp() override {
    security.StartDxe(ctx);
    loader.Register("Parent", [](void*, void*) -> EFI_STATUS { return EFI_SUCCESS; });
    // The lambda keeps a pointer to the fixture, so the tool may only be started while the fixture
    // lives.
    loader.Register("Tool", [this](void*, void*) -> EFI_STATUS {
      ++started;
      return EFI_SUCCESS;
    });
    ASSERT_EQ(core->LoadModule("Parent", {}, &parent), EFI_SUCCESS);
  }
  void TearDown() override { security.EndBoot(); }

  // Registers the bytes as an image of the tool and loads them.
  EFI_STATUS Load(const Bytes& image, EFI_HANDLE* handle) {
    // Ties these bytes to the registered "Tool" entry, so that starting an image loaded from this
    // buffer reaches the counting function above. It has to come before LoadImage.
    core->RegisterImageBytes("Tool", image, cores::ImageKind::Application);
    *handle = nullptr;
    // Loads from memory with no device path, which is why records of such loads have no file name.
    // The cast is needed because the UEFI call takes a non-const buffer.
    return bs->LoadImage(FALSE, parent, nullptr, const_cast<uint8_t*>(image.data()), image.size(), handle);
  }
  // Switches the mode through the same runtime variables the layer looks at. The ASSERT macros
  // leave only this helper on failure, not the calling test.
  void SetupMode(bool on, const Bytes& certData = {}) {
    const UINT8 zero = 0;
    if (on) {
      // Empty data writes no certificate variable at all, which is how the case with the mode on
      // but no certificate offered is made.
      if (!certData.empty()) {
        ASSERT_EQ(rt->SetVariable(const_cast<CHAR16*>(SECURE_FLASH_CERT_DATA_NAME), &gFlashTool, kBsRt, certData.size(),
                                  const_cast<uint8_t*>(certData.data())),
                  EFI_SUCCESS);
      }
      // The one byte written is 0 and still turns the mode on: the variable's presence counts, not
      // its value. It is written last, so the certificate is already there when the mode begins.
      ASSERT_EQ(rt->SetVariable(const_cast<CHAR16*>(SECURE_FLASH_SETUP_MODE_NAME), &gFlashTool, kBsRt, 1,
                                const_cast<UINT8*>(&zero)),
                EFI_SUCCESS);
    } else {
      // Under the UEFI rules a size of 0 deletes the variable.
      rt->SetVariable(const_cast<CHAR16*>(SECURE_FLASH_CERT_DATA_NAME), &gFlashTool, kBsRt, 0, nullptr);
      rt->SetVariable(const_cast<CHAR16*>(SECURE_FLASH_SETUP_MODE_NAME), &gFlashTool, kBsRt, 0, nullptr);
    }
  }
  // Reads the execution table back through the configuration table, as a later consumer would. No
  // table gives an empty list, the same as a table without records, so a test that must tell the
  // two apart looks the table up itself. EXPECT is used because ASSERT cannot be used in a
  // function that returns a value.
  std::vector<ImageSecurityStandIn::TableRecord> Table() {
    std::vector<ImageSecurityStandIn::TableRecord> records;
    const void* table = core->FindConfigurationTable(gImageSecurityDb);
    if (table != nullptr) {
      EXPECT_TRUE(ImageSecurityStandIn::ReadTable(table, 1 << 16, &records));
    }
    return records;
  }
};

struct LoadCase {
  const char* name;
  std::function<Bytes(const TestKeys&)> image;
  EFI_STATUS status;
  EFI_IMAGE_EXECUTION_ACTION action;
};

// The fixture already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class LoadUnderSetupMode : public ImageSecurityTest, public ::testing::WithParamInterface<LoadCase> {};

// Checks one load from four sides: the status LoadImage returns, the handle, the record in the
// table and the layer's own judgement. They must agree, for passed images as well as refused ones.
TEST_P(LoadUnderSetupMode, LoadsOnlyImagesSignedForTheOfferedCertificate) {
  const auto& keys = TestKeys::Get();
  const LoadCase& c = GetParam();
  SetupMode(true, CertData(keys.trusted.CertificateDer()));
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(Load(c.image(keys), &image), c.status);
  if (c.status == EFI_SUCCESS) {
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(started, 1);
  } else {
    // A refused image leaves no handle behind (nothing to unload).
    EXPECT_EQ(image, nullptr);
  }
  const auto records = Table();
  // Exactly one, because the parent was loaded before the mode was switched on.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].action, c.action);
  ASSERT_EQ(security.Judgements().size(), 1u);
  EXPECT_EQ(security.Judgements()[0].status, c.status);
  EXPECT_FALSE(security.Judgements()[0].reason.empty());
}

Bytes Tool() { return signing::MakePeImage("secure flash tool"); }

// Every refusal returns the same status, so the action tells the kinds apart: an image with no
// signature to check is "untested", while one whose signature does not hold is "failed".
INSTANTIATE_TEST_SUITE_P(
    Images, LoadUnderSetupMode,
    ::testing::Values(
        LoadCase{"SignedForTheCertificate", [](const TestKeys& k) { return signing::SignPeImage(Tool(), k.trusted); },
                 EFI_SUCCESS, EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED},
        LoadCase{"Unsigned", [](const TestKeys&) { return Tool(); }, EFI_SECURITY_VIOLATION,
                 EFI_IMAGE_EXECUTION_AUTH_UNTESTED},
        LoadCase{"NoPeImage", [](const TestKeys&) { return Bytes(512, 0xC3); }, EFI_SECURITY_VIOLATION,
                 EFI_IMAGE_EXECUTION_AUTH_UNTESTED},
        LoadCase{"SignedByAnotherKey", [](const TestKeys& k) { return signing::SignPeImage(Tool(), k.other); },
                 EFI_SECURITY_VIOLATION, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED},
        LoadCase{"ChangedAfterSigning",
                 [](const TestKeys& k) {
                   Bytes b = signing::SignPeImage(Tool(), k.trusted);
                   // A byte of the code section, which the digest covers, so the signature is
                   // still readable but no longer matches.
                   b[0x200] ^= 1;
                   return b;
                 },
                 EFI_SECURITY_VIOLATION, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST_F(ImageSecurityTest, WithoutSetupModeImagesLoadUnjudged) {
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(Load(Tool(), &image), EFI_SUCCESS);
  // The table is not installed at boot but only once an image has been judged, so its absence
  // shows that this load was not judged.
  EXPECT_EQ(core->FindConfigurationTable(gImageSecurityDb), nullptr);
  EXPECT_TRUE(security.Judgements().empty());
  // The mode withdrawn again after a judged load: the table stays, unchanged.
  SetupMode(true, CertData(TestKeys::Get().trusted.CertificateDer()));
  // The unsigned tool that loaded a moment ago is refused now, which shows that the mode is looked
  // up at load time and not once at start.
  EXPECT_EQ(Load(Tool(), &image), EFI_SECURITY_VIOLATION);
  SetupMode(false);
  EXPECT_EQ(Load(Tool(), &image), EFI_SUCCESS);
  // The refused load is the only one recorded; the loads before and after it, with the mode off,
  // add nothing.
  EXPECT_EQ(Table().size(), 1u);
}

// Loads a good image and then an unsigned one, and checks the table twice: through ReadTable and
// by walking the raw bytes, so that a mistake shared by the writer and ReadTable would still show.
TEST_F(ImageSecurityTest, TableKeepsEveryVerdictInOrderWithPathAndDigest) {
  const auto& keys = TestKeys::Get();
  SetupMode(true, CertData(keys.trusted.CertificateDer()));
  EFI_HANDLE image = nullptr;
  const Bytes good = signing::SignPeImage(Tool(), keys.trusted);
  ASSERT_EQ(Load(good, &image), EFI_SUCCESS);
  ASSERT_EQ(Load(Tool(), &image), EFI_SECURITY_VIOLATION);
  const auto records = Table();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].action, static_cast<UINT32>(EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED));
  EXPECT_EQ(records[1].action, static_cast<UINT32>(EFI_IMAGE_EXECUTION_AUTH_UNTESTED));
  for (const auto& r : records) {
    // Loaded from a buffer: no name, the end node as path, the image's
    // SHA-256 as a signature list of that type.
    EXPECT_TRUE(r.name.empty());
    EXPECT_EQ(r.devicePath, (Bytes{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}));
    // A 28-byte list header, a 16-byte owner GUID and the 32-byte digest, 76 bytes in all.
    ASSERT_EQ(r.signature.size(), sizeof(EFI_SIGNATURE_LIST) + 16 + 32);
    EXPECT_EQ(std::memcmp(r.signature.data(), &gSha256, 16), 0);
  }
  // The capsule processor's walk: NumberOfImages, then InfoSize steps; the
  // last record of an unsigned payload says "untested".
  const auto* table = static_cast<const uint8_t*>(core->FindConfigurationTable(gImageSecurityDb));
  UINTN count = 0;
  // The fields are copied out instead of read through a cast pointer, since records of varying
  // length need not be aligned.
  std::memcpy(&count, table, sizeof count);
  EXPECT_EQ(count, 2u);
  // Starts at 0xFF because "untested" is 0: a variable starting at zero would pass the check below
  // even if nothing had been read into it.
  UINT32 firstSize = 0, lastAction = 0xFF;
  // A record begins with its 4-byte action, followed by its 4-byte size. With an 8-byte count in
  // front, the first size is at offset 12 and the second record at 8 plus that size.
  std::memcpy(&firstSize, table + sizeof(UINTN) + 4, 4);
  std::memcpy(&lastAction, table + sizeof(UINTN) + firstSize, 4);
  EXPECT_EQ(lastAction, static_cast<UINT32>(EFI_IMAGE_EXECUTION_AUTH_UNTESTED));
}

TEST_F(ImageSecurityTest, ImageLoadedByPathIsRecordedUnderItsFileName) {
  const auto& keys = TestKeys::Get();
  SetupMode(true, CertData(keys.trusted.CertificateDer()));
  core->RegisterImagePath("Tool", u"QFLASH.EFI", cores::ImageKind::Application);
  // A media file-path node naming the file, then the end node.
  Bytes path = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 0, 0};
  // The terminating zero is added by hand, since a string built from the literal does not hold it.
  // Each character is stored low byte first, so 'Q' becomes 0x51, 0x00.
  for (char16_t ch : std::u16string(u"QFLASH.EFI") + u'\0') {
    path.push_back(static_cast<uint8_t>(ch));
    path.push_back(static_cast<uint8_t>(ch >> 8));
  }
  // The node length covers the 4-byte header and 11 characters of 2 bytes, 26 in all. It must be
  // set before the end node is appended, which has its own length. The high length byte stays 0,
  // which is enough below 256.
  path[2] = static_cast<uint8_t>(path.size());
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  EFI_HANDLE image = nullptr;
  // Registered without bytes: nothing signed to show, refused.
  EXPECT_EQ(bs->LoadImage(FALSE, parent, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data()), nullptr, 0, &image),
            EFI_SECURITY_VIOLATION);
  const auto records = Table();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, u"QFLASH.EFI");
  // The whole path is recorded, with the end node, while the name above comes without its
  // terminating zero.
  EXPECT_EQ(records[0].devicePath, path);
  // With no bytes there is nothing to digest, so the record has no signature list.
  EXPECT_TRUE(records[0].signature.empty());
}

struct CertCase {
  const char* name;
  std::function<Bytes(const TestKeys&)> certData;  // empty: no variable
  const char* reason;
};
// Takes the parameter through WithParamInterface for the same reason as LoadUnderSetupMode.
class CertificateOffer : public ImageSecurityTest, public ::testing::WithParamInterface<CertCase> {};

// The image is correctly signed by the trusted key in every row, so each refusal comes from the
// certificate offer alone.
TEST_P(CertificateOffer, WithoutAUsableCertificateNothingSignedLoads) {
  const auto& keys = TestKeys::Get();
  SetupMode(true, GetParam().certData(keys));
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(Load(signing::SignPeImage(Tool(), keys.trusted), &image), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(security.Judgements().size(), 1u);
  // The image does carry a signature, so the action is "failed" in all rows, even where no
  // certificate could be read. The reason text tells the rows apart.
  EXPECT_EQ(security.Judgements()[0].action, static_cast<UINT32>(EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED));
  EXPECT_NE(security.Judgements()[0].reason.find(GetParam().reason), std::string::npos)
      << security.Judgements()[0].reason;
}

INSTANTIATE_TEST_SUITE_P(
    Variables, CertificateOffer,
    ::testing::Values(
        CertCase{"NoCertificateVariable", [](const TestKeys&) { return Bytes{}; }, "no certificate is offered"},
        CertCase{"ListOfAnotherType",
                 [](const TestKeys& k) { return CertData(k.trusted.CertificateDer(), gSha256); }, "no X.509"},
        CertCase{"ListSizeBeyondTheVariable",
                 [](const TestKeys& k) {
                   Bytes b = CertData(k.trusted.CertificateDer());
                   // The list size is a little-endian 4-byte field at offset 16, so byte 17 is its
                   // second byte. The size becomes at least 0x7F00 (32512), more than the variable
                   // holds. The 20-byte row further down stops before the 28-byte list header is
                   // complete.
                   b[17] = 0x7F;  // SignatureListSize
                   return b;
                 },
                 "malformed"},
        CertCase{"TruncatedListHeader", [](const TestKeys&) { return Bytes(20, 0); }, "ends inside"},
        CertCase{"CertificateOfAnotherKey", [](const TestKeys& k) { return CertData(k.other.CertificateDer()); },
                 "does not verify"}),
    [](const ::testing::TestParamInfo<CertCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace standin::test
