// Signing of PE images for the board's tests and scenarios: small PE32+ EFI
// images, keys and certificates made at run time (no key is stored in the
// tree), and signatures in the form the image-security layer checks (PKCS#7
// signed indirect data in the image's certificate table).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace standin::signing {

// EFI subsystems of the images made here.
inline constexpr uint16_t kEfiApplication = 10;
inline constexpr uint16_t kEfiBootDriver = 11;

// A PE32+ (x64) image with one code section holding `payload` (so two
// payloads give two images), for the given EFI subsystem.
std::vector<uint8_t> MakePeImage(std::string_view payload, uint16_t subsystem = kEfiApplication);

// A key pair and its X.509 certificate: self-signed, or issued by another key.
class SigningKey {
 public:
  static SigningKey Generate(const std::string& commonName, const SigningKey* issuer = nullptr);
  // The certificate (DER).
  std::vector<uint8_t> CertificateDer() const;

  struct State;
  std::shared_ptr<State> state;
};

// The image signed by `key`: padded to 8 bytes, the certificate table (one
// PKCS signed-data entry) appended and named by the security directory.
// `chain` certificates go into the signature besides the signer's.
// The checksum field is left as it is (the digest skips it).
std::vector<uint8_t> SignPeImage(std::vector<uint8_t> image, const SigningKey& key, const char* digest = "SHA256",
                                 const std::vector<const SigningKey*>& chain = {});

// One X.509 signature list holding `certificate` (DER) under `owner`, the
// form of "SecureFlashCertData".
std::vector<uint8_t> X509SignatureList(const std::vector<uint8_t>& certificate, const uint8_t (&owner)[16]);

}  // namespace standin::signing
