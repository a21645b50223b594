/*
 * Serves an in-memory byte array through the SMM firmware-block interface. The constructor fills
 * the function table and Install publishes a pointer to it, so the object must outlive the use of
 * that interface. Calls arrive with the interface pointer, From turns it back into the object, and
 * Range maps the address to an offset in the bytes before they are touched. Programs and erases
 * need the write-access flag, which starts off, and raise their counters once their checks pass.
 */
#include "FlashBlockStandIn.h"

#include <cstddef>
#include <cstring>


#include "cores/SmmCore.h"

namespace standin {
namespace {
EFI_GUID kFwBlockGuid = EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL_GUID;
constexpr UINTN kEraseBlock = 0x1000;
}  // namespace

FlashBlockStandIn::FlashBlockStandIn(uint32_t base, std::vector<uint8_t> contents, std::vector<FW_BLOCK_REGION_ENTRY> regions)
    : base_(base), contents_(std::move(contents)), regions_(std::move(regions)) {
  record_.self = this;
  protocol_.FlashDevice = nullptr;
  protocol_.Read = Read;
  protocol_.Write = Write;
  protocol_.EraseBlocks = Erase;
  protocol_.GetRegionTable = Regions;
  protocol_.GetFlashCount = Count;
  protocol_.SetWriteAccess = Access;
  protocol_.WriteAccess = FALSE;
}

EFI_STATUS FlashBlockStandIn::Install(cores::SmmCore& smm) {
  EFI_HANDLE handle = nullptr;
  return smm.Smst()->SmmInstallProtocolInterface(&handle, &kFwBlockGuid, EFI_NATIVE_INTERFACE, &protocol_);
}

// Works because protocol is the first member of Record, so both share one address; p must point at
// a record's own interface, since a copy of the interface would have no self behind it.
FlashBlockStandIn* FlashBlockStandIn::From(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* p) {
  return reinterpret_cast<Record*>(p)->self;
}

bool FlashBlockStandIn::Range(UINTN address, UINTN size, size_t* offset) const {
  if (address < base_ || size == 0) return false;
  const uint64_t off = address - base_;
  // Comparing size with the room left avoids an overflowing sum: with 2000h bytes held, offset
  // 1000h and size 1000h pass, size 1001h fails.
  if (off > contents_.size() || size > contents_.size() - off) return false;
  *offset = static_cast<size_t>(off);
  return true;
}

EFI_STATUS EFIAPI FlashBlockStandIn::Read(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* p, UINTN address, UINTN offset, UINTN* n,
                                          UINT8* buffer) {
  if (p == nullptr || n == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto* self = From(p);
  size_t at = 0;
  if (address + offset < address || !self->Range(address + offset, *n, &at)) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, self->contents_.data() + at, *n);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashBlockStandIn::Write(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* p, UINTN address, UINTN* n, UINT8* buffer) {
  if (p == nullptr || n == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto* self = From(p);
  if (!self->protocol_.WriteAccess) return EFI_ACCESS_DENIED;
  size_t at = 0;
  if (!self->Range(address, *n, &at)) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < *n; ++i) self->contents_[at + i] &= buffer[i];  // NOR: programming only clears bits
  ++self->programs_;
  for (UINTN i = 0; i < *n; ++i) {
    // The bits are already changed when this fails: F0h programmed with 0Fh leaves 00h, which
    // differs from 0Fh.
    if (self->contents_[at + i] != buffer[i]) return EFI_DEVICE_ERROR;  // not erased first
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashBlockStandIn::Erase(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* p, UINTN address, UINTN* n) {
  if (p == nullptr || n == nullptr) return EFI_INVALID_PARAMETER;
  auto* self = From(p);
  if (!self->protocol_.WriteAccess) return EFI_ACCESS_DENIED;
  size_t at = 0;
  // A length of zero meets the alignment tests and is refused by Range.
  if ((address % kEraseBlock) != 0 || (*n % kEraseBlock) != 0 || !self->Range(address, *n, &at)) {
    return EFI_INVALID_PARAMETER;
  }
  std::memset(self->contents_.data() + at, 0xFF, *n);
  ++self->erases_;
  return EFI_SUCCESS;
}

EFI_STATUS CopyRegionTable(const std::vector<FW_BLOCK_REGION_ENTRY>& regions, FW_BLOCK_REGION_ENTRY* table, UINTN* count) {
  if (count == nullptr || (table == nullptr && *count != 0)) return EFI_INVALID_PARAMETER;
  const UINTN rows = regions.size();
  for (UINTN i = 0; i < rows && i < *count; ++i) table[i] = regions[i];
  // With exactly as many rows as room the call succeeds without an end row, and the count answered
  // leaves the end row out. A null table with a count of zero asks for the number of rows.
  if (rows < *count) {
    table[rows] = FW_BLOCK_REGION_ENTRY{};
    table[rows].Type = FW_BLOCK_REGION_END;
  }
  const UINTN room = *count;
  *count = rows;
  return rows <= room ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
}

EFI_STATUS EFIAPI FlashBlockStandIn::Regions(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* p, FW_BLOCK_REGION_ENTRY* table, UINTN* count) {
  if (p == nullptr) return EFI_INVALID_PARAMETER;
  return CopyRegionTable(From(p)->regions_, table, count);
}

EFI_STATUS EFIAPI FlashBlockStandIn::Count(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* p, UINT8* count) {
  if (p == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  *count = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashBlockStandIn::Access(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* p, BOOLEAN enable) {
  if (p == nullptr) return EFI_INVALID_PARAMETER;
  From(p)->protocol_.WriteAccess = enable ? TRUE : FALSE;
  return EFI_SUCCESS;
}

}  // namespace standin
