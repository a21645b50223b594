// The image-security layer of the board (a component outside the system):
// the DXE core asks it, through the Security2 architecture protocol, about
// every image LoadImage is handed. While the variable "SecureFlashSetupMode"
// exists only images signed for the certificate in "SecureFlashCertData"
// load; every other image is refused with EFI_SECURITY_VIOLATION. Each image
// judged so gets a record in the image execution information table
// (configuration table under the image-security database GUID):
//
//   signed, chain to the certificate, digest matching   AUTH_SIG_PASSED, loads
//   signed, but the signature does not hold              AUTH_SIG_FAILED
//   not signed, or no PE image at all                    AUTH_UNTESTED
//
// Without the mode variable images load unjudged (nothing recorded).
#pragma once

#include <Uefi.h>
#include <Guid/ImageAuthentication.h>
#include <Protocol/Security2.h>

#include <string>
#include <vector>

#include "cores/BootRunner.h"

namespace standin {

class ImageSecurityStandIn : public cores::BootComponent {
 public:
  struct Judgement {
    std::u16string name;  // file name of the image's path (empty for a buffer)
    EFI_IMAGE_EXECUTION_ACTION action = EFI_IMAGE_EXECUTION_AUTH_UNTESTED;
    EFI_STATUS status = EFI_SUCCESS;
    std::string reason;
  };

  ImageSecurityStandIn();
  ~ImageSecurityStandIn() override;
  ImageSecurityStandIn(const ImageSecurityStandIn&) = delete;
  ImageSecurityStandIn& operator=(const ImageSecurityStandIn&) = delete;

  void StartDxe(cores::BootContext& ctx) override;
  void EndBoot() override;

  // Every image judged, over all boots, in order.
  const std::vector<Judgement>& Judgements() const { return judgements_; }

  // The records of an execution information table (for tests and tools):
  // action, name and the device path bytes of each; false when the table
  // is malformed.
  struct TableRecord {
    EFI_IMAGE_EXECUTION_ACTION action = 0;
    std::u16string name;
    std::vector<uint8_t> devicePath;
    std::vector<uint8_t> signature;  // the signature list naming the image (may be empty)
  };
  static bool ReadTable(const void* table, size_t maxSize, std::vector<TableRecord>* records);

 private:
  static EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL* This,
                                              const EFI_DEVICE_PATH_PROTOCOL* file, void* buffer, UINTN size,
                                              BOOLEAN bootPolicy);
  EFI_STATUS Judge(const EFI_DEVICE_PATH_PROTOCOL* file, const void* buffer, UINTN size);
  bool SetupMode() const;
  std::vector<std::vector<uint8_t>> TrustedCertificates(std::string* why) const;
  void Append(const Judgement& j, const EFI_DEVICE_PATH_PROTOCOL* file, const std::vector<uint8_t>& sha256);

  struct Record {
    EFI_SECURITY2_ARCH_PROTOCOL protocol;  // first: the interface turns back into the record
    ImageSecurityStandIn* owner;
  };
  Record record_{};
  cores::DxeCore* dxe_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  void* table_ = nullptr;
  size_t tableSize_ = 0;
  std::vector<Judgement> judgements_;
};

}  // namespace standin
