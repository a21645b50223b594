// The ACPI producer on the simulated board: both configuration-table entries
// lead to the tables, and the FADT gives the SMI command port that the
// flash tool looks for.
#include <gtest/gtest.h>

#include <cstring>

#include "AcpiTables/AcpiPublisher.h"
#include "cores/CoreGuids.h"

namespace {

TEST(AcpiPublisherBoard, ConfigurationTableLeadsToTheSmiCommandPort) {
  board::Board board;
  cores::ImageLoader loader(cores::DefaultImageRoot(), board.host_bridge());
  cores::BootRunner runner(board, loader);
  acpi_standin::AcpiPublisher acpi;
  runner.AddComponent(&acpi);
  cores::BootPlan plan;
  uint32_t smiCmd = 0;
  bool acpi10Entry = false;
  plan.afterDxe = [&](cores::BootContext& ctx) {
    auto* rsdp = static_cast<const uint8_t*>(ctx.dxe->FindConfigurationTable(cores::kAcpi20TableGuid));
    ASSERT_NE(rsdp, nullptr);
    acpi10Entry = ctx.dxe->FindConfigurationTable(cores::kAcpi10TableGuid) != nullptr;
    ASSERT_EQ(std::memcmp(rsdp, "RSD PTR ", 8), 0);
    uint32_t rsdtAddress;
    std::memcpy(&rsdtAddress, rsdp + 16, 4);
    auto* rsdt = static_cast<const uint8_t*>(board.PhysicalToPointer(rsdtAddress, 36));
    uint32_t length;
    std::memcpy(&length, rsdt + 4, 4);
    for (uint32_t offset = 36; offset + 4 <= length; offset += 4) {
      uint32_t table;
      std::memcpy(&table, rsdt + offset, 4);
      auto* header = static_cast<const uint8_t*>(board.PhysicalToPointer(table, 52));
      if (std::memcmp(header, "FACP", 4) == 0) std::memcpy(&smiCmd, header + 48, 4);
    }
  };
  auto records = runner.Run(plan);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_TRUE(records[0].outcome.completed()) << records[0].outcome.message;
  EXPECT_TRUE(acpi10Entry);
  EXPECT_EQ(smiCmd, 0xB2u);
  EXPECT_EQ(acpi.layout().rsdp20 & 0xF, 0u);
}

}  // namespace
