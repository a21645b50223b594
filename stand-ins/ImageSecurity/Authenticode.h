// Authenticode checks of PE images, as the image-security layer makes them:
// the certificate table found through the image's security directory, the
// image digest over the bytes the signature covers (headers without the
// checksum and the security directory entry, the sections in file order of
// their raw data, then any data behind them up to the certificate table), and
// the PKCS#7 signed data whose indirect-data content carries that digest,
// verified against a trusted certificate.
//
// Every offset and length read from the image or the signature is checked
// before use: images and signatures come from outside (capsules, disks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace standin::authenticode {

// What the digest covers and where the signature is.
struct PeLayout {
  bool pe32plus = false;
  size_t checksumOffset = 0;
  size_t securityEntryOffset = 0;  // 0: the image has no security directory entry
  size_t sizeOfHeaders = 0;
  std::vector<std::pair<size_t, size_t>> sections;  // raw data (offset, size), by offset
  size_t certOffset = 0;                            // certificate table; size 0: none
  size_t certSize = 0;
  // The security directory names a certificate table these rules cannot
  // use (not at the end of the image, over the headers): why. The digest
  // then covers the whole image after the headers.
  std::string certProblem;
};

// Reads the headers and the certificate table; nullopt (and why) when the
// image is not a PE image these rules can hash.
std::optional<PeLayout> ParsePe(std::span<const uint8_t> image, std::string* why);

// The image digest with the named algorithm ("SHA256", "SHA1", ...).
std::vector<uint8_t> ImageDigest(std::span<const uint8_t> image, const PeLayout& layout, const char* algorithm);

// The PKCS#7 signed data of the first certificate entry of the table
// (revision 2.0, PKCS signed data); empty when there is none.
std::span<const uint8_t> SignedDataOf(std::span<const uint8_t> image, const PeLayout& layout, std::string* why);

// The digest an indirect-data content names (algorithm and value), and the
// bytes the signer's message digest covers (the content without its own
// tag and length).
struct IndirectData {
  std::string algorithm;           // "SHA256", "SHA1", "SHA384", "SHA512"
  std::vector<uint8_t> digest;
  std::vector<uint8_t> signedBytes;
};
// Reads the content of PKCS#7 signed data; nullopt (and why) when it is not
// signed indirect data of a known digest.
std::optional<IndirectData> ReadIndirectData(std::span<const uint8_t> pkcs7, std::string* why);

enum class Verdict : uint8_t {
  Unsigned,  // a PE image without a signature, or no PE image at all: not authenticated
  Failed,    // signed, but the signature does not hold or names no trusted signer
  Passed     // signed by (a chain to) a trusted certificate, digest matching
};
struct Result {
  Verdict verdict = Verdict::Unsigned;
  std::string reason;
  std::vector<uint8_t> sha256;  // the image digest (empty when no PE image)
};

// Judges `image` against the trusted certificates (DER X.509 each).
Result Verify(std::span<const uint8_t> image, const std::vector<std::span<const uint8_t>>& trusted);

}  // namespace standin::authenticode
