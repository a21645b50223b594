/*
 * Builds the two IIO data records in boot-services pool and publishes them as protocols on one
 * handle. Install allocates both blocks, has Fill write them from the board's topology and then
 * installs the interfaces, which only point at the blocks. The destructor undoes this through the
 * same boot services, unless the boot has already ended and taken the memory with it.
 */
#include "IioDataStandIn.h"

#include <algorithm>
#include <cstring>

#include "board/board.h"

namespace standin {

namespace {
EFI_GUID kUdsGuid = IIO_UDS_PROTOCOL_GUID;
EFI_GUID kSocketGuid = IIO_SOCKET_DATA_PROTOCOL_GUID;

// Copies bytes because record offsets need not be aligned; the PCIe base, for one, sits at the odd
// offset 0x153D.
void Put32(uint8_t* p, size_t at, uint32_t v) { std::memcpy(p + at, &v, 4); }

// The IIO port of device d, function f: 0 (d 0), 1-2 (d 1), 3-6 (d 2), 7-10 (d 3).
constexpr uint8_t kPortDevice[iio::kPorts] = {0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
constexpr uint8_t kPortFunction[iio::kPorts] = {0, 0, 1, 0, 1, 2, 3, 0, 1, 2, 3};
}  // namespace

IioData::~IioData() {
  // Null when Install never got its memory or the boot has ended; either way there is nothing to
  // give back.
  if (bs_ == nullptr) return;
  if (handle_ != nullptr) {
    // The interfaces go before the blocks they point to, so no published protocol refers to freed
    // pool.
    bs_->UninstallProtocolInterface(handle_, &kUdsGuid, &uds_);
    bs_->UninstallProtocolInterface(handle_, &kSocketGuid, &socket_);
  }
  bs_->FreePool(uds_.IioUdsPtr);
  bs_->FreePool(socket_.IioSocketData);
}

void IioData::Fill() {
  uint8_t* u = uds();
  uint8_t* sd = socket_data();
  std::memset(u, 0, iio::kUdsSize);
  std::memset(sd, 0, iio::kSocketDataSize);
  // The records are filled for at most two sockets, even if the board reports more.
  const unsigned sockets = static_cast<unsigned>(std::min<size_t>(board_.socket_count(), 2));
  u[iio::kVtdSupported] = 1;
  u[iio::kInterruptRemap] = 1;
  u[iio::kAtsEnabled] = 1;
  u[iio::kSecondEngine0] = 1;
  u[iio::kStackCount] = static_cast<uint8_t>(sockets);
  Put32(u, iio::kPcieBase, static_cast<uint32_t>(board::PciBus::kEcamBase));
  Put32(u, iio::kTsegSize, static_cast<uint32_t>(board_.memory().smram_size()));
  Put32(u, iio::kIedSize, 0);
  uint32_t present = 0;
  for (unsigned s = 0; s < sockets; ++s) {
    // One bit per socket, so two sockets give 3.
    present |= 1u << s;
    u[iio::kSocketValid + iio::kSocketStride * s] = 1;
    u[iio::kSocketUncoreBus + iio::kSocketStride * s] = board::pcie::SocketUncoreBus(s);
    uint8_t* r = u + iio::kStackRecord + iio::kStackStride * s;
    r[0] = 1;
    r[1] = static_cast<uint8_t>(s);
    r[2] = board::pcie::SocketFirstBus(s);
    r[3] = board::pcie::SocketUncoreBus(s);
    Put32(r, 16, static_cast<uint32_t>(board::ioapic::SocketBase(s)));
    Put32(r, 52, static_cast<uint32_t>(board::vtd::SocketBar(s)));
    std::memset(u + iio::kPortPayloadPolicy + 11 * s, 2, 11);  // automatic payload
    sd[iio::kSdPresent + s] = 1;
    sd[iio::kSdBus + s] = board::pcie::SocketFirstBus(s);
  }
  Put32(u, iio::kSocketPresentMap, present);
  // The port list is written once and not per socket, whatever the socket count.
  for (unsigned p = 0; p < iio::kPorts; ++p) {
    sd[iio::kSdPortDevice + iio::kSdPortStride * p] = kPortDevice[p];
    sd[iio::kSdPortFunction + iio::kSdPortStride * p] = kPortFunction[p];
  }
}

EFI_STATUS IioData::Install(EFI_BOOT_SERVICES* boot_services) {
  // A second Install is refused while the first holds its memory, which would otherwise be lost.
  if (boot_services == nullptr || bs_ != nullptr) return EFI_INVALID_PARAMETER;
  void* a = nullptr;
  void* b = nullptr;
  if (EFI_ERROR(boot_services->AllocatePool(EfiBootServicesData, iio::kUdsSize, &a))) return EFI_OUT_OF_RESOURCES;
  if (EFI_ERROR(boot_services->AllocatePool(EfiBootServicesData, iio::kSocketDataSize, &b))) {
    boot_services->FreePool(a);
    return EFI_OUT_OF_RESOURCES;
  }
  // The members are set only once both allocations have succeeded, so the destructor finds either
  // two blocks or none.
  bs_ = boot_services;
  uds_.IioUdsPtr = a;
  socket_.IioSocketData = b;
  Fill();
  EFI_STATUS status = bs_->InstallProtocolInterface(&handle_, &kUdsGuid, EFI_NATIVE_INTERFACE, &uds_);
  // The first call creates the handle and this one reuses it. If either fails, the blocks stay
  // with the object and the destructor frees them.
  if (!EFI_ERROR(status)) status = bs_->InstallProtocolInterface(&handle_, &kSocketGuid, EFI_NATIVE_INTERFACE, &socket_);
  return status;
}

}  // namespace standin
