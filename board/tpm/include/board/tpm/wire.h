// TPM command and response wire format (big-endian), for host code that
// talks to the TPM model: the model's host side channel and presets, the
// register-level driver of tests and benchmarks, and host stand-ins.
//
// Both TPM families share the header: UINT16 tag at 0, UINT32 paramSize
// (whole length, header included) at 2, UINT32 ordinal (command) or return
// code (response) at 6.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace board::tpm::wire {

constexpr size_t kHeaderSize = 10;

// ---- TPM 1.2 ----
constexpr uint16_t kTagRquCommand = 0x00C1;
constexpr uint16_t kTagRquAuth1Command = 0x00C2;
constexpr uint16_t kTagRquAuth2Command = 0x00C3;
constexpr uint16_t kTagRspCommand = 0x00C4;
constexpr uint16_t kTagRspAuth1Command = 0x00C5;
constexpr uint16_t kTagRspAuth2Command = 0x00C6;

constexpr uint32_t kOrdOiap = 0x0A;
constexpr uint32_t kOrdTakeOwnership = 0x0D;
constexpr uint32_t kOrdExtend = 0x14;
constexpr uint32_t kOrdPcrRead = 0x15;
constexpr uint32_t kOrdSaveState = 0x98;
constexpr uint32_t kOrdStartup = 0x99;
constexpr uint32_t kOrdContinueSelfTest = 0x53;
constexpr uint32_t kOrdForceClear = 0x5D;
constexpr uint32_t kOrdGetCapability = 0x65;
constexpr uint32_t kOrdPhysicalEnable = 0x6F;
constexpr uint32_t kOrdPhysicalDisable = 0x70;
constexpr uint32_t kOrdSetOwnerInstall = 0x71;
constexpr uint32_t kOrdPhysicalSetDeactivated = 0x72;
constexpr uint32_t kOrdCreateEndorsementKeyPair = 0x78;
constexpr uint32_t kOrdReadPubek = 0x7C;
constexpr uint32_t kOrdTscPhysicalPresence = 0x4000000A;

constexpr uint16_t kStClear = 1;
constexpr uint16_t kStState = 2;

constexpr uint32_t kCapFlag = 4;
constexpr uint32_t kCapProperty = 5;
constexpr uint32_t kCapFlagPermanent = 0x108;
constexpr uint32_t kCapFlagVolatile = 0x109;
constexpr uint32_t kCapPropOwner = 0x111;

// TSC_PhysicalPresence bits.
constexpr uint16_t kPpLock = 0x0004;
constexpr uint16_t kPpPresent = 0x0008;
constexpr uint16_t kPpNotPresent = 0x0010;
constexpr uint16_t kPpCmdEnable = 0x0020;
constexpr uint16_t kPpHwEnable = 0x0040;
constexpr uint16_t kPpLifetimeLock = 0x0080;
constexpr uint16_t kPpCmdDisable = 0x0100;

// Return codes.
constexpr uint32_t kTpm12Success = 0;
constexpr uint32_t kTpm12BadPresence = 0x2D;
constexpr uint32_t kTpm12InvalidPostInit = 0x26;
constexpr uint32_t kTpm12Fail = 0x09;

// Byte offsets of TPM_PERMANENT_FLAGS fields in a TPM_GetCapability(FLAG,
// PERMANENT) response (header, respSize, structure tag, then the flags).
constexpr size_t kPermDisable = 16;
constexpr size_t kPermOwnership = 17;
constexpr size_t kPermDeactivated = 18;
constexpr size_t kPermLifetimeLock = 22;
constexpr size_t kPermHwEnable = 23;
constexpr size_t kPermCmdEnable = 24;
// TPM_STCLEAR_FLAGS in a TPM_GetCapability(FLAG, VOLATILE) response.
constexpr size_t kVolDeactivated = 16;
constexpr size_t kVolPhysicalPresence = 18;
constexpr size_t kVolPhysicalPresenceLock = 19;

// ---- TPM 2.0 ----
constexpr uint16_t kStNoSessions = 0x8001;
constexpr uint16_t kStSessions = 0x8002;

constexpr uint32_t kCcHierarchyControl = 0x121;
constexpr uint32_t kCcHierarchyChangeAuth = 0x129;
constexpr uint32_t kCcClear = 0x126;
constexpr uint32_t kCcClearControl = 0x127;
constexpr uint32_t kCcSelfTest = 0x143;
constexpr uint32_t kCcStartup = 0x144;
constexpr uint32_t kCcShutdown = 0x145;
constexpr uint32_t kCcGetCapability = 0x17A;
constexpr uint32_t kCcGetRandom = 0x17B;
constexpr uint32_t kCcPcrRead = 0x17E;
constexpr uint32_t kCcPcrExtend = 0x182;

constexpr uint16_t kSuClear = 0;
constexpr uint16_t kSuState = 1;

constexpr uint32_t kRhOwner = 0x40000001;
constexpr uint32_t kRsPw = 0x40000009;
constexpr uint32_t kRhLockout = 0x4000000A;
constexpr uint32_t kRhEndorsement = 0x4000000B;
constexpr uint32_t kRhPlatform = 0x4000000C;

constexpr uint16_t kAlgSha1 = 0x0004;
constexpr uint16_t kAlgSha256 = 0x000B;

constexpr uint32_t kCapTpmProperties = 6;
constexpr uint32_t kPtPermanent = 0x200;
constexpr uint32_t kPermOwnerAuthSet = 1u << 0;
constexpr uint32_t kPermLockoutAuthSet = 1u << 2;

constexpr uint32_t kRcSuccess = 0;
constexpr uint32_t kRcBadTag = 0x01E;
constexpr uint32_t kRcInitialize = 0x100;
constexpr uint32_t kRcFailure = 0x101;
constexpr uint32_t kRcCanceled = 0x909;

// ---- building ----

// Big-endian command builder. Finish() stores the final length at 2.
class Writer {
 public:
  Writer() = default;
  // Starts a command: tag, length placeholder, ordinal.
  Writer(uint16_t tag, uint32_t ordinal) {
    U16(tag);
    U32(0);
    U32(ordinal);
  }
  Writer& U8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Writer& U16(uint16_t v) {
    bytes_.push_back(static_cast<uint8_t>(v >> 8));
    bytes_.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Writer& U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    return U16(static_cast<uint16_t>(v));
  }
  Writer& Bytes(std::span<const uint8_t> data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  // TPM2B: UINT16 size then the bytes.
  Writer& Sized16(std::span<const uint8_t> data) {
    U16(static_cast<uint16_t>(data.size()));
    return Bytes(data);
  }
  // TPM 1.2 size-prefixed field: UINT32 size then the bytes.
  Writer& Sized32(std::span<const uint8_t> data) {
    U32(static_cast<uint32_t>(data.size()));
    return Bytes(data);
  }
  size_t size() const { return bytes_.size(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> Finish() {
    if (bytes_.size() >= 6) {
      const uint32_t n = static_cast<uint32_t>(bytes_.size());
      for (int i = 0; i < 4; ++i) bytes_[2 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    }
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// Big-endian reader; a read past the end sets ok() to false and yields 0.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes, size_t pos = 0) : bytes_(bytes), pos_(pos) {}
  uint8_t U8() { return static_cast<uint8_t>(Take(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
  std::span<const uint8_t> Bytes(size_t n) {
    if (!ok_ || n > bytes_.size() - pos_) {
      ok_ = false;
      return {};
    }
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::span<const uint8_t> Sized16() { return Bytes(U16()); }
  std::span<const uint8_t> Sized32() { return Bytes(U32()); }
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return ok_ ? bytes_.size() - pos_ : 0; }

 private:
  uint64_t Take(size_t n) {
    if (!ok_ || n > bytes_.size() - pos_) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | bytes_[pos_ + i];
    pos_ += n;
    return v;
  }
  std::span<const uint8_t> bytes_;
  size_t pos_;
  bool ok_ = true;
};

inline uint16_t GetU16(std::span<const uint8_t> b, size_t at) {
  return at + 2 <= b.size() ? static_cast<uint16_t>((b[at] << 8) | b[at + 1]) : 0;
}
inline uint32_t GetU32(std::span<const uint8_t> b, size_t at) {
  return at + 4 <= b.size() ? (static_cast<uint32_t>(GetU16(b, at)) << 16) | GetU16(b, at + 2) : 0;
}
inline void PutU16(std::span<uint8_t> b, size_t at, uint16_t v) {
  if (at + 2 > b.size()) return;
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void PutU32(std::span<uint8_t> b, size_t at, uint32_t v) {
  PutU16(b, at, static_cast<uint16_t>(v >> 16));
  PutU16(b, at + 2, static_cast<uint16_t>(v));
}

// Header fields; 0 when the buffer is too short.
inline uint16_t TagOf(std::span<const uint8_t> b) { return GetU16(b, 0); }
inline uint32_t SizeOf(std::span<const uint8_t> b) { return GetU32(b, 2); }
inline uint32_t CodeOf(std::span<const uint8_t> b) { return b.size() >= kHeaderSize ? GetU32(b, 6) : UINT32_MAX; }

inline bool IsTpm12Tag(uint16_t tag) { return tag >= kTagRquCommand && tag <= kTagRspAuth2Command; }

// A response of just the header.
inline std::vector<uint8_t> HeaderOnly(uint16_t tag, uint32_t code) {
  Writer w;
  w.U16(tag).U32(kHeaderSize).U32(code);
  return w.bytes();
}

// Short command builders used by more than one host user.
inline std::vector<uint8_t> Tpm12Startup(uint16_t type) {
  return Writer(kTagRquCommand, kOrdStartup).U16(type).Finish();
}
inline std::vector<uint8_t> Tpm12PhysicalPresence(uint16_t bits) {
  return Writer(kTagRquCommand, kOrdTscPhysicalPresence).U16(bits).Finish();
}
inline std::vector<uint8_t> Tpm12GetCapability(uint32_t area, uint32_t sub) {
  return Writer(kTagRquCommand, kOrdGetCapability).U32(area).U32(4).U32(sub).Finish();
}
inline std::vector<uint8_t> Tpm12Simple(uint32_t ordinal) { return Writer(kTagRquCommand, ordinal).Finish(); }
inline std::vector<uint8_t> Tpm2Startup(uint16_t type) { return Writer(kStNoSessions, kCcStartup).U16(type).Finish(); }
inline std::vector<uint8_t> Tpm2Shutdown(uint16_t type) { return Writer(kStNoSessions, kCcShutdown).U16(type).Finish(); }
// A password session area with the given authorization value.
inline void Tpm2PasswordSession(Writer& w, std::span<const uint8_t> auth) {
  w.U32(static_cast<uint32_t>(9 + auth.size()));  // authorizationSize
  w.U32(kRsPw).U16(0).U8(0).Sized16(auth);             // handle, nonce, attributes, hmac
}

// Hex dump of a buffer ("80 01 00 ..."), for messages.
std::string Hex(std::span<const uint8_t> bytes, size_t limit = 64);

}  // namespace board::tpm::wire
