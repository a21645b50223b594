// The ACPI producer on the simulated board: both configuration-table entries
// lead to the tables and the FADT gives the SMI command port; the support
// protocol lists the tables by index as copies, and SetAcpiTable adds,
// replaces and removes them (copied, checksummed, listed in the RSDT and
// XSDT); the DSDT carries what the platform code patches; every table the
// operating system would find passes the ACPI disassembler after the changes.
#include <gtest/gtest.h>

#include <Protocol/AcpiSupport.h>
#include <Protocol/AcpiTable.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "AcpiTables/AcpiPublisher.h"
#include "cores/CoreGuids.h"
#include "cores/DxeCore.h"

namespace {

// Members are built in declaration order: the loader needs the board's host bridge, and the runner
// needs the board and the loader. The publisher is registered by address in the constructor body,
// after the members exist.
struct Board {
  board::Board board;
  cores::ImageLoader loader{cores::DefaultImageRoot(), board.host_bridge()};
  cores::BootRunner runner{board, loader};
  acpi_standin::AcpiPublisher acpi;
  Board() { runner.AddComponent(&acpi); }
};

// Adds the bytes modulo 256. A table whose checksum byte is right gives 0, for example 0xFF + 0x01
// wraps to 0.
uint8_t Sum(const std::vector<uint8_t>& t) {
  uint8_t s = 0;
  for (uint8_t b : t) s = static_cast<uint8_t>(s + b);
  return s;
}

// Reads the address entries behind the 36-byte header of an RSDT (width 4) or XSDT (width 8).
// Narrow entries land in the low bytes of a zeroed 64-bit value, so both lists can be compared
// directly. 44 bytes at width 4 give two entries, at 36 and 40; a partial entry at the end is
// dropped.
std::vector<uint64_t> Entries(const std::vector<uint8_t>& root, size_t width) {
  std::vector<uint64_t> out;
  for (size_t at = 36; at + width <= root.size(); at += width) {
    uint64_t v = 0;
    std::memcpy(&v, root.data() + at, width);
    out.push_back(v);
  }
  return out;
}

// Builds a 43-byte table: a 36-byte header and 7 bytes of AML. `name` must have at least four
// characters. The checksum at offset 9 stays 0, so the receiver has to compute it.
std::vector<uint8_t> Ssdt(const char* name, uint8_t value) {
  // SSDT: Name (<name>, <value>)
  const uint8_t aml[] = {0x08, uint8_t(name[0]), uint8_t(name[1]), uint8_t(name[2]), uint8_t(name[3]), 0x0A, value};
  std::vector<uint8_t> t(36 + sizeof aml, 0);
  std::memcpy(t.data(), "SSDT", 4);
  // Revision 2 makes AML integers 64 bits wide.
  t[8] = 2;
  std::memcpy(t.data() + 10, "BRDSIM", 6);
  std::memcpy(t.data() + 36, aml, sizeof aml);
  const uint32_t length = static_cast<uint32_t>(t.size());
  std::memcpy(t.data() + 4, &length, 4);
  return t;
}

TEST(AcpiPublisherBoard, ConfigurationTableLeadsToTheSmiCommandPort) {
  Board b;
  cores::BootPlan plan;
  // The results live outside the hook because an ASSERT inside the lambda only leaves the lambda;
  // the checks after Run see what was really reached.
  uint32_t smiCmd = 0;
  bool acpi10Entry = false;
  plan.afterDxe = [&](cores::BootContext& ctx) {
    auto* rsdp = static_cast<const uint8_t*>(ctx.dxe->FindConfigurationTable(cores::kAcpi20TableGuid));
    ASSERT_NE(rsdp, nullptr);
    acpi10Entry = ctx.dxe->FindConfigurationTable(cores::kAcpi10TableGuid) != nullptr;
    ASSERT_EQ(std::memcmp(rsdp, "RSD PTR ", 8), 0);
    uint32_t rsdtAddress;
    // Offset 16 holds the 32-bit RSDT address, in the ACPI 1.0 part of the root pointer.
    std::memcpy(&rsdtAddress, rsdp + 16, 4);
    auto* rsdt = static_cast<const uint8_t*>(b.board.PhysicalToPointer(rsdtAddress, 36));
    uint32_t length;
    std::memcpy(&length, rsdt + 4, 4);
    // The entries start behind the header and run to the table's own Length: a Length of 40 gives
    // one pass.
    for (uint32_t offset = 36; offset + 4 <= length; offset += 4) {
      uint32_t table;
      std::memcpy(&table, rsdt + offset, 4);
      // 52 bytes are just enough to reach the end of SMI_CMD, which takes offsets 48 to 51.
      auto* header = static_cast<const uint8_t*>(b.board.PhysicalToPointer(table, 52));
      if (std::memcmp(header, "FACP", 4) == 0) std::memcpy(&smiCmd, header + 48, 4);
    }
  };
  auto records = b.runner.Run(plan);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  EXPECT_TRUE(acpi10Entry);
  EXPECT_EQ(smiCmd, 0xB2u);
  // The root pointer must sit on a 16-byte boundary, so the low four address bits are 0.
  EXPECT_EQ(b.acpi.layout().rsdp20 & 0xF, 0u);
}

// GetAcpiTable by index until EFI_NOT_FOUND; SetAcpiTable adds a table,
// replaces one by its handle (the DSDT, patched as the ACPI OEM update does)
// and removes one; each change is copied, checksummed and listed.
TEST(AcpiPublisherBoard, SupportProtocolGetsSetsAndListsTables) {
  Board b;
  std::vector<std::string> signatures;
  UINTN added = 0, installed = 0;
  // 0 is EFI_SUCCESS, so removeDsdt and badReplace fail their checks below if the DSDT branch is
  // never reached.
  EFI_STATUS removeDsdt = 0, uninstall = 0, badReplace = 0;
  cores::BootPlan plan;
  plan.afterDxe = [&](cores::BootContext& ctx) {
    EFI_GUID g = EFI_ACPI_SUPPORT_PROTOCOL_GUID, tg = EFI_ACPI_TABLE_PROTOCOL_GUID;
    EFI_ACPI_SUPPORT_PROTOCOL* support = nullptr;
    EFI_ACPI_TABLE_PROTOCOL* table = nullptr;
    ASSERT_EQ(ctx.dxe->Handles().LocateProtocol(&g, nullptr, reinterpret_cast<void**>(&support)), EFI_SUCCESS);
    ASSERT_EQ(ctx.dxe->Handles().LocateProtocol(&tg, nullptr, reinterpret_cast<void**>(&table)), EFI_SUCCESS);
    auto ssdt = Ssdt("ABCD", 1);
    ssdt[9] = 0x55;  // a wrong checksum: SetAcpiTable recomputes it
    // `added` is 0 on entry, which asks for a new table; the call returns the new handle in it.
    ASSERT_EQ(support->SetAcpiTable(support, ssdt.data(), TRUE, EFI_ACPI_TABLE_VERSION_ALL, &added), EFI_SUCCESS);
    ssdt[0] = 'X';  // the caller's buffer is not kept
    auto second = Ssdt("EFGH", 2);
    ASSERT_EQ(table->InstallAcpiTable(table, second.data(), second.size(), &installed), EFI_SUCCESS);
    // The DSDT patched the way the ACPI OEM update does it.
    for (INTN index = 0;; ++index) {
      VOID* copy = nullptr;
      EFI_ACPI_TABLE_VERSION version = 0;
      UINTN handle = 0;
      // The handle returned with each copy is what SetAcpiTable needs to replace or remove that
      // table.
      EFI_STATUS s = support->GetAcpiTable(support, index, &copy, &version, &handle);
      if (s == EFI_NOT_FOUND) break;
      ASSERT_EQ(s, EFI_SUCCESS);
      auto* t = static_cast<uint8_t*>(copy);
      signatures.emplace_back(reinterpret_cast<char*>(t), 4);
      if (std::memcmp(t, "DSDT", 4) == 0) {
        uint32_t length;
        std::memcpy(&length, t + 4, 4);
        // AML has no alignment, so the name is searched at each byte offset.
        for (uint32_t at = 36; at + 4 <= length; ++at) {
          // 0x82 two bytes before the name is the second byte of the Device opcode, with a
          // one-byte package length between them. This tells the device's definition from other
          // uses of the name.
          if (std::memcmp(t + at, "WDT0", 4) == 0 && t[at - 2] == 0x82) t[at + 13] = 3;
        }
        // The handle is not 0, so this replaces the table. The patch made the copy's checksum
        // stale; TRUE asks for a new one.
        EXPECT_EQ(support->SetAcpiTable(support, t, TRUE, version, &handle), EFI_SUCCESS);
        // SetAcpiTable takes the handle by pointer, so the two calls that must be refused work on
        // copies of it.
        UINTN dsdtHandle = handle;
        // A null table together with a handle asks for removal, which is refused for the DSDT.
        removeDsdt = support->SetAcpiTable(support, nullptr, FALSE, version, &dsdtHandle);
        UINTN wrong = handle;
        badReplace = support->SetAcpiTable(support, second.data(), TRUE, version, &wrong);  // an SSDT in the DSDT's place
      }
      // The copy belongs to the caller and is freed on each turn.
      ctx.dxe->BootServices()->FreePool(copy);
    }
    // Removes the second SSDT by its handle; the same handle is unknown afterwards.
    uninstall = table->UninstallAcpiTable(table, installed);
    EXPECT_EQ(table->UninstallAcpiTable(table, installed), EFI_NOT_FOUND);
  };
  auto records = b.runner.Run(plan);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  // The fixed tables come first and the added ones follow in the order of adding. The list was
  // taken while both SSDTs were present.
  EXPECT_EQ(signatures, (std::vector<std::string>{"FACP", "FACS", "DSDT", "SSDT", "SSDT"}));
  EXPECT_EQ(removeDsdt, EFI_ACCESS_DENIED);
  EXPECT_EQ(badReplace, EFI_INVALID_PARAMETER);
  EXPECT_EQ(uninstall, EFI_SUCCESS);
  const auto& tables = b.acpi.tables();
  // The FADT, FACS, DSDT and the "ABCD" table remain; "EFGH" was uninstalled.
  ASSERT_EQ(tables.size(), 4u);
  EXPECT_EQ(tables[3].handle, added);
  EXPECT_EQ(tables[3].bytes[0], 'S') << "a copy, not the caller's buffer";
  for (const auto& t : tables) {
    // The FACS has no checksum field, so its sum says nothing.
    if (std::memcmp(t.bytes.data(), "FACS", 4) != 0) {
      EXPECT_EQ(Sum(t.bytes), 0) << std::string(t.bytes.begin(), t.bytes.begin() + 4);
    }
  }
  // The patched watchdog status, in the DSDT the FADT points at.
  const auto& layout = b.acpi.layout();
  // Reads the DSDT from board memory, not from the publisher's list, to prove that the change
  // reached the place the system reads.
  auto* dsdt = static_cast<const uint8_t*>(b.board.PhysicalToPointer(layout.dsdt, 36));
  uint32_t length;
  std::memcpy(&length, dsdt + 4, 4);
  const std::vector<uint8_t> placed(dsdt, dsdt + length);
  EXPECT_EQ(Sum(placed), 0);
  const auto wdt = std::search(placed.begin(), placed.end(), std::begin("WDT0"), std::begin("WDT0") + 4);
  ASSERT_NE(wdt, placed.end());
  EXPECT_EQ(*(wdt - 2), 0x82);
  EXPECT_EQ(*(wdt + 13), 3);
  for (const char* name : {"IO_D", "GNVS", "LDRC"}) {
    EXPECT_NE(std::search(placed.begin(), placed.end(), name, name + 4), placed.end()) << name;
  }
  // The RSDT and XSDT list the FADT and the added table.
  const auto rsdt = Entries(b.acpi.Rsdt(), 4), xsdt = Entries(b.acpi.Xsdt(), 8);
  EXPECT_EQ(rsdt, xsdt);
  // The FACS and DSDT are reached through the FADT, so four tables give only two root entries.
  ASSERT_EQ(rsdt.size(), 2u);
  EXPECT_EQ(rsdt[0], layout.fadt);
  EXPECT_EQ(rsdt[1], layout.extra[0]);
}

#ifdef IASL
// Every table after SetAcpiTable passes "iasl -d" without a complaint.
TEST(AcpiPublisherBoard, EveryTableDisassemblesAfterChanges) {
  Board b;
  cores::BootPlan plan;
  plan.afterDxe = [&](cores::BootContext& ctx) {
    EFI_GUID g = EFI_ACPI_SUPPORT_PROTOCOL_GUID;
    EFI_ACPI_SUPPORT_PROTOCOL* support = nullptr;
    ASSERT_EQ(ctx.dxe->Handles().LocateProtocol(&g, nullptr, reinterpret_cast<void**>(&support)), EFI_SUCCESS);
    auto ssdt = Ssdt("ABCD", 7);
    UINTN handle = 0;
    ASSERT_EQ(support->SetAcpiTable(support, ssdt.data(), TRUE, EFI_ACPI_TABLE_VERSION_ALL, &handle), EFI_SUCCESS);
    // Walks a copy of the list, because SetAcpiTable changes the publisher's own tables during the
    // loop.
    for (auto& t : std::vector<acpi_standin::AcpiPublisher::Table>(b.acpi.tables())) {
      // The FACS has no OEM id at offset 10; writing there would damage other fields.
      if (std::memcmp(t.bytes.data(), "FACS", 4) == 0) continue;
      std::memcpy(t.bytes.data() + 10, "TAMRIK", 6);  // new OEM ids, as at ready-to-boot
      UINTN h = t.handle;
      ASSERT_EQ(support->SetAcpiTable(support, t.bytes.data(), TRUE, t.version, &h), EFI_SUCCESS);
    }
  };
  ASSERT_TRUE(b.runner.Run(plan)[0].outcome.completed());
  // The process id keeps runs at the same time apart, and remove_all clears what an earlier run
  // with that id left.
  const auto dir = std::filesystem::temp_directory_path() / ("acpi-iasl-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  for (const auto& t : b.acpi.tables()) files.push_back({std::string(t.bytes.begin(), t.bytes.begin() + 4), t.bytes});
  // The root tables are not in tables(), so they are added by hand.
  files.push_back({"RSDT", b.acpi.Rsdt()});
  files.push_back({"XSDT", b.acpi.Xsdt()});
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [name, bytes] = files[i];
    // The index keeps names unique when a signature repeats, and links input to output: DSDT2.dat
    // becomes DSDT2.dsl.
    const auto file = dir / (name + std::to_string(i) + ".dat");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // disassembler opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string out;
    FILE* pipe = popen(("cd " + dir.string() + " && " IASL " -d " + file.filename().string() + " 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) out += line;
    // The output is read to its end before pclose collects the exit status.
    EXPECT_EQ(pclose(pipe), 0) << name << ":\n" << out;
    // The text is searched too, so a complaint that leaves the exit status at 0 still fails the
    // test.
    for (const char* bad : {"Error", "Warning", "Incorrect", "Invalid"}) {
      EXPECT_EQ(out.find(bad), std::string::npos) << name << ":\n" << out;
    }
    std::ifstream dsl(dir / (name + std::to_string(i) + ".dsl"));
    const std::string text((std::istreambuf_iterator<char>(dsl)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(text.empty()) << name;
    // The FACS has no OEM id, and the loop above did not pass the root tables through
    // SetAcpiTable.
    if (name != "FACS" && name != "RSDT" && name != "XSDT") {
      EXPECT_NE(text.find("TAMRIK"), std::string::npos) << name;
    }
    if (name == "DSDT") {
      for (const char* object : {"WDT0", "IO_D", "GNVS", "LDRC"}) EXPECT_NE(text.find(object), std::string::npos) << object;
    }
  }
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
