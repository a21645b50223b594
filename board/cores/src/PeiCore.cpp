/*
 * Runs the PEI phase: it builds the services table and the core's own PPIs in board memory,
 * dispatches PEIMs whose dependency expressions hold, and returns the HOB list with a record of
 * what ran. The service functions carry no object and work on the one active PeiCore, set by its
 * constructor. Dispatch queues PEIMs from a list and from firmware volumes and passes over the
 * queue until nothing more can run. A PEIM may install PPIs, announce volumes or ask for permanent
 * memory, and each can make others ready. Memory discovery happens between PEIMs: the heap with
 * its HOB list is copied, pointers into it are adjusted, and temporary RAM is released.
 */
#include "cores/PeiCore.h"

#include <Ppi/FirmwareVolumeInfo.h>
#include <Ppi/LoadFile.h>
#include <Ppi/MemoryDiscovered.h>
#include <Ppi/ReadOnlyVariable2.h>
#include <Ppi/RecoveryModule.h>
#include <Ppi/Reset.h>
#include <Ppi/Stall.h>

#include <algorithm>
#include <cstring>

#include "board/allocator.h"
#include "board/memory_map.h"
#include "board/types.h"
#include "cores/Crc32.h"
#include "cores/HandleDatabase.h"
#include "cores/MappedVolume.h"
#include "cores/PcdPpi.h"
#include "cores/StatusCodeInterfaces.h"

namespace cores {

// Names the HOB that describes SMRAM. DiscoverMemory searches for it first and builds one when
// none is found.
const EFI_GUID kSmramReserveHobGuid = {0x6dadf1d1, 0xd4cc, 0x4910, {0xbb, 0x6e, 0x82, 0xb1, 0xfd, 0x80, 0xff, 0x3d}};

namespace {

// Fill byte for the old heap once it has moved, so that a stale pointer reads this pattern instead
// of plausible old data.
constexpr uint8_t kPoison = 0xAF;
constexpr size_t kMaxDescriptors = 256;  // a list longer than this has lost its terminator
// Not const, because a PPI descriptor holds a plain EFI_GUID pointer.
EFI_GUID gMemoryDiscoveredGuid = EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID;
EFI_GUID gReadOnlyVariableGuid = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID;

// The core that service calls reach. A new core remembers the previous one and restores it when
// destroyed, so the lifetimes of cores must nest.
PeiCore* gPei = nullptr;

// A service call made while no core exists becomes a board stop instead of a null dereference.
PeiCore& Pei() {
  if (gPei == nullptr) throw board::BoardStop(board::BoardStop::Reason::kFault, "PEI service called with no PEI core");
  return *gPei;
}

[[noreturn]] void Stop(const std::string& why) { throw board::BoardStop(board::BoardStop::Reason::kFault, why); }

// The Ps functions give the core's methods the C signatures of the services table. They ignore the
// services pointer and find the core through Pei().
EFI_STATUS EFIAPI PsInstallPpi(const EFI_PEI_SERVICES**, const EFI_PEI_PPI_DESCRIPTOR* list) { return Pei().InstallPpi(list); }
EFI_STATUS EFIAPI PsReInstallPpi(const EFI_PEI_SERVICES**, const EFI_PEI_PPI_DESCRIPTOR* o, const EFI_PEI_PPI_DESCRIPTOR* n) {
  return Pei().ReInstallPpi(o, n);
}
EFI_STATUS EFIAPI PsLocatePpi(const EFI_PEI_SERVICES**, const EFI_GUID* g, UINTN inst, EFI_PEI_PPI_DESCRIPTOR** d, VOID** p) {
  return Pei().LocatePpi(g, inst, d, p);
}
EFI_STATUS EFIAPI PsNotifyPpi(const EFI_PEI_SERVICES**, const EFI_PEI_NOTIFY_DESCRIPTOR* list) { return Pei().NotifyPpi(list); }
EFI_STATUS EFIAPI PsGetBootMode(const EFI_PEI_SERVICES**, EFI_BOOT_MODE* mode) {
  if (mode == nullptr) return EFI_INVALID_PARAMETER;
  *mode = Pei().BootMode();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PsSetBootMode(const EFI_PEI_SERVICES**, EFI_BOOT_MODE mode) { return Pei().SetBootMode(mode); }
EFI_STATUS EFIAPI PsGetHobList(const EFI_PEI_SERVICES**, VOID** list) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  *list = Pei().HobList();
  return *list == nullptr ? EFI_NOT_READY : EFI_SUCCESS;
}
EFI_STATUS EFIAPI PsCreateHob(const EFI_PEI_SERVICES**, UINT16 type, UINT16 length, VOID** hob) {
  // The length includes the header, so a smaller value cannot describe a HOB. A null result after
  // this check means the heap is full or the rounded length does not fit, and both are reported as
  // out of resources.
  if (hob == nullptr || length < sizeof(EFI_HOB_GENERIC_HEADER)) return EFI_INVALID_PARAMETER;
  *hob = Pei().CreateHob(type, length);
  return *hob == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}
EFI_STATUS EFIAPI PsFindNextVolume(const EFI_PEI_SERVICES**, UINTN instance, EFI_PEI_FV_HANDLE* volume) {
  return Pei().FindNextVolume(instance, volume);
}
EFI_STATUS EFIAPI PsFindNextFile(const EFI_PEI_SERVICES**, EFI_FV_FILETYPE type, const EFI_PEI_FV_HANDLE volume,
                                 EFI_PEI_FILE_HANDLE* file) {
  return Pei().FindNextFile(type, volume, file);
}
EFI_STATUS EFIAPI PsFindSectionData(const EFI_PEI_SERVICES**, EFI_SECTION_TYPE type, EFI_PEI_FILE_HANDLE file, VOID** data) {
  // This service has no instance argument, so it asks for instance 0.
  return Pei().FindSectionData(type, 0, file, data);
}
EFI_STATUS EFIAPI PsInstallPeiMemory(const EFI_PEI_SERVICES**, EFI_PHYSICAL_ADDRESS begin, UINT64 length) {
  return Pei().InstallPeiMemory(begin, length);
}
EFI_STATUS EFIAPI PsAllocatePages(const EFI_PEI_SERVICES**, EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS* mem) {
  return Pei().AllocatePages(type, pages, mem);
}
EFI_STATUS EFIAPI PsAllocatePool(const EFI_PEI_SERVICES**, UINTN size, VOID** buffer) { return Pei().AllocatePool(size, buffer); }
// Overlapping ranges copy correctly because this is memmove. With n zero neither pointer is used,
// so both may be null.
VOID EFIAPI PsCopyMem(VOID* d, VOID* s, UINTN n) {
  if (n != 0) std::memmove(d, s, n);
}
VOID EFIAPI PsSetMem(VOID* b, UINTN n, UINT8 v) {
  if (n != 0) std::memset(b, v, n);
}
EFI_STATUS EFIAPI PsReportStatusCode(const EFI_PEI_SERVICES**, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                     UINT32 instance, const EFI_GUID* caller, const EFI_STATUS_CODE_DATA* data) {
  return Pei().ReportStatusCode(type, value, instance, caller, data);
}
// The caller gets EFI_UNSUPPORTED when no reset hook is set or when the hook returns.
EFI_STATUS EFIAPI PsResetSystem(const EFI_PEI_SERVICES**) {
  auto& p = Pei().Platform();
  if (p.reset) p.reset(EfiResetCold, EFI_SUCCESS);
  return EFI_UNSUPPORTED;
}
// There is no status to return here, so coming back from the hook, or having none, stops the
// board. The reset data arguments are ignored.
VOID EFIAPI PsResetSystem2(EFI_RESET_TYPE type, EFI_STATUS status, UINTN, VOID*) {
  auto& p = Pei().Platform();
  if (p.reset) p.reset(type, status);
  Stop("ResetSystem2 returned");
}
EFI_STATUS EFIAPI PsFindFileByName(const EFI_GUID* name, EFI_PEI_FV_HANDLE volume, EFI_PEI_FILE_HANDLE* file) {
  return Pei().FindFileByName(name, volume, file);
}
EFI_STATUS EFIAPI PsGetFileInfo(EFI_PEI_FILE_HANDLE file, EFI_FV_FILE_INFO* info) { return Pei().GetFileInfo(file, info); }
EFI_STATUS EFIAPI PsGetFileInfo2(EFI_PEI_FILE_HANDLE file, EFI_FV_FILE_INFO2* info) {
  if (info == nullptr) return EFI_INVALID_PARAMETER;
  // The older structure is filled first and then copied, so both services answer alike. On an
  // error the caller's structure stays untouched.
  EFI_FV_FILE_INFO one{};
  EFI_STATUS s = Pei().GetFileInfo(file, &one);
  if (EFI_ERROR(s)) return s;
  info->FileName = one.FileName;
  info->FileType = one.FileType;
  info->FileAttributes = one.FileAttributes;
  info->Buffer = one.Buffer;
  info->BufferSize = one.BufferSize;
  info->AuthenticationStatus = 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PsGetVolumeInfo(EFI_PEI_FV_HANDLE volume, EFI_FV_INFO* info) { return Pei().GetVolumeInfo(volume, info); }
EFI_STATUS EFIAPI PsRegisterForShadow(EFI_PEI_FILE_HANDLE file) { return Pei().RegisterForShadow(file); }
EFI_STATUS EFIAPI PsFindSectionData3(const EFI_PEI_SERVICES**, EFI_SECTION_TYPE type, UINTN instance, EFI_PEI_FILE_HANDLE file,
                                     VOID** data, UINT32* auth) {
  // The status is zeroed before the search, so the caller reads zero even when the section is not
  // found.
  if (auth == nullptr) return EFI_INVALID_PARAMETER;
  *auth = 0;
  return Pei().FindSectionData(type, instance, file, data);
}
EFI_STATUS EFIAPI PsFreePages(const EFI_PEI_SERVICES**, EFI_PHYSICAL_ADDRESS mem, UINTN pages) {
  return Pei().FreePages(mem, pages);
}

EFI_STATUS EFIAPI PsRscRegister(EFI_PEI_RSC_HANDLER_CALLBACK cb) { return Pei().RscRegister(cb); }
EFI_STATUS EFIAPI PsRscUnregister(EFI_PEI_RSC_HANDLER_CALLBACK cb) { return Pei().RscUnregister(cb); }
EFI_STATUS EFIAPI StallPpi(const EFI_PEI_SERVICES**, const EFI_PEI_STALL_PPI*, UINTN us) {
  // Widening before the multiplication keeps a large microsecond count from wrapping in a 32-bit
  // UINTN. A stall of 5 microseconds becomes 5000.
  Pei().Platform().bridge->Stall(static_cast<UINT64>(us) * 1000);
  return EFI_SUCCESS;
}

// CPU I/O and PCI configuration through the host bridge.
UINT64 IoRead(UINT64 port, UINT8 width) { return Pei().Platform().bridge->IoRead(static_cast<UINT16>(port), width); }
// Port numbers are cut to 16 bits, while the memory accessors below pass the address in full.
void IoWrite(UINT64 port, UINT8 width, UINT64 v) { Pei().Platform().bridge->IoWrite(static_cast<UINT16>(port), width, v); }
UINT64 MemRead(UINT64 a, UINT8 width) { return Pei().Platform().bridge->MmioRead(a, width); }
void MemWrite(UINT64 a, UINT8 width, UINT64 v) { Pei().Platform().bridge->MmioWrite(a, width, v); }

// Serves the block reads and writes of both memory and I/O. The width values come in three groups
// of four, plain, FIFO and fill, each running from 8 to 64 bits. A count of zero succeeds without
// an access.
EFI_STATUS CpuIoAccess(bool io, bool write, EFI_PEI_CPU_IO_PPI_WIDTH width, UINT64 address, UINTN count, VOID* buffer) {
  if (buffer == nullptr || static_cast<int>(width) >= EfiPeiCpuIoWidthMaximum) return EFI_INVALID_PARAMETER;
  // The low two bits give the size within a group: EfiPeiCpuIoWidthFifoUint16 is 5, 5 & 3 is 1,
  // and 1 << 1 is 2 bytes.
  const UINT8 bytes = static_cast<UINT8>(1u << (width & 3));
  const bool fifo = width >= EfiPeiCpuIoWidthFifoUint8 && width <= EfiPeiCpuIoWidthFifoUint64;
  const bool fill = width >= EfiPeiCpuIoWidthFillUint8;
  auto* b = static_cast<uint8_t*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    // FIFO stays at one address and walks the buffer; fill walks the addresses and reuses the
    // first buffer element; plain moves both. For 4-byte elements and i = 2, plain uses address +
    // 8 and b + 8.
    const UINT64 at = fifo ? address : address + i * bytes;
    uint8_t* slot = fill ? b : b + i * bytes;
    if (write) {
      // Starting from zero clears the bytes above the element size, and memcpy allows an unaligned
      // caller buffer.
      UINT64 v = 0;
      std::memcpy(&v, slot, bytes);
      io ? IoWrite(at, bytes, v) : MemWrite(at, bytes, v);
    } else {
      UINT64 v = io ? IoRead(at, bytes) : MemRead(at, bytes);
      std::memcpy(slot, &v, bytes);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CpuMemRead(const EFI_PEI_SERVICES**, const EFI_PEI_CPU_IO_PPI*, EFI_PEI_CPU_IO_PPI_WIDTH w, UINT64 a, UINTN c, VOID* b) { return CpuIoAccess(false, false, w, a, c, b); }
EFI_STATUS EFIAPI CpuMemWrite(const EFI_PEI_SERVICES**, const EFI_PEI_CPU_IO_PPI*, EFI_PEI_CPU_IO_PPI_WIDTH w, UINT64 a, UINTN c, VOID* b) { return CpuIoAccess(false, true, w, a, c, b); }
EFI_STATUS EFIAPI CpuIoRead(const EFI_PEI_SERVICES**, const EFI_PEI_CPU_IO_PPI*, EFI_PEI_CPU_IO_PPI_WIDTH w, UINT64 a, UINTN c, VOID* b) { return CpuIoAccess(true, false, w, a, c, b); }
EFI_STATUS EFIAPI CpuIoWrite(const EFI_PEI_SERVICES**, const EFI_PEI_CPU_IO_PPI*, EFI_PEI_CPU_IO_PPI_WIDTH w, UINT64 a, UINTN c, VOID* b) { return CpuIoAccess(true, true, w, a, c, b); }
UINT8 EFIAPI CpuIoRead8(const EFI_PEI_SERVICES**, const EFI_PEI_CPU_IO_PPI*, UINT64 a) { return static_cast<UINT8>(IoRead(a, 1)); }
UINT16 EFIAPI CpuIoRead16(const EFI_PEI_SERVICES**, const EFI_PEI_CPU_IO_PPI*, UINT64 a) { return static_cast<UINT16>(IoRead(a, 2)); }
UINT32 EFIAPI CpuIoRead32(const EFI_PEI_SERVICES**, const EFI_PEI_CPU_IO_PPI*, UINT64 a) { return static_cast<UINT32>(IoRead(a, 4)); }
// A 64-bit port read is joined from two 32-bit reads: a gives the low half and a + 4 the high
// half.
UINT64 EFIAPI CpuIoRead64(const EFI_PEI_SERVICES**, const EFI_PEI_CPU_IO_PPI*, UINT64 a) { return IoRead(a, 4) | (IoRead(a + 4, 4) << 32); }
VOID EFIAPI CpuIoWrite8(const EFI_PEI_SERVICES**, const EFI_PEI_CPU_IO_PPI*, UINT64 a, UINT8 v) { IoWrite(a, 1, v); }
VOID EFIAPI CpuIoWrite16(const EFI_PEI_SERVICES**, const EFI_PEI_CPU_IO_PPI*, UINT64 a, UINT16 v) { IoWrite(a, 2, v); }
VOID EFIAPI CpuIoWrite32(const EFI_PEI_SERVICES**, const EFI_PEI_CPU_IO_PPI*, UINT64 a, UINT32 v) { IoWrite(a, 4, v); }
// The low half is written first: 0x1122334455667788 puts 0x55667788 at a and then 0x11223344 at a
// + 4.
VOID EFIAPI CpuIoWrite64(const EFI_PEI_SERVICES**, const EFI_PEI_CPU_IO_PPI*, UINT64 a, UINT64 v) { IoWrite(a, 4, v & 0xFFFFFFFFu); IoWrite(a + 4, 4, v >> 32); }
UINT8 EFIAPI CpuMemRead8(const EFI_PEI_SERVICES**, const EFI_PEI_CPU_IO_PPI*, UINT64 a) { return static_cast<UINT8>(MemRead(a, 1)); }
UINT16 EFIAPI CpuMemRead16(const EFI_PEI_SERVICES**, const EFI_PEI_CPU_IO_PPI*, UINT64 a) { return static_cast<UINT16>(MemRead(a, 2)); }
UINT32 EFIAPI CpuMemRead32(const EFI_PEI_SERVICES**, const EFI_PEI_CPU_IO_PPI*, UINT64 a) { return static_cast<UINT32>(MemRead(a, 4)); }
// Memory takes the 64-bit access in one piece, unlike the port version, which splits it.
UINT64 EFIAPI CpuMemRead64(const EFI_PEI_SERVICES**, const EFI_PEI_CPU_IO_PPI*, UINT64 a) { return MemRead(a, 8); }
VOID EFIAPI CpuMemWrite8(const EFI_PEI_SERVICES**, const EFI_PEI_CPU_IO_PPI*, UINT64 a, UINT8 v) { MemWrite(a, 1, v); }
VOID EFIAPI CpuMemWrite16(const EFI_PEI_SERVICES**, const EFI_PEI_CPU_IO_PPI*, UINT64 a, UINT16 v) { MemWrite(a, 2, v); }
VOID EFIAPI CpuMemWrite32(const EFI_PEI_SERVICES**, const EFI_PEI_CPU_IO_PPI*, UINT64 a, UINT32 v) { MemWrite(a, 4, v); }
VOID EFIAPI CpuMemWrite64(const EFI_PEI_SERVICES**, const EFI_PEI_CPU_IO_PPI*, UINT64 a, UINT64 v) { MemWrite(a, 8, v); }

// PCI configuration through ECAM at 0x80000000 (the board decodes it).
UINT64 EcamAddress(UINT64 address) {
  // The packed address holds the register in bits 0 to 7, then function, device and bus in a byte
  // each. Bus 1, device 2, function 3, register 0x10 is 0x01020310 and gives 0x80000000 + 0x100000
  // + 0x10000 + 0x3000 + 0x10 = 0x80113010.
  const UINT64 bus = (address >> 24) & 0xFF, dev = (address >> 16) & 0x1F, fn = (address >> 8) & 0x7;
  UINT64 reg = address & 0xFF;
  // A nonzero upper half replaces the low register byte and is not added to it. Its 12 bits reach
  // the whole 4 KB of a function's configuration space; zero there means the low byte counts.
  if ((address >> 32) != 0) reg = (address >> 32) & 0xFFF;
  return 0x80000000ull + (bus << 20) + (dev << 15) + (fn << 12) + reg;
}
EFI_STATUS EFIAPI PciRead(const EFI_PEI_SERVICES**, const EFI_PEI_PCI_CFG2_PPI*, EFI_PEI_PCI_CFG_PPI_WIDTH w, UINT64 a, VOID* b) {
  if (b == nullptr || w >= EfiPeiPciCfgWidthMaximum) return EFI_INVALID_PARAMETER;
  // The width value is the base-2 logarithm of the size, so 2 means 4 bytes.
  const UINT8 bytes = static_cast<UINT8>(1u << w);
  UINT64 v = MemRead(EcamAddress(a), bytes);
  std::memcpy(b, &v, bytes);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PciWrite(const EFI_PEI_SERVICES**, const EFI_PEI_PCI_CFG2_PPI*, EFI_PEI_PCI_CFG_PPI_WIDTH w, UINT64 a, VOID* b) {
  if (b == nullptr || w >= EfiPeiPciCfgWidthMaximum) return EFI_INVALID_PARAMETER;
  const UINT8 bytes = static_cast<UINT8>(1u << w);
  UINT64 v = 0;
  std::memcpy(&v, b, bytes);
  MemWrite(EcamAddress(a), bytes, v);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PciModify(const EFI_PEI_SERVICES**, const EFI_PEI_PCI_CFG2_PPI*, EFI_PEI_PCI_CFG_PPI_WIDTH w, UINT64 a, VOID* set, VOID* clear) {
  if (set == nullptr || clear == nullptr || w >= EfiPeiPciCfgWidthMaximum) return EFI_INVALID_PARAMETER;
  const UINT8 bytes = static_cast<UINT8>(1u << w);
  UINT64 s = 0, c = 0;
  std::memcpy(&s, set, bytes);
  std::memcpy(&c, clear, bytes);
  const UINT64 at = EcamAddress(a);
  // Clearing comes before setting, so a bit in both masks ends up set: 0x0F with clear 0x03 and
  // set 0x01 becomes 0x0D. The read and the write are two separate accesses.
  MemWrite(at, bytes, (MemRead(at, bytes) & ~c) | s);
  return EFI_SUCCESS;
}

// Read-only variable PPI over the variable store.
EFI_STATUS EFIAPI RoGetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*, const CHAR16* name, const EFI_GUID* guid, UINT32* attrs,
                                UINTN* size, VOID* data) {
  auto* store = Pei().Platform().variables;
  // A platform without a variable store answers as if the variable did not exist, so callers need
  // no extra case.
  if (store == nullptr) return EFI_NOT_FOUND;
  return store->GetVariable(name, guid, attrs, size, data);
}
EFI_STATUS EFIAPI RoNextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*, UINTN* size, CHAR16* name, EFI_GUID* guid) {
  auto* store = Pei().Platform().variables;
  if (store == nullptr) return EFI_NOT_FOUND;
  return store->GetNextVariableName(size, name, guid);
}

// The load-file PPI: where a file's PE image lies and where it starts.
EFI_STATUS EFIAPI LoadFilePpi(const EFI_PEI_LOAD_FILE_PPI*, EFI_PEI_FILE_HANDLE file, EFI_PHYSICAL_ADDRESS* image,
                              UINT64* size, EFI_PHYSICAL_ADDRESS* entry, UINT32* auth) {
  if (auth == nullptr) return EFI_INVALID_PARAMETER;
  *auth = 0;
  return Pei().LoadFile(file, image, size, entry);
}

// A volume-information PPI: the volume joins the core's list.
EFI_GUID gFvInfoGuid = EFI_PEI_FIRMWARE_VOLUME_INFO_PPI_GUID;
EFI_GUID gFvInfo2Guid = EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI_GUID;
EFI_STATUS EFIAPI FvInfoNotify(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID* ppi) {
  // Both forms begin alike: format, volume pointer, size.
  const auto* info = static_cast<const EFI_PEI_FIRMWARE_VOLUME_INFO_PPI*>(ppi);
  // FireNotify ignores the status returned here, so a PPI without a volume is passed over and the
  // install that announced it goes on.
  if (info == nullptr || info->FvInfo == nullptr) return EFI_SUCCESS;
  auto& core = Pei();
  // Volumes of another format are some other reader's business.
  if (!fv::IsFfsFileSystem(info->FvFormat)) return EFI_SUCCESS;
  // The PPI carries a pointer, but volumes are listed by physical address. While Dispatch runs,
  // AddVolume also queues the PEIMs of a new volume.
  const uint64_t base = core.Platform().memory->PointerToPhysical(info->FvInfo);
  core.AddVolume(base, info->FvInfoSize, "volume-information PPI");
  return EFI_SUCCESS;
}

// Everything the core installs itself lives in one block of RAM.
struct CoreBlock {
  // The PPI list and the PEIMs hold addresses inside this block, so it must not move. It has pages
  // of its own, outside the heap that DiscoverMemory relocates.
  EFI_PEI_SERVICES services;
  EFI_PEI_CPU_IO_PPI cpuIo;
  EFI_PEI_PCI_CFG2_PPI pciCfg;
  EFI_PEI_READ_ONLY_VARIABLE2_PPI variable;
  EFI_PEI_PPI_DESCRIPTOR variableDesc;
  EFI_PEI_PPI_DESCRIPTOR memoryDesc;
  PCD_PPI pcd;
  EFI_PEI_PCD_PPI piPcd;
  EFI_PEI_PPI_DESCRIPTOR pcdDescs[2];
  EFI_PEI_RSC_HANDLER_PPI rsc;
  EFI_PEI_STALL_PPI stall;
  EFI_PEI_RESET_PPI reset;
  EFI_PEI_RESET2_PPI reset2;
  EFI_PEI_PPI_DESCRIPTOR serviceDescs[4];
  EFI_PEI_LOAD_FILE_PPI loadFile;
  EFI_PEI_PPI_DESCRIPTOR loadFileDesc;
  EFI_PEI_NOTIFY_DESCRIPTOR fvInfoNotify[2];
};
EFI_GUID gStallGuid = EFI_PEI_STALL_PPI_GUID;
EFI_GUID gResetGuid = EFI_PEI_RESET_PPI_GUID;
EFI_GUID gReset2Guid = EFI_PEI_RESET2_PPI_GUID;

}  // namespace

// ---- Dependency expressions ----------------------------------------------------

Depex DepexAll(std::initializer_list<EFI_GUID> guids) {
  // Builds postfix order with an And after every GUID but the first: A, B, C becomes Push A, Push
  // B, And, Push C, And. An empty list gives an empty expression, which EvaluateDepex takes as
  // true.
  Depex d;
  bool first = true;
  for (const auto& g : guids) {
    d.push_back({DepexToken::Push, g});
    if (!first) d.push_back({DepexToken::And, {}});
    first = false;
  }
  return d;
}

// Same shape as DepexAll with Or in place of And. An empty list is true here as well, not false.
Depex DepexAny(std::initializer_list<EFI_GUID> guids) {
  Depex d;
  bool first = true;
  for (const auto& g : guids) {
    d.push_back({DepexToken::Push, g});
    if (!first) d.push_back({DepexToken::Or, {}});
    first = false;
  }
  return d;
}

// Evaluates the postfix tokens on a stack of booleans. With A present and B absent, Push A, Push
// B, Or leaves a single true. An operator that lacks operands makes the whole expression false, so
// a malformed one holds its PEIM back.
bool EvaluateDepex(const Depex& depex, const std::function<bool(const EFI_GUID&)>& present) {
  if (depex.empty()) return true;
  std::vector<bool> stack;
  for (const auto& t : depex) {
    switch (t.op) {
      case DepexToken::Push: stack.push_back(present(t.guid)); break;
      case DepexToken::True: stack.push_back(true); break;
      case DepexToken::False: stack.push_back(false); break;
      case DepexToken::Not:
        if (stack.empty()) return false;
        stack.back() = !stack.back();
        break;
      case DepexToken::And:
      case DepexToken::Or: {
        if (stack.size() < 2) return false;
        bool b = stack.back();
        stack.pop_back();
        bool a = stack.back();
        stack.back() = t.op == DepexToken::And ? (a && b) : (a || b);
        break;
      }
    }
  }
  // Exactly one value must remain; two pushes without an operator between them leave two and count
  // as false.
  return stack.size() == 1 && stack.back();
}

// Translates the section's opcodes into tokens. A failure returns a lone False token and not an
// empty expression, since EvaluateDepex treats empty as true and the PEIM would run
// unconditionally. The error string is written only on failure, so the caller passes it in empty
// and tests it afterwards.
Depex DepexFromBinary(std::span<const uint8_t> bytes, std::string* error) {
  std::string why;
  const auto ops = fv::DecodeDepex(bytes, &why);
  Depex d;
  if (ops.empty()) {
    *error = "dependency expression: " + why;
    return {{DepexToken::False, {}}};
  }
  for (const auto& op : ops) {
    switch (op.op) {
      case 0x02: d.push_back({DepexToken::Push, op.guid}); break;
      case 0x03: d.push_back({DepexToken::And, {}}); break;
      case 0x04: d.push_back({DepexToken::Or, {}}); break;
      case 0x05: d.push_back({DepexToken::Not, {}}); break;
      case 0x06: d.push_back({DepexToken::True, {}}); break;
      case 0x07: d.push_back({DepexToken::False, {}}); break;
      // The end opcode adds no token; the result is whatever is left on the stack.
      case 0x08: break;
      default:
        *error = "dependency expression uses BEFORE, AFTER or SOR, which this board's cores do not order by";
        return {{DepexToken::False, {}}};
    }
  }
  return d;
}

// ---- Core ----------------------------------------------------------------------

PeiCore* PeiCore::Active() { return gPei; }

// Prepares everything a PEIM can reach before one runs. The steps depend on each other: the heap
// needs the temporary RAM, and the core's PPIs need the heap, the block and the services pointer.
PeiCore::PeiCore(PeiPlatform platform, PeiConfig config) : platform_(std::move(platform)), config_(std::move(config)) {
  previous_ = gPei;
  gPei = this;
  // Temporary RAM for the heap and the core's own tables.
  tempSize_ = ALIGN_VALUE(config_.temporaryRamSize, EFI_PAGE_SIZE);
  uint64_t base = 0;
  // The last argument carries the highest allowed address in and the chosen address out. Setting
  // it to 0xFFFFFFFF within the call keeps temporary RAM below 4 GB.
  if (EFI_ERROR(platform_.pages->AllocatePages(board::kAllocateMaxAddress, board::kEfiBootServicesData,
                                               tempSize_ / EFI_PAGE_SIZE, &(base = 0xFFFFFFFF)))) {
    Stop("PEI core: no room for temporary RAM");
  }
  tempBase_ = base;
  CreateHeap(tempBase_, tempSize_);

  uint64_t coreAt = 0xFFFFFFFF;
  // Separate pages let this block outlive temporary RAM, which DiscoverMemory gives back.
  const UINTN corePages = EFI_SIZE_TO_PAGES(sizeof(CoreBlock));
  if (EFI_ERROR(platform_.pages->AllocatePages(board::kAllocateMaxAddress, board::kEfiBootServicesData, corePages, &coreAt))) {
    Stop("PEI core: no room for the services table");
  }
  corePages_.push_back({coreAt, corePages});
  auto* block = static_cast<CoreBlock*>(platform_.memory->PhysicalToPointer(coreAt, sizeof(CoreBlock)));
  // Members that are not filled in later stay null, such as the PCD tables when the platform has
  // no PCD database.
  std::memset(block, 0, sizeof *block);
  core_ = block;
  auto& s = block->services;
  s.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  s.Hdr.Revision = PEI_SERVICES_REVISION;
  s.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  s.InstallPpi = PsInstallPpi;
  s.ReInstallPpi = PsReInstallPpi;
  s.LocatePpi = PsLocatePpi;
  s.NotifyPpi = PsNotifyPpi;
  s.GetBootMode = PsGetBootMode;
  s.SetBootMode = PsSetBootMode;
  s.GetHobList = PsGetHobList;
  s.CreateHob = PsCreateHob;
  s.FfsFindNextVolume = PsFindNextVolume;
  s.FfsFindNextFile = PsFindNextFile;
  s.FfsFindSectionData = PsFindSectionData;
  s.InstallPeiMemory = PsInstallPeiMemory;
  s.AllocatePages = PsAllocatePages;
  s.AllocatePool = PsAllocatePool;
  s.CopyMem = PsCopyMem;
  s.SetMem = PsSetMem;
  s.ReportStatusCode = PsReportStatusCode;
  s.ResetSystem = PsResetSystem;
  s.CpuIo = &block->cpuIo;
  s.PciCfg = &block->pciCfg;
  s.FfsFindFileByName = PsFindFileByName;
  s.FfsGetFileInfo = PsGetFileInfo;
  s.FfsGetVolumeInfo = PsGetVolumeInfo;
  s.RegisterForShadow = PsRegisterForShadow;
  s.FindSectionData3 = PsFindSectionData3;
  s.FfsGetFileInfo2 = PsGetFileInfo2;
  s.ResetSystem2 = PsResetSystem2;
  s.FreePages = PsFreePages;
  auto& io = block->cpuIo;
  io.Mem.Read = CpuMemRead;
  io.Mem.Write = CpuMemWrite;
  io.Io.Read = CpuIoRead;
  io.Io.Write = CpuIoWrite;
  io.IoRead8 = CpuIoRead8;
  io.IoRead16 = CpuIoRead16;
  io.IoRead32 = CpuIoRead32;
  io.IoRead64 = CpuIoRead64;
  io.IoWrite8 = CpuIoWrite8;
  io.IoWrite16 = CpuIoWrite16;
  io.IoWrite32 = CpuIoWrite32;
  io.IoWrite64 = CpuIoWrite64;
  io.MemRead8 = CpuMemRead8;
  io.MemRead16 = CpuMemRead16;
  io.MemRead32 = CpuMemRead32;
  io.MemRead64 = CpuMemRead64;
  io.MemWrite8 = CpuMemWrite8;
  io.MemWrite16 = CpuMemWrite16;
  io.MemWrite32 = CpuMemWrite32;
  io.MemWrite64 = CpuMemWrite64;
  block->pciCfg.Read = PciRead;
  block->pciCfg.Write = PciWrite;
  block->pciCfg.Modify = PciModify;
  services_ = &s;
  // PEIMs and notify functions receive a pointer to the services pointer, so it is kept in a
  // member whose address stays valid for the life of the core.
  servicesPointer_ = services_;
  // Runs once the table is complete, because installing PPIs can call notify functions, and those
  // receive the services pointer.
  InstallCorePpis();
}

// The PEIMs are released while this core is still the active one, so a service call made during
// their teardown would still find it.
PeiCore::~PeiCore() {
  peims_.clear();
  if (gPei == this) gPei = previous_;
}

// Installs what the core itself offers, all of it stored in the CoreBlock because InstallPpi keeps
// addresses and not copies.
void PeiCore::InstallCorePpis() {
  auto* block = static_cast<CoreBlock*>(core_);
  block->variable.GetVariable = RoGetVariable;
  block->variable.NextVariableName = RoNextVariableName;
  // The variable PPI forms a list of its own, and its descriptor address is how
  // OffersReadOnlyVariable and WithdrawCoreVariablePpi recognise it later.
  block->variableDesc = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gReadOnlyVariableGuid,
                         &block->variable};
  InstallPpi(&block->variableDesc);
  block->rsc = {PsRscRegister, PsRscUnregister};
  block->stall = {1, StallPpi};
  block->reset = {PsResetSystem};
  block->reset2 = {PsResetSystem2};
  // InstallPpi reads on in memory until it meets the terminate flag, so a descriptor added to this
  // array must leave that flag on the last one alone.
  block->serviceDescs[0] = {EFI_PEI_PPI_DESCRIPTOR_PPI, &kPeiRscHandlerGuid, &block->rsc};
  block->serviceDescs[1] = {EFI_PEI_PPI_DESCRIPTOR_PPI, &gStallGuid, &block->stall};
  block->serviceDescs[2] = {EFI_PEI_PPI_DESCRIPTOR_PPI, &gResetGuid, &block->reset};
  block->serviceDescs[3] = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gReset2Guid, &block->reset2};
  InstallPpi(block->serviceDescs);
  block->loadFile.LoadFile = LoadFilePpi;
  static EFI_GUID loadFileGuid = EFI_PEI_LOAD_FILE_PPI_GUID;
  block->loadFileDesc = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &loadFileGuid, &block->loadFile};
  InstallPpi(&block->loadFileDesc);
  block->fvInfoNotify[0] = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &gFvInfoGuid, FvInfoNotify};
  block->fvInfoNotify[1] = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gFvInfo2Guid,
                            FvInfoNotify};
  // These are callback notifies, so a volume announced later is listed during the very InstallPpi
  // call that announces it.
  NotifyPpi(block->fvInfoNotify);
  if (platform_.pcd != nullptr) {
    // Both tables are filled from one database: the fill functions share a single pointer and drop
    // registered callbacks when it changes.
    FillPcdInterface(&block->pcd, platform_.pcd);
    FillPiPcdInterface(&block->piPcd, platform_.pcd);
    block->pcdDescs[0] = {EFI_PEI_PPI_DESCRIPTOR_PPI, &kPcdPpiGuid, &block->pcd};
    block->pcdDescs[1] = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kPiPcdPpiGuid, &block->piPcd};
    InstallPpi(block->pcdDescs);
  }
}

// The boot mode lives in the handoff table at the head of the HOB list, so it moves with the heap
// and needs no second copy.
EFI_BOOT_MODE PeiCore::BootMode() const { return Phit()->BootMode; }

EFI_STATUS PeiCore::SetBootMode(EFI_BOOT_MODE mode) {
  Phit()->BootMode = mode;
  return EFI_SUCCESS;
}

// Lays out an empty heap: handoff table, end marker, then free space up to the top. The size must
// cover at least the first two. HOBs then grow upward from the end marker.
void PeiCore::CreateHeap(EFI_PHYSICAL_ADDRESS base, UINT64 size) {
  heapBase_ = base;
  auto* bytes = static_cast<uint8_t*>(platform_.memory->PhysicalToPointer(base, size));
  std::memset(bytes, 0, size);
  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(bytes);
  phit->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  phit->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit->BootMode = config_.bootMode;
  phit->EfiMemoryTop = base + size;
  phit->EfiMemoryBottom = base;
  phit->EfiFreeMemoryTop = base + size;
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(bytes + sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  phit->EfiEndOfHobList = base + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  // Free space begins after the end marker, and CreateHob keeps this distance. With base 0x100000
  // the 0x38-byte handoff table puts the end marker at 0x100038 and free memory at 0x100040.
  phit->EfiFreeMemoryBottom = phit->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
  hobList_ = phit;
}

// Appends a HOB by overwriting the end marker and writing a new one behind it. Returns null, with
// the list unchanged, when the length is too short or too long or the heap is full.
void* PeiCore::CreateHob(UINT16 type, UINT16 length) {
  auto* phit = Phit();
  if (length < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
  // Rounding to 8 keeps the next header aligned: 0x1C becomes 0x20. The value is widened first so
  // that rounding 0xFFFF up does not wrap to zero.
  const UINT64 len = ALIGN_VALUE(static_cast<UINT64>(length), 8);
  // 0xFFF8 is the largest multiple of 8 a 16-bit length can hold; 0xFFF9 would round to 0x10000
  // and be stored as 0, which would trap list walks.
  if (len > 0xFFF8) return nullptr;
  // The end marker is already counted below EfiFreeMemoryBottom, so the list needs just len more
  // bytes.
  if (phit->EfiFreeMemoryTop - phit->EfiFreeMemoryBottom < len) return nullptr;
  auto* hob = static_cast<uint8_t*>(platform_.memory->PhysicalToPointer(phit->EfiEndOfHobList, len + 8));
  // Builders set the fields they care about; the rest and the alignment padding read as zero.
  std::memset(hob, 0, len);
  auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob);
  header->HobType = type;
  header->HobLength = static_cast<UINT16>(len);
  phit->EfiEndOfHobList += len;
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob + len);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  end->Reserved = 0;
  phit->EfiFreeMemoryBottom = phit->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
  return hob;
}

// Returns the data of the first HOB with this GUID. The span is empty when there is no match, when
// the list is null, and also when a matching HOB carries no data.
std::span<uint8_t> FindGuidHobData(void* hobList, const EFI_GUID& name) {
  for (auto* hob = static_cast<uint8_t*>(hobList); hob != nullptr;) {
    auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob);
    // A length below the header size ends the walk, since a length of zero would never advance.
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        std::memcmp(&reinterpret_cast<EFI_HOB_GUID_TYPE*>(hob)->Name, &name, sizeof name) == 0) {
      // The length is the rounded one, so the span may include padding: 20 bytes of data plus the
      // 24-byte header make 44, stored as 48, and the span is 24 bytes long.
      return {hob + sizeof(EFI_HOB_GUID_TYPE), header->HobLength - sizeof(EFI_HOB_GUID_TYPE)};
    }
    hob += header->HobLength;
  }
  return {};
}

void* PeiCore::BuildGuidHob(const EFI_GUID& guid, size_t dataLength) {
  // Checked before the cast to 16 bits, where a large sum would wrap and yield a HOB smaller than
  // its data.
  if (dataLength > 0xFFF8 - sizeof(EFI_HOB_GUID_TYPE)) return nullptr;
  auto* hob = static_cast<EFI_HOB_GUID_TYPE*>(
      CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(sizeof(EFI_HOB_GUID_TYPE) + dataLength)));
  if (hob == nullptr) return nullptr;
  hob->Name = guid;
  // Stepping one whole structure forward lands on the data, which CreateHob has zeroed. The
  // pointer goes stale when DiscoverMemory moves the heap.
  return hob + 1;
}

void PeiCore::BuildResourceDescriptorHob(EFI_RESOURCE_TYPE type, EFI_RESOURCE_ATTRIBUTE_TYPE attributes,
                                         EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  auto* hob = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(
      CreateHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)));
  // There is no result to report through, so a full heap stops the board instead of leaving DXE
  // with an incomplete memory description.
  if (hob == nullptr) Stop("PEI core: HOB heap full");
  hob->ResourceType = type;
  hob->ResourceAttribute = attributes;
  hob->PhysicalStart = base;
  hob->ResourceLength = length;
}

void PeiCore::BuildMemoryAllocationHob(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_MEMORY_TYPE type) {
  auto* hob = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(
      CreateHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION)));
  if (hob == nullptr) Stop("PEI core: HOB heap full");
  hob->AllocDescriptor.MemoryBaseAddress = base;
  hob->AllocDescriptor.MemoryLength = length;
  hob->AllocDescriptor.MemoryType = type;
}

// Describes the volume for readers of the HOB list only; ListVolume is what makes its files
// available to the services here.
void PeiCore::BuildFvHob(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  auto* hob = static_cast<EFI_HOB_FIRMWARE_VOLUME*>(CreateHob(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME)));
  if (hob == nullptr) Stop("PEI core: HOB heap full");
  hob->BaseAddress = base;
  hob->Length = length;
}

void PeiCore::BuildCpuHob(UINT8 memoryBits, UINT8 ioBits) {
  auto* hob = static_cast<EFI_HOB_CPU*>(CreateHob(EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU)));
  if (hob == nullptr) Stop("PEI core: HOB heap full");
  hob->SizeOfMemorySpace = memoryBits;
  hob->SizeOfIoSpace = ioBits;
}

// ---- Status codes ------------------------------------------------------------------

EFI_STATUS PeiCore::ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                     const EFI_GUID* caller, const EFI_STATUS_CODE_DATA* data) {
  // Recording comes before the re-entry check, so a report made by a listener is still recorded
  // even though no listener hears it.
  if (platform_.statusCodes != nullptr) {
    StatusCodeRecord r{Phase::Pei, type, value, instance, {}, {}};
    if (caller != nullptr) r.callerId = *caller;
    if (data != nullptr) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(data);
      // The data's own header states its extent: HeaderSize plus Size bytes are copied, so the
      // record does not depend on the caller's buffer.
      r.data.assign(bytes, bytes + data->HeaderSize + data->Size);
    }
    platform_.statusCodes->Report(std::move(r));
  }
  // A listener that reports again is not handed its own report back.
  if (inStatusCode_) return EFI_SUCCESS;
  inStatusCode_ = true;
  // The loop uses a copy because a listener may register or unregister during its call, which
  // would invalidate the iteration. One removed meanwhile is still called for this report.
  for (auto cb : std::vector<EFI_PEI_RSC_HANDLER_CALLBACK>(rsc_)) cb(Services(), type, value, instance, caller, data);
  inStatusCode_ = false;
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::RscRegister(EFI_PEI_RSC_HANDLER_CALLBACK cb) {
  if (cb == nullptr) return EFI_INVALID_PARAMETER;
  // Each function is listed once, so one unregister removes it completely.
  if (std::find(rsc_.begin(), rsc_.end(), cb) != rsc_.end()) return EFI_ALREADY_STARTED;
  rsc_.push_back(cb);
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::RscUnregister(EFI_PEI_RSC_HANDLER_CALLBACK cb) {
  auto it = std::find(rsc_.begin(), rsc_.end(), cb);
  if (cb == nullptr || it == rsc_.end()) return cb == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
  rsc_.erase(it);
  return EFI_SUCCESS;
}

// ---- PPIs ------------------------------------------------------------------------

bool PeiCore::OffersReadOnlyVariable() const {
  const auto* block = static_cast<const CoreBlock*>(core_);
  // Compares the descriptor's address and not its GUID, so a variable PPI installed by a PEIM does
  // not count as the core's own.
  return std::find(ppis_.begin(), ppis_.end(), &block->variableDesc) != ppis_.end();
}

void PeiCore::WithdrawCoreVariablePpi() {
  auto* block = static_cast<CoreBlock*>(core_);
  auto it = std::find(ppis_.begin(), ppis_.end(), &block->variableDesc);
  if (it == ppis_.end()) return;
  // dispatchedPpis_ says how many leading PPIs the dispatch notifies have met, so removing one of
  // those must lower it. With 5 met and entry 0 removed, the next new PPI lands at index 4, which
  // a count of 5 would skip.
  if (static_cast<size_t>(it - ppis_.begin()) < dispatchedPpis_) --dispatchedPpis_;
  ppis_.erase(it);
}

bool PeiCore::IsPpiPresent(const EFI_GUID& guid) const {
  for (auto* d : ppis_) {
    if (GuidEqual(*d->Guid, guid)) return true;
  }
  return false;
}

EFI_STATUS PeiCore::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  // Check the whole list before taking any of it.
  size_t count = 0;
  for (const auto* d = list;; ++d) {
    // The limit ends the walk through a list without a terminator: 256 descriptors are accepted,
    // and a 257th makes the list invalid.
    if (++count > kMaxDescriptors) return EFI_INVALID_PARAMETER;
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || d->Guid == nullptr) return EFI_INVALID_PARAMETER;
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
  }
  const size_t first = ppis_.size();
  // Addresses are stored, not copies, so the caller's descriptors must stay in place. The whole
  // list is entered before a callback runs, so a callback can already locate its later entries.
  for (size_t i = 0; i < count; ++i) ppis_.push_back(const_cast<EFI_PEI_PPI_DESCRIPTOR*>(&list[i]));
  // Starting at first limits the callbacks to the PPIs this call added.
  ProcessCallbacks(first, callbacks_);
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* oldPpi, const EFI_PEI_PPI_DESCRIPTOR* newPpi) {
  if (oldPpi == nullptr || newPpi == nullptr) return EFI_INVALID_PARAMETER;
  if ((newPpi->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || newPpi->Guid == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < ppis_.size(); ++i) {
    if (ppis_[i] != oldPpi) continue;
    // The new descriptor takes the old one's slot, so its instance number for LocatePpi does not
    // change.
    ppis_[i] = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(newPpi);
    // A notify may register further notifies, which would invalidate a loop over callbacks_
    // itself.
    for (auto* n : std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*>(callbacks_)) {
      if (GuidEqual(*n->Guid, *newPpi->Guid)) FireNotify(n, ppis_[i]);
    }
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PeiCore::LocatePpi(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** desc, void** ppi) {
  if (guid == nullptr || ppi == nullptr) return EFI_INVALID_PARAMETER;
  UINTN seen = 0;
  for (auto* d : ppis_) {
    if (!GuidEqual(*d->Guid, *guid)) continue;
    // Instances count matches in list order from zero: with the GUID at positions 1 and 4,
    // instance 1 is the one at position 4. The descriptor output is optional.
    if (seen++ == instance) {
      if (desc != nullptr) *desc = d;
      *ppi = d->Ppi;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Hands the notify function the PPI itself, not its descriptor. The function's status is ignored,
// so a failing notify does not stop the others.
void PeiCore::FireNotify(const EFI_PEI_NOTIFY_DESCRIPTOR* n, EFI_PEI_PPI_DESCRIPTOR* ppi) {
  n->Notify(const_cast<EFI_PEI_SERVICES**>(&servicesPointer_), const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(n), ppi->Ppi);
}

void PeiCore::ProcessCallbacks(size_t firstPpi, const std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*>& notifies) {
  // Notifies run inside the install, in registration order per PPI.
  const size_t last = ppis_.size();
  // PPIs installed by a notify get their callbacks from their own InstallPpi call, so the end is
  // fixed beforehand to keep them from being announced twice. The second test covers a list that
  // has shrunk meanwhile.
  for (size_t i = firstPpi; i < last && i < ppis_.size(); ++i) {
    auto* ppi = ppis_[i];
    // Copied because a notify can call NotifyPpi, which grows callbacks_ while this loop runs over
    // it.
    for (auto* n : std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*>(notifies)) {
      if (GuidEqual(*n->Guid, *ppi->Guid)) FireNotify(n, ppi);
    }
  }
}

EFI_STATUS PeiCore::NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  size_t count = 0;
  for (const auto* n = list;; ++n) {
    if (++count > kMaxDescriptors) return EFI_INVALID_PARAMETER;
    // At least one of the two notify types must be set. The whole list is checked before an entry
    // is registered, so a bad one leaves nothing behind.
    if ((n->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || n->Guid == nullptr || n->Notify == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if ((n->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
  }
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> newCallbacks;
  for (size_t i = 0; i < count; ++i) {
    const auto* n = &list[i];
    if ((n->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0) {
      callbacks_.push_back(n);
      // Gathers this call's callbacks apart, so that the replay over the PPIs already present does
      // not fire older callbacks again.
      newCallbacks.push_back(n);
    }
    // Dispatch notifies wait for ProcessDispatchNotifies, which CallPeim runs after a PEIM
    // returns. A descriptor with both flags goes on both lists.
    if ((n->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH) != 0) dispatchNotifies_.push_back(n);
  }
  // A callback for a PPI that is already there runs at once.
  ProcessCallbacks(0, newCallbacks);
  return EFI_SUCCESS;
}

void PeiCore::ProcessDispatchNotifies() {
  // New notifies meet every PPI; old notifies meet the PPIs installed since.
  // A notify may install more PPIs or register more notifies: repeat.
  for (int round = 0; round < 1000; ++round) {
    const size_t ppiCount = ppis_.size();
    const size_t notifyCount = dispatchNotifies_.size();
    if (ppiCount == dispatchedPpis_ && notifyCount == dispatchedNotifies_) return;
    const size_t oldPpis = dispatchedPpis_;
    const size_t oldNotifies = dispatchedNotifies_;
    // Both counts advance before a notify runs, so whatever the notifies add is new to the next
    // round.
    dispatchedPpis_ = ppiCount;
    dispatchedNotifies_ = notifyCount;
    for (size_t n = 0; n < notifyCount; ++n) {
      // Suppose 5 PPIs and 2 notifies have met and there are now 7 and 3: notifies 0 and 1 look at
      // PPIs 5 and 6, and notify 2 looks at all seven. No pair meets twice.
      const size_t from = n < oldNotifies ? oldPpis : 0;
      for (size_t p = from; p < ppiCount; ++p) {
        if (GuidEqual(*dispatchNotifies_[n]->Guid, *ppis_[p]->Guid)) FireNotify(dispatchNotifies_[n], ppis_[p]);
      }
    }
  }
  // Reached when 1000 rounds have not settled the lists, as when a notify reinstalls the PPI it
  // waits for each time.
  Stop("PEI core: dispatch notifications keep installing PPIs");
}

// ---- Memory ----------------------------------------------------------------------

EFI_STATUS PeiCore::InstallPeiMemory(EFI_PHYSICAL_ADDRESS begin, UINT64 length) {
  // The request is only noted here. Dispatch carries it out after the calling PEIM has returned,
  // since moving the heap during the call would leave the PEIM's own heap pointers stale.
  if (memoryDiscovered_ || memoryPending_) return EFI_ALREADY_STARTED;
  // At least 16 pages, or 64 KB, are required and the base must be page aligned. A base of zero
  // passes and lets DiscoverMemory choose the place.
  if (length < EFI_PAGE_SIZE * 16 || (begin & EFI_PAGE_MASK) != 0) return EFI_INVALID_PARAMETER;
  memoryPending_ = true;
  pendingBase_ = begin;
  pendingLength_ = length;
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::AllocatePages(EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || pages == 0) return EFI_INVALID_PARAMETER;
  // Conventional memory means free memory, so it cannot be the type of an allocation.
  if (type == EfiConventionalMemory || static_cast<uint32_t>(type) >= EfiMaxMemoryType) return EFI_INVALID_PARAMETER;
  uint64_t at = 0xFFFFFFFF;
  EFI_STATUS s = platform_.pages->AllocatePages(board::kAllocateMaxAddress, type, pages, &at);
  if (EFI_ERROR(s)) return EFI_OUT_OF_RESOURCES;
  *memory = at;
  // The HOB tells DXE that the pages are taken; FreePages later finds it by its base address.
  BuildMemoryAllocationHob(at, EFI_PAGES_TO_SIZE(static_cast<UINT64>(pages)), type);
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  EFI_STATUS s = platform_.pages->FreePages(memory, pages);
  if (EFI_ERROR(s)) return s;
  // The allocation HOB is retyped so DXE does not see it as allocated.
  for (auto* h = static_cast<uint8_t*>(hobList_);;) {
    auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(h);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    if (header->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
      auto* m = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION*>(h);
      // HOBs lie end to end, so one cannot be cut out; changing the type keeps the length that
      // leads to the next HOB.
      if (m->AllocDescriptor.MemoryBaseAddress == memory) header->HobType = EFI_HOB_TYPE_UNUSED;
    }
    h += header->HobLength;
  }
  return EFI_SUCCESS;
}

// Pool memory is the body of a HOB, so it uses up HOB heap and is not freed singly. When
// DiscoverMemory copies the heap the contents move along, but pointers a PEIM kept still name the
// old place.
EFI_STATUS PeiCore::AllocatePool(UINTN size, void** buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  *buffer = nullptr;
  // Keeps header plus data within the 16-bit HOB length, which leaves 0xFFF0 bytes at most. A size
  // of zero succeeds with a bare header.
  if (size > 0xFFF8 - sizeof(EFI_HOB_MEMORY_POOL)) return EFI_OUT_OF_RESOURCES;
  auto* hob = static_cast<EFI_HOB_MEMORY_POOL*>(
      CreateHob(EFI_HOB_TYPE_MEMORY_POOL, static_cast<UINT16>(sizeof(EFI_HOB_MEMORY_POOL) + size)));
  if (hob == nullptr) return EFI_OUT_OF_RESOURCES;
  *buffer = hob + 1;
  return EFI_SUCCESS;
}

// Splits RAM around SMRAM, leaving out empty pieces. With 0x10000000 bytes of RAM and 0x800000 of
// SMRAM at 0x0F800000, the result is 0 to 0x0F800000 and the reserved range; nothing lies above
// it. Without SMRAM, all RAM is one range.
std::vector<MemoryResource> DefaultMemoryResources(const board::MemoryMap& memory) {
  const uint64_t ram = memory.ram_size();
  const uint64_t smBase = memory.smram_base();
  const uint64_t smSize = memory.smram_size();
  if (smSize == 0) return {{0, ram}};
  std::vector<MemoryResource> out;
  if (smBase > 0) out.push_back({0, smBase});
  out.push_back({smBase, smSize, EFI_RESOURCE_MEMORY_RESERVED, 0x3C03});
  if (smBase + smSize < ram) out.push_back({smBase + smSize, ram - smBase - smSize});
  return out;
}

// Describes SMRAM as a single region whose CPU address equals its physical address.
void PeiCore::BuildSmramReserveHob(EFI_PHYSICAL_ADDRESS base, UINT64 size, UINT64 state) {
  auto* block = static_cast<SmramHobBlock*>(BuildGuidHob(kSmramReserveHobGuid, sizeof(SmramHobBlock)));
  if (block == nullptr) Stop("PEI core: HOB heap full");
  block->NumberOfSmmReservedRegions = 1;
  block->Descriptor[0].PhysicalStart = base;
  block->Descriptor[0].CpuStart = base;
  block->Descriptor[0].PhysicalSize = size;
  block->Descriptor[0].RegionState = state;
}

// Moves PEI from temporary to permanent RAM. The heap is copied and pointers into it adjusted
// before the old pages are released, and the HOBs for DXE are built before the memory PPI
// announces the change. PEIMs that asked for shadowing run last.
void PeiCore::DiscoverMemory(EFI_PHYSICAL_ADDRESS begin, UINT64 length) {
  // The permanent heap: the requested range, or one the core picks.
  uint64_t at = begin;
  const UINT64 pages = EFI_SIZE_TO_PAGES(length);
  // A nonzero base must be free exactly where asked. Zero means no preference and takes pages
  // below 4 GB.
  EFI_STATUS s = begin != 0
                     ? platform_.pages->AllocatePages(board::kAllocateAddress, board::kEfiBootServicesData, pages, &at)
                     : platform_.pages->AllocatePages(board::kAllocateMaxAddress, board::kEfiBootServicesData, pages,
                                                      &(at = 0xFFFFFFFF));
  if (EFI_ERROR(s)) Stop(begin != 0 ? "PEI core: permanent memory range is not free" : "PEI core: no room for permanent memory");
  auto* oldPhit = Phit();
  // Everything from the heap's start through the end marker is in use; the free space above it is
  // not copied.
  const UINT64 used = oldPhit->EfiFreeMemoryBottom - heapBase_;
  if (used > pages * EFI_PAGE_SIZE) Stop("PEI core: permanent memory smaller than the heap");
  auto* dst = static_cast<uint8_t*>(platform_.memory->PhysicalToPointer(at, pages * EFI_PAGE_SIZE));
  const auto* src = static_cast<const uint8_t*>(platform_.memory->PhysicalToPointer(heapBase_, used));
  std::memcpy(dst, src, used);
  // Signed, because the new heap may lie lower: from 0x07000000 to 0x00200000 the offset is
  // -0x06E00000.
  const INT64 offset = static_cast<INT64>(at) - static_cast<INT64>(heapBase_);
  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(dst);
  phit->EfiMemoryBottom = at;
  // The top comes from the new size and cannot be shifted like the list pointers, since the two
  // heaps differ in size.
  phit->EfiMemoryTop = at + pages * EFI_PAGE_SIZE;
  phit->EfiFreeMemoryTop = phit->EfiMemoryTop;
  phit->EfiEndOfHobList += offset;
  phit->EfiFreeMemoryBottom += offset;
  // From here on new HOBs go to the copy; one added to the old list would be lost.
  hobList_ = phit;

  // PPI descriptors and PPIs that lived in the heap move with it.
  auto* oldBytes = const_cast<uint8_t*>(src);
  // Shifts a pointer that lies in the old heap and returns others unchanged. It adds the physical
  // offset to a pointer, so it relies on board RAM being mapped contiguously.
  auto moved = [&](void* p) -> void* {
    auto* b = static_cast<uint8_t*>(p);
    if (b >= oldBytes && b < oldBytes + tempSize_) return b + offset;
    return p;
  };
  // A descriptor outside the heap may be read-only (a PEIM running in place
  // from flash): it is written only when its PPI moved.
  for (auto*& d : ppis_) {
    d = static_cast<EFI_PEI_PPI_DESCRIPTOR*>(moved(d));
    // d already names the moved descriptor, so an update goes to the copy in permanent RAM and not
    // to the heap about to be released.
    void* ppi = moved(d->Ppi);
    if (ppi != d->Ppi) d->Ppi = ppi;
  }
  // The notify lists hold descriptor addresses too, and a descriptor built in pool memory has
  // moved with the heap.
  for (auto*& n : callbacks_) n = static_cast<const EFI_PEI_NOTIFY_DESCRIPTOR*>(moved(const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(n)));
  for (auto*& n : dispatchNotifies_) n = static_cast<const EFI_PEI_NOTIFY_DESCRIPTOR*>(moved(const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(n)));
  // Poisoning must come before the pages are freed, as they may belong to another owner
  // afterwards.
  if (config_.poisonTemporaryRam) std::memset(oldBytes, kPoison, tempSize_);
  platform_.pages->FreePages(tempBase_, tempSize_ / EFI_PAGE_SIZE);
  heapBase_ = at;
  // Set before the PPI below runs its notifies, so that InstallPeiMemory called from one of them
  // answers EFI_ALREADY_STARTED.
  memoryDiscovered_ = true;
  memoryPending_ = false;
  result_.memoryDiscovered = true;

  // Describe memory for DXE, unless whoever installed it did.
  BuildMemoryAllocationHob(at, pages * EFI_PAGE_SIZE, EfiBootServicesData);
  // One resource descriptor is enough to count as a description; the core then adds none, so
  // ranges are not listed twice.
  bool described = false;
  for (auto* h = static_cast<uint8_t*>(hobList_);;) {
    auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(h);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength == 0) break;
    if (header->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) described = true;
    h += header->HobLength;
  }
  if (!described) {
    // A configured map takes precedence over the ranges derived from the board's RAM and SMRAM.
    for (const auto& r : config_.memoryMap.empty() ? DefaultMemoryResources(*platform_.memory) : config_.memoryMap) {
      BuildResourceDescriptorHob(r.type, r.attributes, r.base, r.length);
    }
  }
  const uint64_t smSize = platform_.memory->smram_size();
  // Skipped when the HOB is already in the list, so what a PEIM reported about SMRAM stands.
  if (config_.reserveSmram && smSize != 0 && FindGuidHobData(hobList_, kSmramReserveHobGuid).empty()) {
    BuildSmramReserveHob(platform_.memory->smram_base(), smSize, EFI_SMRAM_CLOSED | EFI_CACHEABLE);
  }
  auto* core = static_cast<CoreBlock*>(core_);
  // The PPI pointer is null because this PPI has no interface; its presence is the signal that
  // dependency expressions and notifies wait for.
  core->memoryDesc = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gMemoryDiscoveredGuid, nullptr};
  InstallPpi(&core->memoryDesc);

  // PEIMs that asked for it run again from memory, as fresh copies.
  for (auto& p : peims_) {
    // PEIMs first loaded after discovery already have inMemory set and need no second run.
    if (!p->shadowRequested || p->inMemory) continue;
    std::string error;
    auto fresh = platform_.loader->Load(p->item.name, platform_.variant, &error);
    if (!fresh) Stop("PEI core: cannot shadow " + error);
    // The first copy stays mapped: its PPIs and notifies are still listed.
    p->retired.push_back(std::move(p->module));
    p->module = std::move(fresh);
    // Set before the call, so that RegisterForShadow answers EFI_ALREADY_STARTED and the PEIM can
    // tell this is its second run.
    p->inMemory = true;
    result_.dispatched.push_back(p->item.name + " (shadow)");
    EFI_STATUS es = CallPeim(*p);
    if (EFI_ERROR(es)) result_.failed.push_back({p->item.name + " (shadow)", es});
  }
}

EFI_STATUS PeiCore::RegisterForShadow(EFI_PEI_FILE_HANDLE file) {
  for (auto& p : peims_) {
    // Accepts either handle CallPeim may have passed: the file header for a PEIM from a volume, or
    // the Peim object's address for one from the list.
    if (p.get() != file && (p->fileHandle == nullptr || p->fileHandle != file)) continue;
    if (p->inMemory || memoryDiscovered_) return EFI_ALREADY_STARTED;
    p->shadowRequested = true;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// ---- Firmware volumes --------------------------------------------------------------

void PeiCore::Problem(const std::string& text) { result_.problems.push_back(text); }

PeiCore::PeiVolume* PeiCore::ListVolume(EFI_PHYSICAL_ADDRESS base, UINT64 length, const std::string& name,
                                        std::string* problem) {
  // The base address identifies a volume. One that is already listed is returned as it stands,
  // with the new length and name ignored.
  for (auto& v : volumes_) {
    if (v->base == base) return v.get();
  }
  auto v = std::make_unique<PeiVolume>();
  *problem = OpenVolume(*platform_.memory, base, length, name, v.get());
  if (!problem->empty()) return nullptr;
  // A walk that ended early does not reject the volume: the files found before the damage stay
  // available, and the rest is reported.
  if (!v->walk.stop.empty()) {
    char where[32];
    std::snprintf(where, sizeof where, " at %08llX", static_cast<unsigned long long>(base));
    Problem(name + where + ": " + v->walk.stop + "; nothing behind it is found");
  }
  volumes_.push_back(std::move(v));
  return volumes_.back().get();
}

bool PeiCore::AddVolume(EFI_PHYSICAL_ADDRESS base, UINT64 length, const std::string& origin) {
  const size_t before = volumes_.size();
  std::string problem;
  PeiVolume* v = ListVolume(base, length, origin, &problem);
  if (v == nullptr) {
    Problem(problem + ": not used");
    return false;
  }
  // Queueing only a newly listed volume keeps its PEIMs from running twice. Outside Dispatch
  // pending_ is null, and the volume is just listed.
  if (volumes_.size() != before && pending_ != nullptr) QueueVolumePeims(*v, *pending_);
  return true;
}

std::string PeiCore::FileLabel(const PeiVolume& v, const fv::File& f) const {
  char where[32];
  std::snprintf(where, sizeof where, " at %08llX", static_cast<unsigned long long>(v.base + f.offset));
  const auto name = platform_.loader != nullptr ? platform_.loader->NameOfFile(f.name, platform_.variant) : std::nullopt;
  return v.name + ": file " + (name ? *name + " " : std::string()) + fv::GuidText(f.name) + where;
}

namespace {
// The IA32 PE32 (or TE) image a PEIM file must carry; empty when it is sound.
std::string PeimImageProblem(std::span<const uint8_t> image, bool te) {
  // Assembles little-endian values from bytes, so the image needs no alignment. There is no bounds
  // check here; each use must be preceded by a size test.
  auto get16 = [&](size_t at) { return static_cast<uint16_t>(image[at] | (image[at + 1] << 8)); };
  auto get32 = [&](size_t at) { return static_cast<uint32_t>(get16(at) | (static_cast<uint32_t>(get16(at + 2)) << 16)); };
  if (te) {
    // The TE header is 40 bytes long, with the machine type at offset 2.
    if (image.size() < 40 || image[0] != 'V' || image[1] != 'Z') return "TE image section holds no TE image";
    return get16(2) == 0x014C ? std::string() : "TE image is not an IA32 image";
  }
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return "PE32 image section holds no PE image";
  const uint32_t pe = get32(0x3C);
  // The 26 bytes are the 4-byte signature, the 20-byte file header and the 2-byte magic, the last
  // field read here. Testing pe against the size first keeps the subtraction from wrapping.
  if (pe > image.size() || image.size() - pe < 26 || get32(pe) != 0x00004550) return "PE32 image has no PE header";
  return get16(pe + 4) == 0x014C && get16(pe + 24) == 0x10B ? std::string() : "PE32 image is not an IA32 PE32 image";
}
}  // namespace

// Turns the PEIM files of one volume into queue entries. Each check drops a single file and goes
// on with the next, so damage in one does not hold back the others.
void PeiCore::QueueVolumePeims(const PeiVolume& v, std::vector<Peim*>& pending) {
  for (const auto& f : v.walk.files) {
    if (f.type != EFI_FV_FILETYPE_PEIM && f.type != EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER) continue;
    const std::string label = FileLabel(v, f);
    const auto name = platform_.loader->NameOfFile(f.name, platform_.variant);
    const std::string module = name ? *name : fv::GuidText(f.name);
    if (!f.usable()) {
      Problem(label + ": " + fv::Describe(f.problem) + ": skipped");
      Log(module, std::string("skipped: ") + fv::Describe(f.problem));
      continue;
    }
    if (!name) {
      const std::string key = fv::GuidText(f.name);
      // A file without a host image is reported once, even when several volumes contain it.
      if (std::find(unknownFiles_.begin(), unknownFiles_.end(), key) == unknownFiles_.end()) {
        unknownFiles_.push_back(key);
        Problem(label + ": no host image is registered under this file name: skipped");
        Log(module, "skipped: no host image for this file");
      }
      continue;
    }
    const auto data = std::span<const uint8_t>(v.bytes + f.dataOffset, f.dataSize);
    const fv::SectionWalk sections = fv::WalkSections(data);
    if (!sections.stop.empty()) {
      Problem(label + ": " + sections.stop + ": skipped");
      Log(module, "skipped: sections damaged");
      continue;
    }
    const fv::Section* image = fv::FindSection(sections, EFI_SECTION_PE32);
    // A PE32 section is preferred and TE is the fallback. te is also true when neither exists, and
    // the null image then gives the first problem text below.
    const bool te = image == nullptr;
    if (te) image = fv::FindSection(sections, EFI_SECTION_TE);
    const std::string imageProblem =
        image == nullptr ? "no PE32 or TE image section"
                         : PeimImageProblem(data.subspan(image->dataOffset(), image->dataSize()), te);
    if (!imageProblem.empty()) {
      Problem(label + ": " + imageProblem + ": skipped");
      Log(module, "skipped: " + imageProblem);
      continue;
    }
    Depex depex;
    // Without a dependency section the expression stays empty, so the PEIM is ready in the first
    // pass that reaches it.
    if (const fv::Section* d = fv::FindSection(sections, EFI_SECTION_PEI_DEPEX)) {
      std::string error;
      depex = DepexFromBinary(data.subspan(d->dataOffset(), d->dataSize()), &error);
      if (!error.empty()) {
        // The file is still queued with its False expression, so it appears in the result among
        // the PEIMs not dispatched.
        Problem(label + ": " + error + ": never dispatched");
      }
    }
    auto p = std::make_unique<Peim>();
    p->item = {*name, std::move(depex), f.name};
    // The file header's address becomes the PEIM's handle, which FileOfHandle can trace back to
    // the volume.
    p->fileHandle = v.bytes + f.offset;
    // A view into the volume, used for the size and checksum in the log. The code that runs is the
    // host image the loader finds by name.
    p->image = data.subspan(image->dataOffset(), image->dataSize());
    // The queue borrows the pointer, while peims_ owns the object to the end of the core, long
    // after it has left the queue.
    pending.push_back(p.get());
    peims_.push_back(std::move(p));
  }
}

// A volume handle is the address of the volume's first byte; other addresses inside the volume do
// not match.
const PeiCore::PeiVolume* PeiCore::VolumeOfHandle(EFI_PEI_FV_HANDLE handle) const {
  for (const auto& v : volumes_) {
    if (v->bytes == handle) return v.get();
  }
  return nullptr;
}

const fv::File* PeiCore::FileOfHandle(EFI_PEI_FILE_HANDLE handle, const PeiVolume** volume) const {
  const auto* p = static_cast<const uint8_t*>(handle);
  for (const auto& v : volumes_) {
    // The range test skips volumes that cannot hold the file. Within the right one the handle must
    // point exactly at a file's start.
    if (p < v->bytes || p >= v->bytes + v->header.length) continue;
    for (const auto& f : v->walk.files) {
      if (v->bytes + f.offset == p) {
        if (volume != nullptr) *volume = v.get();
        return &f;
      }
    }
  }
  return nullptr;
}

EFI_STATUS PeiCore::GetFileInfo(EFI_PEI_FILE_HANDLE file, EFI_FV_FILE_INFO* info) {
  if (info == nullptr || file == nullptr) return EFI_INVALID_PARAMETER;
  // A PEIM from the dispatch list has no file in a volume, and its handle is the Peim object
  // itself. It gets its name and type but no buffer.
  for (auto& p : peims_) {
    if (p.get() != file) continue;
    info->FileName = p->item.fileName;
    info->FileType = EFI_FV_FILETYPE_PEIM;
    info->FileAttributes = 0;
    info->Buffer = nullptr;
    info->BufferSize = 0;
    return EFI_SUCCESS;
  }
  const PeiVolume* v = nullptr;
  const fv::File* f = FileOfHandle(file, &v);
  if (f == nullptr) return EFI_INVALID_PARAMETER;
  static const uint8_t kAlignmentLog2[8] = {0, 4, 7, 9, 10, 12, 15, 16};
  info->FileName = f->name;
  info->FileType = f->type;
  // Bits 3 to 5 of the attributes select the alignment as a power of two: 0x18 gives index 3 and
  // the value 9, which is 512 bytes.
  info->FileAttributes = kAlignmentLog2[(f->attributes >> 3) & 7];
  if (f->attributes & FFS_ATTRIB_FIXED) info->FileAttributes |= EFI_FV_FILE_ATTRIB_FIXED;
  if (v->header.attributes & EFI_FVB2_MEMORY_MAPPED) info->FileAttributes |= EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
  info->Buffer = const_cast<uint8_t*>(v->bytes + f->dataOffset);
  info->BufferSize = f->dataSize;
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::FindNextVolume(UINTN instance, EFI_PEI_FV_HANDLE* volume) {
  if (volume == nullptr) return EFI_INVALID_PARAMETER;
  if (instance >= volumes_.size()) return EFI_NOT_FOUND;
  *volume = const_cast<uint8_t*>(volumes_[instance]->bytes);
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::FindNextFile(EFI_FV_FILETYPE type, EFI_PEI_FV_HANDLE volume, EFI_PEI_FILE_HANDLE* file) {
  if (file == nullptr) return EFI_INVALID_PARAMETER;
  const PeiVolume* v = VolumeOfHandle(volume);
  if (v == nullptr) return EFI_INVALID_PARAMETER;
  size_t from = 0;
  // A null file starts at the beginning; otherwise the search resumes after the given file, which
  // must belong to the same volume.
  if (*file != nullptr) {
    const PeiVolume* of = nullptr;
    const fv::File* f = FileOfHandle(*file, &of);
    if (f == nullptr || of != v) return EFI_INVALID_PARAMETER;
    // Both pointers are in the same file array, so their difference is the index: after file 2 the
    // search starts at 3.
    from = static_cast<size_t>(f - v->walk.files.data()) + 1;
  }
  for (size_t i = from; i < v->walk.files.size(); ++i) {
    const fv::File& f = v->walk.files[i];
    if (!f.usable()) continue;
    // Asking for all types leaves out pad files, but asking for the pad type by itself finds them.
    const bool match = type == EFI_FV_FILETYPE_ALL ? f.type != EFI_FV_FILETYPE_FFS_PAD : f.type == type;
    if (!match) continue;
    *file = const_cast<uint8_t*>(v->bytes + f.offset);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PeiCore::FindFileByName(const EFI_GUID* name, EFI_PEI_FV_HANDLE volume, EFI_PEI_FILE_HANDLE* file) {
  if (name == nullptr || file == nullptr || volume == nullptr) return EFI_INVALID_PARAMETER;
  const PeiVolume* v = VolumeOfHandle(volume);
  if (v == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto& f : v->walk.files) {
    if (f.usable() && GuidEqual(f.name, *name)) {
      *file = const_cast<uint8_t*>(v->bytes + f.offset);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PeiCore::FindSectionData(EFI_SECTION_TYPE type, UINTN instance, EFI_PEI_FILE_HANDLE file, VOID** data) {
  if (data == nullptr || file == nullptr) return EFI_INVALID_PARAMETER;
  const PeiVolume* v = nullptr;
  const fv::File* f = FileOfHandle(file, &v);
  // A PEIM from the dispatch list also ends here, since its handle belongs to no volume.
  if (f == nullptr) return EFI_NOT_FOUND;
  // Raw and pad files hold no sections.
  if (!f->usable() || f->type == EFI_FV_FILETYPE_RAW || f->type == EFI_FV_FILETYPE_FFS_PAD) return EFI_NOT_FOUND;
  const auto bytes = std::span<const uint8_t>(v->bytes + f->dataOffset, f->dataSize);
  // Sections are parsed anew for each call. The result points into the volume's bytes and not into
  // this local walk, so it stays valid after the return.
  const fv::SectionWalk sections = fv::WalkSections(bytes);
  const fv::Section* s = fv::FindSection(sections, type, instance);
  if (s == nullptr) return EFI_NOT_FOUND;
  *data = const_cast<uint8_t*>(bytes.data() + s->dataOffset());
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::GetVolumeInfo(EFI_PEI_FV_HANDLE volume, EFI_FV_INFO* info) {
  if (volume == nullptr || info == nullptr) return EFI_INVALID_PARAMETER;
  const PeiVolume* v = VolumeOfHandle(volume);
  if (v == nullptr) return EFI_INVALID_PARAMETER;
  info->FvAttributes = v->header.attributes;
  info->FvFormat = v->header.fileSystem;
  // A volume without a name reports an all-zero GUID.
  info->FvName = v->header.name ? *v->header.name : EFI_GUID{};
  info->FvStart = const_cast<uint8_t*>(v->bytes);
  info->FvSize = v->header.length;
  return EFI_SUCCESS;
}

// Reports where the image lies in its volume and where it starts; nothing is copied or relocated.
EFI_STATUS PeiCore::LoadFile(EFI_PEI_FILE_HANDLE file, EFI_PHYSICAL_ADDRESS* image, UINT64* size,
                             EFI_PHYSICAL_ADDRESS* entry) {
  if (file == nullptr || image == nullptr || size == nullptr || entry == nullptr) return EFI_INVALID_PARAMETER;
  const PeiVolume* v = nullptr;
  const fv::File* f = FileOfHandle(file, &v);
  if (f == nullptr) return EFI_INVALID_PARAMETER;
  if (!f->usable()) return EFI_VOLUME_CORRUPTED;
  if (f->type == EFI_FV_FILETYPE_RAW || f->type == EFI_FV_FILETYPE_FFS_PAD) return EFI_NOT_FOUND;
  const auto bytes = std::span<const uint8_t>(v->bytes + f->dataOffset, f->dataSize);
  const fv::SectionWalk sections = fv::WalkSections(bytes);
  const fv::Section* s = fv::FindSection(sections, EFI_SECTION_PE32);
  const bool te = s == nullptr;
  if (te) s = fv::FindSection(sections, EFI_SECTION_TE);
  if (s == nullptr) return EFI_NOT_FOUND;
  const auto pe = bytes.subspan(s->dataOffset(), s->dataSize());
  if (!PeimImageProblem(pe, te).empty()) return EFI_LOAD_ERROR;
  // Reads zero past the end, because PeimImageProblem has checked only the first fields of the
  // header.
  auto get32 = [&](size_t at) -> uint32_t {
    return at + 4 <= pe.size() ? static_cast<uint32_t>(pe[at] | (pe[at + 1] << 8) | (pe[at + 2] << 16) |
                                                       (static_cast<uint32_t>(pe[at + 3]) << 24))
                               : 0;
  };
  const EFI_PHYSICAL_ADDRESS at = v->base + f->dataOffset + s->dataOffset();
  *image = at;
  if (te) {
    // Addresses in a TE image still count the headers removed from it, while its own header takes
    // 40 bytes. For an image at 0xFFF00000 with entry 0x400 and 0x1B8 bytes stripped, the start is
    // 0xFFF00000 + 0x400 + 0x28 - 0x1B8 = 0xFFF00270.
    const uint32_t stripped = static_cast<uint32_t>(pe[6] | (pe[7] << 8));
    *size = pe.size();
    *entry = at + get32(8) + 40 - stripped;
  } else {
    const uint32_t header = get32(0x3C);
    // The optional header starts 24 bytes after the PE signature, with the entry point at 16 and
    // the image size at 56 within it. For a header at 0x80 these are 0xA8 and 0xD0. A size of zero
    // falls back to the section's length.
    const uint32_t sizeOfImage = get32(header + 24 + 56);
    *size = sizeOfImage != 0 ? sizeOfImage : pe.size();
    *entry = at + get32(header + 24 + 16);
  }
  return EFI_SUCCESS;
}

// ---- Dispatch ---------------------------------------------------------------------

EFI_STATUS PeiCore::CallPeim(Peim& peim) {
  // The current PEIM is saved and put back, so a nested call leaves the outer one current again.
  Peim* outer = current_;
  current_ = &peim;
  // A PEIM from the flash gets its file header as its handle.
  void* handle = peim.fileHandle != nullptr ? const_cast<void*>(peim.fileHandle) : static_cast<void*>(&peim);
  EFI_STATUS s = peim.module->Call(handle, Services());
  current_ = outer;
  // Dispatch notifies run after the PEIM has returned, so the PPIs they install are present when
  // the next dependency expression is evaluated.
  ProcessDispatchNotifies();
  return s;
}

PeiResult PeiCore::Dispatch(const std::vector<PeimItem>& list) {
  // Only the result starts afresh. PPIs, volumes, PEIMs and the memory state carry over, so a
  // second call continues from where the first ended.
  result_ = PeiResult{};
  result_.memoryDiscovered = memoryDiscovered_;
  std::vector<Peim*> pending;
  pending_ = &pending;
  // Clears pending_ on every way out, including the exception thrown by Stop, because it points to
  // a local vector.
  struct Unset {
    std::vector<Peim*>** p;
    ~Unset() { *p = nullptr; }
  } unset{&pending_};
  for (const auto& item : list) {
    auto p = std::make_unique<Peim>();
    p->item = item;
    pending.push_back(p.get());
    peims_.push_back(std::move(p));
  }
  // The CPU HOB and the configured volumes belong to the first call alone; a repeat would
  // duplicate their HOBs.
  if (!started_) {
    started_ = true;
    BuildCpuHob(config_.cpuMemorySpaceBits, config_.cpuIoSpaceBits);
    if (config_.bootFirmwareVolume) {
      std::string problem;
      PeiVolume* bfv = ListVolume(config_.bootFirmwareVolume->base, 0, config_.bootFirmwareVolume->name, &problem);
      // PEI cannot go on without its boot volume, whereas a failure to open one of the others
      // below leaves the rest usable.
      if (bfv == nullptr) Stop("PEI core: boot firmware volume " + problem);
      BuildFvHob(bfv->base, bfv->header.length);
    }
    for (const auto& fv : config_.firmwareVolumes) {
      BuildFvHob(fv.first, fv.second);
      std::string problem;
      if (ListVolume(fv.first, fv.second, "volume", &problem) == nullptr && config_.bootFirmwareVolume) {
        Problem(problem);
      }
    }
    // PEIMs are taken from the volumes only when a boot volume is configured. Without one the
    // other volumes are still listed for the file services, and the caller's list supplies the
    // PEIMs.
    if (config_.bootFirmwareVolume) {
      for (size_t i = 0; i < volumes_.size(); ++i) QueueVolumePeims(*volumes_[i], pending);
    }
  }
  // The firmware's variable reader replaces the core's own read-only
  // variable PPI, whether the reader comes from the flash or the list.
  const bool hasReader = std::any_of(pending.begin(), pending.end(), [](const Peim* p) {
    return p->item.name == kVariableReaderPeim || GuidEqual(p->item.fileName, kVariableReaderFileName);
  });
  // Withdrawn before the first pass, so that a PEIM depending on the variable PPI waits for the
  // reader instead of starting with the core's version.
  if (hasReader) WithdrawCoreVariablePpi();
  auto present = [this](const EFI_GUID& g) { return IsPpiPresent(g); };
  auto discover = [&](EFI_PHYSICAL_ADDRESS base, UINT64 length) { DiscoverMemory(base, length); };
  // Passes repeat until one runs nothing. If A needs a PPI that B installs and A comes first, the
  // first pass skips A and runs B, and the second runs A.
  while (true) {
    bool progress = false;
    for (size_t i = 0; i < pending.size();) {
      Peim* p = pending[i];
      if (!EvaluateDepex(p->item.depex, present)) {
        ++i;
        continue;
      }
      // Removed before it runs, since the call may append PEIMs to the queue. The index stays put
      // because the next entry has moved into this place.
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      std::string error;
      p->module = platform_.loader->Load(p->item.name, platform_.variant, &error);
      // A PEIM that cannot be loaded is dropped for good and does not count as progress.
      if (!p->module) {
        result_.failed.push_back({p->item.name, EFI_NOT_FOUND});
        Log(p->item.name, "skipped: " + error);
        continue;
      }
      // A PEIM loaded after discovery is already in permanent memory and is refused shadowing.
      p->inMemory = memoryDiscovered_;
      result_.dispatched.push_back(p->item.name);
      EFI_STATUS s = CallPeim(*p);
      if (EFI_ERROR(s)) result_.failed.push_back({p->item.name, s});
      Log(p->item.name, StatusText(s));
      if (!p->image.empty()) {
        result_.log.back().imageSize = p->image.size();
        result_.log.back().imageCrc = Crc32(p->image.data(), p->image.size());
      }
      progress = true;
      // The PEIM that asked for memory has returned, so the heap can move now. Later PEIMs in this
      // same pass already see permanent memory.
      if (memoryPending_) discover(pendingBase_, pendingLength_);
      if (!memoryDiscovered_ && config_.discovery == PeiConfig::Discovery::AfterPeim && p->item.name == config_.discoverAfter) {
        discover(0, config_.permanentMemorySize);
      }
      // A PEIM may have published volumes: their PEIMs are queued at the
      // end and met later in this pass.
    }
    if (progress) continue;
    if (!memoryDiscovered_ && stallHook_) {
      // Taken out of the member before the call, so the hook runs once even if the queue stalls
      // again.
      auto hook = std::move(stallHook_);
      stallHook_ = nullptr;
      hook();
      if (memoryPending_) {
        discover(pendingBase_, pendingLength_);
        continue;
      }
    }
    // Discovery installs the memory PPI, so PEIMs that wait for it get another pass. This cannot
    // repeat, because memoryDiscovered_ is then set.
    if (!memoryDiscovered_ && config_.discovery == PeiConfig::Discovery::WhenStalled) {
      discover(0, config_.permanentMemorySize);
      continue;
    }
    // Recovery: once memory is there, the recovery module loads the capsule
    // and describes its volumes with volume HOBs; their PEIMs run next.
    if (memoryDiscovered_ && !recoveryTried_ && BootMode() == BOOT_IN_RECOVERY_MODE) {
      // Set before the attempt, so recovery is tried once whatever its outcome.
      recoveryTried_ = true;
      static EFI_GUID recoveryGuid = EFI_PEI_RECOVERY_MODULE_PPI_GUID;
      void* ppi = nullptr;
      if (EFI_ERROR(LocatePpi(&recoveryGuid, 0, nullptr, &ppi)) || ppi == nullptr) {
        Problem("recovery boot mode, but no recovery module: no capsule loaded");
        break;
      }
      auto* module = static_cast<EFI_PEI_RECOVERY_MODULE_PPI*>(ppi);
      const EFI_STATUS s = module->LoadRecoveryCapsule(const_cast<EFI_PEI_SERVICES**>(Services()), module);
      Log("recovery capsule", StatusText(s));
      if (EFI_ERROR(s)) {
        Problem("the recovery module did not load a capsule (" + StatusText(s) + ")");
        break;
      }
      const size_t before = pending.size();
      for (auto* h = static_cast<uint8_t*>(hobList_);;) {
        auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(h);
        if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength == 0) break;
        if (header->HobType == EFI_HOB_TYPE_FV) {
          auto* fvHob = reinterpret_cast<EFI_HOB_FIRMWARE_VOLUME*>(h);
          // The list also holds the HOBs of volumes known from the start; AddVolume recognises
          // these by their base and queues nothing for them.
          AddVolume(fvHob->BaseAddress, fvHob->Length, "recovery capsule volume");
        }
        h += header->HobLength;
      }
      // Another pass is needed only if the capsule brought new PEIMs.
      if (pending.size() != before) continue;
    }
    break;
  }
  // What is left had dependencies that were not met when the last pass ended.
  for (auto* p : pending) {
    result_.notDispatched.push_back(p->item.name);
    Log(p->item.name, "not dispatched: dependencies never met");
  }
  result_.hobList = hobList_;
  return result_;
}

}  // namespace cores
