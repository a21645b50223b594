// The flash stack on the board model: part recognition by JEDEC id,
// read/program/erase through hardware and software sequencing, protected
// ranges, the write-enable bracket and the BIOS-region read split.
#include <gtest/gtest.h>

#include <Guid/BootScriptTable.h>
#include <Library/DualModePcdLib.h>
#include <Library/FdSupportLib.h>
#include <Library/FlashDevicesLib.h>
#include <Library/FlashWriteEnableLib.h>
#include <Library/KoltRegistrationLib.h>
#include <Library/SpiAccessLib.h>

#include <cstring>
#include <numeric>

#include "FlashTestEnv.h"
#include "SpiControllerFake.h"

using flashtest::SpiControllerFake;
using flashtest::TestEnv;

namespace {

// Token under which Start registers the one real part. Recognition has to report this number back
// as the selected token.
constexpr UINTN kToken = 1;

// Lays out the 16-byte part-info setting with ExtId 0. block_size is in units of 256 bytes, so 16
// means 4 KiB blocks, and 4096 of those make the 16 MiB of the fake part.
std::vector<uint8_t> InfoValue(uint32_t type, uint32_t id, uint16_t block_size, uint16_t block_count) {
  FLASH_DEVICE_INFO_VALUE v{type, id, 0, block_size, block_count};
  std::vector<uint8_t> bytes(sizeof(v));
  std::memcpy(bytes.data(), &v, sizeof(v));
  return bytes;
}

// Builds the 40-byte SPI setting. ValueSize must hold the full structure size, and every member
// not assigned here stays zero because of the value initialisation.
std::vector<uint8_t> SpiConfigValue(uint32_t erase_size = 4096) {
  SPI_FLASH_CONFIG_VALUE v{};
  v.ValueSize = sizeof(v);
  // Slot order is fixed by the SPI_OPCODE_ indexes: read identifier, erase, program, write status,
  // read, read status. Moving an entry would make the library issue the wrong command for an
  // operation. The last two slots are unused.
  const uint8_t menu[8] = {0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0, 0};
  std::memcpy(v.Opcode, menu, 8);
  // Two bits per menu slot, slot 0 lowest: 00 read and 01 write without address, 10 read and 11
  // write with address. From slot 0 up, 0xF27C gives 00, 11, 11, 01, 10, 00, which matches the six
  // opcodes above and has to change together with them.
  v.OpcodeType = 0xF27C;
  v.PrefixOpcode[0] = 0x06;
  v.PrefixOpcode[1] = 0x50;
  v.FlagBytes[4] = 3;  // identifier length
  v.DeviceSize = 0x1000000;
  v.EraseBlockSize = erase_size;
  std::vector<uint8_t> bytes(sizeof(v));
  std::memcpy(bytes.data(), &v, sizeof(v));
  return bytes;
}

// Keeps the terminating zero, so "W25Q128" becomes 8 bytes.
std::vector<uint8_t> Name(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s) + 1); }

// A part is four settings that share one token, each in its own GUID space: info, configuration,
// vendor name and part name. The erase size stays at its 4096 default, in step with the 16 x 256
// byte block size.
void AddPart(TestEnv& env, UINTN token, uint32_t id) {
  env.SetPcdPtr(gFlashDeviceInfoPcdGuid, token, InfoValue(SpiRomType, id, 16, 4096));
  env.SetPcdPtr(gFlashDeviceConfigPcdGuid, token, SpiConfigValue());
  env.SetPcdPtr(gFlashDeviceVendorNamePcdGuid, token, Name("Winbond"));
  env.SetPcdPtr(gFlashDevicePartNamePcdGuid, token, Name("W25Q128"));
}

// Registers the catch-all entry under the common ID, which serves as both token and identifier.
// Its block count of 0xFFFF is a placeholder: once this entry is selected, the count comes from
// the size in the flash descriptor.
void AddCommonIdPart(TestEnv& env) {
  env.SetPcdPtr(gFlashDeviceInfoPcdGuid, FLASH_DEVICE_COMMON_ID, InfoValue(SpiRomType, FLASH_DEVICE_COMMON_ID, 16, 0xFFFF));
  auto config = SpiConfigValue();
  // Byte 4 is Opcode[0], because ValueSize takes bytes 0 to 3.
  config[4] = 0x00;  // no read-identifier opcode
  env.SetPcdPtr(gFlashDeviceConfigPcdGuid, FLASH_DEVICE_COMMON_ID, config);
  env.SetPcdPtr(gFlashDeviceVendorNamePcdGuid, FLASH_DEVICE_COMMON_ID, Name("COMMONVID"));
  env.SetPcdPtr(gFlashDevicePartNamePcdGuid, FLASH_DEVICE_COMMON_ID, Name("COMMONDID"));
}

// Fixture that joins the board model, the fake controller and the flash libraries. Tests call
// Start first, then drive the public flash functions and check the part's bytes, the recorded
// cycles and the write-enable state.
class SpiFlash : public ::testing::Test {
 protected:
  // Brings the stack up in dependency order: controller, tables and settings exist before the
  // first library constructor runs, and FlashDevicesLib comes last. part_id is the identifier
  // stored in the settings, not the one the controller answers with, so another value makes the
  // part fail to match.
  void Start(bool descriptor = true, uint32_t part_id = SpiControllerFake::kJedecId) {
    spi = std::make_unique<SpiControllerFake>(env.board(), descriptor);
    env.InstallTables();
    env.InstallPcd();
    AddPart(env, kToken, part_id);
    AddCommonIdPart(env);
    ASSERT_EQ(DualModePcdLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(KoltRegistrationLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(SpiAccessLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(FlashWriteEnableLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(FdSupportLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(FlashDevicesLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    // Drops whatever cycles startup issued, so a test counts its own only.
    spi->cycles.clear();
  }
  // Peeks at the BIOS_CNTL byte, offset 0xDC in the LPC bridge's configuration space.
  uint8_t BiosCntl() { return static_cast<uint8_t>(env.board().lpc().Peek(0xDC, 1)); }
  // Turns a CPU address into a pointer to the part's byte. The 16 MiB window starts at 0xFF000000,
  // so 0xFFC00000 is part offset 0xC00000. Addresses below the window must not be passed.
  uint8_t* Part(uint32_t cpu_address) { return &spi->part()[cpu_address - 0xFF000000u]; }
  // Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15. Neighbouring bytes differ, which
  // exposes shifted or repeated chunks. The sequence starts over every 256 bytes.
  std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
  }
  // Checks the three things write mode changes: BIOSWE is clear, the library's own flag is off,
  // and bit 11 of MSR 0x2FF, the MTRR enable, is set again. Failure paths must restore all three
  // just as success does.
  void ExpectWriteWindowClosed() {
    EXPECT_EQ(BiosCntl() & B_PCH_LPC_BIOS_CNTL_BIOSWE, 0);
    EXPECT_FALSE(FlashWriteModeActive());
    EXPECT_EQ(env.board().cpu().ReadMsr(0x2FF) & BIT11, BIT11);
  }

  // Declared before spi so that it is destroyed after it: the controller keeps a reference to the
  // board that env owns.
  TestEnv env;
  std::unique_ptr<SpiControllerFake> spi;
};

TEST_F(SpiFlash, PartRecognisedByJedecIdInDescriptorMode) {
  Start();
  FLASH_DEVICE* device = GetFlashDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->DeviceType, static_cast<UINT32>(SpiRomType));
  EXPECT_EQ(device->DeviceInfo.Id, SpiControllerFake::kJedecId);
  EXPECT_STREQ(device->DeviceInfo.VendorName, "Winbond");
  // Size codes go up by one per doubling: 8 stands for 16 MiB and 9 for 32 MiB.
  EXPECT_EQ(device->DeviceInfo.SizeCode, 8);
  EXPECT_TRUE(SpiDescriptorMode());
  EXPECT_EQ(SpiFlashSize(), 16u << 20);
  EXPECT_EQ(env.GetPcd(&gFlashDeviceInfoPcdGuid, FLASH_DEVICE_SELECTED_TOKEN_V2), kToken);
  EXPECT_EQ(FlashDeviceBlockSize(), 4096u);
}

TEST_F(SpiFlash, RecognitionKeepsTheControllerSettingsForS3Resume) {
  Start();
  ASSERT_NE(GetFlashDevice(), nullptr);
  const auto it = env.config_tables.find(flashtest::GuidKey{gBootScriptTableGuid});
  ASSERT_NE(it, env.config_tables.end());
  const auto* table = static_cast<const uint8_t*>(it->second);
  const auto* header = reinterpret_cast<const BOOT_SCRIPT_TABLE_HEADER*>(table);
  std::vector<const BOOT_SCRIPT_ENTRY*> entries;
  // Entries have variable length. Each one's Length covers its header and the data behind it, so
  // adding it leads to the next entry.
  for (UINT32 at = header->HeaderSize; at < header->Length;) {
    entries.push_back(reinterpret_cast<const BOOT_SCRIPT_ENTRY*>(table + at));
    at += entries.back()->Length;
  }
  // SSFS/SSFC, PREOP/OPTYPE, OPMENU (two), LVSCC, UVSCC: 32-bit memory
  // writes of the values recognition left, in this order.
  const uint64_t rcba = env.board().PciRead(0, 31, 0, 0xF0, 4) & ~uint64_t{1};
  // Offsets from RCBA: the controller sits at 0x3800, so 0x3898 is its register 0x98, the first
  // half of OPMENU.
  const std::vector<uint64_t> registers = {0x3890, 0x3894, 0x3898, 0x389C, 0x38C4, 0x38C8};
  ASSERT_GE(entries.size(), registers.size());
  // Only the last six entries are compared, since other code may have put entries in the table
  // earlier.
  const size_t first = entries.size() - registers.size();
  for (size_t i = 0; i < registers.size(); ++i) {
    const BOOT_SCRIPT_ENTRY* e = entries[first + i];
    SCOPED_TRACE(registers[i]);
    EXPECT_EQ(e->OpCode, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE);
    EXPECT_EQ(e->Width, EfiBootScriptWidthUint32);
    EXPECT_EQ(e->Count, 1u);
    EXPECT_EQ(e->Address, rcba + registers[i]);
    UINT32 value = 0;
    // The value to write follows the entry header directly. It is copied out because entries are
    // packed by length and need not be aligned for a 32-bit load.
    std::memcpy(&value, e + 1, sizeof(value));
    // The expected value is read from the live register, so the test checks that the script holds
    // the current state rather than fixed numbers.
    EXPECT_EQ(value, static_cast<UINT32>(env.board().MmioRead(rcba + registers[i], 4)));
  }
}

// The settings list 0x00AABBCC while the controller still answers its own identifier, so the walk
// passes token 1 and ends on the common-ID entry.
TEST_F(SpiFlash, UnknownIdentifierFallsBackToCommonIdWithDescriptorSize) {
  Start(true, 0x00AABBCC);
  FLASH_DEVICE* device = GetFlashDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->DeviceInfo.Id, FLASH_DEVICE_COMMON_ID);
  EXPECT_EQ(env.GetPcd(&gFlashDeviceInfoPcdGuid, FLASH_DEVICE_SELECTED_TOKEN_V2), FLASH_DEVICE_COMMON_ID);
  EXPECT_EQ(device->DeviceInfo.BlockCount, 4096);   // 16 MiB of 4 KB from the descriptor
  EXPECT_EQ(device->DeviceInfo.SizeCode, 8);
}

TEST_F(SpiFlash, WrongIdentifierIsUnsupportedAfterProgrammingOpcodes) {
  Start();
  // Changed after startup has already selected the part. FlashDeviceRecognize checks that selected
  // part again and reports a mismatch; it does not move on to the common-ID entry as selection
  // does.
  spi->id = 0x00112233;
  spi->cycles.clear();
  EXPECT_EQ(FlashDeviceRecognize(), EFI_UNSUPPORTED);
  ASSERT_EQ(spi->cycles.size(), 1u);
  EXPECT_EQ(spi->cycles[0].op, 0x9F);
  // The opcode menu has to be loaded before the identifier can be read, and it stays loaded when
  // the identifier turns out wrong.
  EXPECT_EQ(env.board().MmioRead(0xFED1C000 + 0x3898, 4) & 0xFF, 0x9Fu);  // OPMENU[0]
}

// address is a CPU address in the flash window. cycle_counts lists the expected byte count of each
// write cycle, in order.
struct ProgramCase {
  const char* name;
  uint32_t address;
  uint32_t length;
  std::vector<uint32_t> cycle_counts;
};

class SpiHardwareProgram : public SpiFlash, public ::testing::WithParamInterface<ProgramCase> {};

// Each cycle carries at most 64 bytes and stops at the next 64-byte boundary, because a NOR page
// program that runs past its page wraps around inside it.
TEST_P(SpiHardwareProgram, ChunksEndAtPageBoundaries) {
  Start();
  const ProgramCase& c = GetParam();
  auto data = Pattern(c.length);
  UINTN n = c.length;
  ASSERT_EQ(FlashDeviceProgram(reinterpret_cast<UINT8*>(static_cast<uintptr_t>(c.address)), data.data(), &n, 0), EFI_SUCCESS);
  EXPECT_EQ(n, c.length);
  std::vector<uint32_t> counts;
  for (auto& cyc : spi->cycles) {
    EXPECT_TRUE(cyc.hardware);
    EXPECT_EQ(cyc.op, HSFC_CYCLE_WRITE);
    counts.push_back(cyc.count);
  }
  EXPECT_EQ(counts, c.cycle_counts);
  EXPECT_EQ(0, std::memcmp(Part(c.address), data.data(), c.length));
  ExpectWriteWindowClosed();
}

// The first case starts at 0xFF900036: 10 bytes reach 0xFF900040, 64 reach 0xFF900080, and 26
// remain of the 100. The last starts 0x20 into a 64-byte chunk, so its 40 bytes split into 32 and
// 8. It lies below the BIOS region and relies on the descriptor granting writes there.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpiHardwareProgram,
    ::testing::Values(ProgramCase{"SpansTwoBoundaries", 0xFF900000u + 64 - 10, 100, {10, 64, 26}},
                      ProgramCase{"OneFullPage", 0xFF900040u, 64, {64}},
                      ProgramCase{"SingleByte", 0xFFA00001u, 1, {1}},
                      ProgramCase{"BelowBiosRegion", 0xFF100020u, 40, {32, 8}}),
    [](const auto& info) { return info.param.name; });

TEST_F(SpiFlash, HardwareEraseAndReadBack) {
  Start();
  auto data = Pattern(0x2000);
  UINTN n = data.size();
  ASSERT_EQ(FlashDeviceProgram(reinterpret_cast<UINT8*>(0xFFC00000u), data.data(), &n, 0), EFI_SUCCESS);
  std::vector<uint8_t> back(0x2000);
  spi->cycles.clear();
  ASSERT_EQ(FlashDeviceRead(back.data(), 0xFFC00000u, back.size()), EFI_SUCCESS);
  EXPECT_EQ(back, data);
  EXPECT_TRUE(spi->cycles.empty()) << "BIOS-region reads come from the window";
  ASSERT_EQ(FlashDeviceErase(0xFFC00000u, 0x1000), EFI_SUCCESS);
  ASSERT_EQ(spi->cycles.size(), 1u);
  EXPECT_EQ(spi->cycles[0].op, HSFC_CYCLE_ERASE);
  // Cycles carry part offsets, not CPU addresses: 0xFFC00000 - 0xFF000000 = 0xC00000.
  EXPECT_EQ(spi->cycles[0].address, 0xC00000u);
  ASSERT_EQ(FlashDeviceRead(back.data(), 0xFFC00000u, back.size()), EFI_SUCCESS);
  EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 0x1000, [](uint8_t b) { return b == 0xFF; }));
  // Only the first 4 KiB block was erased; the second must keep its programmed bytes.
  EXPECT_TRUE(std::equal(back.begin() + 0x1000, back.end(), data.begin() + 0x1000));
  ExpectWriteWindowClosed();
}

TEST_F(SpiFlash, SoftwareSequencingWithoutDescriptor) {
  Start(false);
  EXPECT_FALSE(SpiDescriptorMode());
  auto data = Pattern(5, 0x40);
  UINTN n = data.size();
  ASSERT_EQ(FlashDeviceProgram(reinterpret_cast<UINT8*>(0xFF900010u), data.data(), &n, 0), EFI_SUCCESS);
  // Without a valid descriptor, programming goes through software sequencing one byte per cycle,
  // so 5 bytes take 5 cycles at consecutive addresses.
  ASSERT_EQ(spi->cycles.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_FALSE(spi->cycles[i].hardware);
    EXPECT_EQ(spi->cycles[i].op, 0x02);
    EXPECT_EQ(spi->cycles[i].address, 0x900010u + i);
  }
  std::vector<uint8_t> back(5);
  ASSERT_EQ(FlashDeviceRead(back.data(), 0xFF900010u, 5), EFI_SUCCESS);
  EXPECT_EQ(back, data);
  spi->cycles.clear();
  ASSERT_EQ(FlashDeviceErase(0xFF900000u, 0x2000), EFI_SUCCESS);
  // 0x2000 bytes are two 4 KiB blocks, each erased by its own opcode 0x20 cycle; the second starts
  // at 0x901000.
  ASSERT_EQ(spi->cycles.size(), 2u);
  EXPECT_EQ(spi->cycles[0].op, 0x20);
  EXPECT_EQ(spi->cycles[1].address, 0x901000u);
  EXPECT_EQ(*Part(0xFF900010u), 0xFF);
  ExpectWriteWindowClosed();
}

TEST_F(SpiFlash, ProgramOverProtectedRangeFailsAndChangesNothing) {
  Start();
  // The range is given in part offsets with an inclusive limit and covers 64 KiB. The program
  // below touches 0x900080 to 0x90017F, wholly inside it.
  spi->SetProtectedRange(0, 0x900000, 0x90FFFF);
  std::vector<uint8_t> before(Part(0xFF900000u), Part(0xFF900000u) + 0x200);
  auto data = Pattern(0x100, 0x11);
  UINTN n = data.size();
  EXPECT_EQ(FlashDeviceProgram(reinterpret_cast<UINT8*>(0xFF900080u), data.data(), &n, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(std::vector<uint8_t>(Part(0xFF900000u), Part(0xFF900000u) + 0x200), before);
  EXPECT_EQ(FlashDeviceErase(0xFF900000u, 0x1000), EFI_DEVICE_ERROR);
  EXPECT_EQ(*Part(0xFF900000u), before[0]);
  ExpectWriteWindowClosed();
  // Every write cycle ran with the window open.
  for (bool open : spi->bioswe_at_write) EXPECT_TRUE(open);
}

TEST_F(SpiFlash, WriteWindowClosedAfterEveryOutcome) {
  Start();
  auto data = Pattern(16);
  // Each step runs one operation and names its status. Faults are armed inside the lambda so they
  // hit that step's cycle, and n is local because the program call takes the count by pointer. The
  // last step starts 8 bytes below the window, so its 16 bytes straddle the start of the part and
  // are refused.
  struct Step {
    const char* name;
    std::function<EFI_STATUS()> run;
    EFI_STATUS expected;
  } steps[] = {
      {"program", [&] { UINTN n = 16; return FlashDeviceProgram(reinterpret_cast<UINT8*>(0xFF910000u), data.data(), &n, 0); }, EFI_SUCCESS},
      {"erase", [&] { return FlashDeviceErase(0xFF910000u, 0x1000); }, EFI_SUCCESS},
      {"program fails", [&] { spi->fcerr_next = true; UINTN n = 16; return FlashDeviceProgram(reinterpret_cast<UINT8*>(0xFF910000u), data.data(), &n, 0); }, EFI_DEVICE_ERROR},
      {"erase fails", [&] { spi->fcerr_next = true; return FlashDeviceErase(0xFF910000u, 0x1000); }, EFI_DEVICE_ERROR},
      {"outside write range", [&] { UINTN n = 16; return FlashDeviceProgram(reinterpret_cast<UINT8*>(0xFEFFFFF8u), data.data(), &n, 0); }, EFI_INVALID_PARAMETER},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.run(), step.expected);
    ExpectWriteWindowClosed();
  }
}

TEST_F(SpiFlash, EraseStopsAtFirstFailedBlock) {
  Start();
  auto data = Pattern(0x3000, 0x21);
  UINTN n = data.size();
  ASSERT_EQ(FlashDeviceProgram(reinterpret_cast<UINT8*>(0xFF920000u), data.data(), &n, 0), EFI_SUCCESS);
  spi->cycles.clear();
  // Set after programming, so the program cycles do not use up the allowance. The first of three
  // blocks erases, the second fails, and the third must not be tried.
  spi->fail_after = 1;
  EXPECT_EQ(FlashDeviceErase(0xFF920000u, 0x3000), EFI_DEVICE_ERROR);
  EXPECT_EQ(spi->cycles.size(), 2u) << "no cycle after the failed block";
  EXPECT_EQ(*Part(0xFF920000u), 0xFF);
  // data[0x1000] is 0x21, the seed, because the pattern repeats every 256 bytes. It differs from
  // 0xFF, so an erased block would show.
  EXPECT_EQ(*Part(0xFF921000u), data[0x1000]);
  EXPECT_EQ(*Part(0xFF922000u), data[0x2000]);
}

TEST_F(SpiFlash, CycleThatNeverCompletesEndsWithDeviceError) {
  Start();
  spi->stuck = true;
  auto data = Pattern(8);
  UINTN n = 8;
  uint64_t start = env.board().now_ns();
  EXPECT_EQ(FlashDeviceProgram(reinterpret_cast<UINT8*>(0xFF930000u), data.data(), &n, 0), EFI_DEVICE_ERROR);
  uint64_t waited = env.board().now_ns() - start;
  // The timeout is in microseconds and the board clock in nanoseconds, hence the factor 1000. The
  // lower bound proves the full timeout was waited out; the upper one keeps the whole call under
  // three timeouts.
  EXPECT_GE(waited, static_cast<uint64_t>(SPI_CYCLE_TIMEOUT_US) * 1000);
  EXPECT_LT(waited, static_cast<uint64_t>(SPI_CYCLE_TIMEOUT_US) * 1000 * 3);
  ExpectWriteWindowClosed();
  // The controller stays busy: the next operation gives up waiting for idle.
  EXPECT_EQ(FlashDeviceErase(0xFF930000u, 0x1000), EFI_DEVICE_ERROR);
}

TEST_F(SpiFlash, NoWriteGrantLimitsProgramToBiosRegion) {
  spi = nullptr;
  Start();
  spi->flmstr1 = 0;   // no write grant in regions 0-3
  // The grant changed after Start, so recognition runs again before the write range is read.
  ASSERT_EQ(FlashDeviceRecognize(), EFI_SUCCESS);
  UINTN base, limit;
  SpiGetWriteRange(&base, &limit);
  // Both ends are part offsets and the limit is inclusive: what remains is the upper 8 MiB, the
  // BIOS region.
  EXPECT_EQ(base, 0x800000u);
  EXPECT_EQ(limit, 0xFFFFFFu);
  auto data = Pattern(4);
  UINTN n = 4;
  // The 4 bytes at 0x7FFFF0 end just below the range. Program refuses such an address, whereas
  // erase below skips it and still reports success.
  EXPECT_EQ(FlashDeviceProgram(reinterpret_cast<UINT8*>(0xFF7FFFF0u), data.data(), &n, 0), EFI_INVALID_PARAMETER);
  // Erase outside the range is passed over without a cycle.
  spi->cycles.clear();
  EXPECT_EQ(FlashDeviceErase(0xFF7FF000u, 0x1000), EFI_SUCCESS);
  EXPECT_TRUE(spi->cycles.empty());
}

// Addresses are part offsets here, not CPU addresses. pieces lists the parts of the read that lie
// outside the BIOS region and need controller cycles.
struct SplitCase {
  const char* name;
  UINTN linear;
  UINTN size;
  std::vector<std::pair<UINTN, UINTN>> pieces;   // linear, size
};

class BiosRegionSplit : public SpiFlash, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(BiosRegionSplit, PiecesAroundTheRegion) {
  Start();
  const SplitCase& c = GetParam();
  std::vector<uint8_t> dest(c.size, 0);
  // One contiguous read can stick out of the region on two sides at most, so two pieces are
  // enough.
  SPI_READ_PIECE pieces[2] = {};
  UINTN count = SpiMapBiosRegionRead(c.linear, dest.data(), c.size, pieces);
  ASSERT_EQ(count, c.pieces.size());
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(pieces[i].LinearAddress, c.pieces[i].first);
    EXPECT_EQ(pieces[i].Size, c.pieces[i].second);
    // A piece's buffer must be offset by as much as its address, or the bytes would land in the
    // wrong place of the caller's buffer.
    EXPECT_EQ(pieces[i].Buffer, dest.data() + (c.pieces[i].first - c.linear));
  }
}

// The region starts at 0x800000. A read of 0x200 at 0x7FFF00 ends at 0x800100, so only its first
// 0x100 bytes are left as a piece; a read of 0x100 there ends exactly at the start and stays
// whole. A read inside the region leaves none.
INSTANTIATE_TEST_SUITE_P(
    Cases, BiosRegionSplit,
    ::testing::Values(SplitCase{"Inside", 0x900000, 0x100, {}},
                      SplitCase{"Below", 0x100000, 0x100, {{0x100000, 0x100}}},
                      SplitCase{"SpansStart", 0x7FFF00, 0x200, {{0x7FFF00, 0x100}}},
                      SplitCase{"EndsAtStart", 0x7FFF00, 0x100, {{0x7FFF00, 0x100}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(SpiFlash, ReadAcrossBiosRegionStartUsesCyclesOnlyOutside) {
  Start();
  for (uint32_t i = 0; i < 0x200; ++i) spi->part()[0x7FFF00 + i] = static_cast<uint8_t>(i * 3 + 1);
  // The part's bytes were edited directly, so the fake has to be told before they are read back.
  spi->PartChanged();
  std::vector<uint8_t> back(0x200);
  spi->cycles.clear();
  ASSERT_EQ(FlashDeviceRead(back.data(), 0xFF7FFF00u, back.size()), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), spi->part().begin() + 0x7FFF00));
  ASSERT_EQ(spi->cycles.size(), 4u);   // 0x100 bytes below the region in 64-byte cycles
  for (auto& c : spi->cycles) EXPECT_EQ(c.op, HSFC_CYCLE_READ);
  // The last cycle ends exactly where the region begins; the remaining 0x100 bytes come from the
  // window.
  EXPECT_EQ(spi->cycles.back().address + spi->cycles.back().count, 0x800000u);
}

TEST_F(SpiFlash, UnsupportedDeviceTypeAnswersUnsupported) {
  Start();
  // A copy of the selected record with only the type changed, so the type alone must make each
  // operation answer unsupported.
  FLASH_DEVICE odd = *GetFlashDevice();
  odd.DeviceType = FlashTypeNotSupported;
  ASSERT_EQ(SetFlashDevice(&odd), EFI_SUCCESS);
  UINT8 b = 0;
  UINTN n = 1;
  EXPECT_EQ(FlashDeviceRecognize(), EFI_UNSUPPORTED);
  EXPECT_EQ(FlashDeviceRead(&b, 0xFF900000u, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(FlashDeviceProgram(reinterpret_cast<UINT8*>(0xFF900000u), &b, &n, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(FlashDeviceErase(0xFF900000u, 0x1000), EFI_UNSUPPORTED);
  ExpectWriteWindowClosed();
  EXPECT_EQ(SetFlashDevice(nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace

namespace {

TEST_F(SpiFlash, WriteModeIsNotCountedOneDisableEndsIt) {
  Start();
  auto& cpu = env.board().cpu();
  // 0xC06 sets bit 11 (MTRRs on), bit 10 (fixed ranges on) and type 6, write-back. It is preset
  // before write mode starts so that the whole value, not just the enable bit, can be checked
  // after leaving.
  cpu.PresetMsr(0x2FF, 0xC06);   // MTRRs on, default write-back
  size_t flushes = cpu.cache_events().size();
  FLASH_DEVICE* device = GetFlashDevice();
  ASSERT_EQ(FlashWriteEnable(device), EFI_SUCCESS);
  // A second enable succeeds but changes nothing: it adds no cache flush and needs no disable of
  // its own.
  ASSERT_EQ(FlashWriteEnable(device), EFI_SUCCESS);
  EXPECT_TRUE(FlashWriteModeActive());
  EXPECT_NE(cpu.ReadCr(0) & BIT30, 0u) << "caches off while writing";
  EXPECT_EQ(cpu.ReadMsr(0x2FF) & BIT11, 0u) << "MTRRs off while writing";
  EXPECT_EQ(env.board().lpc().Peek(0xDC, 1) & 1, 1u);
  ASSERT_EQ(FlashWriteDisable(device), EFI_SUCCESS);
  EXPECT_FALSE(FlashWriteModeActive());
  // Bits 30 and 29 of CR0 are CD and NW; both must be clear for normal caching to resume.
  EXPECT_EQ(cpu.ReadCr(0) & (BIT30 | BIT29), 0u);
  EXPECT_EQ(cpu.ReadMsr(0x2FF), 0xC06u);
  EXPECT_EQ(env.board().lpc().Peek(0xDC, 1) & 1, 0u);
  EXPECT_EQ(cpu.cache_events().size(), flushes + 2) << "one flush entering, one leaving";
}

TEST_F(SpiFlash, LockedBiosControlTogglesTheWriteProtectMsr) {
  Start();
  // With these two lock bits set, enabling writes must also set bit 0 of MSR 0x1FE, and disabling
  // must clear it again.
  env.board().lpc().Poke(0xDC, 1, B_PCH_LPC_BIOS_CNTL_BLE | B_PCH_LPC_BIOS_CNTL_SMM_BWP);
  FLASH_DEVICE* device = GetFlashDevice();
  ASSERT_EQ(FlashWriteEnable(device), EFI_SUCCESS);
  EXPECT_EQ(env.board().cpu().ReadMsr(0x1FE) & 1, 1u);
  ASSERT_EQ(FlashWriteDisable(device), EFI_SUCCESS);
  EXPECT_EQ(env.board().cpu().ReadMsr(0x1FE) & 1, 0u);
}

}  // namespace

namespace {

TEST(SizeCodeV2, ThirtyTwoMegabytesIsNine) {
  EXPECT_EQ(FlashDevicesSizeCode(0x2000000), 9);
  // 48 MiB is not a power of two and has no code.
  EXPECT_EQ(FlashDevicesSizeCode(0x3000000), FLASH_SIZE_CODE_UNKNOWN);
}

// The second variant's walk starts at the remembered token: that token is
// probed and the walk goes on after it; tokens before it are not retried, even
// when one of them holds the real part. The common-ID entry (no identifier
// read) ends the walk.
struct RememberedTokenCase {
  const char* name;
  std::vector<std::pair<UINTN, uint32_t>> parts;  // token, identifier (before the common-ID entry)
  // Value stored as the selected token before any library constructor runs.
  UINT64 remembered;
  size_t id_reads;  // identifier reads of the walk
};

class RememberedToken : public SpiFlash, public ::testing::WithParamInterface<RememberedTokenCase> {};

// Does its own setup instead of calling Start, because the remembered token has to be stored
// before the constructors run. FlashDevicesSelect is then called directly, and its cycles stay in
// the record for counting.
TEST_P(RememberedToken, WalkStartsThereAndEndsOnTheCommonIdEntry) {
  const RememberedTokenCase& c = GetParam();
  spi = std::make_unique<SpiControllerFake>(env.board());
  env.InstallTables();
  env.InstallPcd();
  for (const auto& [token, id] : c.parts) AddPart(env, token, id);
  AddCommonIdPart(env);
  env.SetPcd64(gFlashDeviceInfoPcdGuid, FLASH_DEVICE_SELECTED_TOKEN_V2, c.remembered);
  ASSERT_EQ(DualModePcdLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(KoltRegistrationLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(SpiAccessLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
  FLASH_DEVICE* device = FlashDevicesSelect();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->DeviceInfo.Id, FLASH_DEVICE_COMMON_ID) << "token 1 (the real part) is not retried";
  EXPECT_EQ(env.GetPcd(&gFlashDeviceInfoPcdGuid, FLASH_DEVICE_SELECTED_TOKEN_V2), FLASH_DEVICE_COMMON_ID);
  size_t id_reads = 0;
  // Identifier reads are software cycles with opcode 0x9F; other cycles in the record are not
  // counted.
  for (auto& cycle : spi->cycles) id_reads += (!cycle.hardware && cycle.op == 0x9F) ? 1 : 0;
  EXPECT_EQ(id_reads, c.id_reads);
}

// Token 1 holds the identifier the controller really answers, so a walk that wrongly started there
// would select it and fail the common-ID check.
INSTANTIATE_TEST_SUITE_P(
    SecondVariant, RememberedToken,
    ::testing::Values(
        // Tokens 2 and 3 are probed (neither matches), then the common-ID entry.
        RememberedTokenCase{"WalkContinuesAfterTheRememberedToken",
                            {{1, SpiControllerFake::kJedecId}, {2, 0x00AAAAAA}, {3, 0x00BBBBBB}},
                            2,
                            2},
        // The remembered common-ID entry is kept; nothing is probed.
        RememberedTokenCase{"RememberedCommonIdIsKept", {{1, SpiControllerFake::kJedecId}}, FLASH_DEVICE_COMMON_ID, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
