// The VT-d ACPI protocol stand-in: records inserted the way the VT-d set-up
// inserts them (device paths from the PCI bus driver) become a DMAR table
// the ACPI disassembler reads without a complaint; bad records are refused
// and change nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "PciBusStandIn.h"
#include "VtdAcpiStandIn.h"
#include "board/board.h"
#include "cores/BoardCores.h"

namespace {

// Members are destroyed before base classes, so vtd can still call the boot services of BoardCores
// when its destructor withdraws the protocol and frees its pool blocks.
struct VtdAcpiTest : ::testing::Test, cores::BoardCores {
  std::unique_ptr<standin::PciBusDriver> pci;
  standin::VtdAcpi vtd;
  VTD_ACPI_PROTOCOL* proto = nullptr;

  void SetUp() override {
    pci = std::make_unique<standin::PciBusDriver>(board, dxe->BootServices());
    // Enumeration comes first because Path takes its device paths from the devices found here.
    ASSERT_EQ(pci->Enumerate(), EFI_SUCCESS);
    ASSERT_EQ(vtd.Install(dxe->BootServices()), EFI_SUCCESS);
    // Looked up by GUID instead of through vtd.protocol(), so the tests reach the interface the
    // way a user of the protocol does.
    proto = Locate<VTD_ACPI_PROTOCOL>(VTD_ACPI_PROTOCOL_GUID);
    ASSERT_NE(proto, nullptr);
  }
  EFI_DEVICE_PATH_PROTOCOL* Path(uint8_t bus, uint8_t dev, uint8_t fn) {
    const standin::PciIoDevice* d = pci->Find(bus, dev, fn);
    EXPECT_NE(d, nullptr);
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(d->path.data()));
  }
  // The private record: "DMAR" 16 bytes before the interface, the table at 40.
  UINT8* TableBeingBuilt() {
    auto* record = reinterpret_cast<UINT8*>(proto) - 16;
    EXPECT_EQ(std::memcmp(record, "DMAR", 4), 0);
    UINT8* table = nullptr;
    std::memcpy(&table, record + 40, sizeof table);
    return table;
  }
};

// Writes the table to a file, has the disassembler decode it and returns the decoded text, with
// the tool's console output added to messages. Built without IASL, no tool runs and the text is
// empty.
std::string Disassemble(const UINT8* table, UINT32 length, std::string* messages) {
  // The process id keeps test processes running side by side out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("dmar-iasl-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the tool opens it.
  std::ofstream(dir / "dmar.dat", std::ios::binary).write(reinterpret_cast<const char*>(table), length);
#ifdef IASL
  // Standard error is merged into the pipe, so complaints printed there reach messages too.
  FILE* pipe = popen(("cd " + dir.string() + " && " IASL " -d dmar.dat 2>&1").c_str(), "r");
  if (pipe == nullptr) return {};
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) *messages += line;
  pclose(pipe);
#else
  (void)messages;
#endif
  std::ifstream dsl(dir / "dmar.dsl");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(dsl)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  return text;
}

TEST_F(VtdAcpiTest, RecordsBecomeADmarTableTheDisassemblerAccepts) {
  ASSERT_EQ(proto->Usable, TRUE);
  // Fetched ahead of GetDmarTable because the protocol has no call for address width and flags:
  // they are written straight into the table, and before the checksum is made.
  UINT8* building = TableBeingBuilt();
  ASSERT_NE(building, nullptr);
  // 45 is 0x2D, the width looked for in the disassembly below, and stands for 46 address bits.
  building[36] = 45;  // host address width - 1
  building[37] = 1;   // interrupt remapping
  // Socket 1 first: its endpoints and bridge; then socket 0 with INCLUDE_PCI_ALL
  // and the PCH I/O APIC and HPET (start bus 0xF0).
  VTD_DEVICE_SCOPE socket1[] = {{VTD_SCOPE_ENDPOINT, 0, 0x80, {}, Path(0x81, 0, 0)},
                                {VTD_SCOPE_BRIDGE, 0, 0x80, {}, Path(0x80, 1, 0)}};
  VTD_DRHD drhd1{SIGNATURE_32('D', 'H', 'R', 'D'), 0, 0, board::vtd::SocketBar(1), 2, socket1};
  ASSERT_EQ(proto->InsertDmarStructure(proto, VTD_DMAR_DRHD, &drhd1), EFI_SUCCESS);
  // The path supplies only device 31, function 0. The start bus comes from the scope itself, so
  // 0xF0 appears in the table although the path was looked up on bus 0.
  VTD_DEVICE_SCOPE socket0[] = {{VTD_SCOPE_IOAPIC, 8, 0xF0, {}, Path(0, 31, 0)},
                                {VTD_SCOPE_HPET, 0, 0xF0, {}, Path(0, 31, 0)}};
  VTD_DRHD drhd0{SIGNATURE_32('D', 'H', 'R', 'D'), VTD_DRHD_INCLUDE_PCI_ALL, 0, board::vtd::SocketBar(0), 2, socket0};
  ASSERT_EQ(proto->InsertDmarStructure(proto, VTD_DMAR_DRHD, &drhd0), EFI_SUCCESS);
  // The first device sits directly on the root bus and takes one path node (8 bytes); the second
  // is behind a bridge and takes two (10 bytes).
  VTD_DEVICE_SCOPE usb[] = {{VTD_SCOPE_ENDPOINT, 0, 0, {}, Path(0, 20, 0)}, {VTD_SCOPE_ENDPOINT, 0, 0, {}, Path(6, 0, 0)}};
  VTD_RMRR rmrr{SIGNATURE_32('R', 'R', 'M', 'R'), 0, 0x7F000000, 0x7F002FFF, 2, usb};
  ASSERT_EQ(proto->InsertDmarStructure(proto, VTD_DMAR_RMRR, &rmrr), EFI_SUCCESS);
  VTD_DEVICE_SCOPE ports[] = {{VTD_SCOPE_BRIDGE, 0, 0, {}, Path(0, 1, 0)}, {VTD_SCOPE_BRIDGE, 0, 0, {}, Path(0, 2, 0)}};
  VTD_ATSR atsr{SIGNATURE_32('R', 'S', 'T', 'A'), 0, 0, 2, ports};
  ASSERT_EQ(proto->InsertDmarStructure(proto, VTD_DMAR_ATSR, &atsr), EFI_SUCCESS);
  for (UINT32 s = 0; s < 2; ++s) {
    VTD_RHSA rhsa{SIGNATURE_32('R', 'H', 'S', 'A'), board::vtd::SocketBar(s), s, 2};
    ASSERT_EQ(proto->InsertDmarStructure(proto, VTD_DMAR_RHSA, &rhsa), EFI_SUCCESS);
  }
  VOID* table = nullptr;
  ASSERT_EQ(proto->GetDmarTable(proto, &table), EFI_SUCCESS);
  // The table is handed out in place, which is what makes the direct writes to bytes 36 and 37
  // count.
  ASSERT_EQ(table, building);
  const auto* t = static_cast<const UINT8*>(table);
  UINT32 length = 0;
  std::memcpy(&length, t + 4, 4);
  // 48 + DRHD (16 + 10 + 8) + DRHD (16 + 8 + 8) + RMRR (24 + 8 + 10) + ATSR (8 + 8 + 8) + 2 RHSA (20).
  EXPECT_EQ(length, 48u + 34 + 32 + 42 + 24 + 40);
  UINT8 sum = 0;
  for (UINT32 i = 0; i < length; ++i) sum = static_cast<UINT8>(sum + t[i]);
  EXPECT_EQ(sum, 0);
  // Socket 1's endpoint: start bus 0x80, path (1,0) then (0,0).
  EXPECT_EQ(t[48 + 16], VTD_SCOPE_ENDPOINT);
  // The header takes 48 bytes and the fixed part of the DRHD 16, so the first scope entry starts
  // at 64; its byte 5 is the start bus and its path begins at byte 6.
  EXPECT_EQ(t[48 + 16 + 5], 0x80);
  EXPECT_EQ(t[48 + 16 + 6], 1);  // device 1 (root port), function 0, then device 0
#ifdef IASL
  std::string messages;
  const std::string dsl = Disassemble(t, length, &messages);
  // Both texts are searched, since a complaint may be printed on the console or written into the
  // disassembly.
  for (const char* bad : {"Error", "Warning", "Incorrect", "Invalid", "Unknown"}) {
    EXPECT_EQ(messages.find(bad), std::string::npos) << messages;
    EXPECT_EQ(dsl.find(bad), std::string::npos) << dsl;
  }
  for (const char* expect : {"Host Address Width : 2D", "Hardware Unit Definition", "Reserved Memory Region",
                             "Root Port ATS Capability", "Remapping Hardware Static Affinity", "FBFFC000",
                             "Enumeration ID : 08", "PCI Bus Number : F0", "Base Address : 000000007F000000",
                             "End Address (limit) : 000000007F002FFF"}) {
    EXPECT_NE(dsl.find(expect), std::string::npos) << expect << "\n" << dsl;
  }
#endif
}

// One record with a single defect. Flaws 1 to 6 are applied in the test body; 0 leaves the record
// good, so that the kind alone is at fault.
struct BadRecordCase {
  const char* name;
  UINTN kind;
  int flaw;  // which field is wrong
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BadRecords : public VtdAcpiTest, public ::testing::WithParamInterface<BadRecordCase> {};

TEST_P(BadRecords, AreRefusedAndChangeNothing) {
  const BadRecordCase& c = GetParam();
  UINT8* building = TableBeingBuilt();
  std::vector<UINT8> before(building, building + 64);
  // A path that holds a non-PCI node, and one that does not start at PciRoot.
  struct {
    // The three nodes lie back to back (12, 4 and 4 bytes) and so form one device path. The root
    // is accepted and the walk stops at the second node, a hardware node that is not PCI.
    ACPI_HID_DEVICE_PATH root;
    EFI_DEVICE_PATH_PROTOCOL vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
  } odd = {{{ACPI_DEVICE_PATH, ACPI_DP, {12, 0}}, 0x0A0341D0, 0}, {HARDWARE_DEVICE_PATH, 0x04, {4, 0}},
           {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  const standin::PciIoDevice* nic = pci->Find(3, 0, 0);
  // Dropping the root node leaves a path that starts with a PCI node, which fails the very first
  // check of the walk.
  std::vector<uint8_t> headless(nic->path.begin() + sizeof(ACPI_HID_DEVICE_PATH), nic->path.end());
  VTD_DEVICE_SCOPE scope{VTD_SCOPE_ENDPOINT, 0, 0, {}, Path(3, 0, 0)};
  if (c.flaw == 2) scope.DevicePath = &odd.root.Header;
  if (c.flaw == 3) scope.DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(headless.data());
  if (c.flaw == 4) scope.DeviceType = 9;
  // For flaw 1 the scope pointer stays valid, so the count of 0 alone causes the refusal.
  VTD_DRHD drhd{SIGNATURE_32('D', 'H', 'R', 'D'), 0, 0, board::vtd::SocketBar(0), c.flaw == 1 ? 0u : 1u, &scope};
  // 0x7EFFFFFF still ends in 0xFFF and passes the page check, so only the comparison with the base
  // can refuse it.
  VTD_RMRR rmrr{SIGNATURE_32('R', 'R', 'M', 'R'), 0, 0x7F000000, c.flaw == 5 ? 0x7EFFFFFFu : 0x7F002FFFu, 1, &scope};
  if (c.flaw == 6) drhd.Signature = SIGNATURE_32('D', 'R', 'H', 'D');
  // The unknown kind 7 gets the intact DRHD record.
  void* record = c.kind == VTD_DMAR_RMRR ? static_cast<void*>(&rmrr) : static_cast<void*>(&drhd);
  EXPECT_EQ(proto->InsertDmarStructure(proto, c.kind, record), EFI_INVALID_PARAMETER);
  VOID* table = nullptr;
  // The length field is written only by this call; before it the field is still 0.
  ASSERT_EQ(proto->GetDmarTable(proto, &table), EFI_SUCCESS);
  UINT32 length = 0;
  std::memcpy(&length, static_cast<UINT8*>(table) + 4, 4);
  EXPECT_EQ(length, 48u);
  // Covers bytes 10 to 47, the rest of the header; the ten bytes before them include length and
  // checksum, which GetDmarTable has just rewritten.
  EXPECT_EQ(std::memcmp(before.data() + 10, building + 10, 38), 0);
}

// The case names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Dmar, BadRecords,
    ::testing::Values(BadRecordCase{"NoScopes", VTD_DMAR_DRHD, 1}, BadRecordCase{"NonPciNode", VTD_DMAR_DRHD, 2},
                      BadRecordCase{"PathWithoutPciRoot", VTD_DMAR_DRHD, 3},
                      BadRecordCase{"UnknownScopeType", VTD_DMAR_DRHD, 4},
                      BadRecordCase{"RegionLimitBelowBase", VTD_DMAR_RMRR, 5},
                      BadRecordCase{"WrongTag", VTD_DMAR_DRHD, 6}, BadRecordCase{"UnknownKind", 7, 0}),
    [](const ::testing::TestParamInfo<BadRecordCase>& info) { return std::string(info.param.name); });

// An RHSA has no scopes and takes 20 bytes every time, and repeated records are accepted, so one
// record can fill the table.
TEST_F(VtdAcpiTest, TableThatWouldOutgrowItsBufferIsRefused) {
  VTD_RHSA rhsa{SIGNATURE_32('R', 'H', 'S', 'A'), board::vtd::SocketBar(0), 0, 2};
  size_t inserted = 0;
  EFI_STATUS status = EFI_SUCCESS;
  while ((status = proto->InsertDmarStructure(proto, VTD_DMAR_RHSA, &rhsa)) == EFI_SUCCESS) ++inserted;
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  // (65536 - 48) / 20 is 3274 whole records; the 8 bytes left over cannot take another.
  EXPECT_EQ(inserted, (standin::VtdAcpi::kTableCapacity - 48) / 20);
}

}  // namespace
