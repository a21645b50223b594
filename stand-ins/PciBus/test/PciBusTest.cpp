// The PCI bus driver stand-in over the board's tree: every function gets a
// PCI I/O protocol and a device path, bus numbers and BARs are placed so
// bridges' windows hold their subtree, the platform protocol hears every
// phase in order, and the PCI I/O members answer as drivers expect. The
// CPU I/O and CPU architectural protocols ride along.
#include <gtest/gtest.h>

#include <Protocol/PciEnumerationComplete.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PciBusStandIn.h"
#include "board/board.h"
#include "cores/BoardCores.h"

namespace {

// Each test builds a fresh board through the BoardCores base. The driver starts out empty so that
// a test can install protocols or change a device model before Enumerate() runs. As a member it is
// destroyed before the base, so its destructor still finds the board and the boot services.
struct PciBusTest : ::testing::Test, cores::BoardCores {
  std::unique_ptr<standin::PciBusDriver> driver;

  EFI_BOOT_SERVICES* bs() { return BootServices(); }
  // Construction and enumeration happen together here, so whatever the driver is to find must be
  // in place before this call.
  void Enumerate() {
    driver = std::make_unique<standin::PciBusDriver>(board, bs());
    ASSERT_EQ(driver->Enumerate(), EFI_SUCCESS);
  }
  // Fetches the interface from the handle instead of taking the address of d->io, so each use also
  // shows that the protocol was really installed there.
  EFI_PCI_IO_PROTOCOL* Io(uint8_t bus, uint8_t dev, uint8_t fn) {
    const standin::PciIoDevice* d = driver->Find(bus, dev, fn);
    EXPECT_NE(d, nullptr);
    void* io = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(d->handle, &gEfiPciIoProtocolGuid, &io), EFI_SUCCESS);
    return static_cast<EFI_PCI_IO_PROTOCOL*>(io);
  }
};

// A platform protocol that records what it hears.
std::vector<std::string> gHeard;
// Leaves one line per call, such as "phase 3 entry", which the test compares as text; the wording
// and the expected strings must change together.
EFI_STATUS EFIAPI HeardNotify(EFI_PCI_PLATFORM_PROTOCOL*, EFI_HANDLE, EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE phase,
                              EFI_PCI_CHIPSET_EXECUTION_PHASE cp) {
  gHeard.push_back("phase " + std::to_string(phase) + (cp == ChipsetEntry ? " entry" : " exit"));
  return EFI_SUCCESS;
}
// Keeps only the entry calls for 3:0.0, because a record for each controller would bury the one
// the test looks for. Its text starts with "prep", so the test's filter on "phase" passes over it.
EFI_STATUS EFIAPI HeardPrep(EFI_PCI_PLATFORM_PROTOCOL*, EFI_HANDLE, EFI_HANDLE, EFI_PCI_CONFIGURATION_ADDRESS_FORM address,
                            EFI_PCI_CONTROLLER_RESOURCE_ALLOCATION_PHASE phase, EFI_PCI_CHIPSET_EXECUTION_PHASE cp) {
  if (cp == ChipsetEntry && address == EFI_PCI_ADDRESS(3, 0, 0, 0)) gHeard.push_back("prep NIC " + std::to_string(phase));
  return EFI_SUCCESS;
}

TEST_F(PciBusTest, EveryFunctionGetsPciIoAndItsPathAndThePlatformHearsEachPhase) {
  // The list is global and outlives a test, so lines left by an earlier run in the same process
  // would spoil the count below.
  gHeard.clear();
  // The two null members are the platform policy and option ROM calls; the test holds only while
  // enumeration gets by without calling them.
  EFI_PCI_PLATFORM_PROTOCOL platform{HeardNotify, HeardPrep, nullptr, nullptr};
  EFI_HANDLE platform_handle = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&platform_handle, &gEfiPciPlatformProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &platform),
            EFI_SUCCESS);
  Enumerate();
  EXPECT_TRUE(driver->problems().empty());
  // Every modelled function is reached.
  for (const board::PciDevice* d : board.pci_topology().devices()) {
    EXPECT_NE(driver->Find(d->bus(), d->dev(), d->fn()), nullptr) << d->name();
  }
  EXPECT_NE(driver->Find(0, 31, 0), nullptr);  // the LPC bridge
  // Phases 0-8 in order, entry then exit each; the NIC prepared for its resources.
  std::vector<std::string> phases;
  for (const std::string& h : gHeard) {
    if (h.rfind("phase", 0) == 0) phases.push_back(h);
  }
  // Phase 6, freeing resources, is left out because a run in which everything is placed does not
  // go through it. Eight phases with an entry and an exit each make 16 lines, phase i of the list
  // at 2i and 2i + 1.
  const int order[] = {0, 1, 2, 3, 4, 5, 7, 8};
  ASSERT_EQ(phases.size(), 2 * std::size(order));
  for (size_t i = 0; i < std::size(order); ++i) {
    EXPECT_EQ(phases[2 * i], "phase " + std::to_string(order[i]) + " entry");
    EXPECT_EQ(phases[2 * i + 1], "phase " + std::to_string(order[i]) + " exit");
  }
  // Only presence is checked here, not the position among the phases or the number of calls.
  EXPECT_NE(std::find(gHeard.begin(), gHeard.end(), "prep NIC 1"), gHeard.end());
  // The NIC's path: PciRoot(0)/Pci(1,0)/Pci(0,0)/Pci(1,0)/Pci(0,0).
  const standin::PciIoDevice* nic = driver->Find(3, 0, 0);
  void* path = nullptr;
  ASSERT_EQ(bs()->HandleProtocol(nic->handle, &gEfiDevicePathProtocolGuid, &path), EFI_SUCCESS);
  const auto* p = static_cast<const uint8_t*>(path);
  EXPECT_EQ(p[0], ACPI_DEVICE_PATH);
  EXPECT_EQ(reinterpret_cast<const ACPI_HID_DEVICE_PATH*>(p)->HID, 0x0A0341D0u);
  EXPECT_EQ(reinterpret_cast<const ACPI_HID_DEVICE_PATH*>(p)->UID, 0u);
  // A path node holds device and function but no bus number, so each pair is one hop down: root
  // port 0:1.0, switch 1:0.0, downstream port 2:1.0, then the NIC at 3:0.0.
  const uint8_t expected[][2] = {{1, 0}, {0, 0}, {1, 0}, {0, 0}};  // device, function
  // Nodes follow each other without padding. The ACPI node takes 12 bytes and each PCI node 6, so
  // after four hops the offset is 36, where the End node must begin.
  size_t at = sizeof(ACPI_HID_DEVICE_PATH);
  for (const auto& e : expected) {
    const auto* node = reinterpret_cast<const PCI_DEVICE_PATH*>(p + at);
    EXPECT_EQ(node->Header.Type, HARDWARE_DEVICE_PATH);
    EXPECT_EQ(node->Device, e[0]);
    EXPECT_EQ(node->Function, e[1]);
    at += sizeof(PCI_DEVICE_PATH);
  }
  EXPECT_EQ(p[at], END_DEVICE_PATH_TYPE);
  // The socket-1 endpoint sits under PciRoot(1).
  const standin::PciIoDevice* af = driver->Find(0x81, 0, 0);
  ASSERT_NE(af, nullptr);
  // The UID carries the socket number, which is what tells two root buses with equal device
  // numbers apart.
  EXPECT_EQ(reinterpret_cast<const ACPI_HID_DEVICE_PATH*>(af->path.data())->UID, 1u);
  // Enumeration is complete, and only once.
  void* complete = nullptr;
  EFI_GUID guid = gEfiPciEnumerationCompleteProtocolGuid;
  EXPECT_EQ(bs()->LocateProtocol(&guid, nullptr, &complete), EFI_SUCCESS);
  EXPECT_EQ(driver->Enumerate(), EFI_ALREADY_STARTED);
}

// Compares three views of the same placement: the driver's own records, the BAR registers read
// back from the board, and the windows programmed into the bridges above the NIC.
TEST_F(PciBusTest, BarsAreAlignedDisjointAndInsideTheirBridgesWindows) {
  Enumerate();
  struct Range {
    uint64_t base, size;
    bool io;
    std::string who;
  };
  std::vector<Range> ranges;
  for (const auto& d : driver->devices()) {
    for (const standin::PciBar& bar : d->bars) {
      if (bar.kind == standin::PciBar::kNone) continue;
      // A BAR decodes only the address bits above its size, so a base that is not a multiple of
      // the size could not be held in the register. The modulo relies on each BAR of a real kind
      // having a nonzero size.
      EXPECT_EQ(bar.base % bar.size, 0u) << int(d->bus) << ":" << int(d->dev);
      ranges.push_back({bar.base, bar.size, bar.kind == standin::PciBar::kIo,
                        std::to_string(d->bus) + ":" + std::to_string(d->dev) + "." + std::to_string(d->fn)});
      // The BAR register holds the address.
      const unsigned index = static_cast<unsigned>(&bar - d->bars);
      const uint32_t reg = static_cast<uint32_t>(board.PciRead(d->bus, d->dev, d->fn, 0x10 + 4 * index, 4));
      // The low bits are type flags, two for I/O and four for memory, and are masked off. Only the
      // low dword is compared; the upper half of a 64-bit base sits in the next register.
      EXPECT_EQ(reg & (bar.kind == standin::PciBar::kIo ? ~3u : ~0xFu), static_cast<uint32_t>(bar.base));
    }
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    for (size_t j = i + 1; j < ranges.size(); ++j) {
      // Memory and I/O are separate address spaces, so equal numbers in the two do not collide.
      if (ranges[i].io != ranges[j].io) continue;
      // Treats ranges as half open, so neighbours may touch: 0x1000 bytes at 0x1000 and a range
      // starting at 0x2000 do not overlap.
      const bool overlap = ranges[i].base < ranges[j].base + ranges[j].size && ranges[j].base < ranges[i].base + ranges[i].size;
      EXPECT_FALSE(overlap) << ranges[i].who << " and " << ranges[j].who;
    }
  }
  // Path of the NIC: root port 0:1:0 -> switch 1:0:0 -> downstream 2:1:0.
  const standin::PciIoDevice* nic = driver->Find(3, 0, 0);
  for (const auto& bridge : {std::array<uint8_t, 3>{0, 1, 0}, {1, 0, 0}, {2, 1, 0}}) {
    // The register holds address bits 31 to 20 in its upper twelve bits, so 0x9010 means
    // 0x90100000. The limit names the last 1 MiB block in full: 0x9020 means 0x902FFFFF. The
    // prefetchable window is not read, so the NIC's memory BARs must all lie in this one.
    const uint64_t base = (board.PciRead(bridge[0], bridge[1], bridge[2], 0x20, 2) & 0xFFF0) << 16;
    const uint64_t limit = ((board.PciRead(bridge[0], bridge[1], bridge[2], 0x22, 2) & 0xFFF0) << 16) | 0xFFFFF;
    // The upper nibble holds address bits 15 to 12 in steps of 4 KiB: base 0x20 means 0x2000, and
    // limit 0x30 means 0x3FFF.
    const uint32_t io_base = (board.PciRead(bridge[0], bridge[1], bridge[2], 0x1C, 1) & 0xF0) << 8;
    const uint32_t io_limit = ((board.PciRead(bridge[0], bridge[1], bridge[2], 0x1D, 1) & 0xF0) << 8) | 0xFFF;
    for (const standin::PciBar& bar : nic->bars) {
      if (bar.kind == standin::PciBar::kNone) continue;
      if (bar.kind == standin::PciBar::kIo) {
        EXPECT_GE(bar.base, io_base);
        EXPECT_LE(bar.base + bar.size - 1, io_limit);
      } else {
        EXPECT_GE(bar.base, base);
        EXPECT_LE(bar.base + bar.size - 1, limit);
      }
    }
  }
  // Bus numbers depth-first: socket 0's root ports 1-3 get 1, 5 and 6.
  EXPECT_EQ(board.PciRead(0, 1, 0, 0x19, 1), 1u);
  // 0x19 is the secondary and 0x1A the subordinate bus number. The first port's subtree ends at
  // bus 4, so the next port starts at 5. Socket 1 counts from its own root bus 0x80, which gives
  // 0x81.
  EXPECT_EQ(board.PciRead(0, 1, 0, 0x1A, 1), 4u);
  EXPECT_EQ(board.PciRead(0, 2, 0, 0x19, 1), 5u);
  EXPECT_EQ(board.PciRead(0, 3, 0, 0x19, 1), 6u);
  EXPECT_EQ(board.PciRead(0x80, 1, 0, 0x19, 1), 0x81u);
}

TEST_F(PciBusTest, PciIoMembersAnswerAsDriversExpect) {
  Enumerate();
  EFI_PCI_IO_PROTOCOL* nic = Io(3, 0, 0);
  // Configuration space.
  UINT16 ids[2] = {};
  // The count is in units of the width, so this reads the vendor ID and then the device ID.
  ASSERT_EQ(nic->Pci.Read(nic, EfiPciIoWidthUint16, 0, 2, ids), EFI_SUCCESS);
  EXPECT_EQ(ids[0], 0x8086);
  EXPECT_EQ(ids[1], 0x1521);
  UINT32 dword = 0;
  // A range that leaves the 4 KiB configuration space is unsupported: 0xFFE plus four bytes
  // crosses the end and 0x1000 starts behind it. A 64-bit width or a null buffer is an invalid
  // parameter instead.
  EXPECT_EQ(nic->Pci.Read(nic, EfiPciIoWidthUint32, 0xFFE, 1, &dword), EFI_UNSUPPORTED);
  EXPECT_EQ(nic->Pci.Read(nic, EfiPciIoWidthUint32, 0x1000, 1, &dword), EFI_UNSUPPORTED);
  EXPECT_EQ(nic->Pci.Read(nic, EfiPciIoWidthUint64, 0, 1, &dword), EFI_INVALID_PARAMETER);
  EXPECT_EQ(nic->Pci.Read(nic, EfiPciIoWidthUint32, 0, 1, nullptr), EFI_INVALID_PARAMETER);
  // Location.
  UINTN seg = 9, bus = 0, dev = 0, fn = 0;
  ASSERT_EQ(nic->GetLocation(nic, &seg, &bus, &dev, &fn), EFI_SUCCESS);
  EXPECT_EQ(seg, 0u);
  EXPECT_EQ(bus, 3u);
  // Attributes reach the command register; an unsupported one is refused.
  UINT64 supported = 0;
  ASSERT_EQ(nic->Attributes(nic, EfiPciIoAttributeOperationSupported, 0, &supported), EFI_SUCCESS);
  EXPECT_EQ(supported & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE, 0u);  // an add-in card
  ASSERT_EQ(nic->Attributes(nic, EfiPciIoAttributeOperationEnable,
                            EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr),
            EFI_SUCCESS);
  // In the command register bit 0 is I/O, bit 1 memory and bit 2 bus master, so 6 means the two
  // requested bits with I/O still off. Disabling bus master later must clear that bit alone and
  // leave 2.
  EXPECT_EQ(board.PciRead(3, 0, 0, 0x04, 2) & 7, 6u);
  EXPECT_EQ(nic->Attributes(nic, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_VGA_IO, nullptr),
            EFI_UNSUPPORTED);
  ASSERT_EQ(nic->Attributes(nic, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(board.PciRead(3, 0, 0, 0x04, 2) & 7, 2u);
  // BAR attributes: a QWORD memory descriptor and the end tag.
  VOID* resources = nullptr;
  ASSERT_EQ(nic->GetBarAttributes(nic, 0, nullptr, &resources), EFI_SUCCESS);
  const auto* r = static_cast<const uint8_t*>(resources);
  // The ACPI QWORD descriptor is 46 bytes long: the resource type is at 3, the minimum at 14, the
  // length at 38, and the end tag follows at 46. The 64-bit fields are not aligned, hence memcpy.
  // The caller owns the buffer and frees it.
  EXPECT_EQ(r[0], 0x8A);
  EXPECT_EQ(r[3], 0);  // memory
  UINT64 min = 0, len = 0;
  std::memcpy(&min, r + 14, 8);
  std::memcpy(&len, r + 38, 8);
  EXPECT_EQ(min, driver->Find(3, 0, 0)->bars[0].base);
  EXPECT_EQ(len, 0x100000u);
  EXPECT_EQ(r[46], 0x79);
  bs()->FreePool(resources);
  EXPECT_EQ(nic->GetBarAttributes(nic, 1, nullptr, &resources), EFI_UNSUPPORTED);  // upper half of BAR 0
  // BAR accesses: kinds and bounds checked, I/O reaching the port.
  UINT8 byte = 0;
  EXPECT_EQ(nic->Mem.Read(nic, EfiPciIoWidthUint8, 2, 0, 1, &byte), EFI_INVALID_PARAMETER);  // BAR 2 is I/O
  EXPECT_EQ(nic->Io.Read(nic, EfiPciIoWidthUint8, 2, 0x20, 1, &byte), EFI_UNSUPPORTED);       // past its end
  EFI_PCI_IO_PROTOCOL* uart = Io(5, 0, 0);
  const uint64_t port = driver->Find(5, 0, 0)->bars[0].base;
  byte = 0x5A;
  ASSERT_EQ(uart->Io.Write(uart, EfiPciIoWidthUint8, 0, 3, 1, &byte), EFI_SUCCESS);
  const auto unclaimed = board.unclaimed().Snapshot();
  // The board has no model behind this UART register, so the write lands in the unclaimed log.
  // That entry shows the port address was formed as BAR base plus offset.
  ASSERT_FALSE(unclaimed.empty());
  EXPECT_EQ(unclaimed.back().address, port + 3);
  EXPECT_FALSE(unclaimed.back().is_read);
  // Polling a register that never matches times out on the virtual clock.
  UINT64 result = 0;
  const uint64_t t0 = board.now_ns();
  // The delay counts units of 100 ns, so 1000 is 100 us. With mask 0 the masked value stays 0 and
  // cannot equal the wanted 1, so only the timeout can end the poll.
  EXPECT_EQ(nic->PollMem(nic, EfiPciIoWidthUint32, 0, 0, 1, 0, 1000, &result), EFI_TIMEOUT);  // 100 us
  EXPECT_GE(board.now_ns() - t0, 100000u);
  // The option ROM image.
  ASSERT_NE(nic->RomImage, nullptr);
  EXPECT_EQ(nic->RomSize, 0x1000u);
  EXPECT_EQ(static_cast<const uint8_t*>(nic->RomImage)[0], 0x55);
  EXPECT_EQ(Io(5, 0, 0)->RomImage, nullptr);
  // DMA: a buffer below 4 GiB mapped 1:1.
  VOID* host = nullptr;
  ASSERT_EQ(nic->AllocateBuffer(nic, AllocateAnyPages, EfiBootServicesData, 1, &host, 0), EFI_SUCCESS);
  UINTN bytes = 4096;
  EFI_PHYSICAL_ADDRESS device = 0;
  VOID* mapping = nullptr;
  ASSERT_EQ(nic->Map(nic, EfiPciIoOperationBusMasterCommonBuffer, host, &bytes, &device, &mapping), EFI_SUCCESS);
  // Translating the device address back to the same pointer shows that no bounce buffer was put in
  // between.
  EXPECT_EQ(board.PhysicalToPointer(device, 4096), host);
  EXPECT_EQ(nic->Unmap(nic, mapping), EFI_SUCCESS);
  EXPECT_EQ(nic->FreeBuffer(nic, 1, host), EFI_SUCCESS);
}

TEST_F(PciBusTest, CpuIoAndTimerValueFollowTheBoard) {
  standin::CpuServices cpu(board);
  ASSERT_EQ(cpu.Install(bs()), EFI_SUCCESS);
  void* p = nullptr;
  EFI_GUID arch = gEfiCpuArchProtocolGuid;
  ASSERT_EQ(bs()->LocateProtocol(&arch, nullptr, &p), EFI_SUCCESS);
  auto* cpuArch = static_cast<EFI_CPU_ARCH_PROTOCOL*>(p);
  UINT64 t1 = 0, t2 = 0, period = 0;
  ASSERT_EQ(cpuArch->GetTimerValue(cpuArch, 0, &t1, &period), EFI_SUCCESS);
  // A second has 10^15 femtoseconds, so a 2 GHz counter, for example, has a period of 500000.
  EXPECT_EQ(period, 1000000000000000ULL / board.config().tsc_hz);
  board.AdvanceTime(board::kNsPerMs);
  ASSERT_EQ(cpuArch->GetTimerValue(cpuArch, 0, &t2, nullptr), EFI_SUCCESS);
  // One millisecond is tsc_hz / 1000 ticks; the tolerance of tsc_hz / 100000 is one percent of
  // that and covers the time the calls themselves take.
  EXPECT_NEAR(static_cast<double>(t2 - t1), board.config().tsc_hz / 1000.0, board.config().tsc_hz / 100000.0);
  EXPECT_EQ(cpuArch->GetTimerValue(cpuArch, 1, &t2, nullptr), EFI_INVALID_PARAMETER);
  EFI_GUID io = gEfiCpuIoProtocolGuid;
  ASSERT_EQ(bs()->LocateProtocol(&io, nullptr, &p), EFI_SUCCESS);
  auto* cpuIo = static_cast<EFI_CPU_IO_PROTOCOL*>(p);
  UINT8 codes[3] = {0x11, 0x22, 0x33};
  // A FIFO width advances the buffer but not the port, so all three codes reach 0x80. The plain
  // 8-bit width would spread them over 0x80 to 0x82.
  ASSERT_EQ(cpuIo->Io.Write(cpuIo, EfiCpuIoWidthFifoUint8, 0x80, 3, codes), EFI_SUCCESS);
  EXPECT_EQ(board.post_codes().codes(), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
  UINT64 id = 0;
  // ECAM places the device number at bit 15, so this is the first register of device 31 on bus 0,
  // with the vendor ID in the low 16 bits.
  ASSERT_EQ(cpuIo->Mem.Read(cpuIo, EfiCpuIoWidthUint64, board::PciBus::kEcamBase + (31u << 15), 1, &id), EFI_SUCCESS);
  EXPECT_EQ(id & 0xFFFF, 0x8086u);
  EXPECT_EQ(cpuIo->Io.Read(cpuIo, EfiCpuIoWidthUint64, 0x80, 1, &id), EFI_INVALID_PARAMETER);
  // The second byte of this access would lie past the last port, 0xFFFF.
  EXPECT_EQ(cpuIo->Io.Read(cpuIo, EfiCpuIoWidthUint16, 0xFFFF, 1, &id), EFI_INVALID_PARAMETER);
}

// The option ROM is read through the ROM BAR by walking its images'
// headers; what the walk cannot trust is left out, and decoding is put back.
struct RomCase {
  const char* name;
  // Edits a copy of the model's image in place; the edited bytes are both what the board serves
  // and what the result is compared with.
  std::function<void(std::vector<uint8_t>&)> damage;
  size_t size;  // what RomImage holds (0: no image)
};

class OptionRom : public PciBusTest, public ::testing::WithParamInterface<RomCase> {};

TEST_P(OptionRom, ReadThroughTheRomBarByItsImageHeaders) {
  board::PciDevice& model = *board.pci_topology().Find(3, 0, 0);
  std::vector<uint8_t> image = model.rom();
  GetParam().damage(image);
  // Must come before Enumerate(), which is where the driver takes its copy of the ROM.
  model.SetRom(image);
  Enumerate();
  EFI_PCI_IO_PROTOCOL* nic = Io(3, 0, 0);
  EXPECT_EQ(nic->RomSize, GetParam().size);
  if (GetParam().size == 0) {
    EXPECT_EQ(nic->RomImage, nullptr);
  } else {
    ASSERT_NE(nic->RomImage, nullptr);
    EXPECT_EQ(std::memcmp(nic->RomImage, image.data(), GetParam().size), 0);
  }
  // The ROM BAR keeps its place with decoding off; the command register is as it was.
  const standin::PciIoDevice* d = driver->Find(3, 0, 0);
  // Equality with the bare address also shows that the enable bit, bit 0 of the ROM BAR, is clear.
  EXPECT_EQ(board.PciRead(3, 0, 0, 0x30, 4), d->rom_base);
  EXPECT_EQ(board.PciRead(3, 0, 0, 0x04, 2) & 0x2, 0u);
  EXPECT_EQ(model.decoded(board::PciDevice::kRomBar), 0u);
}

// The image has two parts of 0x800 bytes, each with its data structure at 0x20. Offset 0x15 in
// that structure marks the last image in bit 7, so setting it in the first part ends the walk at
// 0x800. Damage to the first part's header leaves no image at all, while damage to the second
// keeps the first.
INSTANTIATE_TEST_SUITE_P(
    PciBus, OptionRom,
    ::testing::Values(RomCase{"BothImages", [](std::vector<uint8_t>&) {}, 0x1000},
                      RomCase{"FirstImageMarkedLast", [](std::vector<uint8_t>& r) { r[0x20 + 0x15] = 0x80; }, 0x800},
                      RomCase{"SecondImageLongerThanTheBar",
                              [](std::vector<uint8_t>& r) {
                                // The image length is a little-endian word in units of 512 bytes:
                                // 0x00FF gives 0x1FE00 bytes, so the second image is dropped and
                                // 0x800 bytes remain.
                                r[0x820 + 0x10] = 0xFF;
                                r[0x820 + 0x11] = 0x00;
                              },
                              0x800},
                      RomCase{"NoSignature", [](std::vector<uint8_t>& r) { r[0] = 0; }, 0},
                      RomCase{"NoDataStructure", [](std::vector<uint8_t>& r) { r[0x20] = 'X'; }, 0}),
    [](const ::testing::TestParamInfo<RomCase>& info) { return std::string(info.param.name); });

}  // namespace
