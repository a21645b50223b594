// Global coherency domain of the DXE core: the memory and I/O space maps
// behind the DXE services (add, remove, allocate, free, attributes and
// capabilities of ranges).
#pragma once

#include <PiDxe.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cores {

class Gcd {
 public:
  struct Memory {
    UINT64 base, length, capabilities, attributes;
    EFI_GCD_MEMORY_TYPE type;
    EFI_HANDLE image, device;
  };
  struct Io {
    UINT64 base, length;
    EFI_GCD_IO_TYPE type;
    EFI_HANDLE image, device;
  };

  Gcd();

  EFI_STATUS AddMemory(EFI_GCD_MEMORY_TYPE type, UINT64 base, UINT64 length, UINT64 capabilities);
  EFI_STATUS RemoveMemory(UINT64 base, UINT64 length);
  EFI_STATUS AllocateMemory(EFI_GCD_ALLOCATE_TYPE how, EFI_GCD_MEMORY_TYPE type, UINTN alignmentBits, UINT64 length,
                            UINT64* base, EFI_HANDLE image, EFI_HANDLE device);
  EFI_STATUS FreeMemory(UINT64 base, UINT64 length);
  EFI_STATUS GetMemory(UINT64 base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out) const;
  EFI_STATUS SetAttributes(UINT64 base, UINT64 length, UINT64 attributes);
  EFI_STATUS SetCapabilities(UINT64 base, UINT64 length, UINT64 capabilities);
  const std::vector<Memory>& MemoryMap() const { return memory_; }

  EFI_STATUS AddIo(EFI_GCD_IO_TYPE type, UINT64 base, UINT64 length);
  EFI_STATUS RemoveIo(UINT64 base, UINT64 length);
  EFI_STATUS GetIo(UINT64 base, EFI_GCD_IO_SPACE_DESCRIPTOR* out) const;
  const std::vector<Io>& IoMap() const { return io_; }

  static constexpr UINT64 kMemoryLimit = 1ull << 39;
  static constexpr UINT64 kIoLimit = 0x10000;

 private:
  // Splits entries so that [base, base + length) starts and ends on entry
  // boundaries; returns the index range or false when not inside the space.
  template <typename T>
  static bool Split(std::vector<T>& v, UINT64 base, UINT64 length, size_t* first, size_t* last);
  template <typename T>
  static void Merge(std::vector<T>& v);

  std::vector<Memory> memory_;
  std::vector<Io> io_;
};

}  // namespace cores
