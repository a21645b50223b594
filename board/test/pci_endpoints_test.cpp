// Registers behind the endpoints' BARs: decoding follows the BARs and the
// command register (and the ROM BAR's enable), the option ROM reads through
// its BAR, the add-in xHCI's ownership change raises its SMI through the
// PCH GPI it is wired to, and the PCI serial port's terminal answers only at
// its rate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "board/devices/pci_endpoints.h"

namespace board {
namespace {

constexpr uint64_t kXhciBar = 0xD0000000;

// Places BAR 0 (64-bit memory) of a function and turns memory decoding on.
void PlaceBar0(Board& b, uint8_t bus, uint64_t base) {
  b.PciWrite(bus, 0, 0, 0x10, 4, base & 0xFFFFFFFFu);
  b.PciWrite(bus, 0, 0, 0x14, 4, base >> 32);
  b.PciWrite(bus, 0, 0, 0x04, 2, 0x6);
}

TEST(DeviceBars, DecodeFollowsTheBarAndTheCommandRegister) {
  Board b;
  const uint8_t bus = pcie::kXhciSlotBus;
  b.PciWrite(bus, 0, 0, 0x10, 4, kXhciBar);
  EXPECT_EQ(b.MmioRead(kXhciBar, 1), 0xFFu);  // memory decoding off
  b.PciWrite(bus, 0, 0, 0x04, 2, 0x2);
  EXPECT_EQ(b.MmioRead(kXhciBar + xhci::kCapLength, 1), xhci::kCapLengthValue);
  // Moving the BAR moves the window.
  b.PciWrite(bus, 0, 0, 0x10, 4, kXhciBar + 0x10000);
  EXPECT_EQ(b.MmioRead(kXhciBar, 1), 0xFFu);
  EXPECT_EQ(b.MmioRead(kXhciBar + 0x10000 + xhci::kHciVersion, 2), 0x0100u);
  // A BAR over another window is not decoded; a reset stops decoding.
  b.PciWrite(bus, 0, 0, 0x10, 4, static_cast<uint32_t>(vtd::SocketBar(0)));
  EXPECT_EQ(b.pci_topology().Find(bus, 0, 0)->decoded(0), 0u);
  EXPECT_EQ(b.MmioRead(vtd::SocketBar(0), 4), 0x10u);  // still the VT-d unit's version
  b.PciWrite(bus, 0, 0, 0x10, 4, kXhciBar);
  EXPECT_EQ(b.pci_topology().Find(bus, 0, 0)->decoded(0), kXhciBar);
  b.Reset(ResetKind::kCold);
  EXPECT_EQ(b.pci_topology().Find(bus, 0, 0)->decoded(0), 0u);
  EXPECT_EQ(b.MmioRead(kXhciBar, 1), 0xFFu);
}

TEST(DeviceBars, OptionRomReadsThroughItsBarOnlyWhileEnabled) {
  Board b;
  const PciDevice& nic = *b.pci_topology().Find(3, 0, 0);
  const uint64_t rom = 0xD1000000;
  b.PciWrite(3, 0, 0, 0x30, 4, rom);  // placed, not enabled
  b.PciWrite(3, 0, 0, 0x04, 2, 0x2);
  EXPECT_EQ(b.MmioRead(rom, 2), 0xFFFFu);
  b.PciWrite(3, 0, 0, 0x30, 4, rom | 1);
  for (uint64_t at = 0; at < nic.rom().size(); at += 4) {
    uint32_t expected = 0;
    for (unsigned i = 0; i < 4; ++i) expected |= static_cast<uint32_t>(nic.rom()[at + i]) << (8 * i);
    ASSERT_EQ(b.MmioRead(rom + at, 4), expected) << at;
  }
  b.MmioWrite(rom, 4, 0);  // read-only
  EXPECT_EQ(b.MmioRead(rom, 2), 0xAA55u);
  b.PciWrite(3, 0, 0, 0x04, 2, 0x0);  // memory decoding off closes it too
  EXPECT_EQ(b.MmioRead(rom, 2), 0xFFFFu);
}

struct OwnershipCase {
  const char* name;
  bool smi_enabled;       // USBLEGCTLSTS bit 13
  bool routed;            // GPIO 6 routed to SMI and enabled
  uint32_t legsup_write;  // what is written to USBLEGSUP (from BIOS owned)
  bool change;            // bit 29 set afterwards
  bool smi;
};

class XhciOwnership : public ::testing::TestWithParam<OwnershipCase> {};

TEST_P(XhciOwnership, OsOwnershipChangeRaisesTheSmiThroughTheGpi) {
  const OwnershipCase& c = GetParam();
  Board b;
  std::vector<SmiEvent> smis;
  b.SetSmiSink([&](SmiEvent& e) { smis.push_back(e); });
  const uint16_t pm = b.lpc().pm_base();
  if (c.routed) {
    const uint32_t rout = static_cast<uint32_t>(b.PciRead(0, 31, 0, pchsmi::kLpcGpiRout, 4));
    b.PciWrite(0, 31, 0, pchsmi::kLpcGpiRout, 4, (rout & ~(3u << 12)) | (1u << 12));
    b.IoWrite(pm + pchsmi::kAltGpSmiEn, 2, 1u << pcie::kXhciSmiGpio);
  }
  PlaceBar0(b, pcie::kXhciSlotBus, kXhciBar);
  // The legacy support capability through HCCPARAMS1's pointer.
  const uint64_t legsup = kXhciBar + ((b.MmioRead(kXhciBar + xhci::kHccParams1, 4) >> 16) * 4);
  ASSERT_EQ(b.MmioRead(legsup, 1), 1u);
  b.MmioWrite(legsup, 4, xhci::kBiosOwned);
  b.MmioWrite(legsup + 4, 4, c.smi_enabled ? xhci::kSmiOnOsOwnershipEnable : 0);
  b.MmioWrite(legsup, 4, c.legsup_write);
  EXPECT_EQ(b.MmioRead(legsup, 4), c.legsup_write | 1u);
  EXPECT_EQ((b.MmioRead(legsup + 4, 4) & xhci::kSmiOnOsOwnershipChange) != 0, c.change);
  ASSERT_EQ(smis.size(), c.smi ? 1u : 0u);
  if (c.smi) {
    EXPECT_EQ(smis[0].detail, pchsmi::kDetailGpi | pcie::kXhciSmiGpio);
    EXPECT_EQ(b.IoRead(pm + pchsmi::kAltGpSmiSts, 2), 1u << pcie::kXhciSmiGpio);
  }
  // Clearing the event (write 1) drops the line: the next change raises a new SMI.
  b.MmioWrite(legsup + 4, 4, (b.MmioRead(legsup + 4, 4) & 0xE011) | xhci::kSmiOnOsOwnershipChange);
  EXPECT_EQ(b.MmioRead(legsup + 4, 4) & xhci::kSmiOnOsOwnershipChange, 0u);
  EXPECT_FALSE(b.pci_topology().slot_xhci().smi_asserted());
  b.IoWrite(pm + pchsmi::kAltGpSmiSts, 2, 0xFFFF);
  b.MmioWrite(legsup, 4, c.legsup_write ^ xhci::kOsOwned);  // the OS-owned bit flips
  EXPECT_EQ(smis.size(), (c.smi ? 1u : 0u) + (c.routed && c.smi_enabled ? 1u : 0u));
}

INSTANTIATE_TEST_SUITE_P(
    Xhci, XhciOwnership,
    ::testing::Values(OwnershipCase{"OsTakesOwnership", true, true, xhci::kBiosOwned | xhci::kOsOwned, true, true},
                      OwnershipCase{"SmiNotEnabledOnlyFlags", false, true, xhci::kBiosOwned | xhci::kOsOwned, true,
                                    false},
                      OwnershipCase{"GpiNotRouted", true, false, xhci::kBiosOwned | xhci::kOsOwned, true, false},
                      OwnershipCase{"BiosSemaphoreAloneIsNoChange", true, true, 0, false, false}),
    [](const ::testing::TestParamInfo<OwnershipCase>& info) { return std::string(info.param.name); });

TEST(XhciOwnership, TheControllerBehindTheIioHasTheCapabilityButNoWire) {
  Board b;
  std::vector<SmiEvent> smis;
  b.SetSmiSink([&](SmiEvent& e) { smis.push_back(e); });
  PlaceBar0(b, 6, kXhciBar);
  b.MmioWrite(kXhciBar + xhci::kLegCtlSts, 4, xhci::kSmiOnOsOwnershipEnable);
  b.MmioWrite(kXhciBar + xhci::kLegSup, 4, xhci::kOsOwned);
  EXPECT_TRUE(b.pci_topology().iio_xhci().smi_asserted());
  EXPECT_FALSE(b.gpio().input(pcie::kXhciSmiGpio));
  EXPECT_TRUE(smis.empty());
}

// The PCI serial port (5:0:0) decoding at 0x2000 with a divisor and line control.
uint16_t OpenSerialPort(Board& b, uint16_t divisor, uint8_t lcr) {
  const uint16_t port = 0x2000;
  b.PciWrite(5, 0, 0, 0x10, 4, port);
  b.PciWrite(5, 0, 0, 0x04, 2, 0x1);
  b.IoWrite(port + 3, 1, 0x80);
  b.IoWrite(port + 0, 1, divisor & 0xFF);
  b.IoWrite(port + 1, 1, divisor >> 8);
  b.IoWrite(port + 3, 1, lcr);
  return port;
}

struct RateCase {
  const char* name;
  uint16_t divisor;
  uint8_t lcr;
  bool answers;
};
class TerminalRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(TerminalRate, AnswersTheStatusRequestOnlyAtItsRate) {
  const RateCase& c = GetParam();
  Board b;
  const uint16_t port = OpenSerialPort(b, c.divisor, c.lcr);
  SerialTerminal& terminal = b.pci_topology().terminal();
  ASSERT_EQ(terminal.baud(), 115200u);
  for (char ch : std::string("\x1b[5n")) b.IoWrite(port, 1, static_cast<uint8_t>(ch));
  std::string answer;
  while (b.IoRead(port + 5, 1) & Uart16550::kLsrDataReady) answer.push_back(static_cast<char>(b.IoRead(port, 1)));
  EXPECT_EQ(answer, c.answers ? std::string("\x1b[0n") : std::string());
  EXPECT_EQ(terminal.noise(), c.answers ? 0u : 4u);
  // The terminal reset is counted at the right rate only.
  b.IoWrite(port, 1, 0x1B);
  b.IoWrite(port, 1, 'c');
  EXPECT_EQ(terminal.resets(), c.answers ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Serial, TerminalRate,
                         ::testing::Values(RateCase{"At115200", 1, 0x03, true}, RateCase{"At57600", 2, 0x03, false},
                                           RateCase{"At9600", 12, 0x03, false},
                                           RateCase{"SevenDataBits", 1, 0x02, false}),
                         [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

TEST(TerminalRate, LoopbackKeepsBytesOffTheLineAndTheTerminalFollowsItsSetting) {
  Board b;
  const uint16_t port = OpenSerialPort(b, 12, 0x03);  // 9600, 8N1
  b.IoWrite(port + 4, 1, 0x10);  // loopback
  b.IoWrite(port, 1, 0x55);
  EXPECT_EQ(b.IoRead(port, 1), 0x55u);
  EXPECT_TRUE(b.pci_topology().terminal().heard().empty());
  b.IoWrite(port + 4, 1, 0x00);
  b.pci_topology().terminal().set_baud(9600);
  for (char ch : std::string("\x1b[5n")) b.IoWrite(port, 1, static_cast<uint8_t>(ch));
  EXPECT_EQ(b.IoRead(port, 1), 0x1Bu);
  EXPECT_EQ(b.pci_topology().terminal().heard(), "\x1b[5n");
}

}  // namespace
}  // namespace board
