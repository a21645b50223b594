/*
 * Checks the ACPI table builder without a board, by building the tables into a buffer and reading
 * them back by physical address. Memory owns the buffer and turns addresses into offsets, so the
 * tests follow the pointers as a system would: root pointer, root table, then the table with the
 * wanted signature. The tests run over several base addresses for checksums, alignment and
 * discovery, and at one base for field values. The rest cover configuration changes, refused
 * arguments and repeatable output.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AcpiTables/AcpiTables.h"

namespace acpi_standin {
namespace {

// A small model of physical memory: the buffer seen at Base.
class Memory {
 public:
  // The buffer size comes from the same config as the tables, so extra tables have room. The 0xCC
  // fill makes bytes the builder did not write stand out from zeros it wrote.
  explicit Memory(std::uint64_t base, const AcpiTablesConfig& config = {})
      : base_(base), bytes_(AcpiTablesSize(config), 0xCC) {
    rsdp_ = BuildAcpiTables(base, bytes_, config, &layout_);
  }
  // Turns a physical address into a buffer position: with base 0x1000, address 0x1010 is offset
  // 0x10. An address outside the tables is reported as a test failure.
  const std::uint8_t* At(std::uint64_t address, std::size_t size) const {
    EXPECT_GE(address, base_);
    EXPECT_LE(address - base_ + size, bytes_.size()) << "address outside the tables";
    return bytes_.data() + (address - base_);
  }
  std::uint8_t U8(std::uint64_t a) const { return *At(a, 1); }
  // The wider reads use memcpy because table fields need not be aligned; the first XSDT entry, for
  // example, is at offset 36.
  std::uint16_t U16(std::uint64_t a) const { std::uint16_t v; std::memcpy(&v, At(a, 2), 2); return v; }
  std::uint32_t U32(std::uint64_t a) const { std::uint32_t v; std::memcpy(&v, At(a, 4), 4); return v; }
  std::uint64_t U64(std::uint64_t a) const { std::uint64_t v; std::memcpy(&v, At(a, 8), 8); return v; }
  std::string Text(std::uint64_t a, std::size_t n) const { return std::string(reinterpret_cast<const char*>(At(a, n)), n); }
  std::uint8_t Sum(std::uint64_t a, std::size_t n) const {
    std::uint8_t s = 0;
    for (std::size_t i = 0; i < n; ++i) s = static_cast<std::uint8_t>(s + U8(a + i));
    return s;
  }
  std::uint64_t rsdp() const { return rsdp_; }
  const AcpiTablesLayout& layout() const { return layout_; }

 private:
  std::uint64_t base_;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t rsdp_ = 0;
  AcpiTablesLayout layout_;
};

// The flash tool's discovery: RSDP -> RSDT (32-bit) -> first "FACP" -> SMI_CMD.
std::uint64_t FindTableThroughRsdt(const Memory& m, std::uint64_t rsdp, const char* signature) {
  // The 32-bit RSDT address is at offset 16 in both forms of the root pointer, so this search
  // works from either.
  const std::uint32_t rsdt = m.U32(rsdp + 16);
  // Length includes the 36-byte header: a Length of 44 gives (44 - 36) / 4 = 2 entries.
  const std::uint32_t count = (m.U32(rsdt + 4) - 36) / 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t table = m.U32(rsdt + 36 + 4 * i);
    // The first match wins; 0 stands for "not listed".
    if (m.Text(table, 4) == signature) return table;
  }
  return 0;
}

// The same search through the 64-bit path: the XSDT address at offset 24 and entries of 8 bytes.
// It needs the 2.0 root pointer, as the 1.0 form ends after 20 bytes.
std::uint64_t FindTableThroughXsdt(const Memory& m, std::uint64_t rsdp, const char* signature) {
  const std::uint64_t xsdt = m.U64(rsdp + 24);
  const std::uint32_t count = (m.U32(xsdt + 4) - 36) / 8;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t table = m.U64(xsdt + 36 + 8 * i);
    if (m.Text(table, 4) == signature) return table;
  }
  return 0;
}

// The parameter is the physical base address the tables are built for.
class AtBase : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(AtBase, RootPointersCarryTheirChecksumsAndAlignment) {
  Memory m(GetParam());
  const std::uint64_t r2 = m.rsdp();
  EXPECT_EQ(r2, m.layout().rsdp20);
  EXPECT_EQ(r2 % 16, 0u);
  EXPECT_EQ(m.Text(r2, 8), "RSD PTR ");
  EXPECT_EQ(m.U8(r2 + 15), 2) << "revision";
  EXPECT_EQ(m.Sum(r2, 20), 0) << "checksum of the first 20 bytes";
  EXPECT_EQ(m.U32(r2 + 20), 36u);
  // This sum covers the first checksum byte as well, so a later change to that byte alone would
  // break it.
  EXPECT_EQ(m.Sum(r2, 36), 0) << "extended checksum";
  EXPECT_EQ(m.U32(r2 + 16), m.layout().rsdt);
  EXPECT_EQ(m.U64(r2 + 24), m.layout().xsdt);

  // The 1.0 pointer is only 20 bytes long and leads to the same RSDT, with revision 0 and no
  // extended checksum.
  const std::uint64_t r1 = m.layout().rsdp10;
  EXPECT_EQ(r1 % 16, 0u);
  EXPECT_EQ(m.Text(r1, 8), "RSD PTR ");
  EXPECT_EQ(m.U8(r1 + 15), 0) << "ACPI 1.0 form";
  EXPECT_EQ(m.Sum(r1, 20), 0);
  EXPECT_EQ(m.U32(r1 + 16), m.layout().rsdt);
}

TEST_P(AtBase, EveryTableSumsToZeroAndFacsIs64ByteAligned) {
  Memory m(GetParam());
  const auto& l = m.layout();
  // The FACS is left out of the sums because it has no checksum field; it is checked for its
  // stricter 64-byte alignment instead.
  for (std::uint64_t t : {l.rsdt, l.xsdt, l.fadt, l.dsdt}) {
    EXPECT_EQ(m.Sum(t, m.U32(t + 4)), 0) << m.Text(t, 4);
    EXPECT_EQ(t % 16, 0u);
  }
  EXPECT_EQ(l.facs % 64, 0u);
  EXPECT_EQ(m.Text(l.facs, 4), "FACS");
  EXPECT_EQ(m.U32(l.facs + 4), 64u);
  EXPECT_LE(l.size, AcpiTablesSize());
}

TEST_P(AtBase, SmiCommandPortIsFoundThroughBothRootTables) {
  Memory m(GetParam());
  const std::uint64_t viaRsdt = FindTableThroughRsdt(m, m.rsdp(), "FACP");
  const std::uint64_t viaXsdt = FindTableThroughXsdt(m, m.rsdp(), "FACP");
  EXPECT_EQ(viaRsdt, m.layout().fadt);
  EXPECT_EQ(viaXsdt, m.layout().fadt);
  // Only the low 16 bits are compared, as an I/O port number has no more.
  EXPECT_EQ(m.U32(viaRsdt + 48) & 0xFFFF, 0xB2u);
  EXPECT_EQ(FindTableThroughRsdt(m, m.layout().rsdp10, "FACP"), m.layout().fadt);
}

// The first four bases leave remainders 0, 16, 32 and 48 modulo 64, so the FACS alignment is tried
// with each possible start on a 16-byte boundary. The last base lies 64 KiB below 4 GiB.
INSTANTIATE_TEST_SUITE_P(Bases, AtBase,
                         ::testing::Values(0x1000ULL, 0x1010ULL, 0x1020ULL, 0x1030ULL, 0x7FF00000ULL,
                                           0xFFFF0000ULL));

TEST(Fadt, FixedFieldsAtTheirOffsets) {
  Memory m(0x7FF00000);
  const std::uint64_t f = m.layout().fadt;
  // The width picks the read size, so a value spilling into a neighbouring field is not hidden.
  struct Field {
    const char* name;
    std::uint32_t offset;
    std::uint32_t width;
    std::uint64_t value;
  };
  const Field fields[] = {
      {"Length", 4, 4, 244},        {"Revision", 8, 1, 4},          {"FIRMWARE_CTRL", 36, 4, m.layout().facs},
      {"DSDT", 40, 4, m.layout().dsdt}, {"SCI_INT", 46, 2, 9},      {"SMI_CMD", 48, 4, 0xB2},
      {"ACPI_ENABLE", 52, 1, 0xA0}, {"ACPI_DISABLE", 53, 1, 0xA1}, {"PM1a_EVT_BLK", 56, 4, 0x400},
      {"PM1b_EVT_BLK", 60, 4, 0},   {"PM1a_CNT_BLK", 64, 4, 0x404}, {"PM_TMR_BLK", 76, 4, 0x408},
      {"GPE0_BLK", 80, 4, 0x420},   {"PM1_EVT_LEN", 88, 1, 4},      {"PM1_CNT_LEN", 89, 1, 2},
      {"PM_TMR_LEN", 91, 1, 4},     {"GPE0_BLK_LEN", 92, 1, 0x10},  {"DAY_ALRM", 106, 1, 0x0D},
      {"CENTURY", 108, 1, 0x32},    {"RESET_VALUE", 128, 1, 0x06},  {"X_FIRMWARE_CTRL", 132, 8, m.layout().facs},
      {"X_DSDT", 140, 8, m.layout().dsdt},
  };
  for (const auto& fld : fields) {
    std::uint64_t v = fld.width == 1 ? m.U8(f + fld.offset)
                      : fld.width == 2 ? m.U16(f + fld.offset)
                      : fld.width == 4 ? m.U32(f + fld.offset)
                                       : m.U64(f + fld.offset);
    EXPECT_EQ(v, fld.value) << fld.name;
  }
  // Extended blocks: generic address structures in system I/O space.
  struct Gas {
    const char* name;
    std::uint32_t offset;
    std::uint8_t bits;
    std::uint64_t address;
  };
  // Widths are in bits: the GPE0 block's 0x10 bytes give 128, and the 2-byte control block gives
  // 16. PM1b does not exist here, so its entry is expected to be zero.
  const Gas blocks[] = {{"RESET_REG", 116, 8, 0xCF9},     {"X_PM1a_EVT_BLK", 148, 32, 0x400},
                        {"X_PM1a_CNT_BLK", 172, 16, 0x404}, {"X_PM_TMR_BLK", 208, 32, 0x408},
                        {"X_GPE0_BLK", 220, 128, 0x420},  {"X_PM1b_EVT_BLK", 160, 0, 0}};
  for (const auto& g : blocks) {
    // Address space 1 is system I/O. The structure holds space, width, bit offset and access size
    // in one byte each, so the address starts at +4.
    EXPECT_EQ(m.U8(f + g.offset), g.address ? 1 : 0) << g.name << " space";
    EXPECT_EQ(m.U8(f + g.offset + 1), g.bits) << g.name << " width";
    EXPECT_EQ(m.U64(f + g.offset + 4), g.address) << g.name;
  }
  // The PM1a enable register the flash tool derives: event block + length / 2.
  EXPECT_EQ(m.U32(f + 56) + m.U8(f + 88) / 2, 0x402u);
}

TEST(Dsdt, IsAHeaderFollowedByTheMinimalAml) {
  AcpiTablesConfig c;
  // A PM base other than the default shows that the value reaches both the AML and the FADT.
  c.pmBase = 0x500;
  Memory m(0x2000, c);
  const std::uint64_t d = m.layout().dsdt;
  EXPECT_EQ(m.Text(d, 4), "DSDT");
  EXPECT_EQ(m.U8(d + 8), 2) << "64-bit integers";
  const auto aml = MinimalDsdtAml(0x500);
  ASSERT_EQ(m.U32(d + 4), 36 + aml.size());
  EXPECT_EQ(std::memcmp(m.At(d + 36, aml.size()), aml.data(), aml.size()), 0);
  EXPECT_EQ(aml[0], 0x10) << "ScopeOp";
  // A package length counts its own byte but not the opcode before it, hence the minus 1. The
  // check expects the first scope to fill half of the AML.
  EXPECT_EQ(aml[1], aml.size() / 2 - 1) << "package length of the scope";
  // 0x0500 is stored low byte first: 0x00, then 0x05.
  EXPECT_EQ(aml[13], 0x00);
  EXPECT_EQ(aml[14], 0x05) << "PMBS holds the PM base";
  EXPECT_EQ(m.U32(m.layout().fadt + 56), 0x500u);
  EXPECT_EQ(m.U32(m.layout().fadt + 76), 0x508u);
}

TEST(Config, ChangesReachTheTablesAndExtraTablesAreListed) {
  AcpiTablesConfig c;
  c.smiCmd = 0xB0;
  c.oemId = "TAMRIK";
  std::vector<std::uint8_t> ssdt(40, 0);
  std::memcpy(ssdt.data(), "SSDT", 4);
  // 40 fits in the low byte of the 32-bit Length field.
  ssdt[4] = 40;
  ssdt[9] = 0x55;  // wrong on purpose: the builder fixes it
  c.extraTables.push_back(ssdt);
  Memory m(0x10000, c);
  EXPECT_EQ(m.U32(m.layout().fadt + 48), 0xB0u);
  EXPECT_EQ(m.Text(m.rsdp() + 9, 6), "TAMRIK");
  ASSERT_EQ(m.layout().extra.size(), 1u);
  const std::uint64_t s = m.layout().extra[0];
  EXPECT_EQ(FindTableThroughRsdt(m, m.rsdp(), "SSDT"), s);
  EXPECT_EQ(FindTableThroughXsdt(m, m.rsdp(), "SSDT"), s);
  EXPECT_EQ(m.Sum(s, 40), 0);
  // Two entries, the FADT and the SSDT: 36 + 2 * 4 = 44 here and 36 + 2 * 8 = 52 in the XSDT.
  EXPECT_EQ(m.U32(m.layout().rsdt + 4), 36u + 8u);
  EXPECT_EQ(m.U32(m.layout().xsdt + 4), 36u + 16u);
}

// The refused calls on the shared buffer must leave its 0xCC fill as it was, so arguments have to
// be checked before the first write.
TEST(Errors, BadArgumentsAreRefusedWithoutWriting) {
  std::vector<std::uint8_t> buffer(AcpiTablesSize(), 0xCC);
  auto untouched = [&] {
    for (auto b : buffer)
      if (b != 0xCC) return false;
    return true;
  };
  EXPECT_THROW(BuildAcpiTables(0x1008, buffer), AcpiTablesError) << "unaligned base";
  // The base is aligned, but only 0x100 bytes remain below 4 GiB, and the RSDT holds 32-bit
  // addresses.
  EXPECT_THROW(BuildAcpiTables(0x100000000ULL - 0x100, buffer), AcpiTablesError) << "above 4 GiB";
  std::vector<std::uint8_t> small(100);
  EXPECT_THROW(BuildAcpiTables(0x1000, small), AcpiTablesError) << "buffer too small";
  AcpiTablesConfig longId;
  // Seven characters; the OEM id field holds six.
  longId.oemId = "SEVENCH";
  EXPECT_THROW(BuildAcpiTables(0x1000, buffer, longId), AcpiTablesError);
  AcpiTablesConfig badExtra;
  badExtra.extraTables.push_back(std::vector<std::uint8_t>(40, 0));  // Length field 0
  EXPECT_THROW(BuildAcpiTables(0x1000, buffer, badExtra), AcpiTablesError);
  AcpiTablesConfig shortExtra;
  // 10 bytes cannot hold the 36-byte table header.
  shortExtra.extraTables.push_back(std::vector<std::uint8_t>(10, 0));
  EXPECT_THROW(BuildAcpiTables(0x1000, buffer, shortExtra), AcpiTablesError);
  EXPECT_TRUE(untouched());
}

// Both buffers start as zeros and are compared whole, so padding counts too.
TEST(Layout, IsTheSameForTheSameInputs) {
  std::vector<std::uint8_t> a(AcpiTablesSize()), b(AcpiTablesSize());
  BuildAcpiTables(0x4000, a);
  BuildAcpiTables(0x4000, b);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace acpi_standin
