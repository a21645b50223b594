// Stand-in for the producers of the IIO data protocols (the processor's IIO
// initialisation, outside the system): the IIO universal data and the IIO
// socket record, filled from the board's topology (sockets, bus ranges,
// uncore buses, I/O APIC and VT-d bases, root ports) at the offsets their
// readers use. Everything else in the records stays zero.
#pragma once

#include <Uefi.h>
#include <Guid/IioUdsData.h>
#include <Protocol/IioData.h>

#include <cstddef>
#include <cstdint>

namespace board {
class Board;
}

namespace standin {

namespace iio {
// IIO universal data: the HOB's layout (firmware/Include/Guid/IioUdsData.h)
// and the fields the processor initialisation completes, 5480 bytes in all.
constexpr std::size_t kUdsSize = 5480;
static_assert(kUdsSize >= IIO_UDS_DATA_SIZE, "the universal data holds the HOB's layout");
constexpr std::size_t kVtdSupported = IIO_UDS_VTD_SUPPORTED_OFFSET, kInterruptRemap = 3, kAtsEnabled = 7;
constexpr std::size_t kPortPayloadPolicy = 789;     // 11 bytes per stack
constexpr std::size_t kSocketValid = 3710, kSocketUncoreBus = 3711, kSocketStride = 22;
constexpr std::size_t kTsegSize = 3878, kIedSize = 3882;
constexpr std::size_t kStackRecord = IIO_UDS_STACK_RECORDS_OFFSET, kStackStride = IIO_UDS_STACK_RECORD_SIZE;  // valid, socket id, first bus, last bus; +16 I/O APIC; +52 VtdBar
constexpr std::size_t kStackCount = 0x10B7;
constexpr std::size_t kSecondEngine0 = 0x1523, kSecondEngine1 = 0x1524;
constexpr std::size_t kSocketPresentMap = IIO_UDS_SOCKET_MAP_OFFSET;
constexpr std::size_t kPcieBase = 0x153D;
// IIO socket record (4096 bytes).
constexpr std::size_t kSocketDataSize = 4096;
constexpr std::size_t kSdPresent = 3353, kSdBus = 3357, kSdPortDevice = 3503, kSdPortFunction = 3504, kSdPortStride = 8;
constexpr unsigned kPorts = 11;
}  // namespace iio

class IioData {
 public:
  explicit IioData(board::Board& board) : board_(board) {}
  ~IioData();
  IioData(const IioData&) = delete;
  IioData& operator=(const IioData&) = delete;

  EFI_STATUS Install(EFI_BOOT_SERVICES* boot_services);
  uint8_t* uds() { return static_cast<uint8_t*>(uds_.IioUdsPtr); }
  uint8_t* socket_data() { return static_cast<uint8_t*>(socket_.IioSocketData); }
  // The boot is over and its boot-services memory went with the cores:
  // forget the handles and pool blocks instead of giving them back.
  void BootEnded() { bs_ = nullptr; }

 private:
  void Fill();

  board::Board& board_;
  EFI_BOOT_SERVICES* bs_ = nullptr;
  IIO_UDS_PROTOCOL uds_{};
  IIO_SOCKET_DATA_PROTOCOL socket_{};
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace standin
