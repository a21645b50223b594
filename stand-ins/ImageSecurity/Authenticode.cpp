/*
 * Checks a PE image's embedded Authenticode signature against a list of DER certificates. Verify
 * drives the work: ParsePe finds the byte ranges, SignedDataOf cuts out the PKCS#7 blob,
 * ReadIndirectData extracts the digest the signer stated, and ImageDigest recomputes it from the
 * image. OpenSSL then checks the signature over the indirect data. Both halves are needed, since
 * the digest ties the image to the signed content and the signature ties that content to a
 * certificate. Later steps rely on the bounds ParsePe has proved.
 */
#include "Authenticode.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace standin::authenticode {

namespace {

// Little-endian reads with no range check of their own; callers must first establish that the
// bytes exist.
uint16_t U16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t U32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

// Stores the reason if the caller wants one. The result is there for the comma expressions below,
// which record a reason and return an empty value in one statement.
bool Fail(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return false;
}

constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr size_t kMaxSections = 96;
constexpr size_t kSecurityDirectory = 4;
constexpr size_t kSectionHeaderSize = 40;

// One DER element: single-byte tags, definite lengths of at most four bytes.
struct Tlv {
  uint8_t tag = 0;
  std::span<const uint8_t> content;
  size_t size = 0;  // header and content
};
// Reads the element at the front of `in` and ignores what follows, so callers compare or skip by
// `size`. For 30 82 01 0A the length takes two bytes: the content is 266 bytes, the header 4 and
// the size 270. Nothing is copied, so the content is valid only as long as the input.
std::optional<Tlv> ReadTlv(std::span<const uint8_t> in) {
  if (in.size() < 2) return std::nullopt;
  Tlv t;
  t.tag = in[0];
  if ((t.tag & 0x1F) == 0x1F) return std::nullopt;  // high tag numbers are not used here
  size_t header = 2;
  size_t length = in[1];
  if (length & 0x80) {
    const size_t n = length & 0x7F;
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;  // indefinite or oversized
    length = 0;
    for (size_t i = 0; i < n; ++i) length = length << 8 | in[2 + i];
    header += n;
  }
  // The header is known to fit by now, so the subtraction cannot wrap, whereas adding a large
  // length to it could on a 32-bit size_t.
  if (length > in.size() - header) return std::nullopt;
  t.content = in.subspan(header, length);
  t.size = header + length;
  return t;
}

// Ties an algorithm identifier to the name OpenSSL looks up and to the digest length that
// ReadIndirectData insists on.
struct DigestOid {
  const char* name;
  std::vector<uint8_t> oid;  // content octets of the OBJECT IDENTIFIER
  size_t size;
};
const std::vector<DigestOid>& DigestOids() {
  static const std::vector<DigestOid> oids = {
      {"SHA256", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, 32},
      {"SHA384", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, 48},
      {"SHA512", {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, 64},
      {"SHA1", {0x2B, 0x0E, 0x03, 0x02, 0x1A}, 20},
  };
  return oids;
}

// 1.3.6.1.4.1.311.2.1.4: the indirect-data content of a signed image.
constexpr uint8_t kIndirectDataOid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
// Frees the whole chain, so a BIO pushed below the owned one goes with it.
struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

Pkcs7Ptr DecodePkcs7(std::span<const uint8_t> der) {
  // The 16 MiB limit also keeps the cast to long in range.
  if (der.empty() || der.size() > (1u << 24)) return nullptr;
  // d2i moves the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  return Pkcs7Ptr(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

std::string OpenSslError() {
  // Takes the oldest queued error and drops the rest, so a later message cannot pick up leftovers.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no detail";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

}  // namespace

// Returns nothing for a malformed image. A misplaced certificate table is only noted in
// certProblem, so that Verify can still compute a digest before it reports the failure.
std::optional<PeLayout> ParsePe(std::span<const uint8_t> image, std::string* why) {
  PeLayout l;
  if (image.size() < 64 || image[0] != 'M' || image[1] != 'Z') return Fail(why, "no DOS header"), std::nullopt;
  const size_t pe = U32(image, 0x3C);
  // 24 bytes are the 4-byte signature and the 20-byte file header. Testing the offset first keeps
  // the subtraction from wrapping.
  if (pe > image.size() || image.size() - pe < 24) return Fail(why, "the PE header lies outside the image"), std::nullopt;
  if (std::memcmp(image.data() + pe, "PE\0\0", 4) != 0) return Fail(why, "no PE signature"), std::nullopt;
  const size_t sectionCount = U16(image, pe + 6);
  const size_t optionalSize = U16(image, pe + 20);
  const size_t opt = pe + 24;
  if (optionalSize > image.size() - opt) return Fail(why, "the optional header runs past the image"), std::nullopt;
  if (optionalSize < 2) return Fail(why, "no optional header"), std::nullopt;
  const uint16_t magic = U16(image, opt);
  if (magic != kMagicPe32 && magic != kMagicPe32Plus) return Fail(why, "unknown optional header magic"), std::nullopt;
  l.pe32plus = magic == kMagicPe32Plus;
  // PE32+ has wider fields, which puts the directory count and the directories 16 bytes further on
  // than in PE32.
  const size_t countAt = l.pe32plus ? 108 : 92;
  const size_t dirs = l.pe32plus ? 112 : 96;
  if (optionalSize < dirs) return Fail(why, "the optional header is too short"), std::nullopt;
  l.checksumOffset = opt + 64;
  l.sizeOfHeaders = U32(image, opt + 60);
  const size_t dirCount = U32(image, opt + countAt);
  // Dividing the room left avoids multiplying a count taken from the image. A PE32+ header of 240
  // bytes has room for (240 - 112) / 8 = 16 entries.
  if (dirCount > (optionalSize - dirs) / 8) return Fail(why, "data directories run past the optional header"), std::nullopt;
  if (sectionCount > kMaxSections) return Fail(why, "too many sections"), std::nullopt;
  const size_t sectionTable = opt + optionalSize;
  if (sectionCount * kSectionHeaderSize > image.size() - sectionTable) {
    return Fail(why, "the section table runs past the image"), std::nullopt;
  }
  // The entry exists only if the image declares at least five directories; otherwise
  // securityEntryOffset stays 0, which later code reads as no entry. Unlike the other directories,
  // this one holds a file offset and not a virtual address.
  if (dirCount > kSecurityDirectory) {
    l.securityEntryOffset = opt + dirs + 8 * kSecurityDirectory;
    l.certOffset = U32(image, l.securityEntryOffset);
    l.certSize = U32(image, l.securityEntryOffset + 4);
  }
  // The headers must reach past the last field the digest leaves out, or the ranges in ImageDigest
  // would run backwards.
  const size_t headerFloor = l.securityEntryOffset != 0 ? l.securityEntryOffset + 8 : l.checksumOffset + 4;
  if (l.sizeOfHeaders < headerFloor || l.sizeOfHeaders > image.size()) {
    return Fail(why, "SizeOfHeaders does not cover the headers or runs past the image"), std::nullopt;
  }
  size_t end = image.size();
  if (l.certSize != 0) {
    // The table must fill the image from its offset to the last byte. Bytes after it would be
    // neither hashed nor part of the signature.
    if (l.certOffset > image.size() || l.certSize != image.size() - l.certOffset) {
      l.certProblem = "the certificate table is not the end of the image";
    } else if (l.certOffset < l.sizeOfHeaders) {
      l.certProblem = "the certificate table overlaps the headers";
    }
  }
  if (!l.certProblem.empty()) {
    // With the table disowned, `end` stays at the image size and ImageDigest hashes the whole file
    // apart from the header fields it skips.
    l.certOffset = 0;
    l.certSize = 0;
  } else if (l.certSize != 0) {
    // Section data must stop where the certificates begin, since the table is left out of the
    // digest.
    end = l.certOffset;
  } else {
    l.certOffset = 0;
  }
  for (size_t i = 0; i < sectionCount; ++i) {
    const size_t h = sectionTable + i * kSectionHeaderSize;
    const size_t rawSize = U32(image, h + 16);
    const size_t rawAt = U32(image, h + 20);
    // Sections without file data, such as zero-filled ones, add nothing to the digest, and their
    // offset is not checked.
    if (rawSize == 0) continue;
    if (rawAt > end || rawSize > end - rawAt) {
      return Fail(why, "section " + std::to_string(i) + " runs past the image data"), std::nullopt;
    }
    l.sections.emplace_back(rawAt, rawSize);
  }
  // The digest takes sections in file order, which need not be the order of the section table.
  std::stable_sort(l.sections.begin(), l.sections.end());
  return l;
}

// Computes the Authenticode digest for a layout that ParsePe made from this same image. An unknown
// algorithm or a library failure gives an empty vector.
std::vector<uint8_t> ImageDigest(std::span<const uint8_t> image, const PeLayout& l, const char* algorithm) {
  const EVP_MD* md = EVP_get_digestbyname(algorithm);
  if (md == nullptr) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return {};
  auto add = [&](size_t from, size_t to) {
    if (to > from) EVP_DigestUpdate(ctx.get(), image.data() + from, to - from);
  };
  // The checksum (4 bytes) and the security directory entry (8 bytes) are skipped because signing
  // an image changes them; hashing them would make the digest depend on its own signature.
  add(0, l.checksumOffset);
  if (l.securityEntryOffset != 0) {
    add(l.checksumOffset + 4, l.securityEntryOffset);
    add(l.securityEntryOffset + 8, l.sizeOfHeaders);
  } else {
    add(l.checksumOffset + 4, l.sizeOfHeaders);
  }
  // Counts bytes hashed, not a position. Headers of 0x400 and sections of 0x200 and 0x600 give
  // 0xC00, so an image of 0xC10 bytes has its last 16 bytes hashed as trailing data.
  size_t hashed = l.sizeOfHeaders;
  for (const auto& [at, size] : l.sections) {
    add(at, at + size);
    hashed += size;
  }
  // The certificate table holds the signature itself and so stays outside the digest.
  const size_t end = l.certSize != 0 ? l.certOffset : image.size();
  if (hashed < end) add(hashed, end);
  std::vector<uint8_t> out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1) return {};
  out.resize(n);
  return out;
}

// Returns a view into `image`, valid only as long as the image is. Only the first entry of the
// table is read.
std::span<const uint8_t> SignedDataOf(std::span<const uint8_t> image, const PeLayout& l, std::string* why) {
  if (l.certSize == 0) return Fail(why, "no certificate table"), std::span<const uint8_t>{};
  if (l.certSize < 8) return Fail(why, "the certificate table is shorter than its header"), std::span<const uint8_t>{};
  const size_t length = U32(image, l.certOffset);
  const uint16_t revision = U16(image, l.certOffset + 4);
  const uint16_t type = U16(image, l.certOffset + 6);
  // The length includes the 8-byte entry header, so 8 is the least it can be; the table may be
  // longer than the entry.
  if (length < 8 || length > l.certSize) {
    return Fail(why, "the certificate entry's length does not fit the table"), std::span<const uint8_t>{};
  }
  if (revision != 0x0200 || type != 0x0002) {
    return Fail(why, "the certificate entry is not PKCS signed data of revision 2.0"), std::span<const uint8_t>{};
  }
  return image.subspan(l.certOffset + 8, length - 8);
}

// Extracts what the signer stated about the image: the digest, its algorithm and the exact bytes
// the signature covers. It does not check the signature, so the result means nothing until
// PKCS7_verify has passed.
std::optional<IndirectData> ReadIndirectData(std::span<const uint8_t> pkcs7, std::string* why) {
  Pkcs7Ptr p7 = DecodePkcs7(pkcs7);
  if (!p7) return Fail(why, "the signature is no PKCS#7 structure"), std::nullopt;
  if (!PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
    return Fail(why, "the signature is not signed data"), std::nullopt;
  }
  PKCS7* content = p7->d.sign->contents;
  unsigned char oid[32];
  const ASN1_OBJECT* type = content->type;
  // The first call only measures, so the encoding is known to fit `oid` before anything is
  // written.
  const int oidLength = type != nullptr ? i2d_ASN1_OBJECT(type, nullptr) : -1;
  if (oidLength <= 0 || oidLength > static_cast<int>(sizeof oid)) return Fail(why, "content of unknown type"), std::nullopt;
  // i2d advances the pointer it writes through, so a second one is used.
  unsigned char* w = oid;
  i2d_ASN1_OBJECT(type, &w);
  // The encoding starts with a tag and a length byte, so the 10 content bytes make 12 in all and
  // the comparison starts at offset 2.
  if (static_cast<size_t>(oidLength) != 2 + sizeof kIndirectDataOid ||
      std::memcmp(oid + 2, kIndirectDataOid, sizeof kIndirectDataOid) != 0) {
    return Fail(why, "the signed content is not image indirect data"), std::nullopt;
  }
  const ASN1_TYPE* other = content->d.other;
  if (other == nullptr || other->type != V_ASN1_SEQUENCE || other->value.sequence == nullptr) {
    return Fail(why, "the indirect data is not a sequence"), std::nullopt;
  }
  const std::span<const uint8_t> der(other->value.sequence->data,
                                     static_cast<size_t>(std::max(other->value.sequence->length, 0)));
  const auto outer = ReadTlv(der);
  // The sequence must fill its buffer exactly; trailing bytes are refused.
  if (!outer || outer->tag != 0x30 || outer->size != der.size()) {
    return Fail(why, "the indirect data is malformed"), std::nullopt;
  }
  IndirectData d;
  // Only the content is kept, because a PKCS#7 signature covers the content octets without the
  // outer tag and length.
  d.signedBytes.assign(outer->content.begin(), outer->content.end());
  const auto data = ReadTlv(outer->content);
  if (!data || data->tag != 0x30) return Fail(why, "the indirect data has no data field"), std::nullopt;
  // The digest follows the data field directly. If nothing is left, ReadTlv gets an empty span and
  // returns nothing.
  const auto info = ReadTlv(outer->content.subspan(data->size));
  if (!info || info->tag != 0x30) return Fail(why, "the indirect data has no digest"), std::nullopt;
  const auto algorithm = ReadTlv(info->content);
  if (!algorithm || algorithm->tag != 0x30) return Fail(why, "the digest has no algorithm"), std::nullopt;
  const auto oidTlv = ReadTlv(algorithm->content);
  if (!oidTlv || oidTlv->tag != 0x06) return Fail(why, "the digest algorithm is no object identifier"), std::nullopt;
  const DigestOid* known = nullptr;
  for (const auto& k : DigestOids()) {
    if (oidTlv->content.size() == k.oid.size() && std::equal(k.oid.begin(), k.oid.end(), oidTlv->content.begin())) {
      known = &k;
    }
  }
  if (known == nullptr) return Fail(why, "the digest algorithm is not supported"), std::nullopt;
  const auto value = ReadTlv(info->content.subspan(algorithm->size));
  // The length must suit the algorithm, 32 bytes for SHA256 for instance, so an accepted digest is
  // never empty.
  if (!value || value->tag != 0x04 || value->content.size() != known->size) {
    return Fail(why, "the digest value is malformed"), std::nullopt;
  }
  d.algorithm = known->name;
  d.digest.assign(value->content.begin(), value->content.end());
  return d;
}

// Runs the checks in order and stops at the first that fails, with its reason. An image that is no
// PE file or has no signature leaves the result's initial verdict in place; a signature that is
// present but unusable gives Failed.
Result Verify(std::span<const uint8_t> image, const std::vector<std::span<const uint8_t>>& trusted) {
  Result r;
  std::string why;
  const auto layout = ParsePe(image, &why);
  if (!layout) {
    r.reason = "not a PE image: " + why;
    return r;
  }
  // Computed before any signature check, so unsigned and badly signed images report their SHA256
  // too.
  r.sha256 = ImageDigest(image, *layout, "SHA256");
  if (!layout->certProblem.empty()) {
    r.verdict = Verdict::Failed;
    r.reason = layout->certProblem;
    return r;
  }
  if (layout->certSize == 0) {
    r.reason = "the image carries no signature";
    return r;
  }
  // Set ahead of the remaining checks, so each early return below counts as a failure.
  r.verdict = Verdict::Failed;
  const auto signedData = SignedDataOf(image, *layout, &why);
  if (signedData.empty()) {
    r.reason = why;
    return r;
  }
  const auto indirect = ReadIndirectData(signedData, &why);
  if (!indirect) {
    r.reason = why;
    return r;
  }
  // If hashing fails, ImageDigest returns an empty vector, which cannot equal the non-empty digest
  // and so ends up here as well.
  if (ImageDigest(image, *layout, indirect->algorithm.c_str()) != indirect->digest) {
    r.reason = "the image digest does not match the signed digest";
    return r;
  }
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) {
    r.reason = "out of memory";
    return r;
  }
  size_t anchors = 0;
  for (const auto& der : trusted) {
    // An entry that is empty, larger than 1 MiB or not a certificate is passed over, and the
    // others still count.
    if (der.empty() || der.size() > (1u << 20)) continue;
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // The store takes its own reference, so `cert` can free its own at the end of each round.
    if (cert && X509_STORE_add_cert(store.get(), cert.get()) == 1) ++anchors;
  }
  // Errors from skipped entries are dropped, so that a later failure message describes the
  // signature check.
  ERR_clear_error();
  if (anchors == 0) {
    r.reason = "no trusted certificate to check the signer against";
    return r;
  }
  // The anchor may be the signer itself or any certificate of its chain;
  // firmware has no trusted time, and code-signing certificates are not
  // mail certificates.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  // Decoded again because ReadIndirectData frees its own copy on return.
  Pkcs7Ptr p7 = DecodePkcs7(signedData);
  // The content reaches the check through a pass-through filter: handed a
  // bare memory buffer, the library copies it into a second buffer that it
  // does not free when the signed data names an unusable digest.
  std::unique_ptr<BIO, BioFree> content(BIO_new(BIO_f_null()));
  // The memory BIO reads signedBytes in place, so `indirect` must outlive the check.
  BIO* memory = BIO_new_mem_buf(indirect->signedBytes.data(), static_cast<int>(indirect->signedBytes.size()));
  if (!p7 || !content || memory == nullptr) {
    // The memory BIO has no owner until it is pushed, so this path frees it by hand; freeing null
    // does nothing.
    BIO_free(memory);
    r.reason = "out of memory";
    return r;
  }
  BIO_push(content.get(), memory);
  // The content is passed in separately because it is a sequence and not plain data. The signer's
  // certificate comes from the signature itself, and PKCS7_BINARY keeps the bytes from being
  // treated as text.
  if (PKCS7_verify(p7.get(), nullptr, store.get(), content.get(), nullptr, PKCS7_BINARY) != 1) {
    r.reason = "the signature does not verify against a trusted certificate: " + OpenSslError();
    ERR_clear_error();
    return r;
  }
  ERR_clear_error();
  // The only place that sets Passed, reached after both the digest and the signature have matched.
  r.verdict = Verdict::Passed;
  r.reason = "signed by a trusted certificate";
  return r;
}

}  // namespace standin::authenticode
