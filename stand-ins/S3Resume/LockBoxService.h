// The SMM lock-box service (a framework component outside the system): boxes
// of boot-time data copied into SMRAM, reached over SMM communication from
// DXE (save, update, set attributes, restore) and, on an S3 resume, from PEI
// through the PEI SMM communication PPI it installs (restore). Once SMM is
// ready to lock, the boxes are fixed: saving, updating and setting
// attributes are refused, and restoring is refused outside an S3 resume.
// Every buffer the caller names must be plain RAM outside SMRAM.
#pragma once

#include <Uefi.h>
#include <Guid/SmmLockBox.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cores/BootRunner.h"

namespace standin {

class LockBoxService : public cores::BootComponent {
 public:
  LockBoxService();
  ~LockBoxService() override;

  void StartPei(cores::BootContext& ctx) override;
  void StartDxe(cores::BootContext& ctx) override;
  void EndBoot() override;

  // The SMI handler of gEfiSmmLockBoxCommunicationGuid: one message.
  EFI_STATUS Handle(void* comm, UINTN* commSize);

  // The service's own operations (the handler's, and those of the other
  // framework components that keep their data in boxes).
  EFI_STATUS Save(const EFI_GUID& guid, uint64_t buffer, uint64_t length);
  EFI_STATUS SetAttributes(const EFI_GUID& guid, uint64_t attributes);
  EFI_STATUS Update(const EFI_GUID& guid, uint64_t offset, uint64_t buffer, uint64_t length);
  EFI_STATUS Restore(const EFI_GUID& guid, uint64_t buffer, uint64_t* length);
  EFI_STATUS RestoreAllInPlace();

  // SMM's own access to a box's bytes, within its length (the framework's
  // S3 pieces that run in SMM, such as the merge of the boot script's SMM
  // entries at S3 entry). Not reachable over SMM communication, so not bound
  // by ready-to-lock; refused outside SMM.
  EFI_STATUS ReadInSmm(const EFI_GUID& guid, uint64_t offset, void* out, uint64_t length);
  EFI_STATUS UpdateInSmm(const EFI_GUID& guid, uint64_t offset, const void* in, uint64_t length);
  // Bytes the box holds (0: no such box).
  uint64_t BoxLength(const EFI_GUID& guid) const;

  size_t Count() const { return boxes_.size(); }
  bool Locked() const;
  // Every refusal, with its reason.
  const std::vector<std::string>& Refusals() const { return refusals_; }

 private:
  struct Box {
    uint64_t smram = 0;      // the copy
    uint64_t length = 0;
    uint64_t origin = 0;     // where it was saved from
    uint64_t attributes = 0;
  };
  using Key = std::array<uint8_t, sizeof(EFI_GUID)>;
  static Key KeyOf(const EFI_GUID& guid);
  EFI_STATUS Refuse(EFI_STATUS status, const std::string& why);
  // *at: the box's SMRAM copy of [offset, offset + length) (a refusal is
  // recorded with why).
  EFI_STATUS InSmm(const EFI_GUID& guid, uint64_t offset, uint64_t length, const char* what, uint8_t** at);
  // [address, address + length) is plain RAM outside SMRAM.
  bool Usable(uint64_t address, uint64_t length) const;

  board::Board* board_ = nullptr;
  cores::SmmCore* smm_ = nullptr;
  bool resume_ = false;
  std::map<Key, Box> boxes_;
  std::vector<std::string> refusals_;
};

}  // namespace standin
