// The IIO data protocols: every claim the records make about a socket is
// checked against the board itself (its IIO core's bus numbers, the I/O
// APIC and VT-d unit at the recorded bases, the SMRAM control byte on the
// uncore bus, the root ports the socket record lists).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "IioDataStandIn.h"
#include "board/board.h"
#include "cores/BoardCores.h"

namespace {

uint32_t Get32(const uint8_t* p, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, p + at, 4);
  return v;
}

struct VariantCase {
  const char* name;
  int variant;
};

class IioDataPerVariant : public ::testing::TestWithParam<VariantCase> {};

TEST_P(IioDataPerVariant, RecordsAgreeWithTheBoard) {
  cores::BoardCoresOptions options;
  options.board.variant = GetParam().variant;
  cores::BoardCores rig(options);
  board::Board& board = rig.board;
  standin::IioData data(board);
  ASSERT_EQ(data.Install(rig.BootServices()), EFI_SUCCESS);
  const auto* uds = rig.Locate<IIO_UDS_PROTOCOL>(IIO_UDS_PROTOCOL_GUID);
  const auto* socket = rig.Locate<IIO_SOCKET_DATA_PROTOCOL>(IIO_SOCKET_DATA_PROTOCOL_GUID);
  ASSERT_NE(uds, nullptr);
  ASSERT_NE(socket, nullptr);
  const auto* u = static_cast<const uint8_t*>(uds->IioUdsPtr);
  const auto* sd = static_cast<const uint8_t*>(socket->IioSocketData);
  EXPECT_EQ(Get32(u, standin::iio::kPcieBase), board::PciBus::kEcamBase);
  EXPECT_EQ(Get32(u, standin::iio::kTsegSize), board.memory().smram_size());
  const unsigned count = u[standin::iio::kStackCount];
  ASSERT_EQ(count, board.socket_count());
  EXPECT_EQ(Get32(u, standin::iio::kSocketPresentMap), (1u << count) - 1);
  for (unsigned s = 0; s < count; ++s) {
    SCOPED_TRACE(s);
    const uint8_t* r = u + standin::iio::kStackRecord + standin::iio::kStackStride * s;
    ASSERT_EQ(r[0], 1);
    const uint8_t first = r[2], last = r[3];
    // The IIO core on the first bus names the same buses.
    EXPECT_EQ(board.PciRead(first, 5, 0, 0x108, 1), first);
    EXPECT_EQ(board.PciRead(first, 5, 0, 0x109, 1), last);
    EXPECT_EQ(u[standin::iio::kSocketUncoreBus + standin::iio::kSocketStride * s], last);
    EXPECT_EQ(board.PciRead(last, board::pcie::kSmramDev, board::pcie::kSmramFn, 0, 2), 0x8086u);
    // An I/O APIC and a VT-d unit answer at the recorded bases.
    const uint64_t apic = Get32(r, 16);
    board.MmioWrite(apic, 4, 1);
    EXPECT_EQ(board.MmioRead(apic + 0x10, 4) & 0xFF, 0x20u);
    EXPECT_EQ(board.MmioRead(Get32(r, 52), 4), 0x10u);
    if (u[standin::iio::kSecondEngine0] != 0) {
      EXPECT_EQ(board.MmioRead(Get32(r, 52) + 0x1000, 4), 0x10u);
    }
    // The socket record: present, its bus; listed root ports that exist are PCI Express root ports.
    EXPECT_EQ(sd[standin::iio::kSdPresent + s], 1);
    EXPECT_EQ(sd[standin::iio::kSdBus + s], first);
    unsigned ports = 0;
    for (unsigned port = 0; port < standin::iio::kPorts; ++port) {
      const uint8_t dev = sd[standin::iio::kSdPortDevice + standin::iio::kSdPortStride * port] & 0x1F;
      const uint8_t fn = sd[standin::iio::kSdPortFunction + standin::iio::kSdPortStride * port] & 7;
      const board::PciDevice* d = board.pci_topology().Find(first, dev, fn);
      if (d == nullptr || !d->is_bridge()) continue;
      ++ports;
      EXPECT_EQ((board.PciRead(first, dev, fn, d->express() + 2, 2) >> 4) & 0xF, board::pcie::kRootPort);
    }
    EXPECT_EQ(ports, 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(Board, IioDataPerVariant,
                         ::testing::Values(VariantCase{"Variant1", 1}, VariantCase{"Variant2", 2}),
                         [](const ::testing::TestParamInfo<VariantCase>& info) { return std::string(info.param.name); });

}  // namespace
