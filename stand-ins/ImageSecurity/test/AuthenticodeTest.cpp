// The Authenticode check of PE images: which images pass against which
// trusted certificate, and that every change to what the signature covers
// (or to the signature) fails it, while the fields the digest skips may
// change.
#include <gtest/gtest.h>

#include <functional>

#include "Authenticode.h"
#include "ImageSigner.h"
#include "TestKeys.h"

namespace standin::test {
namespace {

using authenticode::Verdict;
using Bytes = std::vector<uint8_t>;

// One row of the verdict table. The image and the trusted certificate are functions of the keys,
// not bytes, because the keys are made at run time and the rows are built while tests are being
// registered.
struct VerifyCase {
  const char* name;
  std::function<Bytes(const TestKeys&)> image;
  std::function<Bytes(const TestKeys&)> trusted;
  Verdict verdict;
  // Searched for as a substring, so an empty string matches whatever reason is given and leaves
  // only the verdict to be checked.
  const char* reason;  // part of the reason given
};

Bytes Tool() { return signing::MakePeImage("secure flash tool"); }
// No chain is passed, so the signature carries just the signer's own certificate. Rows that need
// the root inside the signature call SignPeImage themselves.
Bytes Signed(const signing::SigningKey& k, const char* digest = "SHA256") { return signing::SignPeImage(Tool(), k, digest); }
// Works on its own copy and flips the lowest bit of one byte. The at() access throws on an offset
// beyond the image, so a wrong offset cannot quietly leave the image unchanged.
Bytes Flip(Bytes b, size_t at) {
  b.at(at) ^= 0x01;
  return b;
}
// Offset of the signature (PKCS#7) inside a signed image.
size_t SignatureAt(const Bytes& image) {
  std::string why;
  const auto l = authenticode::ParsePe(image, &why);
  // The certificate entry starts with an 8-byte header: a 4-byte length, a 2-byte revision and a
  // 2-byte type. The PKCS#7 data follows it. The image must parse, since the layout is used
  // without a test.
  return l->certOffset + 8;
}

class VerifyTable : public ::testing::TestWithParam<VerifyCase> {};

// Builds the image and the trusted certificate from the shared keys, runs the whole check and
// compares both verdict and reason. The verdicts are cast to int so that a mismatch prints as
// numbers, with the reason beside it.
TEST_P(VerifyTable, JudgesTheImage) {
  const auto& keys = TestKeys::Get();
  const VerifyCase& c = GetParam();
  const Bytes image = c.image(keys);
  const Bytes anchor = c.trusted(keys);
  std::vector<std::span<const uint8_t>> trusted;
  // The span only points into `anchor`, which must therefore outlive the Verify call. An empty
  // certificate adds no entry, so Verify then gets an empty list instead of a list with an empty
  // item.
  if (!anchor.empty()) trusted.emplace_back(anchor);
  const auto r = authenticode::Verify(image, trusted);
  EXPECT_EQ(static_cast<int>(r.verdict), static_cast<int>(c.verdict)) << r.reason;
  EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
}

// The usual trusted certificate. Rows with another signer or a changed image keep it, so their
// verdict comes from the image and not from the offer.
const auto kTrusted = [](const TestKeys& k) { return k.trusted.CertificateDer(); };

// Offsets count from the PE signature at 0x40, with the optional header 24 bytes on. Its byte 64
// (0x98) is in the checksum, which the digest skips; byte 68 (0x9C) is the subsystem, where the
// flip turns 10 into 11 and breaks the digest. A root carried inside the signature does not make a
// leaf trusted: it must be in the offered list. The unreadable certificate is 0x30 repeated, a DER
// sequence claiming 48 bytes with 38 left.
INSTANTIATE_TEST_SUITE_P(
    Images, VerifyTable,
    ::testing::Values(
        VerifyCase{"SignedByTheTrustedKey", [](const TestKeys& k) { return Signed(k.trusted); }, kTrusted,
                   Verdict::Passed, "trusted"},
        VerifyCase{"SignedWithSha1Digest", [](const TestKeys& k) { return Signed(k.trusted, "SHA1"); }, kTrusted,
                   Verdict::Passed, "trusted"},
        VerifyCase{"SignedWithSha384Digest", [](const TestKeys& k) { return Signed(k.trusted, "SHA384"); }, kTrusted,
                   Verdict::Passed, "trusted"},
        VerifyCase{"LeafOfTheTrustedRoot",
                   [](const TestKeys& k) { return signing::SignPeImage(Tool(), k.leaf, "SHA256", {&k.root}); },
                   [](const TestKeys& k) { return k.root.CertificateDer(); }, Verdict::Passed, "trusted"},
        VerifyCase{"TrustedLeafItself", [](const TestKeys& k) { return Signed(k.leaf); },
                   [](const TestKeys& k) { return k.leaf.CertificateDer(); }, Verdict::Passed, "trusted"},
        VerifyCase{"ChecksumChangedAfterSigning",
                   [](const TestKeys& k) { return Flip(Signed(k.trusted), 0x40 + 24 + 64); }, kTrusted,
                   Verdict::Passed, "trusted"},
        VerifyCase{"Unsigned", [](const TestKeys&) { return Tool(); }, kTrusted, Verdict::Unsigned, "no signature"},
        VerifyCase{"NotAPeImage", [](const TestKeys&) { return Bytes(600, 0x5A); }, kTrusted, Verdict::Unsigned,
                   "not a PE image"},
        VerifyCase{"SignedByAnotherKey", [](const TestKeys& k) { return Signed(k.other); }, kTrusted, Verdict::Failed,
                   "does not verify"},
        VerifyCase{"LeafWithoutItsRootOffered",
                   [](const TestKeys& k) { return signing::SignPeImage(Tool(), k.leaf, "SHA256", {&k.root}); },
                   kTrusted, Verdict::Failed, "does not verify"},
        VerifyCase{"CodeChangedAfterSigning", [](const TestKeys& k) { return Flip(Signed(k.trusted), 0x200 + 3); },
                   kTrusted, Verdict::Failed, "digest does not match"},
        VerifyCase{"HeaderChangedAfterSigning", [](const TestKeys& k) { return Flip(Signed(k.trusted), 0x40 + 24 + 68); },
                   kTrusted, Verdict::Failed, "digest does not match"},
        VerifyCase{"SignatureChanged",
                   [](const TestKeys& k) {
                     Bytes b = Signed(k.trusted);
                     // Counted from the end because the signature's length depends on certificates
                     // made at run time. The row gives no reason text, as only the failure matters
                     // here.
                     return Flip(b, b.size() - 40);  // inside the signer's signature value
                   },
                   kTrusted, Verdict::Failed, ""},
        VerifyCase{"DataAppendedBehindTheSignature",
                   [](const TestKeys& k) {
                     Bytes b = Signed(k.trusted);
                     // The security directory keeps its old size, so the table it names now ends 8
                     // bytes before the image does.
                     b.insert(b.end(), 8, 0);
                     return b;
                   },
                   kTrusted, Verdict::Failed, "not the end of the image"},
        VerifyCase{"CertificateEntryOfAnotherType",
                   [](const TestKeys& k) {
                     Bytes b = Signed(k.trusted);
                     // The type is the last field of the entry header, little-endian, so its two
                     // bytes lie just before the PKCS#7 data: 0xF1 then 0x0E give 0x0EF1. The
                     // signature itself stays intact, so the type alone causes the failure.
                     b[SignatureAt(b) - 2] = 0xF1;  // WIN_CERT_TYPE_EFI_GUID
                     b[SignatureAt(b) - 1] = 0x0E;
                     return b;
                   },
                   kTrusted, Verdict::Failed, "not PKCS signed data"},
        VerifyCase{"CertificateEntryLongerThanTheTable",
                   [](const TestKeys& k) {
                     Bytes b = Signed(k.trusted);
                     // Going back 8 reaches the entry's start, and byte 3 is the top byte of its
                     // little-endian length. The length becomes at least 0x7F000000, about 2 GB,
                     // far more than the table holds.
                     b[SignatureAt(b) - 8 + 3] = 0x7F;
                     return b;
                   },
                   kTrusted, Verdict::Failed, "does not fit"},
        VerifyCase{"NoTrustedCertificate", [](const TestKeys& k) { return Signed(k.trusted); },
                   [](const TestKeys&) { return Bytes{}; }, Verdict::Failed, "no trusted certificate"},
        VerifyCase{"TrustedCertificateUnreadable", [](const TestKeys& k) { return Signed(k.trusted); },
                   [](const TestKeys&) { return Bytes(40, 0x30); }, Verdict::Failed, "no trusted certificate"}),
    [](const ::testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

// Headers that lie about sizes are refused before anything is hashed.
struct LayoutCase {
  const char* name;
  size_t at;
  // Overwrites bytes in place and never lengthens the image, so `at` plus the size of the value
  // must stay inside it; the copy does not check this.
  std::vector<uint8_t> value;  // little-endian bytes written at `at`
  const char* reason;
};
class BrokenHeaders : public ::testing::TestWithParam<LayoutCase> {};

// Starts from a well-formed unsigned image and spoils one field, so the refusal and its reason can
// be put down to that field. ParsePe must return no layout at all, not a partly filled one.
TEST_P(BrokenHeaders, AreRefusedWithTheReason) {
  Bytes image = signing::MakePeImage("tool");
  const auto& c = GetParam();
  std::copy(c.value.begin(), c.value.end(), image.begin() + static_cast<std::ptrdiff_t>(c.at));
  std::string why;
  EXPECT_FALSE(authenticode::ParsePe(image, &why).has_value());
  EXPECT_NE(why.find(c.reason), std::string::npos) << why;
}

// Values are little-endian. The PE header offset at 0x3C becomes 0xFFF0 (65520), past this small
// image. A directory count of 0x40 needs 64 * 8 = 512 bytes, more than the 240-byte optional
// header has. The last row reaches the first section header, right behind that optional header,
// and sets its raw size at byte 16 to 0x1000.
INSTANTIATE_TEST_SUITE_P(
    Pe, BrokenHeaders,
    ::testing::Values(LayoutCase{"PeHeaderPastTheEnd", 0x3C, {0xF0, 0xFF, 0, 0}, "outside the image"},
                      LayoutCase{"NoPeSignature", 0x40, {'P', 'X'}, "no PE signature"},
                      LayoutCase{"OptionalHeaderPastTheEnd", 0x40 + 20, {0xF0, 0xFF}, "runs past the image"},
                      LayoutCase{"UnknownMagic", 0x40 + 24, {0x07, 0x01}, "magic"},
                      LayoutCase{"DirectoriesPastTheHeader", 0x40 + 24 + 108, {0x40, 0, 0, 0}, "data directories"},
                      LayoutCase{"TooManySections", 0x40 + 6, {0xFF, 0x00}, "too many sections"},
                      LayoutCase{"SizeOfHeadersPastTheEnd", 0x40 + 24 + 60, {0, 0, 1, 0}, "SizeOfHeaders"},
                      LayoutCase{"SectionPastTheEnd", 0x40 + 24 + 240 + 16, {0, 0x10, 0, 0}, "section 0"}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(ImageDigest, CoversSectionsInFileOrderAndTrailingData) {
  // Two images that differ only behind the last section: the data there is
  // part of the digest; the checksum is not.
  Bytes a = signing::MakePeImage("payload");
  // Stands behind the last section, where no header describes it. The image has no certificate
  // table, so these bytes are not taken for a signature.
  a.insert(a.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  Bytes b = a;
  b.back() ^= 0xFF;
  Bytes c = a;
  // The low byte of the checksum, at 0x98. The changed image must still give the same digest as
  // `a`.
  c[0x40 + 24 + 64] ^= 0xFF;
  std::string why;
  const auto la = authenticode::ParsePe(a, &why);
  ASSERT_TRUE(la.has_value()) << why;
  const auto digest = authenticode::ImageDigest(a, *la, "SHA256");
  EXPECT_EQ(digest.size(), 32u);
  // Parsed anew for each copy, so every digest uses the layout of its own bytes.
  EXPECT_NE(digest, authenticode::ImageDigest(b, *authenticode::ParsePe(b, &why), "SHA256"));
  EXPECT_EQ(digest, authenticode::ImageDigest(c, *authenticode::ParsePe(c, &why), "SHA256"));
}

}  // namespace
}  // namespace standin::test
