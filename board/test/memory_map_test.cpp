/*
 * Checks how the board translates simulated physical addresses to host pointers and back, how the
 * flash window shows a provider's bytes, and how SMRAM's open, closed and locked states limit
 * access. A refused translation surfaces as a BoardStop exception when the board is called
 * directly, and as a kFault outcome when the call runs inside RunPhase; the tests use both routes.
 * Each test builds its own Board, so no register or SMRAM state passes from one to another. RAM
 * and SMRAM limits are read from the board, while MMIO and flash addresses are written out.
 */
#include "board/memory_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "board/board.h"

namespace board {
namespace {

// Static storage, so the refusal test below covers it beside the stack and the heap.
uint8_t g_host_global[64];

// Returns the stop's text, or an empty string when the translation is accepted. No expected
// fragment in the table is empty, so an accepted address fails the search there.
std::string StopMessage(Board& b, uint64_t address, uint64_t length) {
  try {
    b.PhysicalToPointer(address, length);
  } catch (const BoardStop& stop) {
    EXPECT_EQ(stop.reason(), BoardStop::Reason::kFault);
    return stop.what();
  }
  return "";
}

TEST(PhysicalSeam, RamAddressesRoundTrip) {
  Board b;
  // The last address is the highest start that fits: 8 bytes from ram_size - 8 end exactly at the
  // end of RAM. 0x1234567 is odd, so translation must not depend on alignment.
  const uint64_t addresses[] = {0x0ULL, 0xE0000ULL, 0xFFFF0ULL, 0x100000ULL, 0x1234567ULL, b.memory().ram_size() - 8};
  for (uint64_t address : addresses) {
    SCOPED_TRACE(address);
    void* p = b.PhysicalToPointer(address, 8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(b.PointerToPhysical(p), address);
  }
  // Data written through one address is seen through another of the same byte.
  auto* words = static_cast<uint32_t*>(b.PhysicalToPointer(0x200000, 16));
  // Element 1 of a uint32_t array lies 4 bytes in, at physical 0x200004, which the next two checks
  // read by pointer and by bus access.
  words[1] = 0xCAFEF00D;
  EXPECT_EQ(*static_cast<uint32_t*>(b.PhysicalToPointer(0x200004, 4)), 0xCAFEF00Du);
  EXPECT_EQ(b.MmioRead(0x200004, 4), 0xCAFEF00Du);
}

struct RefusedCase {
  const char* name;
  uint64_t address;
  uint64_t length;
  const char* expect;
};

TEST(PhysicalSeam, RefusesWhatIsNotPlainMemory) {
  Board b;
  // The HPET row expects the HPET to claim its address, so its decoding is enabled first.
  b.MmioWrite(lpc::kDefaultRcba + kRcbaHptc, 4, kHptcEnable);
  const uint64_t ram_end = b.memory().ram_size();
  // The edge rows cross a limit by a few bytes: 0x7FFFFFF0 + 0x20 ends at 0x80000010, and
  // 0xFEFFFFFC + 8 ends at 0xFF000004, 4 bytes into the flash window. In the wrapping row the
  // 64-bit sum comes out as 0x10, below its own start.
  const RefusedCase cases[] = {
      {"ECAM register", 0x800F8040, 4, "is MMIO (PCI Express configuration (ECAM))"},
      {"HPET", 0xFED000F0, 8, "is MMIO (HPET)"},
      {"RCBA block", 0xFED1F428, 4, "is MMIO (RCBA)"},
      {"range running into MMIO", 0x7FFFFFF0, 0x20, "is MMIO"},
      {"hole above RAM", ram_end + 0x1000, 4, "outside every memory range"},
      {"straddles the end of RAM", ram_end - 4, 8, "runs past the end of RAM"},
      {"straddles the flash window", 0xFEFFFFFC, 8, "straddles the edge of the flash window"},
      {"wraps the address space", 0xFFFFFFFFFFFFFFF0ULL, 0x20, "wraps around"},
      {"above 4 GiB", 0x100000000ULL, 1, "outside every memory range"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(StopMessage(b, c.address, c.length).find(c.expect), std::string::npos)
        << StopMessage(b, c.address, c.length);
  }
}

TEST(PhysicalSeam, RefusesHostPointersOutsideTheArena) {
  Board b;
  int on_stack = 0;
  auto heap = std::make_unique<uint64_t>(0);
  const void* pointers[] = {&on_stack, g_host_global, heap.get(), nullptr};
  for (const void* p : pointers) {
    SCOPED_TRACE(p);
    try {
      b.PointerToPhysical(p);
      // Reached only if the call returns; the failure is recorded and the loop goes on to the
      // remaining pointers.
      ADD_FAILURE() << "pointer accepted";
    } catch (const BoardStop& stop) {
      EXPECT_NE(std::string(stop.what()).find("outside simulated memory"), std::string::npos);
    }
  }
}

TEST(PhysicalSeam, RefusalInsideAPhaseEndsItAsAFault) {
  Board b;
  int on_stack = 0;
  const HOST_BRIDGE* bridge = b.host_bridge();
  bool after = false;
  PhaseOutcome outcome = b.RunPhase([&] {
    bridge->PointerToPhysical(&on_stack);
    // Must not run: the refusal has to abandon the phase at the call above, not just report an
    // error.
    after = true;
  });
  EXPECT_EQ(outcome.kind, PhaseOutcome::Kind::kFault);
  EXPECT_FALSE(after);
  EXPECT_NE(outcome.message.find("host pointer"), std::string::npos);
}

TEST(FlashWindow, ShowsTheProviderBytesReadOnlyBelow4GiB) {
  Board b;
  // The window ends at 4 GiB, so a 2 MiB image starts at 0x100000000 - 0x200000 = 0xFFE00000.
  // Image offset 0x1000 therefore appears at 0xFFE01000.
  std::vector<uint8_t> bytes(0x200000, 0xFF);
  bytes[0x1FFFF0] = 0xEA;  // reset vector at 0xFFFFFFF0
  std::memcpy(&bytes[0x1000], "$BVDT", 5);
  auto provider = std::make_shared<BytesFlashProvider>(bytes);
  b.memory().AttachFlash(provider);
  EXPECT_EQ(b.memory().flash_base(), 0xFFE00000u);
  EXPECT_EQ(*static_cast<uint8_t*>(b.PhysicalToPointer(0xFFFFFFF0, 1)), 0xEA);
  EXPECT_EQ(std::memcmp(b.PhysicalToPointer(0xFFE01000, 5), "$BVDT", 5), 0);
  EXPECT_EQ(b.MmioRead(0xFFFFFFF0, 1), 0xEAu);
  const void* p = b.PhysicalToPointer(0xFFE01000, 5);
  EXPECT_EQ(b.PointerToPhysical(p), 0xFFE01000u);

  // The provider changes (an SPI program); the view follows once told.
  provider->bytes()[0x1000] = '#';
  EXPECT_EQ(b.MmioRead(0xFFE01000, 1), '$');
  // The arguments are an offset in the provider and a length, not a physical address.
  b.memory().FlashChanged(0x1000, 1);
  EXPECT_EQ(b.MmioRead(0xFFE01000, 1), '#');
}

TEST(FlashWindow, StrayMmioWriteFaultsWithAReport) {
  Board b;
  PhaseOutcome outcome = b.RunPhase([&] { b.host_bridge()->MmioWrite(0xFFDAB000, 4, 0x12345678); });
  EXPECT_EQ(outcome.kind, PhaseOutcome::Kind::kFault);
  EXPECT_NE(outcome.message.find("stray write"), std::string::npos);
  EXPECT_NE(outcome.message.find("0xFFDAB000"), std::string::npos);
  // No provider is attached here, and the all-ones value shows the refused write left nothing
  // behind.
  EXPECT_EQ(b.MmioRead(0xFFDAB000, 4), 0xFFFFFFFFu);
}

TEST(FlashWindowDeathTest, WriteThroughThePointerFaults) {
  // The threadsafe style runs the test binary anew for the child process. The Board is built
  // inside the statement, so the pointer belongs to the process that dies; volatile keeps the
  // compiler from dropping the store.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Board b;
        auto* p = static_cast<volatile uint8_t*>(b.PhysicalToPointer(0xFFFF0010, 1));
        *p = 0;
      },
      "stray write to the read-only flash window at physical 0x00000000FFFF0010");
}

TEST(FlashWindow, RejectsBadProviderSizes) {
  Board b;
  // An empty window, one byte more than 4 KiB, and 512 MiB. The refusal is a
  // std::invalid_argument, not a BoardStop.
  for (size_t size : {size_t{0}, size_t{0x1001}, size_t{512u << 20}}) {
    SCOPED_TRACE(size);
    // Reports a size without holding the bytes, so the 512 MiB case needs no such buffer.
    struct SizeOnly : FlashWindowProvider {
      explicit SizeOnly(uint64_t s) : s_(s) {}
      uint64_t WindowSize() const override { return s_; }
      void ReadWindow(uint64_t, std::span<uint8_t> out) const override { std::memset(out.data(), 0, out.size()); }
      uint64_t s_;
    };
    EXPECT_THROW(b.memory().AttachFlash(std::make_shared<SizeOnly>(size)), std::invalid_argument);
  }
}

struct SmramCase {
  // Unsigned addition wraps modulo 2^64, so adding static_cast<uint64_t>(-16) to the base gives
  // base - 16.
  uint64_t offset_from_base;  // may be "negative" through wrap
  uint64_t length;
  bool inside;
  bool overlaps;
};

TEST(Smram, RangeQueries) {
  Board b;
  const uint64_t base = b.memory().smram_base();
  const uint64_t size = b.memory().smram_size();
  // SMRAM is the top of RAM, so an offset equal to its size is also the first address past RAM.
  EXPECT_EQ(base + size, b.memory().ram_size());
  const SmramCase cases[] = {
      {0, 1, true, true},
      {0, size, true, true},
      {size - 1, 1, true, true},
      {size - 16, 32, false, true},       // runs past the end
      {static_cast<uint64_t>(-16), 32, false, true},  // starts below
      {static_cast<uint64_t>(-16), 16, false, false},  // ends right at the base
      {size, 16, false, false},
  };
  for (const SmramCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << static_cast<int64_t>(c.offset_from_base) << " len " << c.length);
    EXPECT_EQ(b.memory().IsInsideSmram(base + c.offset_from_base, c.length), c.inside);
    EXPECT_EQ(b.memory().OverlapsSmram(base + c.offset_from_base, c.length), c.overlaps);
  }
  EXPECT_TRUE(b.memory().OverlapsSmram(0, UINT64_MAX));  // a wrapping length still touches it
}

TEST(Smram, GuardRefusesClosedSmramOutsideSmm) {
  BoardConfig config;
  config.guard_smram = true;
  Board b(config);
  const uint64_t base = b.memory().smram_base();
  EXPECT_NE(b.PhysicalToPointer(base, 16), nullptr);  // open: anyone may reach it
  b.memory().SetSmramState(SmramState::kClosed);
  EXPECT_THROW(b.PhysicalToPointer(base + 0x100, 16), BoardStop);
  EXPECT_THROW(b.PhysicalToPointer(base - 8, 16), BoardStop);  // a range reaching into it
  // Ends exactly at the base and shares no byte with SMRAM, so it stays reachable while SMRAM is
  // closed.
  EXPECT_NE(b.PhysicalToPointer(base - 16, 16), nullptr);
  void* inside = nullptr;
  // The sink runs during the port 0xB2 write below, with the board in SMM, so the closed range
  // opens to it. The pointer is checked after the write, which also proves that the sink ran.
  b.SetSmiSink([&](SmiEvent&) { inside = b.PhysicalToPointer(base + 0x100, 16); });
  b.IoWrite(0xB2, 1, 0x01);
  EXPECT_NE(inside, nullptr);
  {
    // SMM lasts as long as this object; once the block ends, the same address is refused again.
    Board::SmmScope smm(&b);
    EXPECT_NE(b.PhysicalToPointer(base, 16), nullptr);
  }
  EXPECT_THROW(b.PhysicalToPointer(base, 16), BoardStop);
}

TEST(Smram, LockIsFinalUntilReset) {
  Board b;
  MemoryMap& m = b.memory();
  EXPECT_EQ(m.smram_state(), SmramState::kOpen);
  // The return value tells whether the change was taken: open and closed swap freely until the
  // lock, after which both requests return false.
  EXPECT_TRUE(m.SetSmramState(SmramState::kClosed));
  EXPECT_TRUE(m.SetSmramState(SmramState::kOpen));
  EXPECT_TRUE(m.SetSmramState(SmramState::kLocked));
  EXPECT_FALSE(m.SetSmramState(SmramState::kOpen));
  EXPECT_FALSE(m.SetSmramState(SmramState::kClosed));
  EXPECT_EQ(m.smram_state(), SmramState::kLocked);
  b.Reset(ResetKind::kCold);
  EXPECT_EQ(m.smram_state(), SmramState::kOpen);
}

}  // namespace
}  // namespace board
