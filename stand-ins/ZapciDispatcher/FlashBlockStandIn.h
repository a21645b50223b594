// A flash part held in host memory behind the SMM firmware-block service, for
// boards that run the ZAPCI dispatcher without the flash stack: reads,
// NOR-style programs (bits only cleared), 4 KiB erases, a region table and
// the write-access switch. Writes while the switch is off are refused.
#pragma once

#include <PiSmm.h>
#include <Protocol/SmmFwBlockService.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cores {
class SmmCore;
}

namespace standin {

// The GetRegionTable member over a list of rows: copies up to *count rows
// (with an end row when room is left) and answers how many there are.
EFI_STATUS CopyRegionTable(const std::vector<FW_BLOCK_REGION_ENTRY>& rows, FW_BLOCK_REGION_ENTRY* table, UINTN* count);

class FlashBlockStandIn {
 public:
  FlashBlockStandIn(uint32_t base, std::vector<uint8_t> contents, std::vector<FW_BLOCK_REGION_ENTRY> regions);
  FlashBlockStandIn(const FlashBlockStandIn&) = delete;
  FlashBlockStandIn& operator=(const FlashBlockStandIn&) = delete;

  // Installs the service in the SMM protocol database.
  EFI_STATUS Install(cores::SmmCore& smm);

  std::vector<uint8_t>& contents() { return contents_; }
  uint32_t base() const { return base_; }
  unsigned erases() const { return erases_; }
  unsigned programs() const { return programs_; }
  EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* protocol() { return &record_.protocol; }

 private:
  static FlashBlockStandIn* From(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL* p);
  bool Range(UINTN address, UINTN size, size_t* offset) const;
  static EFI_STATUS EFIAPI Read(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL*, UINTN, UINTN, UINTN*, UINT8*);
  static EFI_STATUS EFIAPI Write(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL*, UINTN, UINTN*, UINT8*);
  static EFI_STATUS EFIAPI Erase(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL*, UINTN, UINTN*);
  static EFI_STATUS EFIAPI Regions(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL*, FW_BLOCK_REGION_ENTRY*, UINTN*);
  static EFI_STATUS EFIAPI Count(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL*, UINT8*);
  static EFI_STATUS EFIAPI Access(EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL*, BOOLEAN);

  // The interface with its owner right behind it.
  struct Record {
    EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL protocol;
    FlashBlockStandIn* self;
  };
  Record record_{};
  EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL& protocol_ = record_.protocol;
  uint32_t base_;
  std::vector<uint8_t> contents_;
  std::vector<FW_BLOCK_REGION_ENTRY> regions_;
  unsigned erases_ = 0, programs_ = 0;
};

}  // namespace standin
