// The ME firmware's logic apart from the board: what it reads from its
// region, the MKHI and HMRFPO message sequences, and putting fragments
// together.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/me_firmware.h"

namespace board::me {
namespace {

// Copying with memcpy lets the field sit at any alignment. The bytes take the host's order, and
// nothing checks the range, so the caller must keep at + 2 within the buffer.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint64_t Get64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// Region copies exactly four bytes of the name, so a literal must supply at least four, padding
// included.
struct PartSpec {
  const char* name;
  uint32_t offset, length;
  Version version;  // all zero: no manifest
};

// An ME region with a partition table and manifests at the partitions.
std::vector<uint8_t> Region(uint32_t size, const std::vector<PartSpec>& parts, uint32_t count_override = 0) {
  // Filling with 0xFF, as erased flash reads, keeps whatever is not written below from passing for
  // a signature or a zero field.
  std::vector<uint8_t> r(size, 0xFF);
  Put32(r, kFptSignatureOffset, kFptSignature);
  // An override makes the table claim more entries than it has. Zero selects the real count, so
  // this helper cannot state a count of 0 for a table with parts.
  Put32(r, kFptCountOffset, count_override != 0 ? count_override : static_cast<uint32_t>(parts.size()));
  for (size_t i = 0; i < parts.size(); ++i) {
    // Within an entry the name is at 0, the offset at 8 and the length at 12; the remaining bytes
    // stay 0xFF. The region must be large enough for all the entries.
    const size_t e = kFptEntriesOffset + i * kFptEntrySize;
    std::memcpy(r.data() + e, parts[i].name, 4);
    Put32(r, e + 8, parts[i].offset);
    Put32(r, e + 12, parts[i].length);
    const Version& v = parts[i].version;
    // The table entry is already written here, so a skipped part is still listed, only without a
    // manifest. In a 0x10000 region OPR2 is skipped (0x16000 + 64 is past the end), while OPR1
    // keeps its manifest because 0xD000 + 64 fits, though its whole length does not.
    if (v == Version{} || parts[i].offset + 64 > size) continue;
    Put16(r, parts[i].offset + kManifestVendorOffset, kManifestVendor);
    Put32(r, parts[i].offset + kManifestSignatureOffset, kManifestSignature);
    // The version is four 16-bit fields in the order major, minor, hotfix, build, filling bytes 36
    // to 43 of the manifest.
    Put16(r, parts[i].offset + 36, v.major);
    Put16(r, parts[i].offset + 38, v.minor);
    Put16(r, parts[i].offset + 40, v.hotfix);
    Put16(r, parts[i].offset + 42, v.build);
  }
  return r;
}

// The partitions adjoin: 0x1000 + 0x8000 = 0x9000, then 0xD000, 0x16000 and an end at 0x1F000,
// inside the 0x20000 region most tests use. The three versions differ so that a mixed-up image
// shows.
const std::vector<PartSpec> kDual = {{"FTPR", 0x1000, 0x8000, {2, 1, 5, 1}},
                                     {"MFS\0", 0x9000, 0x4000, {}},
                                     {"OPR1", 0xD000, 0x9000, {2, 1, 5, 7}},
                                     {"OPR2", 0x16000, 0x9000, {2, 1, 4, 3}}};

TEST(MeRegion, VersionsAndFactoryDefaultAreaFromTheTable) {
  const RegionInfo info = ReadRegion(Region(0x20000, kDual));
  EXPECT_TRUE(info.has_fpt);
  ASSERT_EQ(info.partitions.size(), 4u);
  EXPECT_EQ(info.partitions[2].name, kPartitionOpr1);
  EXPECT_EQ(info.partitions[2].offset, 0xD000u);
  EXPECT_EQ(info.ftpr, (Version{2, 1, 5, 1}));
  EXPECT_EQ(info.opr1, (Version{2, 1, 5, 7}));
  EXPECT_EQ(info.opr2, (Version{2, 1, 4, 3}));
  EXPECT_EQ(info.factory_default_base, 0u);
  // The factory default area runs from the region's start up to the offset of OPR1.
  EXPECT_EQ(info.factory_default_limit, 0xD000u);
}

TEST(MeRegion, DamagedOrPartialRegionsReadAsWhatTheyHold) {
  struct Case {
    const char* what;
    std::vector<uint8_t> region;
    size_t partitions;
    Version opr1;
    // The limit is OPR1's offset from the table, even when its manifest is rejected. Without OPR1
    // it is the region's size, and without a table it is 0.
    uint32_t limit;
  };
  std::vector<uint8_t> wrong_vendor = Region(0x20000, kDual);
  Put16(wrong_vendor, 0xD000 + kManifestVendorOffset, 0x1234);
  std::vector<uint8_t> no_table = Region(0x20000, kDual);
  Put32(no_table, kFptSignatureOffset, 0);
  // The overstated count is cut to the whole entries that fit: (0x100 - 48) / 32 = 208 / 32, so 6.
  // Five of those are only 0xFF filler, yet they are counted as partitions.
  const Case cases[] = {
      {"no partition table", no_table, 0, {}, 0},
      {"region shorter than a table", std::vector<uint8_t>(40, 0), 0, {}, 0},
      {"manifest of another vendor", wrong_vendor, 4, {}, 0xD000},
      {"count beyond the region", Region(0x100, {{"FTPR", 0x80, 0x80, {}}}, 0xFFFFFFFF), (0x100 - 48) / 32, {}, 0x100},
      {"operational image beyond the region", Region(0x10000, kDual), 4, {2, 1, 5, 7}, 0xD000},
      {"single image", Region(0x20000, {kDual[0], kDual[1], kDual[2]}), 3, {2, 1, 5, 7}, 0xD000},
      {"no operational image", Region(0x20000, {kDual[0], kDual[1]}), 2, {}, 0x20000},
  };
  for (const Case& c : cases) {
    const RegionInfo info = ReadRegion(c.region);
    EXPECT_EQ(info.partitions.size(), c.partitions) << c.what;
    EXPECT_EQ(info.opr1, c.opr1) << c.what;
    EXPECT_EQ(info.factory_default_limit, c.limit) << c.what;
  }
  // The table rows compare only OPR1, so the missing OPR2 manifest of the short region is checked
  // here.
  EXPECT_EQ(ReadRegion(Region(0x10000, kDual)).opr2, Version{}) << "OPR2 lies past the region's end";
}

// ---------------------------------------------------------------- MKHI

std::vector<uint8_t> Request(std::initializer_list<uint32_t> dwords) {
  std::vector<uint8_t> bytes(dwords.size() * 4);
  size_t at = 0;
  for (uint32_t d : dwords) Put32(bytes, (at++) * 4, d);
  return bytes;
}

// Each test gets a fresh firmware object, reset with the dual-image region, so the lock and nonce
// state lasts only from one message to the next within a test.
class MkhiTest : public ::testing::Test {
 protected:
  MkhiTest() { fw.Reset(ReadRegion(Region(0x20000, kDual)), 42); }
  std::vector<uint8_t> Send(std::initializer_list<uint32_t> dwords) {
    std::vector<uint8_t> reply;
    // The non-fatal check is needed because an ASSERT cannot be used in a function that returns a
    // value. After a failure the caller still receives whatever the reply holds.
    EXPECT_TRUE(fw.HandleMessage(mkhi::kClient, Request(dwords), &reply));
    return reply;
  }
  std::vector<uint8_t> Enable(uint64_t nonce) {
    // The nonce travels as two dwords, low half first, which matches how Get64 takes it out of the
    // lock reply.
    return Send({mkhi::Header(mkhi::kGroupHmrfpo, mkhi::kCmdHmrfpoEnable), static_cast<uint32_t>(nonce),
                 static_cast<uint32_t>(nonce >> 32)});
  }
  std::vector<uint8_t> Lock() { return Send({mkhi::Header(mkhi::kGroupHmrfpo, mkhi::kCmdHmrfpoLock)}); }
  // Byte 4 is the first one after the four-byte MKHI header.
  uint8_t Status() { return Send({mkhi::Header(mkhi::kGroupHmrfpo, mkhi::kCmdHmrfpoGetStatus)})[4]; }

  MeFirmware fw;
};

TEST_F(MkhiTest, GetFirmwareVersionAnswersOpr1FtprOpr2) {
  const std::vector<uint8_t> reply = Send({0x000002FF});
  ASSERT_EQ(reply.size(), mkhi::kGetFirmwareVersionReply);
  // The header holds the group in byte 0, the command in byte 1 and the result in byte 3. A reply
  // sets the top bit of the command byte, so 02 FF comes back as 82 FF.
  EXPECT_EQ(Get32(reply, 0), 0x000082FFu);
  // {Minor, Major, Build, Hotfix} per block.
  const uint16_t expected[] = {1, 2, 7, 5, 1, 2, 1, 5, 1, 2, 3, 4};
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(reply[4 + 2 * i] | (reply[5 + 2 * i] << 8), expected[i]) << i;
}

TEST_F(MkhiTest, HmrfpoSequence) {
  struct Step {
    const char* what;
    enum { kLock, kEnableGood, kEnableBad, kStatus } op;
    uint8_t result;        // HMRFPO result byte (lock, enable) or status (status)
    bool nonce_given;      // lock: the reply carries the nonce
    bool open;             // override after the step
  };
  // The steps run in order on one firmware object, and each depends on the state left by those
  // before it. Status 0 means not locked since the ME reset, 1 locked and 2 enabled.
  const Step steps[] = {
      {"status after an ME reset", Step::kStatus, 0, false, false},
      {"enable before any lock", Step::kEnableBad, mkhi::kResultInvalidNonce, false, false},
      {"first lock hands out the nonce", Step::kLock, 0, true, false},
      {"status locked", Step::kStatus, 1, false, false},
      {"second lock: no nonce", Step::kLock, 0, false, false},
      {"wrong nonce", Step::kEnableBad, mkhi::kResultInvalidNonce, false, false},
      {"status still locked", Step::kStatus, 1, false, false},
      {"the nonce opens", Step::kEnableGood, 0, false, true},
      {"status enabled", Step::kStatus, 2, false, true},
      {"enable again", Step::kEnableGood, 0, false, true},
      {"lock closes", Step::kLock, 0, false, false},
      {"the same nonce opens again", Step::kEnableGood, 0, false, true},
  };
  // Still zero at the enable before any lock, so that step sends 0 + 1 = 1.
  uint64_t nonce = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    switch (s.op) {
      case Step::kLock: {
        const std::vector<uint8_t> r = Lock();
        ASSERT_EQ(r.size(), mkhi::kHmrfpoLockReply);
        EXPECT_EQ(Get32(r, 0), 0x00008205u);
        EXPECT_EQ(r[20], s.result);
        EXPECT_EQ(Get64(r, 4) != 0, s.nonce_given);
        // Later locks answer with a zero nonce, so saving only the one handed out keeps it usable
        // for the last step, where it opens the override again.
        if (s.nonce_given) nonce = Get64(r, 4);
        EXPECT_EQ(Get32(r, 12), 0u);
        // The reply carries the factory default area, base at 12 and limit at 16, as read from the
        // region.
        EXPECT_EQ(Get32(r, 16), 0xD000u);
        break;
      }
      case Step::kEnableGood:
      case Step::kEnableBad: {
        const std::vector<uint8_t> r = Enable(s.op == Step::kEnableGood ? nonce : nonce + 1);
        ASSERT_EQ(r.size(), mkhi::kHmrfpoEnableReply);
        EXPECT_EQ(Get32(r, 0), 0x00008105u);
        EXPECT_EQ(Get32(r, 4), 0u);
        // The area is reported even when the nonce is refused; only the byte at 12 tells success
        // from failure.
        EXPECT_EQ(Get32(r, 8), 0xD000u);
        EXPECT_EQ(r[12], s.result);
        break;
      }
      case Step::kStatus:
        EXPECT_EQ(Status(), s.result);
        break;
    }
    EXPECT_EQ(fw.override_open(), s.open);
  }
  // An ME reset: closed, a new nonce of its own.
  fw.Reset(ReadRegion(Region(0x20000, kDual)), 43);
  // The reset returns the status to 0, not to locked, and the next lock hands out a nonce again.
  EXPECT_EQ(Status(), 0);
  EXPECT_FALSE(fw.override_open());
  const uint64_t next = Get64(Lock(), 4);
  EXPECT_NE(next, 0u);
  EXPECT_NE(next, nonce);
}

TEST_F(MkhiTest, RequestsItCannotServe) {
  struct Case {
    const char* what;
    std::vector<uint8_t> request;
    // When false, HandleMessage returns false and leaves the reply empty, hence the length of 0 in
    // those rows.
    bool answered;
    size_t length;
    uint8_t result;  // in the MKHI header
  };
  // 0x8205 has the reply bit set and so gets no answer. The short enable carries 8 of its 12
  // bytes; its reply still has the full enable length, with the error in the header.
  const Case cases[] = {
      {"shorter than a header", {0x05, 0x02}, false, 0, 0},
      {"a response sent to the ME", Request({0x00008205}), false, 0, 0},
      {"unknown command", Request({mkhi::Header(mkhi::kGroupHmrfpo, 0x7F)}), true, 4, mkhi::kResultInvalidCommand},
      {"unknown group", Request({0x00000201}), true, 4, mkhi::kResultInvalidCommand},
      {"enable without its nonce", Request({0x00000105, 0x1234}), true, mkhi::kHmrfpoEnableReply,
       mkhi::kResultInvalidLength},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> reply;
    EXPECT_EQ(fw.HandleMessage(mkhi::kClient, c.request, &reply), c.answered) << c.what;
    EXPECT_EQ(reply.size(), c.length) << c.what;
    if (c.answered) {
      EXPECT_EQ(reply[3], c.result) << c.what;
    }
  }
  std::vector<uint8_t> reply;
  // The version request is one the MKHI client answers, so only the client number can cause the
  // refusal.
  EXPECT_FALSE(fw.HandleMessage(0x33, Request({0x000002FF}), &reply)) << "no such client";
  EXPECT_FALSE(fw.override_open());
}

// ---------------------------------------------------------------- fragments

TEST(FragmentAssembler, ThrowsAwayCutAndOversizedMessages) {
  FragmentAssembler assembler(16);
  // Returns the result of the last dword alone, so a message completed earlier in the list would
  // go unnoticed. An empty list gives kMore.
  auto push = [&](const std::vector<std::vector<uint32_t>>& fragments) {
    FragmentAssembler::Result last = FragmentAssembler::Result::kMore;
    for (const auto& f : fragments) {
      for (uint32_t d : f) last = assembler.Push(d);
    }
    return last;
  };
  // With the 16-byte limit above, the first message fits and the second does not.
  const std::vector<uint8_t> eight(8, 0xAB), twenty(20, 0xCD);
  // A message of client 7 cut by a fragment of client 8: only the second one arrives.
  auto first = Fragment(7, 0, eight, 2);  // 4 bytes a fragment
  EXPECT_EQ(push({first[0]}), FragmentAssembler::Result::kMore);
  EXPECT_EQ(push(Fragment(8, 1, eight, 128)), FragmentAssembler::Result::kMessage);
  EXPECT_EQ(assembler.me_address(), 8);
  EXPECT_EQ(assembler.message(), eight);
  EXPECT_EQ(assembler.dropped(), 1u);
  // Too long for the ME's buffer: dropped whole, the next one is fine.
  EXPECT_EQ(push(Fragment(7, 0, twenty, 128)), FragmentAssembler::Result::kMore);
  EXPECT_EQ(assembler.dropped(), 2u);
  // Here the 8 bytes arrive as two fragments of 4, which shows that joining works again after a
  // drop.
  EXPECT_EQ(push(Fragment(7, 0, eight, 2)), FragmentAssembler::Result::kMessage);
  EXPECT_EQ(assembler.message(), eight);
}

}  // namespace
}  // namespace board::me
