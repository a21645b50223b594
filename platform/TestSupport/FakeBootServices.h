// Minimal UEFI system table for unit tests of DXE code: pool and page
// allocation out of the FakeHostBridge arena (so PointerToPhysical works on
// every buffer), a small protocol database (Install/Uninstall/Handle/Locate
// protocol), a loaded-image protocol on the image handle, and Stall on the
// fake clock, and a memory map of the arena (page allocations with their
// types, the rest conventional memory). Every other member is NULL (a test
// that needs one sets it).
//
//   FakeHostBridge   Bridge;
//   FakeBootServices Services (Bridge);
//   UefiBootServicesTableLibConstructor (Services.ImageHandle (), Services.SystemTable ());
#ifndef PLATFORM_TEST_SUPPORT_FAKE_BOOT_SERVICES_H_
#define PLATFORM_TEST_SUPPORT_FAKE_BOOT_SERVICES_H_

#include "FakeHostBridge.h"

#include <Uefi.h>
#include <Protocol/LoadedImage.h>

#include <map>
#include <vector>

class FakeBootServices {
 public:
  explicit FakeBootServices (FakeHostBridge &Bridge);
  ~FakeBootServices ();
  FakeBootServices (const FakeBootServices &)            = delete;
  FakeBootServices &operator= (const FakeBootServices &) = delete;

  EFI_SYSTEM_TABLE           *SystemTable () { return &SystemTable_; }
  EFI_BOOT_SERVICES          *BootServices () { return &BootServices_; }
  EFI_RUNTIME_SERVICES       *RuntimeServices () { return &RuntimeServices_; }
  EFI_HANDLE                 ImageHandle () { return &ImageHandleStorage_; }
  EFI_LOADED_IMAGE_PROTOCOL  *LoadedImage () { return &LoadedImage_; }

  size_t   LivePoolAllocations () const { return Pool_.size (); }
  size_t   LivePageAllocations () const { return Pages_.size (); }
  uint64_t FailAllocationsAfter = UINT64_MAX;   // count of allocations that succeed

 private:
  static FakeBootServices *Current ();
  uint64_t Reserve (uint64_t Size, uint64_t Alignment, uint64_t Below);
  static EFI_STATUS EFIAPI AllocatePages (EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
  static EFI_STATUS EFIAPI FreePages (EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  static EFI_STATUS EFIAPI GetMemoryMap (UINTN *MapSize, EFI_MEMORY_DESCRIPTOR *Map, UINTN *MapKey, UINTN *DescriptorSize, UINT32 *DescriptorVersion);
  static EFI_STATUS EFIAPI AllocatePool (EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  static EFI_STATUS EFIAPI FreePool (VOID *Buffer);
  static EFI_STATUS EFIAPI InstallProtocolInterface (EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  static EFI_STATUS EFIAPI UninstallProtocolInterface (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface);
  static EFI_STATUS EFIAPI HandleProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
  static EFI_STATUS EFIAPI LocateProtocol (EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  static EFI_STATUS EFIAPI Stall (UINTN Microseconds);

  struct Installed {
    EFI_HANDLE Handle;
    EFI_GUID   Protocol;
    VOID       *Interface;
  };

  FakeHostBridge               &Bridge_;
  EFI_SYSTEM_TABLE             SystemTable_{};
  EFI_BOOT_SERVICES            BootServices_{};
  EFI_RUNTIME_SERVICES         RuntimeServices_{};
  EFI_LOADED_IMAGE_PROTOCOL    LoadedImage_{};
  uint64_t                     ImageHandleStorage_ = 0;
  std::vector<uint64_t>        HandleStorage_;
  std::map<uint64_t, uint64_t> Used_;    // address -> size (pages and pool)
  std::map<uint64_t, uint64_t> Pool_;
  std::map<uint64_t, uint64_t> Pages_;
  std::map<uint64_t, uint32_t> PageTypes_;   // page allocation -> memory type
  std::vector<Installed>       Protocols_;
  uint64_t                     Allocations_ = 0;
};

#endif  // PLATFORM_TEST_SUPPORT_FAKE_BOOT_SERVICES_H_
