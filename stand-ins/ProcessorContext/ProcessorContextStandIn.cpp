/*
 * Collects what each thread of the simulated board reports about itself into a tree of pool blocks
 * and publishes the tree's address through the PCD protocol. The registered driver entry looks up
 * that protocol first, so a missing one ends the entry before anything is allocated.
 * BuildProcessorContext then fills one record per thread and notes each block it takes, which lets
 * it undo everything when an allocation fails.
 */
#include "ProcessorContextStandIn.h"

#include <PlatformPcds.h>
#include <Protocol/PcdProtocols.h>

#include <cstring>
#include <vector>

#include "board/board.h"
#include "cores/Loader.h"

namespace standin {

namespace {

constexpr uint32_t kMsrPlatformInfo = 0xCE;

// Blocks come back zeroed, so fields that are not set later read as 0 or null.
void* Pool(EFI_BOOT_SERVICES* bs, size_t size, std::vector<void*>& taken) {
  void* p = nullptr;
  if (bs->AllocatePool(EfiBootServicesData, size, &p) != EFI_SUCCESS) return nullptr;
  std::memset(p, 0, size);
  taken.push_back(p);
  return p;
}

}  // namespace

PROCESSOR_CONFIG_CONTEXT* BuildProcessorContext(board::Board& board, EFI_BOOT_SERVICES* bs) {
  std::vector<void*> taken;
  // Runs only on failure; on success the blocks stay allocated for the readers of the setting.
  auto fail = [&]() -> PROCESSOR_CONFIG_CONTEXT* {
    for (void* p : taken) bs->FreePool(p);
    return nullptr;
  };
  const size_t count = board.cpu_count();
  auto* context = static_cast<PROCESSOR_CONFIG_CONTEXT*>(Pool(bs, sizeof(PROCESSOR_CONFIG_CONTEXT), taken));
  if (context == nullptr) return fail();
  context->NumberOfProcessors = count;
  context->Processors = static_cast<PROCESSOR_CONFIG_RECORD*>(Pool(bs, sizeof(PROCESSOR_CONFIG_RECORD) * count, taken));
  if (context->Processors == nullptr) return fail();
  std::vector<bool> package_done(count, false);
  for (size_t i = 0; i < count; ++i) {
    board::Cpu& cpu = board.cpu(i);
    PROCESSOR_CONFIG_RECORD& r = context->Processors[i];
    r.ProcessorLocation = {cpu.socket(), cpu.core(), cpu.thread()};
    r.ApicId = cpu.apic_id();
    // Leaf 0 returns the highest basic leaf in EAX, so a value of 0xB means 12 leaves, 0 to 11.
    const uint32_t leaves = cpu.Cpuid(0, 0).eax + 1;
    r.CpuidLeaves = static_cast<PROCESSOR_CPUID_LEAF*>(Pool(bs, sizeof(PROCESSOR_CPUID_LEAF) * leaves, taken));
    if (r.CpuidLeaves == nullptr) return fail();
    r.NumberOfCpuidLeaves = leaves;
    for (uint32_t leaf = 0; leaf < leaves; ++leaf) {
      const board::CpuidResult c = cpu.Cpuid(leaf, 0);
      r.CpuidLeaves[leaf] = {c.eax, c.ebx, c.ecx, c.edx};
    }
    // The bound keeps the socket number inside `package_done`, which has one slot per thread.
    if (cpu.socket() < count && !package_done[cpu.socket()]) {
      package_done[cpu.socket()] = true;
      const uint64_t info = cpu.ReadMsr(kMsrPlatformInfo);
      const unsigned top = static_cast<unsigned>((info >> 8) & 0xFF);
      unsigned bottom = static_cast<unsigned>((info >> 40) & 0xFF);
      // Top 24 with bottom 0 gives bottom 1 and 24 states, cut to 16: ratios 24 down to 9.
      if (bottom == 0 || bottom > top) bottom = 1;
      unsigned states = top == 0 ? 0 : top - bottom + 1;
      if (states > kMaxPStates) states = kMaxPStates;
      if (states != 0) {
        r.CpuMiscData.PStates = static_cast<PROCESSOR_PSTATE*>(Pool(bs, sizeof(PROCESSOR_PSTATE) * states, taken));
        if (r.CpuMiscData.PStates == nullptr) return fail();
        for (unsigned s = 0; s < states; ++s) r.CpuMiscData.PStates[s].Ratio = static_cast<UINT8>(top - s);
      }
      r.CpuMiscData.NumberOfPStates = states;
      // Set even with no states, so readers need the count too.
      r.PStateDataValid = TRUE;
    }
  }
  return context;
}

void RegisterProcessorContext(cores::ImageLoader& loader) {
  // A second call leaves the first registration in place.
  if (loader.IsRegistered(kProcessorContextDxe)) return;
  loader.Register(kProcessorContextDxe, [](void*, void* table) -> EFI_STATUS {
    EFI_BOOT_SERVICES* bs = static_cast<EFI_SYSTEM_TABLE*>(table)->BootServices;
    EFI_GUID guid = PCD_PROTOCOL_GUID;
    void* p = nullptr;
    EFI_STATUS status = bs->LocateProtocol(&guid, nullptr, &p);
    if (EFI_ERROR(status)) return status;
    PROCESSOR_CONFIG_CONTEXT* context = BuildProcessorContext(board::Board::Current(), bs);
    if (context == nullptr) return EFI_OUT_OF_RESOURCES;
    return static_cast<PCD_PROTOCOL*>(p)->Set64(PCD_PROCESSOR_CONFIG_CONTEXT, reinterpret_cast<UINTN>(context));
  });
}

}  // namespace standin
