// What the server ME firmware does with the messages the host sends it, and
// what it reads from its flash region, apart from the board: the "$FPT"
// partition table and the "$MN2" manifest versions, the MKHI client (Get
// Firmware Version, HMRFPO LOCK / ENABLE / GET_STATUS) and the HECI framing
// (32-bit fragment header, messages split and put together again).
//
// Nothing here touches the board, so the request parser can be fuzzed on
// its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace board::me {

constexpr uint32_t FourCc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}
constexpr uint32_t kFptSignature = FourCc('$', 'F', 'P', 'T');
constexpr uint32_t kManifestSignature = FourCc('$', 'M', 'N', '2');
constexpr uint32_t kPartitionFtpr = FourCc('F', 'T', 'P', 'R');
constexpr uint32_t kPartitionOpr1 = FourCc('O', 'P', 'R', '1');
constexpr uint32_t kPartitionOpr2 = FourCc('O', 'P', 'R', '2');

// Partition table: signature at 16, entry count at 20, entries of 32 bytes
// from 48 (name at 0, offset at 8, length at 12). Manifest: vendor (UINT16)
// at 16, "$MN2" at 28, Major, Minor, Hotfix, Build (UINT16 each) from 36.
constexpr size_t kFptSignatureOffset = 16, kFptCountOffset = 20, kFptEntriesOffset = 48, kFptEntrySize = 32;
constexpr size_t kFptMaxEntries = 128;
constexpr size_t kManifestVendorOffset = 16, kManifestSignatureOffset = 28, kManifestVersionOffset = 36;
constexpr uint16_t kManifestVendor = 0x8086;

struct Version {
  uint16_t major = 0, minor = 0, hotfix = 0, build = 0;
  bool operator==(const Version&) const = default;
};

struct Partition {
  uint32_t name = 0;
  uint32_t offset = 0;  // from the start of the ME region
  uint32_t length = 0;
};

// What the ME learns from its region when it starts.
struct RegionInfo {
  bool has_fpt = false;
  std::vector<Partition> partitions;
  // "$MN2" versions of the partitions (zero when absent or not a manifest).
  Version ftpr, opr1, opr2;
  // The factory-default area: from the region start up to the first
  // operational image (the whole region when there is none).
  uint32_t factory_default_base = 0, factory_default_limit = 0;
};

RegionInfo ReadRegion(std::span<const uint8_t> region);

// ---------------------------------------------------------------- MKHI

namespace mkhi {
constexpr uint8_t kClient = 7;  // ME client address of MKHI
constexpr uint8_t kGroupGen = 0xFF, kGroupHmrfpo = 0x05;
constexpr uint8_t kCmdGetFirmwareVersion = 0x02;
constexpr uint8_t kCmdHmrfpoEnable = 0x01, kCmdHmrfpoLock = 0x02, kCmdHmrfpoGetStatus = 0x03;
constexpr uint32_t kResponse = 1u << 15;
// Header: group in bits 7:0, command in 14:8, response in 15, result in 31:24.
constexpr uint32_t Header(uint8_t group, uint8_t command) {
  return static_cast<uint32_t>(group) | (static_cast<uint32_t>(command & 0x7F) << 8);
}
constexpr uint8_t kResultSuccess = 0x00;
constexpr uint8_t kResultInvalidNonce = 0x01;    // HMRFPO_ENABLE: wrong nonce or not locked
constexpr uint8_t kResultInvalidCommand = 0x89;  // group or command unknown
constexpr uint8_t kResultInvalidLength = 0x8A;   // request shorter than its command needs
// Reply lengths.
constexpr size_t kGetFirmwareVersionReply = 28, kHmrfpoLockReply = 24, kHmrfpoEnableReply = 16;
constexpr size_t kHmrfpoGetStatusReply = 8;
}  // namespace mkhi

enum class HmrfpoStatus : uint8_t { kDisabled = 0, kLocked = 1, kEnabled = 2 };

// The ME firmware's message handling between two ME resets.
class MeFirmware {
 public:
  // An ME reset: the region as it is now, the override closed, no nonce
  // handed out yet. `nonce_seed` makes the nonces of this boot.
  void Reset(const RegionInfo& region, uint64_t nonce_seed);

  // One complete message for ME client `me_address`. Returns true with the
  // reply in `reply` when the ME answers, false when it does not (a client
  // it does not have, a request too short to carry a header).
  bool HandleMessage(uint8_t me_address, std::span<const uint8_t> message, std::vector<uint8_t>* reply);

  // Clients other than MKHI a test adds (ICC, ...). Return false for no reply.
  using Client = std::function<bool(std::span<const uint8_t> message, std::vector<uint8_t>* reply)>;
  void SetClient(uint8_t me_address, Client client);

  HmrfpoStatus hmrfpo_status() const { return hmrfpo_; }
  bool override_open() const { return hmrfpo_ == HmrfpoStatus::kEnabled; }
  // Opens the override without the message exchange (tests and scenarios
  // whose flash writes have no ME update service behind them).
  void OpenOverride() { hmrfpo_ = HmrfpoStatus::kEnabled; }
  // The nonce of this boot (0 until the first HMRFPO_LOCK).
  uint64_t nonce() const { return nonce_; }
  const RegionInfo& region() const { return region_; }

 private:
  bool HandleMkhi(std::span<const uint8_t> message, std::vector<uint8_t>* reply);

  RegionInfo region_;
  HmrfpoStatus hmrfpo_ = HmrfpoStatus::kDisabled;
  uint64_t nonce_ = 0;
  bool nonce_given_ = false;
  uint64_t seed_ = 0;
  std::vector<std::pair<uint8_t, Client>> clients_;
};

// ---------------------------------------------------------------- HECI framing

// Fragment header: ME client address in bits 7:0, host client address in
// 15:8, fragment length in bytes in 24:16, message complete in bit 31.
struct FragmentHeader {
  uint8_t me_address = 0;
  uint8_t host_address = 0;
  uint16_t length = 0;  // 0-511
  bool complete = false;
  uint32_t Encode() const {
    return me_address | (static_cast<uint32_t>(host_address) << 8) | (static_cast<uint32_t>(length & 0x1FF) << 16) |
           (complete ? 0x80000000u : 0u);
  }
  static FragmentHeader Decode(uint32_t dword) {
    return {static_cast<uint8_t>(dword), static_cast<uint8_t>(dword >> 8), static_cast<uint16_t>((dword >> 16) & 0x1FF),
            (dword & 0x80000000u) != 0};
  }
};

// A message split for a circular buffer of `depth` dwords: every fragment
// carries at most 4 * depth - 4 bytes; the last one has the complete bit.
// An empty message is one empty fragment with the complete bit.
std::vector<std::vector<uint32_t>> Fragment(uint8_t me_address, uint8_t host_address,
                                            std::span<const uint8_t> message, unsigned depth);

// Puts messages together from the dwords the host wrote, in order. A
// message that grows past `max_message` bytes, or whose fragments are cut
// by a fragment of another pair of clients, is thrown away and counted.
class FragmentAssembler {
 public:
  explicit FragmentAssembler(size_t max_message = 4096) : max_(max_message) {}
  enum class Result : uint8_t { kMore, kMessage };
  // One dword. kMessage: message() holds a complete message.
  Result Push(uint32_t dword);
  void Clear();
  // A message has begun and not ended (fragments without the complete bit).
  bool in_message() const { return started_; }
  uint64_t dropped() const { return dropped_; }

  uint8_t me_address() const { return me_address_; }
  uint8_t host_address() const { return host_address_; }
  const std::vector<uint8_t>& message() const { return message_; }

 private:
  Result EndFragment();

  size_t max_;
  bool in_fragment_ = false;  // between a header and its last data dword
  bool started_ = false;      // a message has begun
  bool dropping_ = false;     // the current message is being thrown away
  FragmentHeader header_;
  uint32_t remaining_ = 0;    // data bytes of the current fragment still to come
  uint8_t me_address_ = 0, host_address_ = 0;
  std::vector<uint8_t> message_;
  uint64_t dropped_ = 0;
};

}  // namespace board::me
