/*
 * Offers the firmware-block protocol as a table of static functions kept inside the object. Reads,
 * programs and erases go on to the flash device library, while the region table and the part count
 * are answered from what the constructor was given. The static functions find their object again
 * through From. Programs and erases depend on the WriteAccess flag in the table itself, which
 * SetWriteAccess changes at run time. The object has to outlive every user of its table.
 */
#include "SmmFwBlockServiceStandIn.h"

#include <Library/FdSupportLib.h>

#include <algorithm>
#include <cstddef>

namespace standin {

// The regions adjoin without gaps: the ME region ends at 0xFF004000 + 0x7FC000 = 0xFF800000, where
// the BIOS region starts, and that one ends at 4 GiB.
std::vector<FW_BLOCK_REGION_ENTRY> SmmFwBlockService::DefaultRegions() {
  return {
      {FW_BLOCK_REGION_DESCRIPTOR, {}, 0xFF000000u, 0x1000u, 0},
      {FW_BLOCK_REGION_PDR, {}, 0xFF001000u, 0x1000u, 0},
      {FW_BLOCK_REGION_GBE, {}, 0xFF002000u, 0x2000u, 0},
      {FW_BLOCK_REGION_ME, {}, 0xFF004000u, 0x7FC000u, 0},
      {FW_BLOCK_REGION_BIOS, {}, 0xFF800000u, 0x800000u, 0},
  };
}

SmmFwBlockService::SmmFwBlockService(std::vector<FW_BLOCK_REGION_ENTRY> regions, UINT8 flash_count, bool write_access)
    : regions_(std::move(regions)), flash_count_(flash_count) {
  static_assert(offsetof(Record, protocol) == 0, "interface first in its record");
  // From reads this pointer, so it must be set before the table is handed out.
  record_.owner = this;
  EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL& protocol_ = record_.protocol;
  protocol_.FlashDevice = GetFlashDevice();
  protocol_.Read = Read;
  protocol_.Write = Write;
  protocol_.EraseBlocks = Erase;
  protocol_.GetRegionTable = GetRegionTable;
  protocol_.GetFlashCount = GetFlashCount;
  protocol_.SetWriteAccess = SetWriteAccess;
  protocol_.WriteAccess = write_access ? TRUE : FALSE;
}

SmmFwBlockService::~SmmFwBlockService() = default;

SmmFwBlockService* SmmFwBlockService::From(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* This) {
  // Valid only for the table inside record_. A copy of the protocol made elsewhere has no owner
  // behind it.
  return reinterpret_cast<Record*>(This)->owner;
}

EFI_STATUS EFIAPI SmmFwBlockService::Read(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* This, UINTN Address, UINTN Offset,
                                          UINTN* NumBytes, UINT8* Buffer) {
  // A null buffer is accepted when zero bytes are asked for.
  if (!This || !NumBytes || (!Buffer && *NumBytes)) return EFI_INVALID_PARAMETER;
  // The unsigned sum comes out smaller than Address when it wraps, so such a range is refused
  // before the library sees it.
  if (Address + Offset < Address) return EFI_INVALID_PARAMETER;
  return FlashDeviceRead(Buffer, Address + Offset, *NumBytes);
}

EFI_STATUS EFIAPI SmmFwBlockService::Write(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* This, UINTN Address, UINTN* NumBytes,
                                           UINT8* Buffer) {
  if (!This || !NumBytes || (!Buffer && *NumBytes)) return EFI_INVALID_PARAMETER;
  if (!This->WriteAccess) return EFI_ACCESS_DENIED;
  // The address is passed twice, once as the target pointer and once as a number.
  return FlashDeviceProgram(reinterpret_cast<UINT8*>(Address), Buffer, NumBytes, Address);
}

EFI_STATUS EFIAPI SmmFwBlockService::Erase(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* This, UINTN Address, UINTN* NumBytes) {
  if (!This || !NumBytes) return EFI_INVALID_PARAMETER;
  if (!This->WriteAccess) return EFI_ACCESS_DENIED;
  return FlashDeviceErase(Address, *NumBytes);
}

EFI_STATUS EFIAPI SmmFwBlockService::GetRegionTable(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* This, FW_BLOCK_REGION_ENTRY* Table,
                                                    UINTN* Count) {
  if (!This || !Count) return EFI_INVALID_PARAMETER;
  auto& regions = From(This)->regions_;
  // Count is both input and output, so the caller's room is saved before the needed number
  // replaces it. With five regions, room 4 fails but reports 5, room 5 gets the entries alone, and
  // room 6 also gets an end marker.
  UINTN room = *Count;
  *Count = regions.size();
  if (room < regions.size() || !Table) return EFI_BUFFER_TOO_SMALL;
  std::copy(regions.begin(), regions.end(), Table);
  if (room > regions.size()) Table[regions.size()] = FW_BLOCK_REGION_ENTRY{FW_BLOCK_REGION_END, {}, 0, 0, 0};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmFwBlockService::GetFlashCount(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* This, UINT8* Count) {
  if (!This || !Count) return EFI_INVALID_PARAMETER;
  *Count = From(This)->flash_count_;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmFwBlockService::SetWriteAccess(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* This, BOOLEAN Enable) {
  if (!This) return EFI_INVALID_PARAMETER;
  This->WriteAccess = Enable ? TRUE : FALSE;
  return EFI_SUCCESS;
}

}  // namespace standin
