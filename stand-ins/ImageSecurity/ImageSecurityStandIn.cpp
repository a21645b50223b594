/*
 * Answers the DXE core's question whether an image may run, and keeps a growing table of the
 * answers in boot-services memory. StartDxe publishes the protocol and remembers the core; from
 * then on a call enters at FileAuthentication and goes on to Judge, which reads the variables, has
 * Verify check the bytes and hands the outcome to Append. The table pointer and size last for one
 * boot and are dropped by EndBoot, while the list of judgements keeps growing across boots.
 * ReadTable parses the byte layout that Append writes, so the two must change together.
 */
#include "ImageSecurityStandIn.h"

#include <Guid/SecureFlash.h>

#include <cstring>

#include "Authenticode.h"

namespace standin {

namespace {

// The services take plain EFI_GUID pointers and the macros are only brace initialisers, so each
// GUID needs a named, non-const object.
EFI_GUID gSecurity2 = EFI_SECURITY2_ARCH_PROTOCOL_GUID;
EFI_GUID gImageSecurityDatabase = EFI_IMAGE_SECURITY_DATABASE_GUID;
EFI_GUID gFlashToolVariable = FLASH_TOOL_VARIABLE_GUID;
EFI_GUID gCertX509 = EFI_CERT_X509_GUID;
EFI_GUID gCertSha256 = EFI_CERT_SHA256_GUID;

constexpr size_t kMaxPathBytes = 4096;
constexpr size_t kMaxCertData = 64 * 1024;

// Bytes of a device path up to and with its end node; 0 when it has none
// within the bound or a node is malformed.
size_t PathSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // The length is little-endian at bytes 2 and 3 of a node. One below 4 could not even hold the
  // node header, and a length of 0 would leave the loop standing still, so both end the walk with
  // 0.
  if (path == nullptr) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(path);
  size_t at = 0;
  while (at + 4 <= kMaxPathBytes) {
    const size_t length = static_cast<size_t>(p[at + 2] | p[at + 3] << 8);
    if (length < 4 || at + length > kMaxPathBytes) return 0;
    if (p[at] == END_DEVICE_PATH_TYPE && p[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return at + length;
    at += length;
  }
  return 0;
}

// The last file-path node's name.
std::u16string FileName(const EFI_DEVICE_PATH_PROTOCOL* path, size_t size) {
  // Relies on PathSize having accepted the path: node lengths are not checked again here. A later
  // file-path node replaces the name of an earlier one. The text ends at a zero character or at
  // the node's end, and an odd last byte is ignored.
  std::u16string name;
  const auto* p = reinterpret_cast<const uint8_t*>(path);
  for (size_t at = 0; at + 4 <= size;) {
    const size_t length = static_cast<size_t>(p[at + 2] | p[at + 3] << 8);
    if (p[at] == MEDIA_DEVICE_PATH && p[at + 1] == MEDIA_FILEPATH_DP && length > 4) {
      name.clear();
      for (size_t i = at + 4; i + 1 < at + length; i += 2) {
        const char16_t c = static_cast<char16_t>(p[i] | p[i + 1] << 8);
        if (c == 0) break;
        name.push_back(c);
      }
    }
    at += length;
  }
  return name;
}

}  // namespace

// The record lives inside this object, so the interface pointer handed out stays good only as long
// as the object does.
ImageSecurityStandIn::ImageSecurityStandIn() {
  record_.protocol.FileAuthentication = FileAuthentication;
  record_.owner = this;
}

ImageSecurityStandIn::~ImageSecurityStandIn() = default;

// A null handle makes InstallProtocol create a new one. The table fields are reset too, so the
// first image judged in this boot starts a fresh table.
void ImageSecurityStandIn::StartDxe(cores::BootContext& ctx) {
  dxe_ = ctx.dxe;
  handle_ = nullptr;
  table_ = nullptr;
  tableSize_ = 0;
  dxe_->InstallProtocol(&handle_, &gSecurity2, &record_.protocol);
}

// The table is only forgotten, not freed. With dxe_ null, Judge returns at once and touches
// neither variables nor table.
void ImageSecurityStandIn::EndBoot() {
  dxe_ = nullptr;
  handle_ = nullptr;
  table_ = nullptr;
  tableSize_ = 0;
}

EFI_STATUS EFIAPI ImageSecurityStandIn::FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL* This,
                                                           const EFI_DEVICE_PATH_PROTOCOL* file, void* buffer,
                                                           UINTN size, BOOLEAN bootPolicy) {
  (void)bootPolicy;
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto* record = reinterpret_cast<const Record*>(This);
  return record->owner->Judge(file, buffer, size);
}

// Only the status counts, not the value: a variable holding 0 still turns the mode on, and so does
// one longer than a byte, which yields EFI_BUFFER_TOO_SMALL.
bool ImageSecurityStandIn::SetupMode() const {
  UINT8 value = 0;
  UINTN size = sizeof value;
  const EFI_STATUS s = dxe_->RuntimeServices()->GetVariable(const_cast<CHAR16*>(SECURE_FLASH_SETUP_MODE_NAME),
                                                            &gFlashToolVariable, nullptr, &size, &value);
  // Only a variable that is surely absent lets images through unjudged.
  return s != EFI_NOT_FOUND;
}

// Gives the DER certificates in variable order, or none with the cause in `why`. A malformed list
// discards those already collected, so a damaged variable is never used in part. Data beyond
// kMaxCertData fails the read and counts as unreadable.
std::vector<std::vector<uint8_t>> ImageSecurityStandIn::TrustedCertificates(std::string* why) const {
  std::vector<std::vector<uint8_t>> certs;
  std::vector<uint8_t> data(kMaxCertData);
  UINTN size = data.size();
  const EFI_STATUS s = dxe_->RuntimeServices()->GetVariable(const_cast<CHAR16*>(SECURE_FLASH_CERT_DATA_NAME),
                                                            &gFlashToolVariable, nullptr, &size, data.data());
  if (EFI_ERROR(s)) {
    *why = s == EFI_NOT_FOUND ? "no certificate is offered" : "the certificate variable cannot be read";
    return certs;
  }
  data.resize(size);
  // Signature lists, one after the other; X.509 lists give certificates.
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < sizeof(EFI_SIGNATURE_LIST)) {
      *why = "the certificate variable ends inside a signature list header";
      return {};
    }
    EFI_SIGNATURE_LIST list;
    std::memcpy(&list, &data[at], sizeof list);
    const size_t listSize = list.SignatureListSize;
    const size_t headerSize = list.SignatureHeaderSize;
    const size_t entrySize = list.SignatureSize;
    // The order matters: listSize is proved to hold the header before it is subtracted from, and
    // entrySize is proved above 16 before it divides. With listSize 844, headerSize 0 and
    // entrySize 816, 844 - 28 leaves 816, exactly one entry.
    if (listSize < sizeof list || listSize > data.size() - at || headerSize > listSize - sizeof list ||
        entrySize <= sizeof(EFI_GUID) || (listSize - sizeof list - headerSize) % entrySize != 0) {
      *why = "a signature list of the certificate variable is malformed";
      return {};
    }
    if (std::memcmp(&list.SignatureType, &gCertX509, sizeof(EFI_GUID)) == 0) {
      // An entry is an owner GUID followed by the certificate, so the first 16 bytes are skipped.
      // Lists of other types are passed over without an error.
      for (size_t e = at + sizeof list + headerSize; e < at + listSize; e += entrySize) {
        certs.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(e + sizeof(EFI_GUID)),
                           data.begin() + static_cast<std::ptrdiff_t>(e + entrySize));
      }
    }
    at += listSize;
  }
  if (certs.empty()) *why = "the certificate variable holds no X.509 certificate";
  return certs;
}

// Turns one image into a status, a table record and a judgement. A missing or malformed path does
// not affect the verdict; it only leaves the name empty and the recorded path an end node.
EFI_STATUS ImageSecurityStandIn::Judge(const EFI_DEVICE_PATH_PROTOCOL* file, const void* buffer, UINTN size) {
  if (dxe_ == nullptr) return EFI_SUCCESS;
  if (!SetupMode()) return EFI_SUCCESS;
  Judgement j;
  const size_t pathSize = PathSize(file);
  if (pathSize != 0) j.name = FileName(file, pathSize);
  std::vector<uint8_t> sha256;
  if (buffer == nullptr || size == 0) {
    j.action = EFI_IMAGE_EXECUTION_AUTH_UNTESTED;
    j.reason = "no image bytes to check";
  } else {
    const std::span<const uint8_t> image(static_cast<const uint8_t*>(buffer), size);
    std::string why;
    const auto certs = TrustedCertificates(&why);
    // These spans point into `certs`, which must stay alive and unchanged until Verify returns.
    std::vector<std::span<const uint8_t>> trusted(certs.begin(), certs.end());
    const auto r = authenticode::Verify(image, trusted);
    sha256 = r.sha256;
    switch (r.verdict) {
      case authenticode::Verdict::Unsigned:
        j.action = EFI_IMAGE_EXECUTION_AUTH_UNTESTED;
        j.reason = r.reason;
        break;
      case authenticode::Verdict::Failed:
        j.action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
        // Without certificates, the cause found while reading the variable says more than the
        // verifier's reason.
        j.reason = certs.empty() ? why : r.reason;
        break;
      case authenticode::Verdict::Passed:
        j.action = EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED;
        j.reason = r.reason;
        break;
    }
  }
  // Only a passed signature loads; untested and failed images get the same refusal and differ in
  // the recorded action.
  j.status = j.action == EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
  Append(j, pathSize != 0 ? file : nullptr, sha256);
  judgements_.push_back(j);
  return j.status;
}

// Builds one record, then replaces the table by a copy that is longer by that record. The first 8
// bytes are reserved for action and size, filled in once the length is known. If memory or
// installation fails, the record is left out, but Judge still adds the judgement to its list.
void ImageSecurityStandIn::Append(const Judgement& j, const EFI_DEVICE_PATH_PROTOCOL* file,
                                  const std::vector<uint8_t>& sha256) {
  // The record: action, size, name, device path (the end node alone when the
  // image came from a buffer), the image's SHA-256 as a signature list.
  std::vector<uint8_t> rec(8);
  // The terminator is written even for an empty name, which then takes two zero bytes.
  for (char16_t c : j.name + u'\0') {
    rec.push_back(static_cast<uint8_t>(c));
    rec.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (file != nullptr) {
    const auto* p = reinterpret_cast<const uint8_t*>(file);
    rec.insert(rec.end(), p, p + PathSize(file));
  } else {
    rec.insert(rec.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  }
  if (sha256.size() == 32) {
    EFI_SIGNATURE_LIST list{};
    list.SignatureType = gCertSha256;
    list.SignatureListSize = static_cast<UINT32>(sizeof list + sizeof(EFI_GUID) + sha256.size());
    list.SignatureHeaderSize = 0;
    list.SignatureSize = static_cast<UINT32>(sizeof(EFI_GUID) + sha256.size());
    const auto* l = reinterpret_cast<const uint8_t*>(&list);
    rec.insert(rec.end(), l, l + sizeof list);
    rec.insert(rec.end(), sizeof(EFI_GUID), 0);  // owner: none
    rec.insert(rec.end(), sha256.begin(), sha256.end());
  }
  const UINT32 action = j.action;
  // The size counts its own 8-byte head: a one-letter name (4), an end node (4) and a SHA-256 list
  // (28 + 16 + 32) give 92.
  const UINT32 infoSize = static_cast<UINT32>(rec.size());
  std::memcpy(&rec[0], &action, 4);
  std::memcpy(&rec[4], &infoSize, 4);

  EFI_BOOT_SERVICES* bs = dxe_->BootServices();
  const size_t header = sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE);
  const size_t oldSize = table_ != nullptr ? tableSize_ : header;
  void* table = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, oldSize + rec.size(), &table))) return;
  auto* bytes = static_cast<uint8_t*>(table);
  if (table_ != nullptr) {
    std::memcpy(bytes, table_, oldSize);
  } else {
    // A zeroed header makes the count start at 0, so the increment below is right for the first
    // record as well as for later ones.
    std::memset(bytes, 0, header);
  }
  std::memcpy(bytes + oldSize, rec.data(), rec.size());
  static_cast<EFI_IMAGE_EXECUTION_INFO_TABLE*>(table)->NumberOfImages += 1;
  if (EFI_ERROR(bs->InstallConfigurationTable(&gImageSecurityDatabase, table))) {
    bs->FreePool(table);
    return;
  }
  // The old table is freed only after the configuration table points to the new one; until then
  // the system still refers to it.
  if (table_ != nullptr) bs->FreePool(table_);
  table_ = table;
  tableSize_ = oldSize + rec.size();
}

// `maxSize` is an upper bound, so bytes behind the last record are ignored. On false, `records`
// keeps those read before the malformed one.
bool ImageSecurityStandIn::ReadTable(const void* table, size_t maxSize, std::vector<TableRecord>* records) {
  records->clear();
  if (table == nullptr || maxSize < sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE)) return false;
  const auto* bytes = static_cast<const uint8_t*>(table);
  UINTN count = 0;
  std::memcpy(&count, bytes, sizeof count);
  size_t at = sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE);
  for (UINTN i = 0; i < count; ++i) {
    if (maxSize - at < 8) return false;
    UINT32 action = 0, infoSize = 0;
    std::memcpy(&action, bytes + at, 4);
    std::memcpy(&infoSize, bytes + at + 4, 4);
    // Keeps `at` within maxSize, so the subtractions here cannot wrap, and a huge count soon runs
    // out of bytes instead of looping on.
    if (infoSize < 8 || infoSize > maxSize - at) return false;
    TableRecord r;
    r.action = action;
    size_t p = at + 8;
    const size_t end = at + infoSize;
    for (;;) {
      if (end - p < 2) return false;
      const char16_t c = static_cast<char16_t>(bytes[p] | bytes[p + 1] << 8);
      p += 2;
      if (c == 0) break;
      r.name.push_back(c);
    }
    for (;;) {
      if (end - p < 4) return false;
      const size_t length = static_cast<size_t>(bytes[p + 2] | bytes[p + 3] << 8);
      if (length < 4 || length > end - p) return false;
      const bool last = bytes[p] == END_DEVICE_PATH_TYPE && bytes[p + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
      r.devicePath.insert(r.devicePath.end(), bytes + p, bytes + p + length);
      p += length;
      if (last) break;
    }
    // Whatever follows the end node belongs to the signature; nothing left means an empty one.
    r.signature.assign(bytes + p, bytes + end);
    records->push_back(std::move(r));
    at = end;
  }
  return true;
}

}  // namespace standin
