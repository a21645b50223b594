// TPM_TRANSPORT_PROTOCOL spoken at register level, for boots that do not
// carry the firmware's own transport driver: FIFO or CRB chosen from the
// interface-identifier register, every wait bounded.
#include <cstring>

#include "TcgInternal.h"
#include "board/board.h"
#include "board/tpm/driver.h"
#include "board/tpm/tpm.h"

namespace tcg_standin {

namespace {

using board::tpm::RegisterDriver;

// Translates driver results into the EFI codes that the protocol functions return. The switch has
// no default, and a value outside the enumeration ends as EFI_DEVICE_ERROR.
EFI_STATUS ToStatus(RegisterDriver::Result result) {
  switch (result) {
    case RegisterDriver::Result::kOk:
      return EFI_SUCCESS;
    case RegisterDriver::Result::kNoTpm:
      return EFI_NOT_FOUND;
    case RegisterDriver::Result::kTimeout:
      return EFI_TIMEOUT;
    case RegisterDriver::Result::kBufferTooSmall:
      return EFI_BUFFER_TOO_SMALL;
    case RegisterDriver::Result::kDeviceError:
      return EFI_DEVICE_ERROR;
  }
  return EFI_DEVICE_ERROR;
}

// Every protocol call gets a new driver object, so nothing held in that object carries over from
// RequestUse to Send or Receive.
RegisterDriver Driver() {
  RegisterDriver driver(board::Board::Current());
  driver.set_step_ns(30000);
  return driver;
}

EFI_STATUS EFIAPI RequestUse(TPM_TRANSPORT_PROTOCOL* This) {
  (void)This;
  return ToStatus(Driver().RequestLocality());
}

EFI_STATUS EFIAPI Send(TPM_TRANSPORT_PROTOCOL* This, UINT8* buffer, UINT32 size) {
  (void)This;
  if (buffer == nullptr || size == 0) return EFI_INVALID_PARAMETER;
  return ToStatus(Driver().Send(std::span<const uint8_t>(buffer, size)));
}

EFI_STATUS EFIAPI Receive(TPM_TRANSPORT_PROTOCOL* This, UINT8* buffer, UINT32* size) {
  (void)This;
  if (buffer == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> response;
  // On entry *size is the capacity of the caller's buffer and goes to the driver as the limit; on
  // success it becomes the response length. After an error it keeps the caller's value and the
  // buffer is not written.
  const EFI_STATUS status = ToStatus(Driver().Receive(&response, 2000000000ULL, *size));
  if (EFI_ERROR(status)) return status;
  std::memcpy(buffer, response.data(), response.size());
  *size = static_cast<UINT32>(response.size());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SubmitCommand(TPM_TRANSPORT_PROTOCOL* This, UINT8* in, UINT32 in_size, UINT8* out, UINT32* out_size) {
  (void)This;
  if (in == nullptr || out == nullptr || out_size == nullptr || in_size == 0) return EFI_INVALID_PARAMETER;
  // A single driver object serves the whole exchange here, in contrast to the separate RequestUse,
  // Send and Receive calls.
  RegisterDriver driver = Driver();
  std::vector<uint8_t> response;
  EFI_STATUS status = ToStatus(driver.RequestLocality());
  if (!EFI_ERROR(status)) status = ToStatus(driver.Send(std::span<const uint8_t>(in, in_size)));
  if (EFI_ERROR(status)) return status;
  status = ToStatus(driver.Receive(&response, 90000000000ULL, *out_size));
  // End comes before the status check, so the exchange is closed after a failed receive as well as
  // after a good one.
  driver.End();
  if (EFI_ERROR(status)) return status;
  std::memcpy(out, response.data(), response.size());
  *out_size = static_cast<UINT32>(response.size());
  return EFI_SUCCESS;
}

}  // namespace

// Returns EFI_SUCCESS without installing anything in two cases: no TPM answers, or a transport
// protocol already exists.
EFI_STATUS TpmRegisterTransportDxeEntry(void* image, void* system_table) {
  (void)image;
  if (board::Board::Current().MmioRead(board::tpm::kTpmBase, 1) == 0xFF) return EFI_SUCCESS;  // no TPM: nothing installed
  EFI_BOOT_SERVICES* bs = static_cast<EFI_SYSTEM_TABLE*>(system_table)->BootServices;
  VOID* existing = nullptr;
  // A transport that is already installed wins, so the load order decides which one is used: this
  // entry has to run after the firmware's own driver to give way to it.
  if (!EFI_ERROR(bs->LocateProtocol(&gTpmTransportProtocolGuid, nullptr, &existing))) return EFI_SUCCESS;
  VOID* memory = nullptr;
  // The interface must outlive this function, so it lives in pool memory and not on the stack.
  if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, sizeof(TPM_TRANSPORT_PROTOCOL), &memory))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto* transport = static_cast<TPM_TRANSPORT_PROTOCOL*>(memory);
  transport->SubmitCommand = SubmitCommand;
  transport->RequestUse = RequestUse;
  transport->Send = Send;
  transport->Receive = Receive;
  // A null handle asks the boot services to create a new one for the protocol.
  EFI_HANDLE handle = nullptr;
  return bs->InstallProtocolInterface(&handle, &gTpmTransportProtocolGuid, EFI_NATIVE_INTERFACE, transport);
}

}  // namespace tcg_standin
