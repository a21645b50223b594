// A small PEI for the reader's object code without the board: a HOB list in
// host memory that never moves, the PPI database the reader installs into,
// and the flash window as the fake host bridge's arena (exactly the
// NV-storage volume, so a read beyond the volume leaves the arena). For the
// fuzz target and the benchmark.
#pragma once

#include <PiPei.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "FakeHostBridge.h"

namespace nvfake {

class FakePei {
 public:
  // `volumeBase`/`volumeSize`: the NV-storage volume of the variant.
  FakePei(uint64_t volumeBase, uint64_t volumeSize);
  ~FakePei();
  FakePei(const FakePei&) = delete;
  FakePei& operator=(const FakePei&) = delete;

  const EFI_PEI_SERVICES** Services() { return &tablePointer_; }
  // The volume's bytes (erased at first).
  uint8_t* Volume() { return bridge_.Arena(); }
  // Appends a GUID HOB holding `size` bytes of `data` (zero-padded to a
  // multiple of 8 bytes, as HOBs are).
  void AddGuidHob(const EFI_GUID& name, const uint8_t* data, size_t size);
  // Starts an empty HOB list and PPI database again.
  void Reset();
  // CreateHob fails while set (no index table can be made).
  bool failCreateHob = false;

  // Appends a HOB of `length` bytes, header included (nullptr: no room).
  void* Append(uint16_t type, uint16_t length);

  std::vector<const EFI_PEI_PPI_DESCRIPTOR*> ppis;
  std::vector<uint8_t> hobs;   // fixed capacity: pointers into it stay valid

 private:
  FakeHostBridge bridge_;
  EFI_PEI_SERVICES table_{};
  const EFI_PEI_SERVICES* tablePointer_ = &table_;
  size_t end_ = 0;   // offset of the end HOB
};

}  // namespace nvfake
