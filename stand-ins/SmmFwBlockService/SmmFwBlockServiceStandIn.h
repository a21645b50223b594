// Stand-in of the SMM firmware-block service (outside the system): Read,
// Write and EraseBlocks over the flash part support of the flash stack,
// the part record, a region table, the number of flash parts and a
// write-access switch (writes and erases are refused while it is closed).
#pragma once

#include <Protocol/SmmFwBlockService.h>

#include <vector>

namespace standin {

class SmmFwBlockService {
 public:
  // The board's regions by CPU address (16 MiB part below 4 GiB).
  static std::vector<FW_BLOCK_REGION_ENTRY> DefaultRegions();

  explicit SmmFwBlockService(std::vector<FW_BLOCK_REGION_ENTRY> regions = DefaultRegions(), UINT8 flash_count = 1,
                             bool write_access = true);
  ~SmmFwBlockService();
  SmmFwBlockService(const SmmFwBlockService&) = delete;
  SmmFwBlockService& operator=(const SmmFwBlockService&) = delete;

  EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* protocol() { return &record_.protocol; }

 private:
  static SmmFwBlockService* From(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* This);
  static EFI_STATUS EFIAPI Read(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL*, UINTN, UINTN, UINTN*, UINT8*);
  static EFI_STATUS EFIAPI Write(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL*, UINTN, UINTN*, UINT8*);
  static EFI_STATUS EFIAPI Erase(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL*, UINTN, UINTN*);
  static EFI_STATUS EFIAPI GetRegionTable(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL*, FW_BLOCK_REGION_ENTRY*, UINTN*);
  static EFI_STATUS EFIAPI GetFlashCount(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL*, UINT8*);
  static EFI_STATUS EFIAPI SetWriteAccess(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL*, BOOLEAN);

  struct Record {
    EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL protocol;   // first: From() turns the interface back into the record
    SmmFwBlockService* owner;
  };
  Record record_{};
  std::vector<FW_BLOCK_REGION_ENTRY> regions_;
  UINT8 flash_count_;
};

}  // namespace standin
