/*
 * Answers host messages the way the management firmware would, using facts read from its flash
 * region. ReadRegion parses the partition table into versions and address limits, Reset stores
 * them, and HandleMessage routes each message to a registered client or to the built-in
 * HandleMkhi. Separately, Fragment cuts a message into dword fragments that each start with a
 * header, and FragmentAssembler joins such dwords back into a message.
 */
#include "board/me_firmware.h"

#include <algorithm>
#include <cstring>

namespace board::me {

namespace {

// Reads little-endian, so bytes 34 12 give 0x1234. Nothing is bounds-checked here or in the wider
// readers built on it; callers check the length first.
uint16_t Get16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}
uint32_t Get32(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint32_t>(Get16(bytes, at)) | (static_cast<uint32_t>(Get16(bytes, at + 2)) << 16);
}
uint64_t Get64(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint64_t>(Get32(bytes, at)) | (static_cast<uint64_t>(Get32(bytes, at + 4)) << 32);
}
// Overwrites bytes that already exist, so the vector must have its final size before any of the
// Put functions run.
void Put16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
  out[at] = static_cast<uint8_t>(value);
  out[at + 1] = static_cast<uint8_t>(value >> 8);
}
void Put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  Put16(out, at, static_cast<uint16_t>(value));
  Put16(out, at + 2, static_cast<uint16_t>(value >> 16));
}
void Put64(std::vector<uint8_t>& out, size_t at, uint64_t value) {
  Put32(out, at, static_cast<uint32_t>(value));
  Put32(out, at + 4, static_cast<uint32_t>(value >> 32));
}

// The manifest version at the start of a partition, zero when there is none.
Version ManifestVersion(std::span<const uint8_t> region, const Partition& partition) {
  constexpr size_t kNeeded = kManifestVersionOffset + 8;
  // The offset is compared with the region size before the subtraction, which would otherwise wrap
  // around for a partition that starts past the end.
  if (partition.length < kNeeded || partition.offset > region.size() || region.size() - partition.offset < kNeeded) {
    return {};
  }
  const auto manifest = region.subspan(partition.offset, kNeeded);
  if (Get16(manifest, kManifestVendorOffset) != kManifestVendor ||
      Get32(manifest, kManifestSignatureOffset) != kManifestSignature) {
    return {};
  }
  return {Get16(manifest, kManifestVersionOffset), Get16(manifest, kManifestVersionOffset + 2),
          Get16(manifest, kManifestVersionOffset + 4), Get16(manifest, kManifestVersionOffset + 6)};
}

// Advances the caller's state and mixes it into an output. The sequence depends only on the seed,
// so equal seeds replay equal nonces.
uint64_t SplitMix64(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

RegionInfo ReadRegion(std::span<const uint8_t> region) {
  RegionInfo info;
  // Without a table the defaults are returned and has_fpt keeps its initial value.
  if (region.size() < kFptEntriesOffset || Get32(region, kFptSignatureOffset) != kFptSignature) return info;
  info.has_fpt = true;
  const size_t room = (region.size() - kFptEntriesOffset) / kFptEntrySize;
  // The count comes from the image, so it is cut to the entries that fit in the region and to the
  // fixed maximum.
  const size_t count = std::min<size_t>({Get32(region, kFptCountOffset), room, kFptMaxEntries});
  uint32_t first_operational = UINT32_MAX;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = kFptEntriesOffset + i * kFptEntrySize;
    // Dwords 0, 2 and 3 of an entry are used; dword 1 is skipped.
    Partition p{Get32(region, at), Get32(region, at + 8), Get32(region, at + 12)};
    info.partitions.push_back(p);
    // If a partition name occurs twice, the later entry's version wins, even when it is empty.
    if (p.name == kPartitionFtpr) info.ftpr = ManifestVersion(region, p);
    if (p.name == kPartitionOpr1 || p.name == kPartitionOpr2) {
      (p.name == kPartitionOpr1 ? info.opr1 : info.opr2) = ManifestVersion(region, p);
      // Empty partitions and those starting beyond the region do not count towards the limit.
      if (p.length != 0 && p.offset < region.size()) first_operational = std::min(first_operational, p.offset);
    }
  }
  // The limit is the lowest start of an operational partition: with one at 0x100000 and the other
  // at 0x80000 it is 0x80000. With none it is the region size, capped to 32 bits.
  info.factory_default_limit =
      first_operational != UINT32_MAX ? first_operational : static_cast<uint32_t>(std::min<size_t>(region.size(), UINT32_MAX));
  return info;
}

// ---------------------------------------------------------------- MeFirmware

void MeFirmware::Reset(const RegionInfo& region, uint64_t nonce_seed) {
  region_ = region;
  hmrfpo_ = HmrfpoStatus::kDisabled;
  nonce_ = 0;
  nonce_given_ = false;
  seed_ = nonce_seed;
}

// Keeps one entry per address by replacing an existing one in place.
void MeFirmware::SetClient(uint8_t me_address, Client client) {
  for (auto& entry : clients_) {
    if (entry.first == me_address) {
      entry.second = std::move(client);
      return;
    }
  }
  clients_.emplace_back(me_address, std::move(client));
}

// Returns false when there is no reply to send. Registered clients are tried first, so one at the
// built-in address overrides HandleMkhi; an entry holding an empty function is passed over.
bool MeFirmware::HandleMessage(uint8_t me_address, std::span<const uint8_t> message, std::vector<uint8_t>* reply) {
  reply->clear();
  for (auto& entry : clients_) {
    if (entry.first == me_address && entry.second) return entry.second(message, reply);
  }
  if (me_address == mkhi::kClient) return HandleMkhi(message, reply);
  return false;
}

// False means silence, for messages shorter than a header or marked as responses. A command it
// does not know still gets a reply, carrying an error result.
bool MeFirmware::HandleMkhi(std::span<const uint8_t> message, std::vector<uint8_t>* reply) {
  if (message.size() < 4) return false;
  const uint32_t header = Get32(message, 0);
  if ((header & mkhi::kResponse) != 0) return false;  // a reply sent to the ME: nothing to answer
  const uint8_t group = static_cast<uint8_t>(header);
  const uint8_t command = static_cast<uint8_t>((header >> 8) & 0x7F);
  const uint32_t response = mkhi::Header(group, command) | mkhi::kResponse;
  // Sizes and zeroes the reply and puts the result in the header's top byte. It has to run before
  // any field is written, since it wipes the buffer.
  auto answer = [&](size_t length, uint8_t result) {
    reply->assign(length, 0);
    Put32(*reply, 0, response | (static_cast<uint32_t>(result) << 24));
  };

  if (group == mkhi::kGroupGen && command == mkhi::kCmdGetFirmwareVersion) {
    answer(mkhi::kGetFirmwareVersionReply, mkhi::kResultSuccess);
    // The reply holds three 8-byte blocks at offsets 4, 12 and 20, with minor ahead of major in
    // each.
    const Version* blocks[] = {&region_.opr1, &region_.ftpr, &region_.opr2};
    for (size_t i = 0; i < 3; ++i) {
      const size_t at = 4 + 8 * i;
      Put16(*reply, at, blocks[i]->minor);
      Put16(*reply, at + 2, blocks[i]->major);
      Put16(*reply, at + 4, blocks[i]->build);
      Put16(*reply, at + 6, blocks[i]->hotfix);
    }
    return true;
  }
  if (group == mkhi::kGroupHmrfpo && command == mkhi::kCmdHmrfpoLock) {
    answer(mkhi::kHmrfpoLockReply, mkhi::kResultSuccess);
    uint64_t handed = 0;
    // Only the first lock after a reset hands out the nonce; later ones succeed but report 0.
    if (!nonce_given_) {
      // Zero is drawn again because a zero in the reply stands for no nonce.
      do {
        nonce_ = SplitMix64(&seed_);
      } while (nonce_ == 0);
      nonce_given_ = true;
      handed = nonce_;
    }
    // This also takes an enabled state back to locked.
    hmrfpo_ = HmrfpoStatus::kLocked;
    Put64(*reply, 4, handed);
    Put32(*reply, 12, region_.factory_default_base);
    Put32(*reply, 16, region_.factory_default_limit);
    (*reply)[20] = mkhi::kResultSuccess;
    return true;
  }
  if (group == mkhi::kGroupHmrfpo && command == mkhi::kCmdHmrfpoEnable) {
    // Twelve bytes are the 4-byte header and the 8-byte nonce. The flag is tested first below, so
    // Get64 never reads past a shorter message.
    const bool whole = message.size() >= 12;
    answer(mkhi::kHmrfpoEnableReply, whole ? mkhi::kResultSuccess : mkhi::kResultInvalidLength);
    const bool accepted =
        whole && nonce_given_ && hmrfpo_ != HmrfpoStatus::kDisabled && Get64(message, 4) == nonce_;
    // A refused request leaves the state as it was. The nonce is not used up, so it works again
    // after a later lock.
    if (accepted) hmrfpo_ = HmrfpoStatus::kEnabled;
    Put32(*reply, 4, region_.factory_default_base);
    Put32(*reply, 8, region_.factory_default_limit);
    (*reply)[12] = accepted ? mkhi::kResultSuccess : mkhi::kResultInvalidNonce;
    return true;
  }
  if (group == mkhi::kGroupHmrfpo && command == mkhi::kCmdHmrfpoGetStatus) {
    answer(mkhi::kHmrfpoGetStatusReply, mkhi::kResultSuccess);
    (*reply)[4] = static_cast<uint8_t>(hmrfpo_);
    return true;
  }
  // Four bytes are just the header, whose top byte carries the error.
  answer(4, mkhi::kResultInvalidCommand);
  return true;
}

// ---------------------------------------------------------------- framing

std::vector<std::vector<uint32_t>> Fragment(uint8_t me_address, uint8_t host_address,
                                            std::span<const uint8_t> message, unsigned depth) {
  std::vector<std::vector<uint32_t>> fragments;
  // Depth counts dwords and one goes to the header, so a depth of 8 leaves 28 bytes of payload.
  // Depths below 2 fall back to 4 bytes.
  const size_t most = depth >= 2 ? 4 * static_cast<size_t>(depth) - 4 : 4;
  size_t at = 0;
  // The body runs at least once, so an empty message still yields one fragment: a header of length
  // 0 marked complete.
  do {
    const size_t n = std::min(most, message.size() - at);
    FragmentHeader header{me_address, host_address, static_cast<uint16_t>(n), at + n == message.size()};
    std::vector<uint32_t> fragment{header.Encode()};
    for (size_t i = 0; i < n; i += 4) {
      uint32_t dword = 0;
      // The last dword may be partly filled: 5 bytes make two dwords, the second with one byte and
      // three zeros.
      std::memcpy(&dword, message.data() + at + i, std::min<size_t>(4, n - i));
      fragment.push_back(dword);
    }
    fragments.push_back(std::move(fragment));
    at += n;
  } while (at < message.size());
  return fragments;
}

// Forgets a partial message but keeps the dropped_ count.
void FragmentAssembler::Clear() {
  in_fragment_ = false;
  started_ = false;
  dropping_ = false;
  remaining_ = 0;
  message_.clear();
}

// Takes one dword at a time, either a header or payload depending on in_fragment_, and returns
// kMessage on the dword that completes a message.
FragmentAssembler::Result FragmentAssembler::Push(uint32_t dword) {
  if (!in_fragment_) {
    header_ = FragmentHeader::Decode(dword);
    if (started_ && (header_.me_address != me_address_ || header_.host_address != host_address_)) {
      ++dropped_;  // another conversation cut into the message: it cannot be finished
      started_ = false;
    }
    // While started_ holds, a further header continues the same message and its payload is
    // appended.
    if (!started_) {
      started_ = true;
      dropping_ = false;
      me_address_ = header_.me_address;
      host_address_ = header_.host_address;
      message_.clear();
    }
    remaining_ = header_.length;
    // A fragment without payload has no later dword to end it, so it ends here.
    in_fragment_ = remaining_ != 0;
    return in_fragment_ ? Result::kMore : EndFragment();
  }
  const uint32_t n = std::min<uint32_t>(4, remaining_);
  // An oversized message is still counted through to its end, so the next header is found at the
  // right dword, but its bytes are discarded.
  if (!dropping_ && message_.size() + n > max_) {
    dropping_ = true;
    message_.clear();
  }
  if (!dropping_) {
    // Unpacks the low byte first, matching Fragment, and n leaves out the padding of the last
    // dword.
    for (uint32_t i = 0; i < n; ++i) message_.push_back(static_cast<uint8_t>(dword >> (8 * i)));
  }
  remaining_ -= n;
  if (remaining_ != 0) return Result::kMore;
  in_fragment_ = false;
  return EndFragment();
}

FragmentAssembler::Result FragmentAssembler::EndFragment() {
  if (!header_.complete) return Result::kMore;
  // The next header will start a new message and clear message_, so the caller must take the
  // finished bytes before pushing again.
  started_ = false;
  if (dropping_) {
    dropping_ = false;
    // An oversized message is counted once, here, and never reported as a message.
    ++dropped_;
    message_.clear();
    return Result::kMore;
  }
  return Result::kMessage;
}

}  // namespace board::me
