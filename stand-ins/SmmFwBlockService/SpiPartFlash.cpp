/*
 * Translates firmware-block calls on CPU addresses into commands of the SPI part. An entry point
 * finds its object through From, checks the range and turns it into a part offset with Range, then
 * issues commands at the time Idle returns. Idle moves the shared virtual clock forward, so flash
 * work costs time for everything else on that clock. Programs and erases are refused until write
 * access is opened, which it is not at the start.
 */
#include "SpiPartFlash.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "FlashBlockStandIn.h"
#include "board/clock.h"
#include "cores/SmmCore.h"

namespace standin {
namespace {

EFI_GUID kFwBlockGuid = EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL_GUID;
namespace spi = board::spi;

spi::PartConfig PartFor(size_t size) {
  spi::PartConfig config;
  config.size = static_cast<uint32_t>(size);
  return config;
}

}  // namespace

SpiPartFlash::SpiPartFlash(board::VirtualClock& clock, uint32_t base, const std::vector<uint8_t>& contents,
                           std::vector<FW_BLOCK_REGION_ENTRY> regions)
    : SpiPartFlash(clock, base, *new spi::SpiNorPart(PartFor(contents.size()), contents), std::move(regions)) {
  // The delegated constructor only keeps a reference, so the new part gets its owner here. With a
  // part passed in from outside, owned_ stays empty and the caller must keep that part alive.
  owned_.reset(&part_);
}

SpiPartFlash::SpiPartFlash(board::VirtualClock& clock, uint32_t base, spi::SpiNorPart& part,
                           std::vector<FW_BLOCK_REGION_ENTRY> regions)
    : clock_(clock), base_(base), part_(part), regions_(std::move(regions)) {
  static_assert(offsetof(Record, protocol) == 0, "interface first in its record");
  // From depends on this back pointer, and it is also why the object must not be copied.
  record_.self = this;
  // The part record the chipset services read: a 16 MiB part (size code 8)
  // of 4 KiB blocks.
  device_.DeviceType = 0;
  device_.DeviceInfo.Id = part_.config().jedec_id;
  device_.DeviceInfo.SizeCode = 8;
  // Block size is stored in units of 256 bytes, so a 4 KiB sector gives 16. A 16 MiB part then has
  // 4096 blocks.
  device_.DeviceInfo.BlockSize = spi::kSectorSize / 256;
  device_.DeviceInfo.BlockCount = static_cast<UINT16>(part_.size() / spi::kSectorSize);
  device_.DeviceInfo.BlockMapEnd = 0xFFFF;
  auto& p = record_.protocol;
  p.FlashDevice = &device_;
  p.Read = Read;
  p.Write = Write;
  p.EraseBlocks = Erase;
  p.GetRegionTable = Regions;
  p.GetFlashCount = Count;
  p.SetWriteAccess = Access;
  p.WriteAccess = FALSE;
}

EFI_STATUS SpiPartFlash::Install(cores::SmmCore& smm) {
  EFI_HANDLE handle = nullptr;
  // The null handle asks for a new one. The protocol database keeps the pointer to record_, so
  // this object must stay alive as long as the protocol can be used.
  return smm.Smst()->SmmInstallProtocolInterface(&handle, &kFwBlockGuid, EFI_NATIVE_INTERFACE, &record_.protocol);
}

std::vector<uint8_t> SpiPartFlash::contents() const {
  const auto bytes = part_.contents();
  return {bytes.begin(), bytes.end()};
}

SpiPartFlash* SpiPartFlash::From(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* p) { return reinterpret_cast<Record*>(p)->self; }

bool SpiPartFlash::Range(UINTN address, UINTN size, uint32_t* offset) const {
  // A size of zero is refused, so an empty read or write is an invalid parameter here.
  if (address < base_ || size == 0) return false;
  const uint64_t off = address - base_;
  // The size is compared with the room left, not added to the offset, so a huge size cannot wrap.
  // With 16 MiB at 0xFF000000, address 0xFFFFF000 leaves 0x1000 bytes, and 0x1001 is refused.
  if (off > part_.size() || size > part_.size() - off) return false;
  *offset = static_cast<uint32_t>(off);
  return true;
}

uint64_t SpiPartFlash::Idle() {
  const uint64_t now = clock_.now();
  // Jumps straight to the end of the busy time instead of polling.
  if (part_.busy(now)) clock_.Advance(part_.busy_until() - now);
  return clock_.now();
}

bool SpiPartFlash::Program(uint32_t offset, const uint8_t* data, uint32_t size) {
  uint8_t page[spi::kPageSize];
  while (size != 0) {
    // Pages never cross a 256-byte boundary (the part would wrap).
    const uint32_t n = std::min(size, spi::kPageSize - offset % spi::kPageSize);
    // Works on a copy so that stuck bits never alter the caller's buffer.
    std::memcpy(page, data, n);
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t address = uint64_t{base_} + offset + i;
      // A fault size of 0 means no fault. The sums are 64 bits wide because a range may end at 4
      // GiB, where 32 bits would wrap to 0.
      if (stuck_.size != 0 && address >= stuck_.address && address < uint64_t{stuck_.address} + stuck_.size) {
        page[i] |= stuck_.mask;
      }
    }
    // NOR parts drop the write-enable latch after each program, so every page needs its own
    // enable. Calling Idle for each command also waits out the page before.
    if (part_.WriteEnable(Idle()) != spi::CommandResult::kDone ||
        part_.Program(offset, std::span<const uint8_t>(page, n), Idle()) != spi::CommandResult::kDone) {
      return false;
    }
    offset += n;
    data += n;
    size -= n;
  }
  // Waits for the last page, so its busy time is on the clock and the part is idle when the caller
  // continues.
  Idle();
  return true;
}

bool SpiPartFlash::EraseSector(uint32_t offset) {
  // The erase is issued only if the enable succeeded; the wait after it happens either way.
  const bool done = part_.WriteEnable(Idle()) == spi::CommandResult::kDone &&
                    part_.Erase(spi::op::kSectorErase, offset, Idle()) == spi::CommandResult::kDone;
  Idle();
  return done;
}

EFI_STATUS EFIAPI SpiPartFlash::Read(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* p, UINTN address, UINTN offset, UINTN* n,
                                     UINT8* buffer) {
  if (p == nullptr || n == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto* self = From(p);
  uint32_t at = 0;
  // The wrap test comes first, since a wrapped sum could land on a valid address.
  if (address + offset < address || !self->Range(address + offset, *n, &at)) return EFI_INVALID_PARAMETER;
  const auto result = self->part_.Read(at, std::span<uint8_t>(buffer, *n), self->Idle());
  return result == spi::CommandResult::kDone ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI SpiPartFlash::Write(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* p, UINTN address, UINTN* n, UINT8* buffer) {
  if (p == nullptr || n == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto* self = From(p);
  if (!self->record_.protocol.WriteAccess) return EFI_ACCESS_DENIED;
  uint32_t at = 0;
  if (!self->Range(address, *n, &at)) return EFI_INVALID_PARAMETER;
  // A failure part way leaves the earlier pages programmed, and the byte count is not changed to
  // say how far it got.
  return self->Program(at, buffer, static_cast<uint32_t>(*n)) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI SpiPartFlash::Erase(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* p, UINTN address, UINTN* n) {
  if (p == nullptr || n == nullptr) return EFI_INVALID_PARAMETER;
  auto* self = From(p);
  if (!self->record_.protocol.WriteAccess) return EFI_ACCESS_DENIED;
  uint32_t at = 0;
  // Misaligned requests are refused before any sector is touched, not widened to whole sectors.
  if ((address % spi::kSectorSize) != 0 || (*n % spi::kSectorSize) != 0 || !self->Range(address, *n, &at)) {
    return EFI_INVALID_PARAMETER;
  }
  // Sectors go one at a time in rising order, so an error leaves those before it erased.
  for (uint32_t done = 0; done < *n; done += spi::kSectorSize) {
    if (!self->EraseSector(at + done)) return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SpiPartFlash::Regions(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* p, FW_BLOCK_REGION_ENTRY* table, UINTN* count) {
  if (p == nullptr) return EFI_INVALID_PARAMETER;
  return CopyRegionTable(From(p)->regions_, table, count);
}

EFI_STATUS EFIAPI SpiPartFlash::Count(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* p, UINT8* count) {
  if (p == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  *count = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SpiPartFlash::Access(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* p, BOOLEAN enable) {
  if (p == nullptr) return EFI_INVALID_PARAMETER;
  From(p)->record_.protocol.WriteAccess = enable ? TRUE : FALSE;
  return EFI_SUCCESS;
}

}  // namespace standin
