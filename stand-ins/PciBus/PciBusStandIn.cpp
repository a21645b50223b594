/*
 * Walks the PCI buses of a simulated board, sizes and places the functions' BARs and option ROMs,
 * and publishes PCI I/O and device path protocols for what it finds. Enumerate drives it: ScanBus
 * builds a tree of nodes, SizeBars probes registers, Place hands out addresses from per-socket
 * windows, and Publish fills the protocol tables. Bus numbers must come first, since config
 * accesses to deeper functions depend on them, and placement needs the sizes. The published
 * callbacks cast the protocol pointer back to its device and forward accesses to the board.
 * CpuServices adds CPU I/O and CPU architectural protocols, whose hardware accesses go to the
 * current board.
 */
#include "PciBusStandIn.h"

#include <Protocol/PciEnumerationComplete.h>

#include <algorithm>
#include <cstring>

#include "board/board.h"

namespace standin {

namespace {

// The widths of the I/O protocols: 0-3 plain, 4-7 FIFO (the address stays),
// 8-11 fill (the buffer stays). False for anything else.
bool Stride(uint32_t width, unsigned* size, bool* address_steps, bool* buffer_steps) {
  // The low two bits give the element size and the range gives the stepping. Width 6 is a 4-byte
  // FIFO: the address stays and the buffer advances. Width 9 is a 2-byte fill: the address
  // advances and the buffer stays.
  if (width > 11) return false;
  *size = 1u << (width & 3);
  *address_steps = width < 4 || width >= 8;
  *buffer_steps = width < 8;
  return true;
}

// Zero-extends an element of 1, 2, 4 or 8 bytes. The bytes land at the low end of the value, so
// this and Store rely on a little-endian host. memcpy keeps unaligned caller buffers legal.
uint64_t Load(const uint8_t* p, unsigned size) {
  uint64_t v = 0;
  std::memcpy(&v, p, size);
  return v;
}

void Store(uint8_t* p, unsigned size, uint64_t v) { std::memcpy(p, &v, size); }

// The cast holds only while the protocol struct is the first member of PciIoDevice, because
// Publish installs the address of d.io as the interface. Putting another member in front of it
// would break the callbacks that come through here.
PciIoDevice* Self(EFI_PCI_IO_PROTOCOL* This) { return reinterpret_cast<PciIoDevice*>(This); }

// Shared element loop for config, BAR and CPU accesses. The callback gets the offset from the
// start address, the element size and the buffer position. It stops at the first error, and
// elements already transferred stay transferred. A zero count succeeds without calling the
// callback.
template <typename Access>
EFI_STATUS Repeat(uint32_t width, UINTN count, VOID* buffer, Access access) {
  unsigned size;
  bool address_steps, buffer_steps;
  if (buffer == nullptr || !Stride(width, &size, &address_steps, &buffer_steps)) return EFI_INVALID_PARAMETER;
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    const EFI_STATUS status = access(address_steps ? i * size : 0, size, bytes + (buffer_steps ? i * size : 0));
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

// ---- PCI I/O members -------------------------------------------------------------------

template <bool kWrite>
EFI_STATUS EFIAPI ConfigAccess(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                               VOID* Buffer) {
  PciIoDevice* d = Self(This);
  // Widths whose low two bits are 3 mean 8-byte elements, which config space does not take here,
  // in plain, FIFO or fill form.
  if (d == nullptr || Width > EfiPciIoWidthFillUint32 || (Width & 3) == 3) return EFI_INVALID_PARAMETER;
  return Repeat(Width, Count, Buffer, [&](uint64_t step, unsigned size, uint8_t* p) -> EFI_STATUS {
    const uint64_t at = Offset + step;
    // Checked per element rather than for the whole range. With 2-byte elements from 0xFFE and a
    // count of 2, the first is transferred and the second, at 0x1000, is refused. The bound also
    // keeps the cast to 16 bits lossless.
    if (at + size > 0x1000 || at % size != 0) return EFI_UNSUPPORTED;
    if (kWrite) {
      d->board->PciWrite(d->bus, d->dev, d->fn, static_cast<uint16_t>(at), size, Load(p, size));
    } else {
      Store(p, size, d->board->PciRead(d->bus, d->dev, d->fn, static_cast<uint16_t>(at), size));
    }
    return EFI_SUCCESS;
  });
}

// The address of [Offset, Offset + length) of a BAR of `kind`, or an error.
EFI_STATUS BarAddress(const PciIoDevice* d, UINT8 bar, bool io, UINT64 offset, uint64_t length, uint64_t* address) {
  // The pass-through index means the offset is already an absolute address, so no BAR is
  // consulted. I/O must still end within the 64 KiB port space.
  if (bar == EFI_PCI_IO_PASS_THROUGH_BAR) {
    *address = offset;
    return io && offset + length > 0x10000 ? EFI_UNSUPPORTED : EFI_SUCCESS;
  }
  if (bar >= 6) return EFI_INVALID_PARAMETER;
  const PciBar& b = d->bars[bar];
  // A memory access to an I/O BAR, or the reverse, is a parameter error. The upper half of a
  // 64-bit BAR is also refused, because SizeBars gives that slot no kind of its own.
  if (b.kind == PciBar::kNone || (b.kind == PciBar::kIo) != io) return EFI_INVALID_PARAMETER;
  // Comparing the length with what is left after the offset avoids a sum that could wrap. For a
  // BAR of 0x100 bytes and offset 0xF8, 8 bytes remain, so three 4-byte elements (12 bytes) are
  // refused.
  if (offset >= b.size || length > b.size - offset) return EFI_UNSUPPORTED;
  *address = b.base + offset;
  return EFI_SUCCESS;
}

// One body serves memory and I/O, read and write. Unlike ConfigAccess, it checks the full span
// before the first element, so a range error leaves the device untouched.
template <bool kIo, bool kWrite>
EFI_STATUS EFIAPI BarAccess(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
                            UINTN Count, VOID* Buffer) {
  PciIoDevice* d = Self(This);
  unsigned size;
  bool address_steps, buffer_steps;
  if (d == nullptr || Buffer == nullptr || !Stride(Width, &size, &address_steps, &buffer_steps) ||
      (kIo && size == 8)) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t base = 0;
  // A FIFO access hits one address however large the count is, so only a single element has to fit
  // in the BAR.
  const uint64_t span = address_steps ? static_cast<uint64_t>(Count) * size : size;
  EFI_STATUS status = BarAddress(d, BarIndex, kIo, Offset, span, &base);
  if (EFI_ERROR(status)) return status;
  return Repeat(Width, Count, Buffer, [&](uint64_t step, unsigned sz, uint8_t* p) -> EFI_STATUS {
    const uint64_t at = base + step;
    if constexpr (kIo) {
      if (kWrite) {
        d->board->IoWrite(static_cast<uint16_t>(at), sz, Load(p, sz));
      } else {
        Store(p, sz, d->board->IoRead(static_cast<uint16_t>(at), sz));
      }
    } else {
      if (kWrite) {
        d->board->MmioWrite(at, sz, Load(p, sz));
      } else {
        Store(p, sz, d->board->MmioRead(at, sz));
      }
    }
    return EFI_SUCCESS;
  });
}

// Reads through BarAccess until the masked value matches or the deadline passes. The first read
// comes before any time check, so a Delay of 0 still gets one try. On a timeout the last value
// read stays in Result.
template <bool kIo>
EFI_STATUS EFIAPI Poll(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
                       UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64* Result) {
  if (Result == nullptr || Width > EfiPciIoWidthUint64) return EFI_INVALID_PARAMETER;
  PciIoDevice* d = Self(This);
  // Delay counts 100 ns units; the board's clock moves 1 us between reads.
  const uint64_t deadline = d->board->now_ns() + Delay * 100;
  for (;;) {
    const EFI_STATUS status = BarAccess<kIo, false>(This, Width, BarIndex, Offset, 1, Result);
    if (EFI_ERROR(status)) return status;
    if ((*Result & Mask) == Value) return EFI_SUCCESS;
    if (d->board->now_ns() >= deadline) return EFI_TIMEOUT;
    // Simulated time has to be moved by hand here, otherwise the deadline might not arrive. If
    // reads themselves cost no time, a Delay of 30 is 3000 ns and allows reads at 0, 1, 2 and 3
    // us.
    d->board->AdvanceTime(1000);
  }
}

// Moves one element at a time through a local value, using the BAR checks of BarAccess for both
// sides. An error ends the copy part way, with earlier elements already written.
EFI_STATUS EFIAPI CopyMem(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBar, UINT64 DestOffset,
                          UINT8 SrcBar, UINT64 SrcOffset, UINTN Count) {
  if (Width > EfiPciIoWidthUint64) return EFI_INVALID_PARAMETER;
  const unsigned size = 1u << Width;
  // Overlapping ranges copy from the end when the destination is higher.
  const bool backwards = DestBar == SrcBar && DestOffset > SrcOffset;
  for (UINTN k = 0; k < Count; ++k) {
    const UINTN i = backwards ? Count - 1 - k : k;
    uint64_t value = 0;
    EFI_STATUS status = BarAccess<false, false>(This, Width, SrcBar, SrcOffset + i * size, 1, &value);
    if (!EFI_ERROR(status)) status = BarAccess<false, true>(This, Width, DestBar, DestOffset + i * size, 1, &value);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

// No bounce buffer is involved, so NumberOfBytes is left as the caller set it: the full length is
// mapped. The host address doubles as the mapping token, which is what makes it non-null for
// Unmap.
EFI_STATUS EFIAPI Map(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID* HostAddress,
                      UINTN* NumberOfBytes, EFI_PHYSICAL_ADDRESS* DeviceAddress, VOID** Mapping) {
  if (This == nullptr || HostAddress == nullptr || NumberOfBytes == nullptr || DeviceAddress == nullptr ||
      Mapping == nullptr || Operation >= EfiPciIoOperationMaximum) {
    return EFI_INVALID_PARAMETER;
  }
  // Memory is coherent and below the devices' reach: the mapping is 1:1.
  *DeviceAddress = Self(This)->board->PointerToPhysical(HostAddress);
  *Mapping = HostAddress;
  return EFI_SUCCESS;
}

// Map allocates nothing, so there is nothing to release and only the arguments are checked.
EFI_STATUS EFIAPI Unmap(EFI_PCI_IO_PROTOCOL* This, VOID* Mapping) {
  return This == nullptr || Mapping == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI AllocateBuffer(EFI_PCI_IO_PROTOCOL* This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                 UINTN Pages, VOID** HostAddress, UINT64 Attributes) {
  (void)Type;
  if (This == nullptr || HostAddress == nullptr) return EFI_INVALID_PARAMETER;
  if (MemoryType != EfiBootServicesData && MemoryType != EfiRuntimeServicesData) return EFI_INVALID_PARAMETER;
  // These hints are accepted but do not change the allocation. Other attribute bits are refused
  // before any pages are taken.
  if (Attributes & ~(uint64_t)(EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE | EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED |
                                EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE)) {
    return EFI_UNSUPPORTED;
  }
  PciIoDevice* d = Self(This);
  // AllocateMaxAddress reads this variable as the highest acceptable address and then overwrites
  // it with the result. The buffer therefore lies below 4 GiB, where a device with 32-bit
  // addressing can reach it.
  EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
  const EFI_STATUS status = d->bs->AllocatePages(AllocateMaxAddress, MemoryType, Pages, &address);
  if (EFI_ERROR(status)) return status;
  *HostAddress = d->board->PhysicalToPointer(address, Pages * 4096);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreeBuffer(EFI_PCI_IO_PROTOCOL* This, UINTN Pages, VOID* HostAddress) {
  if (This == nullptr || HostAddress == nullptr) return EFI_INVALID_PARAMETER;
  PciIoDevice* d = Self(This);
  // Boot services work on physical addresses, so the pointer handed out by AllocateBuffer is
  // translated back first. Pages must be the count that was allocated.
  return d->bs->FreePages(d->board->PointerToPhysical(HostAddress), Pages);
}

EFI_STATUS EFIAPI Flush(EFI_PCI_IO_PROTOCOL* This) { return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS; }

EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* Segment, UINTN* Bus, UINTN* Device, UINTN* Function) {
  if (This == nullptr || Segment == nullptr || Bus == nullptr || Device == nullptr || Function == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const PciIoDevice* d = Self(This);
  *Segment = 0;
  *Bus = d->bus;
  *Device = d->dev;
  *Function = d->fn;
  return EFI_SUCCESS;
}

// The attributes that correspond to command register bits. GetBarAttributes leaves them out of
// what it reports per BAR.
constexpr uint64_t kDecodeAttributes =
    EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;

// Get and Supported return directly. Set, Enable and Disable only compute the next value in the
// switch and share the check, the state update and the register write below it.
EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                             UINT64 Attributes, UINT64* Result) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  PciIoDevice* d = Self(This);
  uint64_t next = d->attributes;
  switch (Operation) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      if (Result == nullptr) return EFI_INVALID_PARAMETER;
      *Result = Operation == EfiPciIoAttributeOperationGet ? d->attributes : d->supports;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
      next = Attributes;
      break;
    case EfiPciIoAttributeOperationEnable:
      next |= Attributes;
      break;
    case EfiPciIoAttributeOperationDisable:
      next &= ~Attributes;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  // Tested before anything is stored, so a refused request changes neither the remembered
  // attributes nor the command register. This applies to Disable too: clearing an unsupported bit
  // is an error.
  if (Attributes & ~d->supports) return EFI_UNSUPPORTED;
  d->attributes = next;
  // The decodes land in the command register.
  uint16_t command = static_cast<uint16_t>(d->board->PciRead(d->bus, d->dev, d->fn, 0x04, 2)) & ~0x7u;
  // The three low bits were cleared above and are rebuilt from the new attributes, while the other
  // command bits keep the value just read. Memory plus bus master gives 2 + 4 = 6 in the low bits.
  if (next & EFI_PCI_IO_ATTRIBUTE_IO) command |= 1;
  if (next & EFI_PCI_IO_ATTRIBUTE_MEMORY) command |= 2;
  if (next & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER) command |= 4;
  d->board->PciWrite(d->bus, d->dev, d->fn, 0x04, 2, command);
  return EFI_SUCCESS;
}

#pragma pack(push, 1)
// Copied byte for byte into the caller's buffer, so the packing and field order are part of the
// format. The length field leaves out the tag and itself: 3 bytes of type and flags plus five
// 8-byte fields make 43, or 0x2B.
struct QwordDescriptor {
  uint8_t tag = 0x8A;
  uint16_t length = 0x2B;
  uint8_t resource_type = 0;  // 0 memory, 1 I/O
  uint8_t general_flags = 0;
  uint8_t specific_flags = 0;
  uint64_t granularity = 0;
  uint64_t minimum = 0;
  uint64_t maximum = 0;
  uint64_t translation = 0;
  uint64_t length_bytes = 0;
};
struct EndTag {
  uint8_t tag = 0x79;
  uint8_t checksum = 0;
};
#pragma pack(pop)

// Reports what is supported, the BAR's range as a descriptor list, or both, depending on which
// output pointers are given. An absent BAR is unsupported rather than a parameter error.
EFI_STATUS EFIAPI GetBarAttributes(EFI_PCI_IO_PROTOCOL* This, UINT8 BarIndex, UINT64* Supports, VOID** Resources) {
  if (This == nullptr || (Supports == nullptr && Resources == nullptr)) return EFI_INVALID_PARAMETER;
  PciIoDevice* d = Self(This);
  if (BarIndex >= 6 || d->bars[BarIndex].kind == PciBar::kNone) return EFI_UNSUPPORTED;
  const PciBar& bar = d->bars[BarIndex];
  if (Supports != nullptr) *Supports = d->supports & ~kDecodeAttributes;
  if (Resources == nullptr) return EFI_SUCCESS;
  QwordDescriptor q;
  q.resource_type = bar.kind == PciBar::kIo ? 1 : 0;
  q.specific_flags = bar.kind == PciBar::kIo ? 0 : (bar.prefetchable ? 0x06 : 0x00);
  q.granularity = bar.kind == PciBar::kMem64 ? 64 : 32;
  q.minimum = bar.base;
  // The maximum is the last address inside the BAR. A base of 0x90000000 with size 0x1000 gives
  // 0x90000FFF.
  q.maximum = bar.base + bar.size - 1;
  q.length_bytes = bar.size;
  VOID* out = nullptr;
  // Descriptor and end tag share one pool block of 46 + 2 bytes. It passes to the caller, who
  // frees it with FreePool.
  const EFI_STATUS status = d->bs->AllocatePool(EfiBootServicesData, sizeof q + sizeof(EndTag), &out);
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  EndTag end;
  std::memcpy(out, &q, sizeof q);
  std::memcpy(static_cast<uint8_t*>(out) + sizeof q, &end, sizeof end);
  *Resources = out;
  return EFI_SUCCESS;
}

// BAR attributes cannot be changed. A BAR that exists answers unsupported, and one that does not
// answers invalid parameter.
EFI_STATUS EFIAPI SetBarAttributes(EFI_PCI_IO_PROTOCOL* This, UINT64, UINT8 BarIndex, UINT64* Offset, UINT64* Length) {
  if (This == nullptr || Offset == nullptr || Length == nullptr) return EFI_INVALID_PARAMETER;
  return BarIndex < 6 && Self(This)->bars[BarIndex].kind != PciBar::kNone ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}

// The alignment must be a power of two, since the mask depends on it. AlignUp(0x90001000,
// 0x100000) gives 0x90100000, and a value already aligned is unchanged.
uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// Root bridge windows per socket.
constexpr uint64_t kMemWindow[2][2] = {{0x90000000ULL, 0xC0000000ULL}, {0xC0000000ULL, 0xF0000000ULL}};
// Each pair is a start and an exclusive end. The end 0x10000 does not fit in 16 bits, which is why
// the I/O cursor is 32 bits wide.
constexpr uint32_t kIoWindow[2][2] = {{0x2000, 0x8000}, {0x8000, 0x10000}};

}  // namespace

// Bus topology, used only while Enumerate runs. The device pointer does not own: devices_ holds
// the objects through unique_ptr, so they keep their address when that vector grows or a node is
// moved.
struct PciBusDriver::Node {
  PciIoDevice* device;
  std::vector<Node> children;
};

PciBusDriver::PciBusDriver(board::Board& board, EFI_BOOT_SERVICES* boot_services) : board_(board), bs_(boot_services) {}

// Takes down what Publish installed, the PCI I/O protocol before the device path. The interface
// pointers must be the very ones installed, so a device's path must not be resized after
// publishing. With null boot services nothing was published, because Enumerate refuses to run.
PciBusDriver::~PciBusDriver() {
  if (bs_ == nullptr) return;
  for (auto& d : devices_) {
    if (d->handle != nullptr) {
      bs_->UninstallProtocolInterface(d->handle, &gEfiPciIoProtocolGuid, &d->io);
      bs_->UninstallProtocolInterface(d->handle, &gEfiDevicePathProtocolGuid, d->path.data());
    }
    if (d->rom_copy != nullptr) bs_->FreePool(d->rom_copy);
  }
  if (complete_handle_ != nullptr) {
    bs_->UninstallProtocolInterface(complete_handle_, &gEfiPciEnumerationCompleteProtocolGuid, nullptr);
  }
}

// Returns null when no such function was found. The device stays owned by the driver, and bridges
// can be found as well as endpoints.
const PciIoDevice* PciBusDriver::Find(uint8_t bus, uint8_t dev, uint8_t fn) const {
  for (const auto& d : devices_) {
    if (d->bus == bus && d->dev == dev && d->fn == fn) return d.get();
  }
  return nullptr;
}

// Signals a phase to the platform protocol, entry then exit, with no driver work in between. Calls
// are logged even when there is no platform protocol. An error other than unsupported is noted in
// problems_ and does not stop enumeration.
void PciBusDriver::Notify(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE phase) {
  for (EFI_PCI_CHIPSET_EXECUTION_PHASE cp : {ChipsetEntry, ChipsetExit}) {
    calls_.push_back(PciPlatformCall{false, static_cast<uint32_t>(phase), static_cast<uint32_t>(cp), 0});
    if (platform_ != nullptr && platform_->PlatformNotify != nullptr) {
      const EFI_STATUS status = platform_->PlatformNotify(platform_, host_bridge_, phase, cp);
      if (EFI_ERROR(status) && status != EFI_UNSUPPORTED) {
        problems_.push_back("platform notify of phase " + std::to_string(phase) + " answered " + std::to_string(status));
      }
    }
  }
}

// The per-controller counterpart of Notify, with the function's config address as identification.
// The platform's answer is ignored.
void PciBusDriver::Prep(const PciIoDevice& d, EFI_PCI_CONTROLLER_RESOURCE_ALLOCATION_PHASE phase) {
  const uint64_t address = EFI_PCI_ADDRESS(d.bus, d.dev, d.fn, 0);
  for (EFI_PCI_CHIPSET_EXECUTION_PHASE cp : {ChipsetEntry, ChipsetExit}) {
    calls_.push_back(PciPlatformCall{true, static_cast<uint32_t>(phase), static_cast<uint32_t>(cp), address});
    if (platform_ != nullptr && platform_->PlatformPrepController != nullptr) {
      // The root bridge handle is a number made from the socket, 2 or 3, and not a handle from the
      // handle database. The platform code can compare it but must not use it to look up
      // protocols.
      platform_->PlatformPrepController(platform_, host_bridge_, reinterpret_cast<EFI_HANDLE>(2 + d.socket), address,
                                        phase, cp);
    }
  }
}

// Finds each BAR's size by writing all ones and reading back which address bits stick, then
// restores the old value. Addresses are assigned later by Place, so this must run before it.
void PciBusDriver::SizeBars(PciIoDevice& d) {
  // A bridge header has two BARs. The registers after them hold bus numbers and windows, which
  // probing would overwrite.
  const unsigned count = d.bridge ? 2 : 6;
  for (unsigned i = 0; i < count; ++i) {
    const uint16_t reg = static_cast<uint16_t>(0x10 + 4 * i);
    const uint32_t saved = static_cast<uint32_t>(board_.PciRead(d.bus, d.dev, d.fn, reg, 4));
    board_.PciWrite(d.bus, d.dev, d.fn, reg, 4, 0xFFFFFFFF);
    const uint32_t probe = static_cast<uint32_t>(board_.PciRead(d.bus, d.dev, d.fn, reg, 4));
    board_.PciWrite(d.bus, d.dev, d.fn, reg, 4, saved);
    // No bits stuck, or nothing answered properly: the slot keeps its default state.
    if (probe == 0 || probe == 0xFFFFFFFF) continue;
    PciBar& bar = d.bars[i];
    if (probe & 1) {
      bar.kind = PciBar::kIo;
      // The low two bits are flags. A probe of 0xFFFFFFE1 becomes 0xFFFFFFE0, and its negation
      // gives 0x20 ports. The 16-bit mask gives the same result when a device leaves the upper
      // half of the register at zero.
      bar.size = (~(probe & 0xFFFFFFFCu) + 1) & 0xFFFF;
      continue;
    }
    bar.prefetchable = (probe & 8) != 0;
    uint64_t mask = probe & 0xFFFFFFF0u;
    // A 64-bit BAR needs the next register for its upper half, so the type is honoured only if
    // that register is still a BAR.
    if (((probe >> 1) & 3) == 2 && i + 1 < count) {
      bar.kind = PciBar::kMem64;
      const uint16_t upper = reg + 4;
      const uint32_t saved_high = static_cast<uint32_t>(board_.PciRead(d.bus, d.dev, d.fn, upper, 4));
      board_.PciWrite(d.bus, d.dev, d.fn, upper, 4, 0xFFFFFFFF);
      mask |= board_.PciRead(d.bus, d.dev, d.fn, upper, 4) << 32;
      board_.PciWrite(d.bus, d.dev, d.fn, upper, 4, saved_high);
      // The size is the negation of the joined mask. Low bits 0xFFF00000 under an upper half of
      // all ones give 0x100000.
      bar.size = ~mask + 1;
      ++i;  // the upper half is not a BAR of its own
    } else {
      bar.kind = PciBar::kMem32;
      // The upper half of the mask is zero for a 32-bit BAR, so inverting it sets the high bits.
      // They are cut off again here.
      bar.size = (~mask + 1) & 0xFFFFFFFFu;
    }
  }
}

// Numbers buses depth-first and collects the functions found. next_bus is shared through the
// recursion and always holds the next unused number. A parent enters devices_ before its children,
// so later passes over that list meet bridges first.
void PciBusDriver::ScanBus(unsigned socket, uint8_t bus, uint8_t& next_bus, const std::vector<uint8_t>& parent_path,
                           std::vector<Node>& out) {
  for (uint8_t dev = 0; dev < 32; ++dev) {
    for (uint8_t fn = 0; fn < 8; ++fn) {
      if (board_.PciRead(bus, dev, fn, 0x00, 2) == 0xFFFF) {
        // Without function 0 the device does not exist, so its other functions are not asked. A
        // gap at a higher function number is merely skipped.
        if (fn == 0) break;
        continue;
      }
      const uint8_t header = static_cast<uint8_t>(board_.PciRead(bus, dev, fn, 0x0E, 1));
      auto d = std::make_unique<PciIoDevice>();
      d->board = &board_;
      d->bs = bs_;
      d->socket = static_cast<uint8_t>(socket);
      d->bus = bus;
      d->dev = dev;
      d->fn = fn;
      d->bridge = (header & 0x7F) == 1;
      // The path: the parent's nodes, this Pci(dev, fn); End is added at publish.
      d->path = parent_path;
      PCI_DEVICE_PATH node{{HARDWARE_DEVICE_PATH, HW_PCI_DP, {sizeof(PCI_DEVICE_PATH), 0}}, fn, dev};
      const auto* raw = reinterpret_cast<const uint8_t*>(&node);
      d->path.insert(d->path.end(), raw, raw + sizeof node);
      // The raw pointer is taken before ownership moves into devices_ on the next line, and it
      // stays valid after the move.
      Node entry{d.get(), {}};
      devices_.push_back(std::move(d));
      PciIoDevice& self = *entry.device;
      if (self.bridge) {
        Prep(self, EfiPciBeforeChildBusEnumeration);
        // Depth-first: secondary = the next free bus, subordinate open while scanning.
        const uint8_t secondary = next_bus++;
        board_.PciWrite(bus, dev, fn, 0x18, 1, bus);
        board_.PciWrite(bus, dev, fn, 0x19, 1, secondary);
        // The bridge forwards config cycles only for buses between secondary and subordinate. The
        // deepest bus is not known yet, so the range is left open or nested buses would be
        // unreachable during the scan.
        board_.PciWrite(bus, dev, fn, 0x1A, 1, 0xFF);
        ScanBus(socket, secondary, next_bus, self.path, entry.children);
        // The range now closes at the last number used. Starting with next_bus at 1, a bridge gets
        // bus 1 and a bridge behind it gets bus 2. next_bus is then 3, and both subordinates
        // become 2.
        board_.PciWrite(bus, dev, fn, 0x1A, 1, static_cast<uint8_t>(next_bus - 1));
      }
      out.push_back(std::move(entry));
      // Bit 7 of function 0's header type marks a multi-function device. Without it, functions 1
      // to 7 are not probed, as some devices answer for them with copies of function 0.
      if (fn == 0 && (header & 0x80) == 0) break;
    }
  }
}

// Assigns addresses by moving two cursors upwards, mem and io, which are shared by the whole tree
// below a root bridge. It checks no upper limit: Enumerate compares the final cursors with the
// window.
void PciBusDriver::Place(std::vector<Node>& nodes, uint64_t& mem, uint32_t& io) {
  for (Node& n : nodes) {
    PciIoDevice& d = *n.device;
    Prep(d, EfiPciBeforeResourceCollection);
    if (d.bridge) {
      // The window covers the subtree, 1 MiB (memory) and 4 KiB (I/O) aligned.
      mem = AlignUp(mem, 1ULL << 20);
      io = static_cast<uint32_t>(AlignUp(io, 0x1000));
      const uint64_t mem_start = mem;
      const uint32_t io_start = io;
      // Children are placed between the two alignments, so the window holds their resources and
      // nothing else. The bridge's own BARs follow further down and so lie outside the window it
      // forwards.
      Place(n.children, mem, io);
      mem = AlignUp(mem, 1ULL << 20);
      io = static_cast<uint32_t>(AlignUp(io, 0x1000));
      if (mem > mem_start) {
        // The registers hold address bits 31 to 20. A window from 0x90000000 to 0x90100000 writes
        // 0x9000 as base and also 0x9000 as limit, because the low 20 bits of a limit count as
        // ones.
        board_.PciWrite(d.bus, d.dev, d.fn, 0x20, 2, (mem_start >> 16) & 0xFFF0);
        board_.PciWrite(d.bus, d.dev, d.fn, 0x22, 2, ((mem - 1) >> 16) & 0xFFF0);
      } else {
        board_.PciWrite(d.bus, d.dev, d.fn, 0x20, 4, 0x0000FFF0);  // closed: base above limit
      }
      if (io > io_start) {
        // Here the registers hold address bits 15 to 12. A window from 0x2000 to 0x3000 writes
        // 0x20 for both base and limit.
        board_.PciWrite(d.bus, d.dev, d.fn, 0x1C, 1, (io_start >> 8) & 0xF0);
        board_.PciWrite(d.bus, d.dev, d.fn, 0x1D, 1, ((io - 1) >> 8) & 0xF0);
      } else {
        board_.PciWrite(d.bus, d.dev, d.fn, 0x1C, 2, 0x00F0);
      }
      board_.PciWrite(d.bus, d.dev, d.fn, 0x24, 4, 0x0000FFF0);  // no prefetchable window
    }
    // BARs, the largest first, each on its natural alignment.
    std::vector<unsigned> order;
    for (unsigned i = 0; i < 6; ++i) {
      if (d.bars[i].kind != PciBar::kNone) order.push_back(i);
    }
    // Going from large to small avoids gaps between BARs. From 0x90000000, a 1 MiB BAR and then a
    // 4 KiB one fit back to back, while the other order would push the 1 MiB BAR to 0x90100000.
    // Equal sizes keep their register order.
    std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) { return d.bars[a].size > d.bars[b].size; });
    for (unsigned i : order) {
      PciBar& bar = d.bars[i];
      const uint16_t reg = static_cast<uint16_t>(0x10 + 4 * i);
      if (bar.kind == PciBar::kIo) {
        io = static_cast<uint32_t>(AlignUp(io, bar.size));
        bar.base = io;
        io += static_cast<uint32_t>(bar.size);
        board_.PciWrite(d.bus, d.dev, d.fn, reg, 4, bar.base);
      } else {
        mem = AlignUp(mem, bar.size);
        bar.base = mem;
        mem += bar.size;
        board_.PciWrite(d.bus, d.dev, d.fn, reg, 4, bar.base & 0xFFFFFFFFu);
        // Also needed when the address is below 4 GiB: writing zero clears whatever the upper half
        // held before.
        if (bar.kind == PciBar::kMem64) board_.PciWrite(d.bus, d.dev, d.fn, reg + 4, 4, bar.base >> 32);
      }
    }
    // The option ROM BAR gets its place too (decode left off).
    const uint16_t rom_reg = d.bridge ? 0x38 : 0x30;
    // The ROM is sized like a BAR, but bit 0, its enable bit, is left clear in the probe so it
    // does not start decoding.
    board_.PciWrite(d.bus, d.dev, d.fn, rom_reg, 4, 0xFFFFF800);
    const uint32_t rom_probe = static_cast<uint32_t>(board_.PciRead(d.bus, d.dev, d.fn, rom_reg, 4)) & 0xFFFFF800u;
    if (rom_probe != 0) {
      const uint64_t size = (~rom_probe + 1) & 0xFFFFFFFFu;
      mem = AlignUp(mem, size);
      d.rom_base = mem;
      d.rom_size = size;
      mem += size;
    }
    // Without a ROM this writes back the default base. Publish takes a base of zero to mean no
    // ROM, which works because the memory windows start well above zero.
    board_.PciWrite(d.bus, d.dev, d.fn, rom_reg, 4, d.rom_base);
  }
}

// The option ROM as the ROM BAR shows it: decoding switched on for the
// read, the images walked by their headers (0x55AA, the PCI data structure's
// length in 512-byte units and its last-image bit) within the BAR, the
// bytes copied to pool; decoding back as it was.
EFI_STATUS PciBusDriver::ReadOptionRom(PciIoDevice& d) {
  // The expansion ROM register sits at a different offset in a bridge header.
  const uint16_t rom_reg = d.bridge ? 0x38 : 0x30;
  const uint64_t command = board_.PciRead(d.bus, d.dev, d.fn, 0x04, 2);
  board_.PciWrite(d.bus, d.dev, d.fn, rom_reg, 4, d.rom_base | 1);
  // The ROM answers only when both its own enable bit and the memory bit of the command register
  // are set.
  board_.PciWrite(d.bus, d.dev, d.fn, 0x04, 2, command | 2);
  const uint64_t window = d.rom_size;
  uint64_t length = 0;
  for (;;) {
    // The 0x1A bytes cover the header up to and including the two-byte pointer at 0x18, so the
    // read of that pointer stays within the ROM.
    if (length + 0x1A > window || board_.MmioRead(d.rom_base + length, 2) != 0xAA55) break;
    const uint64_t pcir = length + board_.MmioRead(d.rom_base + length + 0x18, 2);
    if (pcir + 0x18 > window || board_.MmioRead(d.rom_base + pcir, 4) != 0x52494350) break;  // "PCIR"
    const uint64_t image = board_.MmioRead(d.rom_base + pcir + 0x10, 2) * 512ULL;
    // A zero length would keep the walk on the same image for ever. Stopping here, as with a bad
    // signature, keeps the images already counted.
    if (image == 0 || length + image > window) break;
    length += image;
    if (board_.MmioRead(d.rom_base + pcir + 0x15, 1) & 0x80) break;  // last image
  }
  EFI_STATUS status = EFI_SUCCESS;
  if (length != 0) {
    // No valid image is not an error: the ROM fields simply stay unset. The copy belongs to the
    // device and is freed in the destructor. If allocation fails, the registers below are still
    // restored before the error is returned.
    status = bs_->AllocatePool(EfiBootServicesData, length, &d.rom_copy);
    if (!EFI_ERROR(status)) {
      auto* out = static_cast<uint8_t*>(d.rom_copy);
      for (uint64_t i = 0; i < length; i += 4) {
        const uint32_t v = static_cast<uint32_t>(board_.MmioRead(d.rom_base + i, 4));
        std::memcpy(out + i, &v, length - i < 4 ? length - i : 4);
      }
      d.io.RomImage = d.rom_copy;
      d.io.RomSize = length;
    }
  }
  // Restored in the reverse order of switching on, so memory decoding is back to its old state
  // before the ROM enable bit is cleared.
  board_.PciWrite(d.bus, d.dev, d.fn, 0x04, 2, command);
  board_.PciWrite(d.bus, d.dev, d.fn, rom_reg, 4, d.rom_base);
  return status;
}

// Finishes one device and makes it visible. The path, function table and ROM fields are completed
// before the first install, since clients may use the protocols as soon as they appear.
EFI_STATUS PciBusDriver::Publish(PciIoDevice& d) {
  // Added only now because ScanBus copies a bridge's path as the prefix of its children's paths,
  // and an end node in the middle would cut those short.
  d.path.push_back(END_DEVICE_PATH_TYPE);
  d.path.push_back(END_ENTIRE_DEVICE_PATH_SUBTYPE);
  d.path.push_back(END_DEVICE_PATH_LENGTH);
  d.path.push_back(0);
  d.io.PollMem = &Poll<false>;
  d.io.PollIo = &Poll<true>;
  d.io.Mem.Read = &BarAccess<false, false>;
  d.io.Mem.Write = &BarAccess<false, true>;
  d.io.Io.Read = &BarAccess<true, false>;
  d.io.Io.Write = &BarAccess<true, true>;
  d.io.Pci.Read = &ConfigAccess<false>;
  d.io.Pci.Write = &ConfigAccess<true>;
  d.io.CopyMem = &CopyMem;
  d.io.Map = &Map;
  d.io.Unmap = &Unmap;
  d.io.AllocateBuffer = &AllocateBuffer;
  d.io.FreeBuffer = &FreeBuffer;
  d.io.Flush = &Flush;
  d.io.GetLocation = &GetLocation;
  d.io.Attributes = &Attributes;
  d.io.GetBarAttributes = &GetBarAttributes;
  d.io.SetBarAttributes = &SetBarAttributes;
  d.supports = kDecodeAttributes | EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
  if (d.bus == 0) d.supports |= EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE;
  if (d.rom_base != 0) {
    const EFI_STATUS status = ReadOptionRom(d);
    if (EFI_ERROR(status)) return status;
  }
  // The handle starts out null, so this install creates it. The PCI I/O protocol then joins the
  // same handle, which is how clients match the two.
  EFI_STATUS status = bs_->InstallProtocolInterface(&d.handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                                    d.path.data());
  if (!EFI_ERROR(status)) {
    status = bs_->InstallProtocolInterface(&d.handle, &gEfiPciIoProtocolGuid, EFI_NATIVE_INTERFACE, &d.io);
  }
  return status;
}

// Runs once per driver. The flag is set before the work starts, so a call after a failed run also
// answers already started instead of scanning again.
EFI_STATUS PciBusDriver::Enumerate() {
  if (bs_ == nullptr) return EFI_INVALID_PARAMETER;
  if (enumerated_) return EFI_ALREADY_STARTED;
  enumerated_ = true;
  void* platform = nullptr;
  // The platform protocol is optional. Without it the phases are still walked and logged.
  if (!EFI_ERROR(bs_->LocateProtocol(&gEfiPciPlatformProtocolGuid, nullptr, &platform))) {
    platform_ = static_cast<EFI_PCI_PLATFORM_PROTOCOL*>(platform);
  }
  Notify(EfiPciHostBridgeBeginEnumeration);
  Notify(EfiPciHostBridgeBeginBusAllocation);
  // Capped at two because the window tables have two rows.
  const unsigned sockets = static_cast<unsigned>(std::min<size_t>(board_.socket_count(), 2));
  std::vector<std::vector<Node>> roots(sockets);
  for (unsigned s = 0; s < sockets; ++s) {
    ACPI_HID_DEVICE_PATH root{{ACPI_DEVICE_PATH, ACPI_DP, {sizeof(ACPI_HID_DEVICE_PATH), 0}}, 0x0A0341D0, s};
    const auto* raw = reinterpret_cast<const uint8_t*>(&root);
    const uint8_t first = board::pcie::SocketFirstBus(s);
    // The root bus takes the socket's first number, so numbers for buses behind bridges start one
    // above it.
    uint8_t next = static_cast<uint8_t>(first + 1);
    ScanBus(s, first, next, std::vector<uint8_t>(raw, raw + sizeof root), roots[s]);
  }
  Notify(EfiPciHostBridgeEndBusAllocation);
  Notify(EfiPciHostBridgeBeginResourceAllocation);
  for (auto& d : devices_) SizeBars(*d);
  Notify(EfiPciHostBridgeAllocateResources);
  for (unsigned s = 0; s < sockets; ++s) {
    uint64_t mem = kMemWindow[s][0];
    uint32_t io = kIoWindow[s][0];
    Place(roots[s], mem, io);
    // A cursor ends just past the last resource, so being equal to the exclusive end still fits.
    // On overflow nothing is published, since publishing starts only after the sockets are placed.
    if (mem > kMemWindow[s][1] || io > kIoWindow[s][1]) {
      problems_.push_back("root bridge " + std::to_string(s) + " resources do not fit its windows");
      return EFI_OUT_OF_RESOURCES;
    }
  }
  Notify(EfiPciHostBridgeSetResources);
  Notify(EfiPciHostBridgeEndResourceAllocation);
  for (auto& d : devices_) {
    // The first failure ends enumeration. Devices published before it stay installed until the
    // destructor removes them.
    const EFI_STATUS status = Publish(*d);
    if (EFI_ERROR(status)) return status;
  }
  Notify(EfiPciHostBridgeEndEnumeration);
  // A marker protocol without an interface. It comes last so that code waiting for it finds the
  // PCI I/O handles in place.
  return bs_->InstallProtocolInterface(&complete_handle_, &gEfiPciEnumerationCompleteProtocolGuid,
                                       EFI_NATIVE_INTERFACE, nullptr);
}

// ---------------------------------------------------------------- CPU services

namespace {

// CPU-side counterpart of BarAccess with absolute addresses. The protocol struct carries no board
// pointer, so the board is looked up through Board::Current() on each call.
template <bool kIo, bool kWrite>
EFI_STATUS EFIAPI CpuAccess(EFI_CPU_IO2_PROTOCOL* This, EFI_CPU_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                            VOID* Buffer) {
  unsigned size;
  bool address_steps, buffer_steps;
  if (This == nullptr || Buffer == nullptr || !Stride(Width, &size, &address_steps, &buffer_steps) ||
      (kIo && size == 8)) {
    return EFI_INVALID_PARAMETER;
  }
  const uint64_t span = address_steps ? static_cast<uint64_t>(Count) * size : size;
  // The address is tested first so the subtraction cannot wrap. Two 2-byte elements at 0xFFFE span
  // 4 bytes with only 2 left, so they are refused before any port is touched.
  if (kIo && (Address > 0xFFFF || span > 0x10000 - Address)) return EFI_INVALID_PARAMETER;
  // Checking the start is enough: later elements are whole multiples of the size away.
  if (Address % size != 0) return EFI_UNSUPPORTED;
  board::Board& b = board::Board::Current();
  return Repeat(Width, Count, Buffer, [&](uint64_t step, unsigned sz, uint8_t* p) -> EFI_STATUS {
    const uint64_t at = Address + step;
    if constexpr (kIo) {
      if (kWrite) {
        b.IoWrite(static_cast<uint16_t>(at), sz, Load(p, sz));
      } else {
        Store(p, sz, b.IoRead(static_cast<uint16_t>(at), sz));
      }
    } else {
      if (kWrite) {
        b.MmioWrite(at, sz, Load(p, sz));
      } else {
        Store(p, sz, b.MmioRead(at, sz));
      }
    }
    return EFI_SUCCESS;
  });
}

// Stands for the CPU's interrupt flag. The enable, disable and query callbacks touch only this
// variable, which is shared by the whole process and not kept per board.
bool gInterruptsOn = false;

EFI_STATUS EFIAPI FlushDataCache(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS, UINT64, EFI_CPU_FLUSH_TYPE Type) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // Both write-back types succeed with nothing to do. A pure invalidate is refused, since it would
  // have to discard data.
  return Type == EfiCpuFlushTypeWriteBackInvalidate || Type == EfiCpuFlushTypeWriteBack ? EFI_SUCCESS : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI EnableInterrupt(EFI_CPU_ARCH_PROTOCOL*) {
  gInterruptsOn = true;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI DisableInterrupt(EFI_CPU_ARCH_PROTOCOL*) {
  gInterruptsOn = false;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetInterruptState(EFI_CPU_ARCH_PROTOCOL*, BOOLEAN* State) {
  if (State == nullptr) return EFI_INVALID_PARAMETER;
  *State = gInterruptsOn ? TRUE : FALSE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CpuInit(EFI_CPU_ARCH_PROTOCOL*, EFI_CPU_INIT_TYPE) { return EFI_UNSUPPORTED; }
// Only the vector number is checked, with 0 to 255 accepted. The handler is not stored.
EFI_STATUS EFIAPI RegisterInterruptHandler(EFI_CPU_ARCH_PROTOCOL*, EFI_EXCEPTION_TYPE Type, EFI_CPU_INTERRUPT_HANDLER) {
  return Type < 0 || Type > 255 ? EFI_UNSUPPORTED : EFI_SUCCESS;
}
EFI_STATUS EFIAPI GetTimerValue(EFI_CPU_ARCH_PROTOCOL* This, UINT32 TimerIndex, UINT64* TimerValue, UINT64* TimerPeriod) {
  // The bound comes from the protocol struct itself, where the constructor sets one timer, so only
  // index 0 is valid.
  if (This == nullptr || TimerValue == nullptr || TimerIndex >= This->NumberOfTimers) return EFI_INVALID_PARAMETER;
  board::Board& b = board::Board::Current();
  b.ReadQuantum();  // reading the counter takes time like any register read
  *TimerValue = b.cpu().ReadTsc();
  // The period is in femtoseconds, hence 10^15 divided by the frequency. A 2 GHz counter gives
  // 500000. The division drops any fraction.
  if (TimerPeriod != nullptr) *TimerPeriod = 1000000000000000ULL / b.cpu().tsc_hz();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL*, EFI_PHYSICAL_ADDRESS, UINT64 Length, UINT64) {
  return Length == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

}  // namespace

// Only fills the two function tables. The board argument is not kept, because the callbacks find
// the board when they are called.
CpuServices::CpuServices(board::Board& board) {
  (void)board;
  cpu_io_.Mem.Read = &CpuAccess<false, false>;
  cpu_io_.Mem.Write = &CpuAccess<false, true>;
  cpu_io_.Io.Read = &CpuAccess<true, false>;
  cpu_io_.Io.Write = &CpuAccess<true, true>;
  cpu_arch_.FlushDataCache = &FlushDataCache;
  cpu_arch_.EnableInterrupt = &EnableInterrupt;
  cpu_arch_.DisableInterrupt = &DisableInterrupt;
  cpu_arch_.GetInterruptState = &GetInterruptState;
  cpu_arch_.Init = &CpuInit;
  cpu_arch_.RegisterInterruptHandler = &RegisterInterruptHandler;
  cpu_arch_.GetTimerValue = &GetTimerValue;
  cpu_arch_.SetMemoryAttributes = &SetMemoryAttributes;
  cpu_arch_.NumberOfTimers = 1;
  cpu_arch_.DmaBufferAlignment = 4;
}

// Puts both protocols on one handle. A handle that is already set means an earlier call got that
// far, so a repeat is refused. The tables are members, so this object must outlive their use by
// clients.
EFI_STATUS CpuServices::Install(EFI_BOOT_SERVICES* boot_services) {
  if (boot_services == nullptr || handle_ != nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status =
      boot_services->InstallProtocolInterface(&handle_, &gEfiCpuIoProtocolGuid, EFI_NATIVE_INTERFACE, &cpu_io_);
  if (!EFI_ERROR(status)) {
    status = boot_services->InstallProtocolInterface(&handle_, &gEfiCpuArchProtocolGuid, EFI_NATIVE_INTERFACE, &cpu_arch_);
  }
  return status;
}

}  // namespace standin
