/*
 * Builds the board's PCI tree and gives its functions their behaviour: capability chains, BARs
 * that appear on the buses as they are programmed, delayed link training and SMRAM control. The
 * PciTopology constructor makes the bus 0 functions, then those of each socket, then the SMRAM
 * controls, and registers them with the board's PCI bus. While a device is built, Preset and the
 * write masks fix what reads back and what can change; afterwards the OnWrite and OnRead hooks
 * react to accesses. The topology owns the functions, while the bus and the lookup list hold plain
 * pointers to them.
 */
#include "board/devices/pci_topology.h"

#include <algorithm>

#include "board/board.h"
#include "board/devices/pci_endpoints.h"
#include "board/devices/uncore.h"
#include "board/memory_map.h"

namespace board {

namespace {

constexpr uint16_t kIntel = 0x8086;

uint8_t AlignUp4(unsigned value) { return static_cast<uint8_t>((value + 3) & ~3u); }

// An expansion ROM as memory reads see it (writes are ignored).
class RomWindow : public Target {
 public:
  // Keeps a pointer to the device's own vector, so an image replaced later through SetRom is read
  // without making a new window.
  explicit RomWindow(const std::vector<uint8_t>* image) : image_(image) {}
  uint64_t Read(uint64_t offset, unsigned width) override {
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
      const uint64_t at = offset + i;
      // The BAR can be larger than the image: an image of 0x900 bytes sits in a 0x1000 window, and
      // its last 0x700 bytes read as 0xFF.
      const uint8_t byte = at < image_->size() ? (*image_)[at] : 0xFF;
      value |= static_cast<uint64_t>(byte) << (8 * i);
    }
    return value;
  }
  void Write(uint64_t, unsigned, uint64_t) override {}

 private:
  const std::vector<uint8_t>* image_;
};

// Opens [offset, offset + length) for writes, a dword at a time.
void OpenRange(RegisterBlock& block, uint64_t offset, unsigned length) {
  // The last step covers just the remainder: a length of 6 opens 4 bytes and then 2, so the fields
  // behind the range keep their masks.
  for (unsigned i = 0; i < length; i += 4) block.SetWritableMask(offset + i, length - i < 4 ? length - i : 4, 0xFFFFFFFF);
}

}  // namespace

// ---------------------------------------------------------------- PciDevice

PciDevice::PciDevice(std::string name, uint8_t bus, uint8_t dev, uint8_t fn, uint16_t vendor, uint16_t device,
                     uint32_t class_code, const BusContext* ctx, bool bridge)
    : PciFunction(std::move(name), bus, dev, fn, vendor, device, class_code, 0x01, ctx), bridge_(bridge) {
  // The function starts mostly closed: BARs, ROM register and capability space refuse writes until
  // the Add methods and SetRom open what they declare. Those calls must therefore come after this
  // constructor.
  Preset(0x0E, 1, bridge ? 1 : 0);
  SetWritableMask(0x04, 2, 0x0547);  // I/O, memory, bus master, parity, SERR, INTx disable
  SetReadOnly(0x06, 2);
  // A bridge header has two BARs, 8 bytes, where an ordinary one has six, 24 bytes.
  SetReadOnly(0x10, bridge ? 8 : 24);  // no BARs until declared
  SetReadOnly(0x34, 1);
  SetReadOnly(bridge ? 0x38 : 0x30, 4);
  if (!bridge) SetReadOnly(0x2C, 4);
  Preset(0x3D, 1, 1);  // INTA
  SetReadOnly(0x3D, 1);
  SetReadOnly(0x40, 0x1000 - 0x40);  // capability space: fields opened as declared
}

// The primary bus is the one the bridge itself sits on. As presets, the numbers are also what a
// reset returns to.
void PciDevice::SetBuses(uint8_t secondary, uint8_t subordinate) {
  Preset(0x18, 1, bus());
  Preset(0x19, 1, secondary);
  Preset(0x1A, 1, subordinate);
}

// The size must be a power of two, because the mask is derived from size - 1. A 64-bit BAR also
// takes the register of index + 1, so the next free index is two further on.
void PciDevice::AddMemoryBar(unsigned index, uint64_t size, bool is64, bool prefetchable) {
  const uint16_t reg = static_cast<uint16_t>(0x10 + 4 * index);
  bars_[index] = Bar{size, false, is64};
  Preset(reg, 4, (is64 ? 4u : 0u) | (prefetchable ? 8u : 0u));
  // This is what makes BAR sizing work: for size 0x4000 the mask is 0xFFFFC000, so writing all
  // ones to a 64-bit BAR reads back 0xFFFFC004, and the lowest writable bit gives the size.
  SetWritableMask(reg, 4, ~(size - 1) & 0xFFFFFFF0u);
  // Up to 4 GiB the upper half is pure address and fully writable. For 8 GiB the mask becomes
  // 0xFFFFFFFE, since bit 32 then belongs to the size.
  if (is64) SetWritableMask(reg + 4, 4, size > (1ULL << 32) ? ~((size - 1) >> 32) & 0xFFFFFFFFu : 0xFFFFFFFFu);
}

void PciDevice::AddIoBar(unsigned index, uint32_t size) {
  const uint16_t reg = static_cast<uint16_t>(0x10 + 4 * index);
  bars_[index] = Bar{size, true, false};
  Preset(reg, 4, 1);
  // Size 0x20 gives mask 0xFFE0; with the fixed I/O bit, writing all ones reads back 0xFFE1.
  SetWritableMask(reg, 4, ~(size - 1) & 0xFFFCu);
}

void PciDevice::SetRom(std::vector<uint8_t> image) {
  // The window is the image size rounded up to a power of two, at least 2 KiB. An image of 0x1000
  // bytes gets mask 0xFFFFF001, where bit 0 is the ROM enable.
  uint64_t size = 0x800;
  while (size < image.size()) size <<= 1;
  rom_ = std::move(image);
  bars_[kRomBar] = Bar{size, false, false};
  SetWritableMask(bridge_ ? 0x38 : 0x30, 4, (~(size - 1) & 0xFFFFF800u) | 1);
  // The window is made and attached once; a second SetRom changes the image and the size but must
  // not add a second decode for the same BAR.
  if (!rom_window_) {
    rom_window_ = std::make_unique<RomWindow>(&rom_);
    AttachBar(kRomBar, rom_window_.get());
  }
}

void PciDevice::AttachBar(unsigned index, Target* target) {
  // The BAR has to be declared first, as a size of 0 marks an undeclared one. The target is kept
  // as a plain pointer and must live as long as the device can decode.
  if (index > kRomBar || bars_[index].size == 0) throw std::logic_error(name() + ": no such BAR to decode");
  decodes_.push_back(Decode{index, target, 0});
}

// Returns 0 both for a BAR without a target and for one that is not mapped at the moment.
uint64_t PciDevice::decoded(unsigned index) const {
  for (const Decode& d : decodes_) {
    if (d.index == index) return d.mapped;
  }
  return 0;
}

// Brings the bus mappings in line with the command, BAR and ROM registers. It can be called at any
// time, since decodes whose address has not changed are left alone.
void PciDevice::Redecode() {
  if (mmio_bus_ == nullptr || io_bus_ == nullptr) return;
  const uint16_t command = static_cast<uint16_t>(Peek(0x04, 2));
  for (Decode& d : decodes_) {
    const Bar& bar = bars_[d.index];
    // Address 0 stands for not decoding, so a BAR holding 0 stays unmapped even with its space
    // enabled.
    uint64_t address = 0;
    if (d.index == kRomBar) {
      const uint32_t v = static_cast<uint32_t>(Peek(bridge_ ? 0x38 : 0x30, 4));
      // The ROM needs both its own enable bit and memory decoding in the command register.
      if ((v & 1) && (command & 2)) address = v & 0xFFFFF800u;
    } else {
      const uint16_t reg = static_cast<uint16_t>(0x10 + 4 * d.index);
      const uint64_t v = Peek(reg, 4);
      if (bar.io) {
        if (command & 1) address = v & 0xFFFCu;
      } else if (command & 2) {
        address = (v & 0xFFFFFFF0u) | (bar.is64 ? Peek(reg + 4, 4) << 32 : 0);
      }
    }
    if (address == d.mapped) continue;
    // The old range is released before the new one is checked; otherwise a BAR moved by less than
    // its size would collide with itself.
    if (d.mapped != 0) {
      if (bar.io) {
        io_bus_->Unmap(static_cast<uint16_t>(d.mapped), static_cast<uint32_t>(bar.size));
      } else {
        mmio_bus_->Unmap(d.mapped);
      }
      d.mapped = 0;
    }
    if (address == 0) continue;
    if (bar.io) {
      // A range that passes 64 KiB or meets another target is not mapped. The decode then stays at
      // 0 and is tried again at the next Redecode.
      bool free = address + bar.size <= 0x10000;
      for (uint64_t p = address; free && p < address + bar.size; ++p) free = io_bus_->TargetAt(static_cast<uint16_t>(p)) == nullptr;
      if (!free) continue;
      io_bus_->Map(static_cast<uint16_t>(address), static_cast<uint32_t>(bar.size), d.target);
    } else {
      // The first test catches a range that wraps past the top of the 64-bit address space.
      if (address + bar.size < address || mmio_bus_->Overlaps(address, bar.size)) continue;
      mmio_bus_->Map(address, bar.size, d.target, name() + (d.index == kRomBar ? " ROM" : " BAR"));
    }
    d.mapped = address;
  }
}

void PciDevice::StartCapabilitiesAt(uint8_t offset) {
  // Works only before the first capability is added, and not inside the standard header below
  // 0x40.
  if (last_cap_ != 0 || offset < 0x40) throw std::logic_error(name() + ": capabilities already placed");
  next_cap_ = AlignUp4(offset);
}

void PciDevice::SetSubsystem(uint16_t vendor, uint16_t device) {
  Preset(0x2C, 2, vendor);
  Preset(0x2E, 2, device);
}

// Appends a capability to the chain and returns its offset. In the DMI bridge, which starts at
// 0x90, the Express capability of 0x3C bytes comes first: 0x34 gets 0x90 and the next free offset
// is 0xCC. AddPm then lands at 0xCC, and that value goes into the next pointer at 0x91.
uint8_t PciDevice::AddStandard(uint8_t id, uint8_t size) {
  const uint8_t at = next_cap_;
  if (at + size > 0x100) throw std::logic_error(name() + ": standard capabilities overflow");
  Preset(at, 1, id);
  Preset(at + 1, 1, 0);
  Preset(last_cap_ == 0 ? 0x34 : last_cap_ + 1, 1, at);
  Preset(0x06, 2, Peek(0x06, 2) | 0x10);  // capability list
  last_cap_ = at;
  next_cap_ = AlignUp4(at + size);
  declared_.push_back(DeclaredCapability{false, id, at});
  return at;
}

// The header holds the id in bits 15:0, the version from bit 16 and the next offset in bits 31:20.
// The next offset is filled in only when another capability follows, so the last one keeps 0 and
// ends the list. With 0x40 bytes at 0x100, for example, the following capability starts at 0x140.
uint16_t PciDevice::AddExtended(uint16_t id, uint8_t version, uint16_t size) {
  const uint16_t at = next_ext_;
  if (at + size > 0x1000) throw std::logic_error(name() + ": extended capabilities overflow");
  Preset(at, 4, id | (static_cast<uint32_t>(version) << 16));
  if (last_ext_ != 0) Preset(last_ext_, 4, Peek(last_ext_, 4) | (static_cast<uint32_t>(at) << 20));
  // The whole body is opened first and the switch below then closes or changes single fields; in
  // the reverse order this call would undo them.
  OpenRange(*this, at + 4, size - 4u);
  last_ext_ = at;
  next_ext_ = static_cast<uint16_t>((at + size + 3) & ~3u);
  declared_.push_back(DeclaredCapability{true, id, at});
  switch (id) {
    case pcie::kExtAer:  // status registers write 1 to clear, capabilities read-only
      SetW1C(at + 0x04, 4, 0xFFFFFFFF);
      SetW1C(at + 0x10, 4, 0xFFFFFFFF);
      SetReadOnly(at + 0x18, 4);
      break;
    case pcie::kExtAcs:  // source validation, translation blocking, request/completion redirect, upstream forwarding
      Preset(at + 4, 2, 0x001F);
      SetReadOnly(at + 4, 2);
      break;
    case pcie::kExtAts:
      Preset(at + 4, 2, 0x0020);  // page-aligned requests
      SetReadOnly(at + 4, 2);
      break;
    case pcie::kExtAri:
      SetReadOnly(at + 4, 2);
      break;
    case pcie::kExtL1Substates:
      Preset(at + 4, 4, 0x001F);  // PCI-PM and ASPM L1.1/L1.2, substates
      SetReadOnly(at + 4, 4);
      break;
    default:
      break;
  }
  return at;
}

uint8_t PciDevice::AddExpress(uint8_t port_type, bool slot, bool slot_present) {
  const uint8_t at = AddStandard(pcie::kCapExpress, 0x3C);
  // OnRead and OnWrite find the link registers through this offset; 0 means the function has no
  // Express capability.
  express_ = at;
  const bool root = port_type == pcie::kRootPort;
  const bool port = root || port_type == pcie::kSwitchDown || port_type == pcie::kSwitchUp;
  const bool endpoint = port_type == pcie::kEndpoint || port_type == pcie::kLegacyEndpoint ||
                        port_type == pcie::kIntegratedEndpoint;
  Preset(at + 2, 2, 2u | (static_cast<uint32_t>(port_type) << 4) | (slot ? 0x100u : 0u));
  // Device: 256-byte payload, extended tag; endpoints can reset their function.
  Preset(at + pcie::kDevCap, 4, 0x1u | (1u << 5) | (endpoint ? 1u << 28 : 0u));
  SetWritableMask(at + pcie::kDevCtl, 2, 0x7FFF);
  SetW1C(at + 0x0A, 2, 0x000F);
  // An integrated endpoint has no link, so its link registers stay read-only and zero.
  if (port_type != pcie::kIntegratedEndpoint) {
    // Link: 8 GT/s, x8, ASPM L0s and L1, clock power management, port number.
    Preset(at + pcie::kLinkCap, 4, 3u | (8u << 4) | (3u << 10) | (1u << 18) | (1u << 20) | (static_cast<uint32_t>(dev()) << 24));
    SetWritableMask(at + pcie::kLinkCtl, 2, 0x0FFB);
    // Reports speed 3 and width 8. Bit 13, link active, is left out for a root port whose slot is
    // empty.
    Preset(at + pcie::kLinkSts, 2, 3u | (8u << 4) | pcie::kLinkStsSlotClock | (slot_present || !root ? 1u << 13 : 0u));
  }
  if (slot) {
    Preset(at + pcie::kSlotCap, 4, (static_cast<uint32_t>(dev()) << 19) | 0x60);  // hot-plug capable and surprise
    SetWritableMask(at + 0x18, 2, 0x1FFF);
    Preset(at + pcie::kSlotSts, 2, slot_present ? 0x40 : 0);  // presence detect state
    // The mask leaves out bit 6, so software can clear the change bits but not the presence state.
    SetW1C(at + pcie::kSlotSts, 2, 0x011F);
  }
  if (root) SetWritableMask(at + 0x1C, 2, 0x001F);
  // Device 2: completion time-out ranges, ARI forwarding on ports, AtomicOp
  // routing and completion, LTR.
  Preset(at + pcie::kDevCap2, 4, 0xFu | (port ? (1u << 5) | (1u << 6) : 0u) | (1u << 7) | (1u << 8) | (1u << 11));
  SetWritableMask(at + pcie::kDevCtl2, 2, 0x07FF);
  Preset(at + 0x2C, 4, 0x0E);  // link speeds 2.5, 5 and 8 GT/s
  SetWritableMask(at + 0x30, 2, 0x0FFF);
  return at;
}

uint8_t PciDevice::AddPm() {
  const uint8_t at = AddStandard(pcie::kCapPm, 8);
  Preset(at + 2, 2, 0xC803);  // version 3, D3cold PME
  // The power state in bits 1:0 and PME enable can be written; PME status in bit 15 is cleared by
  // writing 1.
  SetWritableMask(at + 4, 2, 0x8103);
  SetW1C(at + 4, 2, 0x8000);
  return at;
}

uint8_t PciDevice::AddMsi() {
  const uint8_t at = AddStandard(pcie::kCapMsi, 0x18);
  Preset(at + 2, 2, 0x0180);  // 64-bit, per-vector masking
  // Only the enable bit and the number of granted vectors in bits 6:4 can change; the capability
  // bits stay fixed.
  SetWritableMask(at + 2, 2, 0x0071);
  OpenRange(*this, at + 4, 0x14);
  return at;
}

uint8_t PciDevice::AddMsix(uint16_t table_size) {
  const uint8_t at = AddStandard(pcie::kCapMsix, 12);
  // The field holds the count minus one, so 10 vectors are stored as 9 and table_size must be at
  // least 1.
  Preset(at + 2, 2, static_cast<uint16_t>(table_size - 1));
  SetWritableMask(at + 2, 2, 0xC000);
  Preset(at + 4, 4, 0x0000);    // table in BAR 0 at 0
  Preset(at + 8, 4, 0x2000);    // pending bits in BAR 0 at 0x2000
  return at;
}

uint8_t PciDevice::AddSubsystemCap(uint16_t vendor, uint16_t device) {
  const uint8_t at = AddStandard(pcie::kCapSubsystem, 8);
  Preset(at + 4, 2, vendor);
  Preset(at + 6, 2, device);
  // The ids stay writable, so set-up code can replace the values given here.
  SetWritableMask(at + 4, 4, 0xFFFFFFFF);
  return at;
}

uint8_t PciDevice::AddAdvancedFeatures(bool flr) {
  const uint8_t at = AddStandard(pcie::kCapAf, 6);
  Preset(at + 2, 1, 6);                      // length
  Preset(at + 3, 1, flr ? 0x03 : 0x01);      // transactions pending, FLR
  // Without FLR the mask is 0, so the initiate bit cannot be set and the reset at the end of
  // OnWrite is not reached.
  SetWritableMask(at + 4, 1, flr ? 1 : 0);   // initiate FLR
  return at;
}

void PciDevice::ResetVolatile() {
  // The registers must be back at their reset values before Redecode runs, since it reads them to
  // unmap the BARs. Targets attached to the BARs are not reset here.
  PciFunction::ResetVolatile();
  training_ = false;
  sx_pending_ = false;
  Redecode();
}

void PciDevice::MakeIioRootPort() {
  iio_port_ = true;
  // Reopens one bit of the capability space that the constructor made read-only.
  SetWritableMask(pcie::kIioSxPrep, 4, pcie::kIioSxPrepBit);
}

// There is no timer: the training bit is cleared by the first look at link status after the
// deadline. With link_stuck_ set it stays on, as for a link that never comes up.
void PciDevice::ApplyTraining() {
  if (!training_ || link_stuck_ || now() < trained_at_ns_) return;
  training_ = false;
  Poke(express_ + pcie::kLinkSts, 2, Peek(express_ + pcie::kLinkSts, 2) & ~pcie::kLinkStsTraining);
}

uint64_t PciDevice::OnRead(uint64_t offset, unsigned width, uint64_t stored) {
  // The preparation bit was taken back when it was written and appears again once the delay has
  // passed, unless sx_stuck_ holds it off.
  if (sx_pending_ && Touches(offset, width, pcie::kIioSxPrep, 4) && !sx_stuck_ && now() >= sx_due_ns_) {
    sx_pending_ = false;
    Poke(pcie::kIioSxPrep, 4, Peek(pcie::kIioSxPrep, 4) | pcie::kIioSxPrepBit);
    // The value passed in as stored was fetched before the Poke, so the register is read again;
    // the link status path below does the same.
    return Peek(offset, width);
  }
  if (express_ != 0 && Touches(offset, width, express_ + pcie::kLinkSts, 2)) {
    ApplyTraining();
    return Peek(offset, width);
  }
  return stored;
}

void PciDevice::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)written;
  (void)old;
  // Command, BARs and ROM register all take part in decoding, so a write touching any of them has
  // to refresh the mappings. Devices without targets skip this.
  if (!decodes_.empty() && (Touches(offset, width, 0x04, 2) || Touches(offset, width, 0x10, 24) ||
                            Touches(offset, width, bridge_ ? 0x38 : 0x30, 4))) {
    Redecode();
  }
  if (express_ != 0 && Touches(offset, width, express_ + pcie::kLinkCtl, 2)) {
    const uint16_t ctl = static_cast<uint16_t>(Peek(express_ + pcie::kLinkCtl, 2));
    if (ctl & pcie::kLinkCtlRetrain) {
      Poke(express_ + pcie::kLinkCtl, 2, ctl & ~pcie::kLinkCtlRetrain);  // reads back 0
      Poke(express_ + pcie::kLinkSts, 2, Peek(express_ + pcie::kLinkSts, 2) | pcie::kLinkStsTraining);
      training_ = true;
      // A retrain requested while training is still running starts the delay afresh from the
      // current time.
      trained_at_ns_ = now() + pcie::kRetrainNs;
    }
  }
  if (iio_port_ && Touches(offset, width, pcie::kIioSxPrep, 4)) {
    const uint32_t value = static_cast<uint32_t>(Peek(pcie::kIioSxPrep, 4));
    if (value & pcie::kIioSxPrepBit) {
      // Taken back at once, so a poll sees 0 until OnRead finds that the delay has passed.
      Poke(pcie::kIioSxPrep, 4, value & ~pcie::kIioSxPrepBit);  // reported once the port is ready
      sx_pending_ = true;
      sx_due_ns_ = now() + pcie::kIioSxPrepNs;
    }
  }
  // Initiating a function-level reset returns the function to its reset values.
  for (const DeclaredCapability& cap : declared_) {
    if (!cap.extended && cap.id == pcie::kCapAf && Touches(offset, width, cap.offset + 4, 1) &&
        (Peek(cap.offset + 4, 1) & 1)) {
      // The reset also puts the initiate bit back, so the next write to this register does not
      // trigger it again.
      ResetVolatile();
      break;
    }
  }
}

// ---------------------------------------------------------------- SMRAM control

SmramControl::SmramControl(unsigned socket, MemoryMap* memory, const std::vector<std::unique_ptr<SmramControl>>* all,
                           const BusContext* ctx)
    : PciFunction("SMRAM control " + std::to_string(socket), pcie::SocketUncoreBus(socket), pcie::kSmramDev,
                  pcie::kSmramFn, kIntel, 0x2FFC, 0x088000, 0x02, ctx),
      memory_(memory),
      all_(all) {
  Preset(pcie::kSmramCtl, 1, pcie::kSmramEnable | 0x02);  // G_SMRAME, compatible segment
  // The low three bits keep their preset value; bits 6:3 accept writes, and OnWrite then applies
  // the lock rules.
  SetWritableMask(pcie::kSmramCtl, 1, 0x78);
}

void SmramControl::OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
  (void)written;
  if (!Touches(offset, width, pcie::kSmramCtl, 1)) return;
  // The old value starts at the first byte of the access, so it is shifted down to the control
  // byte: an access that begins two bytes lower needs a shift of 16.
  const uint8_t before = static_cast<uint8_t>(old >> (8 * (pcie::kSmramCtl - offset)));
  uint8_t now_value = value();
  if (before & pcie::kSmramLock) {
    // Locked: D_OPEN stays clear, the lock and G_SMRAME stay as they were.
    now_value = static_cast<uint8_t>((now_value & ~(pcie::kSmramOpen | pcie::kSmramLock | pcie::kSmramEnable)) |
                                     (before & (pcie::kSmramLock | pcie::kSmramEnable)));
  }
  // Applies to the write that sets the lock as well: asking for open and lock together gives
  // locked and closed.
  if (now_value & pcie::kSmramLock) now_value &= static_cast<uint8_t>(~pcie::kSmramOpen);
  Poke(pcie::kSmramCtl, 1, now_value);
  // The memory map follows every socket: open while any is open, locked once any is locked.
  bool any_open = false, any_lock = false;
  for (const auto& control : *all_) {
    any_open |= (control->value() & pcie::kSmramOpen) != 0;
    any_lock |= (control->value() & pcie::kSmramLock) != 0;
  }
  // One locked socket is enough to close the map for all, even if another still has its open bit
  // set.
  if (any_lock) {
    memory_->SetSmramState(SmramState::kClosed);
    memory_->SetSmramState(SmramState::kLocked);
  } else {
    memory_->SetSmramState(any_open ? SmramState::kOpen : SmramState::kClosed);
  }
}

// ---------------------------------------------------------------- the tree

namespace {

// An option ROM of two images: a legacy one whose PCI data structure is of
// revision 3 with a CLP entry point and whose ROM ID structure names UNDI,
// then a UEFI one (code type 3) marked last.
std::vector<uint8_t> NicOptionRom(uint16_t vendor, uint16_t device) {
  // Two images of 0x800 bytes each; whatever is not filled in below stays 0.
  std::vector<uint8_t> rom(0x1000, 0);
  auto put16 = [&](size_t at, uint16_t v) {
    rom[at] = static_cast<uint8_t>(v);
    rom[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto pcir = [&](size_t at, uint8_t code_type, bool last, uint16_t clp) {
    rom[at] = 'P';
    rom[at + 1] = 'C';
    rom[at + 2] = 'I';
    rom[at + 3] = 'R';
    put16(at + 4, vendor);
    put16(at + 6, device);
    put16(at + 0x0A, 0x1C);
    rom[at + 0x0C] = 3;
    rom[at + 0x0D] = 0x00;
    rom[at + 0x0E] = 0x00;
    rom[at + 0x0F] = 0x02;                 // network controller
    put16(at + 0x10, 0x0004);              // 4 x 512 bytes
    put16(at + 0x12, 0x0100);
    rom[at + 0x14] = code_type;
    // Bit 7 tells a reader to stop here. While it is clear the next image follows after the length
    // at 0x10: 4 units of 512 bytes lead from 0 to 0x800.
    rom[at + 0x15] = last ? 0x80 : 0x00;
    put16(at + 0x16, 0x0004);
    put16(at + 0x1A, clp);
  };
  // Legacy image at 0: 55 AA, size, ROM ID ("UNDI") at 0x40, PCIR at 0x20.
  rom[0] = 0x55;
  rom[1] = 0xAA;
  rom[2] = 4;
  // The pointers in an image header count from the start of that image, so 0x20 means 0x20 here
  // but 0x820 in the second image.
  put16(0x18, 0x20);
  put16(0x1A, 0x40);
  // The CLP entry offset 0x80 has to agree with the place of the far return written below.
  pcir(0x20, 0x00, false, 0x0080);
  const char* undi = "UNDI";
  for (int i = 0; i < 4; ++i) rom[0x40 + i] = static_cast<uint8_t>(undi[i]);
  rom[0x44] = 0x16;  // structure length
  rom[0x80] = 0xCB;  // CLP entry: far return
  // UEFI image at 0x800: EFI signature 0x0EF1, boot-service driver, x64.
  rom[0x800] = 0x55;
  rom[0x801] = 0xAA;
  put16(0x802, 4);
  put16(0x804, 0x0EF1);
  put16(0x806, 0x0B);
  put16(0x808, 0x8664);
  put16(0x816, 0x40);
  put16(0x818, 0x20);
  pcir(0x820, 0x03, true, 0);
  return rom;
}

// A NIC's option ROM and capabilities (its BARs differ per card).
void DescribeNic(PciDevice& nic, uint16_t device, uint16_t msix_vectors, bool ats_and_ltr) {
  // The ROM carries the same device id as the configuration header, so the two must be passed
  // consistently. The order of the calls that follow is the order in which the capabilities are
  // chained.
  nic.SetRom(NicOptionRom(kIntel, device));
  nic.AddPm();
  nic.AddMsi();
  nic.AddMsix(msix_vectors);
  nic.AddExpress(pcie::kEndpoint);
  nic.AddExtended(pcie::kExtAer, 2, 0x40);
  nic.AddExtended(pcie::kExtAri, 1, 0x08);
  if (ats_and_ltr) {
    nic.AddExtended(pcie::kExtAts, 1, 0x08);
    nic.AddExtended(pcie::kExtLtr, 1, 0x08);
  }
}

}  // namespace

PciTopology::PciTopology(Board& board, int variant, unsigned sockets) : board_(board) {
  BuildPch(variant);
  for (unsigned s = 0; s < sockets; ++s) BuildSocket(s, variant);
  for (unsigned s = 0; s < sockets; ++s) {
    // The controls get the address of the list, not a copy, because it is still growing here. They
    // walk it on a write to their control byte, and by then it holds every socket.
    smram_.push_back(std::make_unique<SmramControl>(s, &board.memory(), &smram_, &board.bus_context()));
    board.pci().Add(smram_.back().get());
  }
  // Functions beyond 0 make their device multi-function.
  for (PciDevice* d : devices_) {
    if (d->fn() == 0) continue;
    if (PciDevice* first = Find(d->bus(), d->dev(), 0)) first->Preset(0x0E, 1, first->Peek(0x0E, 1) | 0x80);
  }
}

PciDevice& PciTopology::Add(std::unique_ptr<PciDevice> device) {
  // The plain pointer is taken before ownership moves into the list. The returned reference stays
  // valid when the vector grows, as the device itself does not move.
  PciDevice* d = device.get();
  d->log().set_capacity(board_.config().log_capacity);
  d->SetDecoders(&board_.mmio(), &board_.io());
  owned_.push_back(std::move(device));
  devices_.push_back(d);
  board_.pci().Add(d);
  return *d;
}

// Searches only functions registered through Add; the plain uncore functions and the strap mailbox
// are not in this list.
PciDevice* PciTopology::Find(uint8_t bus, uint8_t dev, uint8_t fn) const {
  for (PciDevice* d : devices_) {
    if (d->bus() == bus && d->dev() == dev && d->fn() == fn) return d;
  }
  return nullptr;
}

PciTopology::~PciTopology() = default;

void PciTopology::ResetVolatile() {
  for (auto& d : owned_) d->ResetVolatile();
  for (auto& s : smram_) s->ResetVolatile();
  // The register blocks behind the BARs are reset separately from their functions. The UART and
  // the first xHCI are made with socket 0, so the topology needs at least one socket.
  pci_uart_->ResetVolatile();
  iio_xhci_->ResetVolatile();
  slot_xhci_->ResetVolatile();
}

// Creates the bus 0 functions and the add-in controller behind one of the root ports. The order of
// the Add calls within a device fixes its capability offsets, so reordering them changes what
// software finds.
void PciTopology::BuildPch(int variant) {
  const BusContext* ctx = &board_.bus_context();
  auto make = [&](const char* name, uint8_t dev, uint8_t fn, uint16_t id, uint32_t cls, bool bridge = false) -> PciDevice& {
    return Add(std::make_unique<PciDevice>(name, 0, dev, fn, kIntel, id, cls, ctx, bridge));
  };
  // xHCI 0:20:0 and the EHCIs 0:26:0 / 0:29:0.
  PciDevice& xhci = make("PCH xHCI 0:20:0", 20, 0, 0x8D31, 0x0C0330);
  xhci.AddMemoryBar(0, 0x10000, true);
  xhci.AddPm();
  xhci.AddMsi();
  for (uint8_t dev : {uint8_t{26}, uint8_t{29}}) {
    PciDevice& ehci = make(dev == 26 ? "PCH EHCI 0:26:0" : "PCH EHCI 0:29:0", dev, 0, dev == 26 ? 0x8D2D : 0x8D26,
                           0x0C0320);
    ehci.AddMemoryBar(0, 0x400, false);
    ehci.AddPm();
  }
  // GbE 0:25:0.
  PciDevice& gbe = make("PCH GbE 0:25:0", 25, 0, 0x15A1, 0x020000);
  gbe.AddMemoryBar(0, 0x20000, false);
  gbe.AddIoBar(2, 0x20);
  gbe.AddPm();
  gbe.AddMsi();
  gbe.AddAdvancedFeatures(true);
  // HD audio 0:27:0: an integrated endpoint.
  PciDevice& hda = make("PCH HD audio 0:27:0", 27, 0, 0x8D20, 0x040300);
  hda.AddMemoryBar(0, 0x4000, true);
  hda.AddPm();
  hda.AddMsi();
  hda.AddExpress(pcie::kIntegratedEndpoint);
  hda.AddExtended(pcie::kExtVc, 1, 0x20);
  // Root ports 0:28:0-7; variant 1 has a device in the slot of port 0,
  // variant 2 in ports 0 and 4 (the slots are empty; presence only).
  for (uint8_t fn = 0; fn < 8; ++fn) {
    const bool present = fn == 0 || fn == pcie::kXhciSlotPort || (variant == 2 && fn == 4);
    // The device ids go up by two per function: function 3 becomes 0x8D16. The temporary string
    // lives until make returns, and the name has been copied by then.
    PciDevice& rp = make(("PCH root port 0:28:" + std::to_string(fn)).c_str(), 28, fn,
                         static_cast<uint16_t>(0x8D10 + 2 * fn), 0x060400, true);
    if (fn == pcie::kXhciSlotPort) {
      rp.SetBuses(pcie::kXhciSlotBus, pcie::kXhciSlotBus);
    } else {
      // No bus lies behind these ports, even where the slot reports a card.
      rp.SetBuses(0, 0);
    }
    rp.AddExpress(pcie::kRootPort, true, present);
    rp.AddMsi();
    rp.AddSubsystemCap(kIntel, 0x7270);
    rp.AddPm();
    rp.AddExtended(pcie::kExtAer, 1, 0x40);
    rp.AddExtended(pcie::kExtAcs, 1, 0x08);
    rp.AddExtended(pcie::kExtL1Substates, 1, 0x10);
    // Registers the power-management and ASPM set-up writes (EOI forwarding
    // and pre-1.1 handling at 0xD4, ASPM options at 0xE8, the LTR value and
    // its enables at 0x400/0x404): storage that reads back what was written.
    rp.SetWritableMask(pcie::kPchRpEoi, 1, 0xFF);
    rp.SetWritableMask(pcie::kPchRpAspmOptions, 4, 0xFFFFFFFF);
    rp.SetWritableMask(pcie::kPchRpLtrValue, 4, 0xFFFFFFFF);
    rp.SetWritableMask(pcie::kPchRpLtrEnable, 4, 0xFFFFFFFF);
  }
  // The add-in xHCI in the slot of 0:28:6; its SMI line is PCH GPIO 6.
  PciDevice& slot =
      Add(std::make_unique<PciDevice>("add-in xHCI 13:0:0", pcie::kXhciSlotBus, 0, 0, 0x1912, 0x0015, 0x0C0330, ctx));
  slot.AddMemoryBar(0, 0x2000, true);
  slot.AddPm();
  slot.AddMsi();
  slot.AddExpress(pcie::kEndpoint);
  slot_xhci_ = std::make_unique<XhciRegisters>("add-in xHCI 13:0:0 registers", 0x2000, ctx);
  // Links the two SMI sources: an ownership change raises the line, the line sets the GPIO input,
  // and the GPIO block reports the assertion to the board.
  slot_xhci_->set_smi_line([this](bool level) { board_.gpio().SetInput(pcie::kXhciSmiGpio, level); });
  slot.AttachBar(0, slot_xhci_.get());
  // SATA 0:31:2 (AHCI).
  PciDevice& sata = make("PCH SATA 0:31:2", 31, 2, 0x8D02, 0x010601);
  // BARs 0 to 3 alternate between 8 and 4 ports, and BAR 4 has 0x20.
  for (unsigned bar = 0; bar < 5; ++bar) sata.AddIoBar(bar, bar == 4 ? 0x20 : (bar & 1) ? 4 : 8);
  sata.AddMemoryBar(5, 0x800, false);
  sata.AddMsi();
  sata.AddPm();
  sata.AddAdvancedFeatures(false);
}

// Creates one socket's functions, with bus numbers counted from the socket's first bus. Socket 0
// carries the DMI bridge, the switch and most of the cards; the others get an endpoint and, for
// socket 1 in variant 2, a second NIC.
void PciTopology::BuildSocket(unsigned socket, int variant) {
  const BusContext* ctx = &board_.bus_context();
  const uint8_t first = pcie::SocketFirstBus(socket);
  const std::string tag = std::to_string(socket);
  auto make = [&](const std::string& name, uint8_t bus, uint8_t dev, uint8_t fn, uint16_t vendor, uint16_t id,
                  uint32_t cls, bool bridge = false) -> PciDevice& {
    return Add(std::make_unique<PciDevice>(name, bus, dev, fn, vendor, id, cls, ctx, bridge));
  };
  // DMI host bridge on socket 0 (its first bus) and the IIO core function 0:5:0.
  if (socket == 0) {
    auto bridge = std::make_unique<DmiHostBridge>(&board_.mmio(), ctx);
    dmi_ = bridge.get();
    PciDevice& dmi = Add(std::move(bridge));
    // Has to come before AddExpress, which would otherwise fix the start of the chain and make
    // this call throw.
    dmi.StartCapabilitiesAt(0x90);  // 0x50 holds the DMI root-complex base
    dmi.AddExpress(pcie::kRootPort);
    dmi.AddPm();
    dmi.AddExtended(pcie::kExtVc, 1, 0x30);
    dmi.AddExtended(pcie::kExtAer, 1, 0x40);
  }
  PciDevice& core = make("IIO core " + tag, first, 5, 0, kIntel, 0x2F28, 0x088000);
  core.AddExpress(pcie::kIntegratedEndpoint);
  // Its registers beyond the capability (0x140-0x14C, 0x804, 0x840, ...) are
  // plain storage the DMI and south-complex set-up read back; the IIO bus
  // numbers (this stack's bus and the uncore bus) are read-only.
  OpenRange(core, 0x100, 0xF00);
  // The stack bus goes into bits 7:0 and the uncore bus into bits 15:8, with bit 31 set. The
  // register is closed again after OpenRange, since the reverse order would leave it writable.
  core.Preset(0x108, 4, first | (static_cast<uint32_t>(pcie::SocketUncoreBus(socket)) << 8) | (1u << 31));
  core.SetReadOnly(0x108, 4);
  // Uncore and IIO functions that hold only plain registers: (P, 6, 7) and
  // (P, 7, 4) on the stack bus; (B, 16, 5) whose 0xB0 gate byte is settable
  // and 0 at reset (never the simulator's 4), (B, 16, 7), (B, 30, 1) with
  // the south-complex status at 0xC8 and (B, 30, 3) on the uncore bus.
  const uint8_t uncore = pcie::SocketUncoreBus(socket);
  struct Plain {
    uint8_t bus, dev, fn;
    uint16_t id;
  } const plain[] = {{first, 6, 7, 0x2F7F}, {first, 7, 4, 0x2F74}, {uncore, 16, 5, 0x2F95},
                     {uncore, 16, 7, 0x2F97}, {uncore, 30, 3, 0x2FFB}};
  // (B, 30, 1): the south-complex status at 0xC8 and the strap mailbox.
  {
    auto sc = std::make_unique<ScStrapMailbox>(uncore, 0x2FF9, ctx);
    sc->log().set_capacity(board_.config().log_capacity);
    board_.pci().Add(sc.get());
    strap_mailboxes_.push_back(sc.get());
    // The pointers for the bus and the mailbox list are taken before this move, which empties sc.
    owned_.push_back(std::move(sc));
  }
  for (const Plain& f : plain) {
    auto d = std::make_unique<PciDevice>(
        "uncore " + std::to_string(f.bus) + ":" + std::to_string(f.dev) + "." + std::to_string(f.fn), f.bus, f.dev,
        f.fn, kIntel, f.id, 0x088000, ctx);
    // Opens everything from 0x40 to 0xFFF as storage. These functions get no decoders, so Redecode
    // returns at once for them.
    OpenRange(*d, 0x40, 0xFC0);
    d->log().set_capacity(board_.config().log_capacity);
    board_.pci().Add(d.get());
    owned_.push_back(std::move(d));
  }
  // Root ports 1-3.
  struct Port {
    uint8_t dev;
    uint8_t secondary, subordinate;
    bool present;
  };
  const bool second_nic = socket == 1 && variant == 2;
  // On socket 0, port 1 covers four buses, first + 1 to first + 4, to hold the switch and what
  // lies below it; ports 2 and 3 take first + 5 and first + 6. On other sockets each port has a
  // single bus, first + 1 to first + 3.
  const Port ports[] = {
      {1, static_cast<uint8_t>(first + 1), static_cast<uint8_t>(first + (socket == 0 ? 4 : 1)), true},
      {2, static_cast<uint8_t>(first + (socket == 0 ? 5 : 2)), static_cast<uint8_t>(first + (socket == 0 ? 5 : 2)),
       socket == 0 || second_nic},
      {3, static_cast<uint8_t>(first + (socket == 0 ? 6 : 3)), static_cast<uint8_t>(first + (socket == 0 ? 6 : 3)),
       socket == 0},
  };
  for (const Port& p : ports) {
    PciDevice& rp = make("IIO root port " + tag + ":" + std::to_string(p.dev), first, p.dev, 0, kIntel,
                         static_cast<uint16_t>(0x2F00 + 2 * p.dev + (p.dev == 3 ? 2 : 0)), 0x060400, true);
    rp.SetBuses(p.secondary, p.subordinate);
    rp.MakeIioRootPort();
    rp.AddSubsystemCap(kIntel, 0x0000);
    rp.AddExpress(pcie::kRootPort, true, p.present);
    rp.AddMsi();
    rp.AddPm();
    rp.AddExtended(pcie::kExtAer, 1, 0x48);
    rp.AddExtended(pcie::kExtAcs, 1, 0x08);
    rp.AddExtended(pcie::kExtAts, 1, 0x08);
  }
  if (socket == 0) {
    // Behind port 1: a switch with two downstream ports, a NIC and a DMA engine.
    PciDevice& up = make("switch upstream 1:0:0", first + 1, 0, 0, 0x10B5, 0x8724, 0x060400, true);
    // The ranges must nest: the upstream port spans first + 2 to first + 4 inside port 1, and
    // downstream devices 1 and 2 lead to first + 3 and first + 4, where the NIC and the DMA engine
    // sit.
    up.SetBuses(first + 2, first + 4);
    up.AddPm();
    up.AddMsi();
    up.AddExpress(pcie::kSwitchUp);
    up.AddSubsystemCap(0x10B5, 0x8724);
    up.AddExtended(pcie::kExtAer, 1, 0x48);
    for (uint8_t dev : {uint8_t{1}, uint8_t{2}}) {
      PciDevice& down = make("switch downstream 2:" + std::to_string(dev) + ":0", first + 2, dev, 0, 0x10B5, 0x8724,
                             0x060400, true);
      down.SetBuses(static_cast<uint8_t>(first + 2 + dev), static_cast<uint8_t>(first + 2 + dev));
      down.AddPm();
      down.AddMsi();
      down.AddExpress(pcie::kSwitchDown, true, true);
      down.AddSubsystemCap(0x10B5, 0x8724);
      down.AddExtended(pcie::kExtAer, 1, 0x48);
      down.AddExtended(pcie::kExtAcs, 1, 0x08);
    }
    PciDevice& nic = make("NIC 3:0:0", first + 3, 0, 0, kIntel, 0x1521, 0x020000);
    // BAR 0 is 64-bit and takes registers 0 and 1, so the I/O BAR follows at index 2; BAR 3 takes
    // 3 and 4.
    nic.AddMemoryBar(0, 0x100000, true);
    nic.AddIoBar(2, 0x20);
    nic.AddMemoryBar(3, 0x4000, true);
    nic.SetSubsystem(kIntel, 0x0001);
    DescribeNic(nic, 0x1521, 10, true);
    PciDevice& dma = make("DMA engine 4:0:0", first + 4, 0, 0, kIntel, 0x2F20, 0x088000);
    dma.AddMemoryBar(0, 0x4000, true);
    dma.AddMsix(1);
    dma.AddExpress(pcie::kEndpoint);
    dma.AddPm();
    // Behind port 2: a PCI 16550 UART; behind port 3: an add-in xHCI.
    PciDevice& uart = make("PCI serial port 5:0:0", first + 5, 0, 0, 0x1415, 0xC158, 0x070002);
    uart.AddIoBar(0, 8);
    // Declared so that software can size and program it, but without a target it is not mapped.
    uart.AddMemoryBar(1, 0x1000, false);
    uart.AddPm();
    uart.AddMsi();
    uart.AddExpress(pcie::kLegacyEndpoint);
    pci_uart_ = std::make_unique<Uart16550>(ctx);
    // The terminal hooks itself into the UART when constructed, so the UART has to exist first.
    terminal_ = std::make_unique<SerialTerminal>(*pci_uart_, 115200);
    uart.AttachBar(0, pci_uart_.get());
    PciDevice& usb = make("add-in xHCI 6:0:0", first + 6, 0, 0, 0x1912, 0x0014, 0x0C0330);
    usb.AddMemoryBar(0, 0x2000, true);
    usb.AddPm();
    usb.AddMsi();
    usb.AddMsix(8);
    usb.AddExpress(pcie::kEndpoint);
    usb.AddExtended(pcie::kExtLtr, 1, 0x08);
    usb.AddExtended(pcie::kExtL1Substates, 1, 0x10);
    iio_xhci_ = std::make_unique<XhciRegisters>("add-in xHCI 6:0:0 registers", 0x2000, ctx);
    usb.AttachBar(0, iio_xhci_.get());
  } else {
    // Behind port 1: an endpoint resetting through the advanced-features
    // capability; variant 2 has a second NIC behind port 2.
    PciDevice& af = make("AF endpoint " + tag, first + 1, 0, 0, kIntel, 0x2F30, 0x118000);
    af.AddMemoryBar(0, 0x1000, false);
    af.AddPm();
    // Writing the initiate bit of this capability leads to the reset loop at the end of
    // PciDevice::OnWrite.
    af.AddAdvancedFeatures(true);
    af.AddExpress(pcie::kLegacyEndpoint);
    if (second_nic) {
      PciDevice& nic = make("NIC " + tag, first + 2, 0, 0, kIntel, 0x1528, 0x020000);
      // Both memory BARs are 64-bit and prefetchable, so their type bits read 0xC; they occupy
      // registers 0 and 1, and 4 and 5.
      nic.AddMemoryBar(0, 0x200000, true, true);
      nic.AddMemoryBar(4, 0x4000, true, true);
      DescribeNic(nic, 0x1528, 64, false);
    }
  }
}

}  // namespace board
