/*
 * Builds small PE images, makes RSA keys with certificates, and signs images by appending a
 * certificate table. SignPeImage has the layout and the digest computed by the same ParsePe and
 * ImageDigest the checking side offers, wraps the digest in indirect-data DER, lets OpenSSL sign
 * it as PKCS#7 and writes the result behind the image. SigningKey::Generate must run first, since
 * signing and certificate export read the key state it fills. Failures that are checked are thrown
 * as std::runtime_error.
 */
#include "ImageSigner.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <stdexcept>

#include "Authenticode.h"

namespace standin::signing {

// Owns both OpenSSL objects. Copies of a SigningKey share one State, so they are freed when the
// last copy goes.
struct SigningKey::State {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~State() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

namespace {

// The Put helpers store little-endian, as PE headers and signature lists need: 0x8664 becomes 64
// 86. They do not check bounds, so the caller must have sized the buffer.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("signing: ") + what);
}

// DER of one element with a definite length.
std::vector<uint8_t> Der(uint8_t tag, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Returns only the OID's content bytes; Der adds tag and length. The last return serves "SHA256"
// and also any name not listed.
std::vector<uint8_t> DigestOid(const std::string& name) {
  if (name == "SHA1") return {0x2B, 0x0E, 0x03, 0x02, 0x1A};
  if (name == "SHA384") return {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
  if (name == "SHA512") return {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
  return {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
}

// The indirect-data content naming the image digest:
// SEQUENCE { SEQUENCE { PE-image-data OID, SEQUENCE { flags, file } },
//            SEQUENCE { SEQUENCE { digest OID, NULL }, OCTET STRING digest } }
std::vector<uint8_t> IndirectData(const std::string& algorithm, const std::vector<uint8_t>& digest) {
  const std::vector<uint8_t> peImageDataOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x0F};
  const std::vector<uint8_t> peImageData = Cat({Der(0x03, {0x00}), Der(0xA0, Der(0xA2, Der(0x80, {})))});
  const auto data = Der(0x30, Cat({Der(0x06, peImageDataOid), Der(0x30, peImageData)}));
  const auto digestInfo = Der(0x30, Cat({Der(0x30, Cat({Der(0x06, DigestOid(algorithm)), Der(0x05, {})})), Der(0x04, digest)}));
  return Der(0x30, Cat({data, digestInfo}));
}

}  // namespace

// Lays out headers in the first 0x200 bytes and the section's raw data right behind them, so the
// file has no gap. The section header starts at 0x148 and its 40 bytes still fit. Fields not
// written stay zero, among them the security directory entry, which is what makes the image
// unsigned.
std::vector<uint8_t> MakePeImage(std::string_view payload, uint16_t subsystem) {
  constexpr size_t kPe = 0x40, kOpt = kPe + 24, kOptSize = 240, kSection = kOpt + kOptSize;
  constexpr size_t kFileAlign = 0x200, kSectionAlign = 0x1000;
  // Rounds up to the file alignment and gives an empty payload one block: 0 and 5 bytes both give
  // 512, 513 bytes give 1024.
  const size_t raw = (payload.size() + kFileAlign - 1) / kFileAlign * kFileAlign + (payload.empty() ? kFileAlign : 0);
  std::vector<uint8_t> b(kFileAlign + raw, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, kPe);
  std::memcpy(&b[kPe], "PE\0\0", 4);
  Put16(b, kPe + 4, 0x8664);         // machine x64
  Put16(b, kPe + 6, 1);              // sections
  Put16(b, kPe + 20, kOptSize);
  Put16(b, kPe + 22, 0x0022);        // executable, large addresses
  Put16(b, kOpt, 0x20B);             // PE32+
  Put32(b, kOpt + 4, static_cast<uint32_t>(raw));  // SizeOfCode
  Put32(b, kOpt + 16, kSectionAlign);              // AddressOfEntryPoint
  Put32(b, kOpt + 20, kSectionAlign);              // BaseOfCode
  Put64(b, kOpt + 24, 0x10000000);                 // ImageBase
  Put32(b, kOpt + 32, kSectionAlign);
  Put32(b, kOpt + 36, kFileAlign);
  // In memory the headers take the first page and the section starts at the next, so 512 raw bytes
  // give a SizeOfImage of 0x2000.
  const size_t virtualSize = (raw + kSectionAlign - 1) / kSectionAlign * kSectionAlign;
  Put32(b, kOpt + 56, static_cast<uint32_t>(kSectionAlign + virtualSize));  // SizeOfImage
  Put32(b, kOpt + 60, kFileAlign);                                          // SizeOfHeaders
  Put16(b, kOpt + 68, subsystem);
  // Sixteen directories of 8 bytes after the 112 fixed bytes make up the 240 of kOptSize; changing
  // one means changing the other.
  Put32(b, kOpt + 108, 16);  // NumberOfRvaAndSizes
  std::memcpy(&b[kSection], ".text\0\0\0", 8);
  Put32(b, kSection + 8, static_cast<uint32_t>(payload.size()));
  Put32(b, kSection + 12, kSectionAlign);
  Put32(b, kSection + 16, static_cast<uint32_t>(raw));
  Put32(b, kSection + 20, kFileAlign);
  Put32(b, kSection + 36, 0x60000020);  // code, execute, read
  std::memcpy(&b[kFileAlign], payload.data(), payload.size());
  return b;
}

// Without an issuer the certificate signs itself and is a CA; with one it is a code-signing
// certificate that is no CA, so it is not fit to issue further ones.
SigningKey SigningKey::Generate(const std::string& commonName, const SigningKey* issuer) {
  SigningKey k;
  k.state = std::make_shared<State>();
  k.state->key = EVP_RSA_gen(2048);
  Check(k.state->key != nullptr, "key generation");
  X509* cert = X509_new();
  Check(cert != nullptr, "certificate");
  k.state->cert = cert;
  // The stored value 2 means X.509 version 3, which the extensions below require.
  X509_set_version(cert, 2);
  static long serial = 1;
  // A PKCS#7 signer is identified by issuer name and serial number, so certificates from the same
  // issuer need different serials.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 365);
  X509_set_pubkey(cert, k.state->key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509* signerCert = issuer != nullptr ? issuer->state->cert : cert;
  EVP_PKEY* signerKey = issuer != nullptr ? issuer->state->key : k.state->key;
  // The subject must be filled in by now, because a self-signed certificate copies its own subject
  // as issuer.
  X509_set_issuer_name(cert, X509_get_subject_name(signerCert));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signerCert, cert, nullptr, nullptr, 0);
  const char* constraints = issuer == nullptr ? "critical,CA:TRUE" : "critical,CA:FALSE";
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, constraints)) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (issuer != nullptr) {
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, "codeSigning")) {
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  // Comes last because the signature covers the fields and extensions set above. X509_sign returns
  // the signature's length, hence the test for above zero.
  Check(X509_sign(cert, signerKey, EVP_sha256()) > 0, "certificate signature");
  return k;
}

std::vector<uint8_t> SigningKey::CertificateDer() const {
  // The first call only measures. The second writes and moves its pointer past the end, so it gets
  // a copy of the pointer.
  const int n = i2d_X509(state->cert, nullptr);
  Check(n > 0, "certificate encoding");
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(state->cert, &p);
  return out;
}

std::vector<uint8_t> SignPeImage(std::vector<uint8_t> image, const SigningKey& key, const char* digest,
                                 const std::vector<const SigningKey*>& chain) {
  // Padding comes before hashing because the digest covers data behind the sections, and so the
  // certificate table starts on a multiple of 8: 1021 bytes become 1024.
  image.resize((image.size() + 7) / 8 * 8, 0);
  std::string why;
  auto layout = authenticode::ParsePe(image, &why);
  // An image that already carries a certificate table is refused, so signatures do not stack.
  Check(layout.has_value() && layout->securityEntryOffset != 0 && layout->certSize == 0, "an unsigned PE image");
  const auto content = IndirectData(digest, authenticode::ImageDigest(image, *layout, digest));

  PKCS7* p7 = PKCS7_new();
  Check(p7 != nullptr && PKCS7_set_type(p7, NID_pkcs7_signed) == 1, "signed data");
  const EVP_MD* md = EVP_get_digestbyname(digest);
  PKCS7_SIGNER_INFO* si = PKCS7_add_signature(p7, key.state->cert, key.state->key, md);
  Check(si != nullptr, "signer");
  ASN1_OBJECT* indirectOid = OBJ_txt2obj("1.3.6.1.4.1.311.2.1.4", 1);
  // The content type is a signed attribute and must name the indirect data, although the content
  // is plain data while signing. The attribute takes ownership of its object, so it gets a
  // duplicate; the original goes to the inner content later.
  PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_dup(indirectOid));
  PKCS7_add_certificate(p7, key.state->cert);
  for (const SigningKey* c : chain) PKCS7_add_certificate(p7, c->state->cert);
  PKCS7_content_new(p7, NID_pkcs7_data);
  // The signer's message digest covers the content without its own header.
  size_t header = 2;
  // A long-form length adds as many bytes as its low seven bits say: 81 gives a header of 3. The
  // 78-byte SHA-256 content has the short form, so 76 bytes are hashed.
  if (content[1] & 0x80) header += content[1] & 0x7F;
  BIO* bio = PKCS7_dataInit(p7, nullptr);
  Check(bio != nullptr, "data init");
  BIO_write(bio, content.data() + header, static_cast<int>(content.size() - header));
  BIO_flush(bio);
  // With signed attributes present, OpenSSL stores the content's digest as one of them and signs
  // the attributes. That is why the content can be exchanged afterwards without breaking the
  // signature.
  Check(PKCS7_dataFinal(p7, bio) == 1, "signature");
  BIO_free_all(bio);
  // Then the content becomes the indirect data itself.
  PKCS7* inner = PKCS7_new();
  // Ownership passes to `inner` and then to `p7`, so the single PKCS7_free below releases the OID
  // and the sequence too.
  inner->type = indirectOid;
  inner->d.other = ASN1_TYPE_new();
  ASN1_STRING* sequence = ASN1_STRING_new();
  // Here the full DER goes in, tag and length included, unlike the bytes hashed above.
  ASN1_STRING_set(sequence, content.data(), static_cast<int>(content.size()));
  ASN1_TYPE_set(inner->d.other, V_ASN1_SEQUENCE, sequence);
  Check(PKCS7_set_content(p7, inner) == 1, "content");

  const int n = i2d_PKCS7(p7, nullptr);
  Check(n > 0, "encoding");
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_PKCS7(p7, &p);
  PKCS7_free(p7);

  // The entry is rounded up to 8 but its header keeps the exact length: 1501 bytes of DER give a
  // length of 1509 and an entry of 1512, the size the directory names.
  const size_t entry = (8 + der.size() + 7) / 8 * 8;
  const size_t at = image.size();
  image.resize(at + entry, 0);
  Put32(image, at, static_cast<uint32_t>(8 + der.size()));
  Put16(image, at + 4, 0x0200);
  Put16(image, at + 6, 0x0002);
  std::memcpy(&image[at + 8], der.data(), der.size());
  // The offset read before the image grew still holds, as bytes were only appended. The digest
  // skips this directory entry, so filling it in now does not change what was signed.
  Put32(image, layout->securityEntryOffset, static_cast<uint32_t>(at));
  Put32(image, layout->securityEntryOffset + 4, static_cast<uint32_t>(entry));
  return image;
}

std::vector<uint8_t> X509SignatureList(const std::vector<uint8_t>& certificate, const uint8_t (&owner)[16]) {
  // SignatureType, SignatureListSize, SignatureHeaderSize, SignatureSize,
  // then the one entry: owner and certificate.
  static const uint8_t kX509[16] = {0xA1, 0x59, 0xC0, 0xA5, 0xE4, 0x94, 0xA7, 0x4A,
                                    0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72};
  // An 800-byte certificate gives a list of 844 bytes with one entry of 816. SignatureHeaderSize
  // at offset 20 stays zero, so the entry follows the 28-byte header directly.
  std::vector<uint8_t> out(28 + 16 + certificate.size(), 0);
  std::memcpy(out.data(), kX509, 16);
  Put32(out, 16, static_cast<uint32_t>(out.size()));
  Put32(out, 24, static_cast<uint32_t>(16 + certificate.size()));
  std::memcpy(out.data() + 28, owner, 16);
  std::memcpy(out.data() + 44, certificate.data(), certificate.size());
  return out;
}

}  // namespace standin::signing
