// Fuzzes the PE signature reader: PE headers and the certificate table, the
// image digest, the PKCS#7 signed data and its indirect-data content, and
// the whole check, trusting the certificates the input itself carries (so
// inputs grown from the signed seeds reach the signature check).
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Authenticode.h"

using namespace standin::authenticode;

// OpenSSL builds tables and per-thread error state on first use; doing that
// once here keeps those first-use allocations out of the leak checks of the
// inputs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  for (const char* md : {"SHA1", "SHA256", "SHA384", "SHA512"}) (void)EVP_get_digestbyname(md);
  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  const unsigned char* p = junk;
  PKCS7_free(d2i_PKCS7(nullptr, &p, sizeof junk));
  p = junk;
  X509_free(d2i_X509(nullptr, &p, sizeof junk));
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> image(data, size);
  std::string why;
  const auto layout = ParsePe(image, &why);
  std::vector<std::vector<uint8_t>> certs;
  if (layout) {
    (void)ImageDigest(image, *layout, "SHA256");
    const auto signedData = SignedDataOf(image, *layout, &why);
    if (!signedData.empty()) {
      (void)ReadIndirectData(signedData, &why);
      const unsigned char* p = signedData.data();
      if (PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(signedData.size()))) {
        if (PKCS7_type_is_signed(p7) && p7->d.sign != nullptr && p7->d.sign->cert != nullptr) {
          for (int i = 0; i < sk_X509_num(p7->d.sign->cert) && i < 4; ++i) {
            X509* x = sk_X509_value(p7->d.sign->cert, i);
            const int n = i2d_X509(x, nullptr);
            if (n <= 0) continue;
            std::vector<uint8_t> der(static_cast<size_t>(n));
            unsigned char* w = der.data();
            i2d_X509(x, &w);
            certs.push_back(std::move(der));
          }
        }
        PKCS7_free(p7);
      }
    }
  }
  std::vector<std::span<const uint8_t>> trusted(certs.begin(), certs.end());
  const Result r = Verify(image, trusted);
  if (r.verdict == Verdict::Passed && r.sha256.size() != 32) __builtin_trap();
  return 0;
}
