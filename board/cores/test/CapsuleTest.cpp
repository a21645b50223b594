// The capsule reader: header rules, and the walk of a scatter-gather block
// list in memory (data blocks, continuations, the end) that splits the
// gathered bytes into capsules; hostile lists (loops, blocks outside RAM,
// misaligned descriptors, too many descriptors, oversize totals, a capsule
// cut short) are refused with the reason and give no capsule.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cores/Capsule.h"

namespace cores::test {
namespace {

using capsule::Coalesce;

// Builds capsules and a sparse fake RAM, runs the header check and the list walk over them, and
// compares the exact error text, where an empty string means accepted. Capsule makes a well-formed
// capsule filled with one tag byte, so a piece joined in the wrong place shows up in a byte
// comparison. Memory holds the blocks and descriptor lists and hands them to Coalesce through a
// reader callback, which fails for addresses that no piece covers. The refusal tests are tables,
// each row giving its input and the one reason expected.
std::vector<uint8_t> Capsule(uint8_t tag, size_t payload, uint32_t flags = CAPSULE_FLAGS_PERSIST_ACROSS_RESET,
                             uint32_t headerSize = sizeof(EFI_CAPSULE_HEADER)) {
  std::vector<uint8_t> c(headerSize + payload, tag);
  EFI_CAPSULE_HEADER h{};
  std::memset(&h.CapsuleGuid, tag, sizeof h.CapsuleGuid);
  h.HeaderSize = headerSize;
  h.Flags = flags;
  h.CapsuleImageSize = static_cast<UINT32>(c.size());
  // Copies the full 28-byte header whatever headerSize says, so headerSize + payload must be at
  // least 28. The row with header size 20 has a 16-byte payload, 36 bytes in all, and fits.
  std::memcpy(c.data(), &h, sizeof h);
  return c;
}

// A sparse memory of 8-byte aligned pieces.
struct Memory {
  std::map<uint64_t, std::vector<uint8_t>> pieces;
  void Put(uint64_t at, std::vector<uint8_t> bytes) { pieces[at] = std::move(bytes); }
  // Lays out each entry as 16 bytes, length first and then address. A zero length with an address
  // continues the list there; {0, 0} ends it.
  void Descriptors(uint64_t at, std::vector<std::pair<uint64_t, uint64_t>> entries) {
    std::vector<uint8_t> bytes(entries.size() * 16);
    for (size_t i = 0; i < entries.size(); ++i) {
      std::memcpy(&bytes[i * 16], &entries[i].first, 8);
      std::memcpy(&bytes[i * 16 + 8], &entries[i].second, 8);
    }
    Put(at, bytes);
  }
  // The callback keeps a pointer to this Memory, which must outlive it and sees pieces added
  // later.
  capsule::MemoryReader Reader() const {
    return [this](uint64_t address, void* out, size_t length) {
      for (const auto& [base, bytes] : pieces) {
        // A read must lie wholly inside one piece; neighbouring pieces are not joined. Comparing
        // by subtraction avoids address + length, which could wrap for addresses near the top of
        // the range.
        if (address >= base && address - base <= bytes.size() && length <= bytes.size() - (address - base)) {
          std::memcpy(out, bytes.data() + (address - base), length);
          return true;
        }
      }
      return false;
    };
  }
};

TEST(CapsuleHeader, RulesOfTheHeader) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool whole;
    const char* error;  // "" when sound
  };
  // The header still claims 44 bytes while 30 remain. That is an error only when the bytes are
  // said to be the whole capsule, hence the two rows that use it.
  auto cut = Capsule(1, 16);
  cut.resize(30);
  const Case cases[] = {
      {"sound", Capsule(1, 16), true, ""},
      {"short", std::vector<uint8_t>(20, 0), false, "shorter than a capsule header"},
      {"small header size", Capsule(1, 16, CAPSULE_FLAGS_PERSIST_ACROSS_RESET, 20), false, "header size 20 below 28"},
      {"populate without persist", Capsule(1, 4, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE), false,
       "populate-system-table without persist-across-reset"},
      {"reset without persist", Capsule(1, 4, CAPSULE_FLAGS_INITIATE_RESET), false,
       "initiate-reset without persist-across-reset"},
      {"cut short when whole", cut, true, "capsule size 44 past the 30 bytes given"},
      {"cut short header only", cut, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capsule::CheckHeader(c.bytes, nullptr, c.whole), c.error) << c.name;
  }
  auto big = Capsule(1, 0);
  EFI_CAPSULE_HEADER h;
  std::memcpy(&h, big.data(), sizeof h);
  h.HeaderSize = 40;  // larger than the capsule
  std::memcpy(big.data(), &h, sizeof h);
  EXPECT_EQ(capsule::CheckHeader(big, nullptr, false), "capsule size 28 below its header size 40");
}

TEST(CapsuleList, GathersCapsulesAcrossBlocksAndContinuations) {
  Memory m;
  const auto a = Capsule(0xA1, 100), b = Capsule(0xB2, 7, CAPSULE_FLAGS_PERSIST_ACROSS_RESET | CAPSULE_FLAGS_INITIATE_RESET);
  // Capsule a is 128 bytes and b is 35, so the stream is 163. Cuts at 50 and 130 make the middle
  // block carry the last 78 bytes of a and the first 2 of b, which splits b's header across two
  // blocks.
  std::vector<uint8_t> stream = a;
  stream.insert(stream.end(), b.begin(), b.end());
  // The stream in three blocks; the list continues once.
  m.Put(0x10000, {stream.begin(), stream.begin() + 50});
  m.Put(0x20000, {stream.begin() + 50, stream.begin() + 130});
  m.Put(0x30000, {stream.begin() + 130, stream.end()});
  m.Descriptors(0x1000, {{50, 0x10000}, {0, 0x2000}});
  m.Descriptors(0x2000, {{80, 0x20000}, {stream.size() - 130, 0x30000}, {0, 0}});
  const auto r = Coalesce(m.Reader(), 0x1000);
  ASSERT_EQ(r.error, "");
  // Stops the test here on a wrong count, since the next lines index both capsules.
  ASSERT_EQ(r.capsules.size(), 2u);
  EXPECT_EQ(r.capsules[0], a);
  EXPECT_EQ(r.capsules[1], b);
}

TEST(CapsuleList, HostileListsAreRefusedWithTheReason) {
  const auto c = Capsule(0xC3, 64);
  struct Case {
    const char* name;
    std::function<void(Memory&)> build;
    uint64_t list;
    capsule::Limits limits;
    std::string error;
  };
  // Where two reasons could apply, the expected text also fixes the order of checks: the
  // descriptor at 0x1004 would run past its 16-byte piece, yet alignment is reported.
  const std::vector<Case> cases = {
      {"no list", [](Memory&) {}, 0, {}, "no block list"},
      {"list outside RAM", [](Memory&) {}, 0x1000, {}, "descriptor at 4096 not in RAM"},
      {"misaligned descriptor", [](Memory& m) { m.Descriptors(0x1000, {{0, 0}}); }, 0x1004, {},
       "descriptor at 4100 not 8-byte aligned"},
      {"loop", [](Memory& m) { m.Descriptors(0x1000, {{0, 0x1000}}); }, 0x1000, {}, "the block list loops"},
      {"two-step loop",
       [](Memory& m) {
         m.Descriptors(0x1000, {{0, 0x2000}});
         m.Descriptors(0x2000, {{0, 0x1000}});
       },
       0x1000, {}, "the block list loops"},
      {"data block outside RAM", [](Memory& m) { m.Descriptors(0x1000, {{64, 0x900000}, {0, 0}}); }, 0x1000, {},
       "data block at 9437184 not in RAM"},
      {"empty list", [](Memory& m) { m.Descriptors(0x1000, {{0, 0}}); }, 0x1000, {}, "the block list holds no data"},
      {"oversize total",
       [&c](Memory& m) {
         m.Put(0x10000, c);
         m.Descriptors(0x1000, {{c.size(), 0x10000}, {0, 0}});
       },
       0x1000, {4096, 32}, "capsules larger than 32 bytes"},
      {"too many descriptors",
       [&c](Memory& m) {
         m.Put(0x10000, c);
         // Three one-byte blocks plus the end entry make four descriptors, so the end entry counts
         // towards the limit of 3.
         m.Descriptors(0x1000, {{1, 0x10000}, {1, 0x10001}, {1, 0x10002}, {0, 0}});
       },
       0x1000, {3, 1u << 20}, "more than 3 descriptors"},
      {"capsule cut short",
       [&c](Memory& m) {
         m.Put(0x10000, c);
         m.Descriptors(0x1000, {{c.size() - 1, 0x10000}, {0, 0}});
       },
       0x1000, {}, "capsule 0: capsule size 92 past the 91 bytes given"},
      {"wrapping data block", [](Memory& m) { m.Descriptors(0x1000, {{16, ~0ull - 8}, {0, 0}}); }, 0x1000, {},
       "data block wraps the address space"},
  };
  for (const auto& k : cases) {
    Memory m;
    k.build(m);
    const auto r = Coalesce(m.Reader(), k.list, k.limits);
    EXPECT_EQ(r.error, k.error) << k.name;
    EXPECT_TRUE(r.capsules.empty()) << k.name;
  }
}

}  // namespace
}  // namespace cores::test
