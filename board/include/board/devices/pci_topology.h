// The PCI Express tree of the board, per variant: the PCH functions on bus
// 0, each socket's IIO (root ports 1-3 over the socket's bus range, the
// IIO core function 0:5:0 and the uncore bus with the SMRAM control byte),
// and the devices below the root ports: a switch, a PCI 16550 UART, a NIC
// with an option ROM, an add-in xHCI controller, a DMA engine with MSI-X
// and an endpoint with function-level reset through the advanced-features
// capability.
//
// Bus numbers are those the processor's IIO set-up and the enumeration
// leave: socket 0 owns buses 0x00-0x7F (uncore bus 0x7F), socket 1 buses
// 0x80-0xFF (uncore bus 0xFF); bridges carry them in their bus-number
// registers.
//
// Every function carries its capabilities: the standard list from 0x34
// (PCI Express, power management, MSI, MSI-X, subsystem IDs on bridges,
// advanced features) and the extended list from 0x100 (AER, VC, ACS, ATS,
// ARI, LTR, L1 PM substates). Each function records what it declared, so
// a walker can be checked against it. BARs size the standard way (writable
// address bits above the size); the PCI Express link retrains on Link
// Control bit 5 with Link Status bit 11 set until a virtual delay passes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/bus.h"

namespace board {

class Board;
class MemoryMap;
class DmiHostBridge;
class ScStrapMailbox;
class XhciRegisters;
class SerialTerminal;
class Uart16550;

namespace pcie {
// Standard capability IDs.
constexpr uint8_t kCapPm = 0x01, kCapMsi = 0x05, kCapSubsystem = 0x0D, kCapExpress = 0x10, kCapMsix = 0x11;
constexpr uint8_t kCapAf = 0x13;
// Extended capability IDs.
constexpr uint16_t kExtAer = 0x0001, kExtVc = 0x0002, kExtAcs = 0x000D, kExtAri = 0x000E, kExtAts = 0x000F;
constexpr uint16_t kExtLtr = 0x0018, kExtL1Substates = 0x001E;
// PCI Express port types (capability register bits 7:4).
constexpr uint8_t kEndpoint = 0, kLegacyEndpoint = 1, kRootPort = 4, kSwitchUp = 5, kSwitchDown = 6;
constexpr uint8_t kIntegratedEndpoint = 9;
// Offsets inside the PCI Express capability.
constexpr uint8_t kDevCap = 0x04, kDevCtl = 0x08, kLinkCap = 0x0C, kLinkCtl = 0x10, kLinkSts = 0x12;
constexpr uint8_t kSlotCap = 0x14, kSlotSts = 0x1A, kDevCap2 = 0x24, kDevCtl2 = 0x28;
constexpr uint16_t kLinkCtlRetrain = 1u << 5, kLinkStsTraining = 1u << 11, kLinkStsSlotClock = 1u << 12;
constexpr uint64_t kRetrainNs = 20000;  // link training after a retrain request
// IIO root ports: a write of bit 16 to 0x18C (the Sx preparation) is
// reported back in that bit a while later.
constexpr uint16_t kIioSxPrep = 0x18C;
constexpr uint32_t kIioSxPrepBit = 1u << 16;
constexpr uint64_t kIioSxPrepNs = 5000;
// Socket bus ranges and the SMRAM control byte (uncore bus, 12.6, 0x4C).
constexpr uint8_t SocketFirstBus(unsigned socket) { return static_cast<uint8_t>(0x80 * socket); }
constexpr uint8_t SocketUncoreBus(unsigned socket) { return static_cast<uint8_t>(0x80 * socket + 0x7F); }
constexpr uint8_t kSmramDev = 12, kSmramFn = 6, kSmramCtl = 0x4C;
// PCH root-port registers the power-management and ASPM set-up writes.
constexpr uint16_t kPchRpEoi = 0xD4, kPchRpAspmOptions = 0xE8, kPchRpLtrValue = 0x400, kPchRpLtrEnable = 0x404;
// The add-in xHCI in the slot of PCH root port 0:28:6 (bus 13 as the
// enumeration numbers it) drives its SMI line into PCH GPIO 6.
constexpr uint8_t kXhciSlotPort = 6, kXhciSlotBus = 13, kXhciSmiGpio = 6;
constexpr uint8_t kSmramOpen = 1u << 6, kSmramClose = 1u << 5, kSmramLock = 1u << 4, kSmramEnable = 1u << 3;
}  // namespace pcie

struct DeclaredCapability {
  bool extended = false;
  uint16_t id = 0;
  uint16_t offset = 0;
};

// One function of the tree with its capability lists and BARs.
class PciDevice : public PciFunction {
 public:
  PciDevice(std::string name, uint8_t bus, uint8_t dev, uint8_t fn, uint16_t vendor, uint16_t device,
            uint32_t class_code, const BusContext* ctx, bool bridge = false);

  // Bridges: bus numbers (secondary and subordinate), windows writable.
  void SetBuses(uint8_t secondary, uint8_t subordinate);
  // A BAR of `size` bytes (a power of two): memory (32/64-bit, prefetchable) or I/O.
  void AddMemoryBar(unsigned index, uint64_t size, bool is64, bool prefetchable = false);
  void AddIoBar(unsigned index, uint32_t size);
  // The expansion ROM BAR (0x30) with `image` as its contents, decoded
  // (read-only) while the BAR and memory decoding are enabled.
  void SetRom(std::vector<uint8_t> image);
  const std::vector<uint8_t>& rom() const { return rom_; }
  void SetSubsystem(uint16_t vendor, uint16_t device);
  // Where the standard list starts (before the first capability; 0x40 otherwise).
  void StartCapabilitiesAt(uint8_t offset);

  // Capabilities, appended to the lists in call order. Each returns its offset.
  uint8_t AddExpress(uint8_t port_type, bool slot = false, bool slot_present = false);
  uint8_t AddPm();
  uint8_t AddMsi();
  uint8_t AddMsix(uint16_t table_size);
  uint8_t AddSubsystemCap(uint16_t vendor, uint16_t device);
  uint8_t AddAdvancedFeatures(bool flr);
  uint16_t AddExtended(uint16_t id, uint8_t version, uint16_t size);

  // Back to reset values (a board reset, a function-level reset).
  void ResetVolatile() override;

  // Decoding: `target` answers behind BAR `index` (kRomBar: the expansion
  // ROM BAR) while the BAR holds an address and the command register (and
  // for the ROM its enable bit) lets the function decode it. A range that
  // would cover another window is not decoded.
  static constexpr unsigned kRomBar = 6;
  void SetDecoders(MmioBus* mmio, IoBus* io) {
    mmio_bus_ = mmio;
    io_bus_ = io;
  }
  void AttachBar(unsigned index, Target* target);
  // The address the BAR is decoded at, or 0.
  uint64_t decoded(unsigned index) const;

  const std::vector<DeclaredCapability>& declared() const { return declared_; }
  uint8_t express() const { return express_; }
  bool is_bridge() const { return bridge_; }
  // Test injection: a retrain that never completes.
  void set_link_stuck(bool stuck) { link_stuck_ = stuck; }
  // IIO root ports carry the Sx preparation register; a stuck port never reports it.
  void MakeIioRootPort();
  void set_sx_prep_stuck(bool stuck) { sx_stuck_ = stuck; }

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  uint8_t AddStandard(uint8_t id, uint8_t size);
  void ApplyTraining();
  void Redecode();

  struct Decode {
    unsigned index;
    Target* target;
    uint64_t mapped = 0;
  };
  struct Bar {
    uint64_t size = 0;
    bool io = false;
    bool is64 = false;
  };
  Bar bars_[kRomBar + 1];
  std::vector<Decode> decodes_;
  MmioBus* mmio_bus_ = nullptr;
  IoBus* io_bus_ = nullptr;

  bool bridge_;
  uint8_t next_cap_ = 0x40;
  uint8_t last_cap_ = 0;
  uint16_t next_ext_ = 0x100;
  uint16_t last_ext_ = 0;
  uint8_t express_ = 0;
  std::vector<DeclaredCapability> declared_;
  std::vector<uint8_t> rom_;
  std::unique_ptr<Target> rom_window_;
  uint64_t trained_at_ns_ = 0;
  bool training_ = false;
  bool link_stuck_ = false;
  bool iio_port_ = false;
  bool sx_pending_ = false;
  bool sx_stuck_ = false;
  uint64_t sx_due_ns_ = 0;
};

// The per-socket SMRAM control byte: its open, close and lock bits drive the
// memory map's SMRAM state (lock is sticky until a reset and keeps SMRAM
// from opening again).
class SmramControl : public PciFunction {
 public:
  SmramControl(unsigned socket, MemoryMap* memory, const std::vector<std::unique_ptr<SmramControl>>* all,
               const BusContext* ctx);
  uint8_t value() const { return static_cast<uint8_t>(Peek(pcie::kSmramCtl, 1)); }

 protected:
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;

 private:
  MemoryMap* memory_;
  const std::vector<std::unique_ptr<SmramControl>>* all_;
};

// The tree: owns the functions and adds them to the board's PCI bus.
class PciTopology {
 public:
  PciTopology(Board& board, int variant, unsigned sockets);
  void ResetVolatile();
  const std::vector<PciDevice*>& devices() const { return devices_; }
  PciDevice* Find(uint8_t bus, uint8_t dev, uint8_t fn) const;
  SmramControl& smram(unsigned socket) { return *smram_.at(socket); }
  DmiHostBridge& dmi() { return *dmi_; }
  // Registers behind BARs: the PCI serial port (5:0:0) and its terminal,
  // the add-in xHCI controllers (6:0:0 behind the IIO, 13:0:0 behind 0:28:6).
  Uart16550& pci_uart() { return *pci_uart_; }
  SerialTerminal& terminal() { return *terminal_; }
  XhciRegisters& iio_xhci() { return *iio_xhci_; }
  XhciRegisters& slot_xhci() { return *slot_xhci_; }
  ~PciTopology();
  ScStrapMailbox& strap_mailbox(unsigned socket) { return *strap_mailboxes_.at(socket); }

 private:
  PciDevice& Add(std::unique_ptr<PciDevice> device);
  void BuildPch(int variant);
  void BuildSocket(unsigned socket, int variant);

  Board& board_;
  std::vector<std::unique_ptr<PciDevice>> owned_;
  std::vector<PciDevice*> devices_;
  std::vector<std::unique_ptr<SmramControl>> smram_;
  DmiHostBridge* dmi_ = nullptr;
  std::unique_ptr<Uart16550> pci_uart_;
  std::unique_ptr<SerialTerminal> terminal_;
  std::unique_ptr<XhciRegisters> iio_xhci_, slot_xhci_;
  std::vector<ScStrapMailbox*> strap_mailboxes_;
};

}  // namespace board
