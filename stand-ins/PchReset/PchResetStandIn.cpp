/*
 * Publishes a protocol whose one function turns a reset type into register writes on the current
 * board. The loader gets the entry point by name, the entry point allocates and installs the
 * protocol, and a later Reset call works without state of its own.
 */
#include "PchResetStandIn.h"

#include <Protocol/PchReset.h>

#include "board/board.h"
#include "cores/Loader.h"

namespace standin {

namespace {

EFI_GUID kPchResetGuid = PCH_RESET_PROTOCOL_GUID;

constexpr uint16_t kResetControl = 0xCF9;
constexpr uint16_t kPm1Cnt = 0x04, kSmiEn = 0x30;
constexpr uint32_t kSmiEnSleep = 1u << 4;
constexpr uint32_t kSlpTypS5 = 7u << 10, kSlpTypMask = 7u << 10, kSlpEn = 1u << 13;

EFI_STATUS EFIAPI Reset(PCH_RESET_PROTOCOL* self, PCH_RESET_TYPE type) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  board::Board& b = board::Board::Current();
  switch (type) {
    case ColdReset:
      // The first write selects the reset kind with bit 2 clear; the second raises bit 2, and that
      // 0-to-1 change starts the reset.
      b.IoWrite(kResetControl, 1, 0x02);
      b.IoWrite(kResetControl, 1, 0x06);
      break;
    case WarmReset:
      b.IoWrite(kResetControl, 1, 0x00);
      b.IoWrite(kResetControl, 1, 0x04);
      break;
    case ShutdownReset: {
      // The mask drops the low seven bits, which are not address: a register value of 0x0401 gives
      // base 0x0400.
      const uint16_t pmBase = static_cast<uint16_t>(b.PciRead(0, 31, 0, 0x40, 2) & 0xFF80);
      // No sleep SMI: the transition is the hardware's.
      b.IoWrite(pmBase + kSmiEn, 4, b.IoRead(pmBase + kSmiEn, 4) & ~static_cast<uint64_t>(kSmiEnSleep));
      // S5 is 7 in a three-bit field, so 0x1C00 is set while the other control bits are kept.
      const uint64_t control = (b.IoRead(pmBase + kPm1Cnt, 4) & ~static_cast<uint64_t>(kSlpTypMask)) | kSlpTypS5;
      b.IoWrite(pmBase + kPm1Cnt, 4, control);
      // Same value plus bit 13, written second so that the sleep type is already in place when the
      // transition starts.
      b.IoWrite(pmBase + kPm1Cnt, 4, control | kSlpEn);
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  // The board stops the phase on the write above; reaching here means the
  // reset did not take.
  return EFI_DEVICE_ERROR;
}

}  // namespace

EFI_STATUS PchResetDxeEntry(void* image, void* systemTable) {
  (void)image;
  auto* st = static_cast<EFI_SYSTEM_TABLE*>(systemTable);
  EFI_BOOT_SERVICES* bs = st->BootServices;
  VOID* memory = nullptr;
  EFI_STATUS status = bs->AllocatePool(EfiRuntimeServicesData, sizeof(PCH_RESET_PROTOCOL), &memory);
  if (EFI_ERROR(status)) return status;
  auto* protocol = static_cast<PCH_RESET_PROTOCOL*>(memory);
  protocol->Reset = Reset;
  EFI_HANDLE handle = nullptr;
  return bs->InstallProtocolInterface(&handle, &kPchResetGuid, EFI_NATIVE_INTERFACE, protocol);
}

void RegisterPchReset(cores::ImageLoader& loader) {
  // The check makes repeated calls for one loader harmless.
  if (!loader.IsRegistered(kPchResetDxe)) loader.Register(kPchResetDxe, PchResetDxeEntry);
}

}  // namespace standin
