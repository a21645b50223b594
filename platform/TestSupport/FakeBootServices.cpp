/*
 * Serves UEFI boot service calls from a FakeHostBridge arena, so DXE code can allocate memory,
 * look up protocols and stall inside a test process. The service functions are static because
 * their table entries carry no object pointer; each finds the live instance through Current().
 * Page and pool requests both pass through Reserve, which records address ranges in Used_, while
 * Pages_ and Pool_ remember which kind a range is, so that the matching free function releases it.
 * The bridge is held by reference and must stay alive while services are called.
 */
#include "FakeBootServices.h"

#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

FakeBootServices *gCurrentServices = nullptr;

bool SameGuid (const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp (&A, &B, sizeof (EFI_GUID)) == 0; }

}  // namespace

FakeBootServices::FakeBootServices (FakeHostBridge &Bridge) : Bridge_ (Bridge)
{
  // Checked before registering: a throwing constructor never runs the destructor, so the first
  // instance stays registered.
  if (gCurrentServices != nullptr) {
    throw std::logic_error ("FakeBootServices: only one may be alive at a time");
  }
  gCurrentServices = this;

  BootServices_.Hdr.Signature              = EFI_BOOT_SERVICES_SIGNATURE;
  BootServices_.Hdr.Revision               = EFI_BOOT_SERVICES_REVISION;
  BootServices_.Hdr.HeaderSize             = sizeof (EFI_BOOT_SERVICES);
  BootServices_.AllocatePages              = AllocatePages;
  BootServices_.FreePages                  = FreePages;
  BootServices_.GetMemoryMap               = GetMemoryMap;
  BootServices_.AllocatePool               = AllocatePool;
  BootServices_.FreePool                   = FreePool;
  BootServices_.InstallProtocolInterface   = InstallProtocolInterface;
  BootServices_.UninstallProtocolInterface = UninstallProtocolInterface;
  BootServices_.HandleProtocol             = HandleProtocol;
  BootServices_.LocateProtocol             = LocateProtocol;
  BootServices_.Stall                      = Stall;

  RuntimeServices_.Hdr.Signature  = EFI_RUNTIME_SERVICES_SIGNATURE;
  RuntimeServices_.Hdr.HeaderSize = sizeof (EFI_RUNTIME_SERVICES);

  SystemTable_.Hdr.Signature    = EFI_SYSTEM_TABLE_SIGNATURE;
  SystemTable_.Hdr.Revision     = EFI_SYSTEM_TABLE_REVISION;
  SystemTable_.Hdr.HeaderSize   = sizeof (EFI_SYSTEM_TABLE);
  SystemTable_.BootServices     = &BootServices_;
  SystemTable_.RuntimeServices  = &RuntimeServices_;

  LoadedImage_.Revision    = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  LoadedImage_.SystemTable = &SystemTable_;
  // The handle is the address of a member, so HandleProtocol on it returns LoadedImage_ as for a
  // really loaded image.
  Protocols_.push_back ({ ImageHandle (), gEfiLoadedImageProtocolGuid, &LoadedImage_ });
  // New handles are addresses of elements in this vector, so its storage must not move once one is
  // given out.
  HandleStorage_.reserve (64);
}

FakeBootServices::~FakeBootServices () { gCurrentServices = nullptr; }

// Throws instead of returning null, which is why the service functions use the result unchecked.
FakeBootServices *FakeBootServices::Current ()
{
  if (gCurrentServices == nullptr) {
    throw std::logic_error ("FakeBootServices: called after the fake was destroyed");
  }
  return gCurrentServices;
}

// First-fit search: Used_ is sorted by address, so the lowest fitting gap wins. Returns 0 on
// failure, and Alignment must be a power of two. With 16 bytes in use at 0x100000, a page request
// moves from 0x100000 to 0x101000.
uint64_t FakeBootServices::Reserve (uint64_t Size, uint64_t Alignment, uint64_t Below)
{
  // Allocations_ counts successes and is not lowered by a free. A limit of 2 therefore fails the
  // third request even if the first block was released.
  if ((Size == 0) || (Allocations_ >= FailAllocationsAfter)) {
    return 0;
  }
  uint64_t  Candidate = (Bridge_.ArenaBase () + Alignment - 1) & ~(Alignment - 1);
  uint64_t  End       = Bridge_.ArenaBase () + Bridge_.ArenaSize ();
  for (const auto &[Address, Length] : Used_) {
    // The gap before this range is large enough, and the remaining ranges lie higher still.
    if (Candidate + Size <= Address) {
      break;
    }
    // A range that ends at or below the candidate, skipped over by rounding up, must not pull the
    // candidate back down.
    if (Address + Length > Candidate) {
      Candidate = (Address + Length + Alignment - 1) & ~(Alignment - 1);
    }
  }
  // Below is the highest address the last byte may have: with 0x1FFFFF, a single page can start no
  // higher than 0x1FF000. The candidate is the lowest fit, so a later one could not pass either.
  if ((Candidate + Size > End) || (Candidate + Size - 1 > Below)) {
    return 0;
  }
  Used_[Candidate] = Size;
  Allocations_++;
  return Candidate;
}

EFI_STATUS EFIAPI FakeBootServices::AllocatePages (EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory)
{
  auto  *Self = Current ();
  // AllocateAddress gives EFI_UNSUPPORTED even when another argument is also bad.
  if ((Memory == nullptr) || (Pages == 0) || (Type == AllocateAddress)) {
    return (Type == AllocateAddress) ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
  }
  // Memory is an input for AllocateMaxAddress only; for other types its old content is ignored.
  uint64_t  Below   = (Type == AllocateMaxAddress) ? *Memory : UINT64_MAX;
  uint64_t  Address = Self->Reserve (uint64_t (Pages) * EFI_PAGE_SIZE, EFI_PAGE_SIZE, Below);
  if (Address == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Pages_ and PageTypes_ use the same key as Used_; FreePages and GetMemoryMap depend on the
  // three staying in step.
  Self->Pages_[Address]     = uint64_t (Pages) * EFI_PAGE_SIZE;
  Self->PageTypes_[Address] = uint32_t (MemoryType);
  *Memory = Address;
  return EFI_SUCCESS;
}

// Finds the one allocation that contains the whole range, drops its records and puts back what
// remains on either side. Freeing the middle of three pages at 0x100000 leaves one page at
// 0x100000 and one at 0x102000. A range that spans two allocations is not found, even if they
// touch.
EFI_STATUS EFIAPI FakeBootServices::FreePages (EFI_PHYSICAL_ADDRESS Memory, UINTN Pages)
{
  auto  *Self = Current ();
  // Frees whole pages, also the head or tail of a larger page allocation.
  for (auto It = Self->Pages_.begin (); It != Self->Pages_.end (); ++It) {
    uint64_t  Start = It->first;
    uint64_t  Size  = It->second;
    uint64_t  Want  = uint64_t (Pages) * EFI_PAGE_SIZE;
    if ((Memory < Start) || (Memory + Want > Start + Size)) {
      continue;
    }
    uint32_t  MemoryType = Self->PageTypes_[Start];
    // The erase invalidates It, so start, size and type were copied first, and the function
    // returns without advancing the loop.
    Self->Pages_.erase (It);
    Self->Used_.erase (Start);
    Self->PageTypes_.erase (Start);
    if (Memory > Start) {
      Self->Pages_[Start]     = Memory - Start;
      Self->Used_[Start]      = Memory - Start;
      Self->PageTypes_[Start] = MemoryType;
    }
    if (Memory + Want < Start + Size) {
      Self->Pages_[Memory + Want]     = Start + Size - Memory - Want;
      Self->Used_[Memory + Want]      = Start + Size - Memory - Want;
      Self->PageTypes_[Memory + Want] = MemoryType;
    }
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FakeBootServices::GetMemoryMap (UINTN *MapSize, EFI_MEMORY_DESCRIPTOR *Map, UINTN *MapKey, UINTN *DescriptorSize, UINT32 *DescriptorVersion)
{
  auto  *Self = Current ();
  if (MapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The arena in page-aligned pieces: page allocations with their types, the
  // gaps between them conventional memory.
  std::vector<EFI_MEMORY_DESCRIPTOR>  Out;
  auto  Add = [&Out] (uint64_t Start, uint64_t End, uint32_t Type) {
    // Drops empty gaps, so touching allocations get no zero-page descriptor between them.
    if (End > Start) {
      EFI_MEMORY_DESCRIPTOR  D{};
      D.Type          = Type;
      D.PhysicalStart = Start;
      D.NumberOfPages = (End - Start) / EFI_PAGE_SIZE;
      D.Attribute     = EFI_MEMORY_WB;
      Out.push_back (D);
    }
  };
  // Base rounds up and End rounds down, so partial pages at the arena's edges stay out of the map.
  const uint64_t  Base = (Self->Bridge_.ArenaBase () + EFI_PAGE_SIZE - 1) & ~uint64_t (EFI_PAGE_SIZE - 1);
  const uint64_t  End  = (Self->Bridge_.ArenaBase () + Self->Bridge_.ArenaSize ()) & ~uint64_t (EFI_PAGE_SIZE - 1);
  uint64_t        Cursor = Base;
  // The map iterates by rising address, so Cursor marks the end of what is already described. Pool
  // blocks are not in Pages_ and count as conventional memory.
  for (const auto &[Address, Size] : Self->Pages_) {
    Add (Cursor, Address, EfiConventionalMemory);
    Add (Address, Address + Size, Self->PageTypes_[Address]);
    Cursor = Address + Size;
  }
  Add (Cursor, End, EfiConventionalMemory);

  const UINTN  Need = Out.size () * sizeof (EFI_MEMORY_DESCRIPTOR);
  // Filled in before the size check, so a first call with a size of 0 learns the descriptor layout
  // along with the needed size.
  if (DescriptorSize != nullptr) {
    *DescriptorSize = sizeof (EFI_MEMORY_DESCRIPTOR);
  }
  if (DescriptorVersion != nullptr) {
    *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  }
  if (*MapSize < Need) {
    *MapSize = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Map == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy (Map, Out.data (), Need);
  *MapSize = Need;
  // The count grows with each successful page or pool request, so keys taken before and after one
  // differ.
  if (MapKey != nullptr) {
    *MapKey = Self->Allocations_;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeBootServices::AllocatePool (EFI_MEMORY_TYPE /*PoolType*/, UINTN Size, VOID **Buffer)
{
  auto  *Self = Current ();
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Reserve refuses size 0, so an empty request occupies one byte and still gets its own address.
  uint64_t  Address = Self->Reserve (Size == 0 ? 1 : Size, 8, UINT64_MAX);
  if (Address == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  Self->Pool_[Address] = Size;
  *Buffer = Self->Bridge_.At (Address, Size == 0 ? 1 : Size);
  return EFI_SUCCESS;
}

// AddressOf throws for a pointer outside the arena, null included. A pointer inside it that does
// not start a live pool block, such as a page allocation, gets EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI FakeBootServices::FreePool (VOID *Buffer)
{
  auto      *Self   = Current ();
  uint64_t  Address = Self->Bridge_.AddressOf (Buffer);
  if (Self->Pool_.erase (Address) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  Self->Used_.erase (Address);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeBootServices::InstallProtocolInterface (EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE, VOID *Interface)
{
  auto  *Self = Current ();
  if ((Handle == nullptr) || (Protocol == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // A null handle asks for a new one. When the reserved storage is full the call fails, since
  // growing it would invalidate the handles already given out.
  if (*Handle == nullptr) {
    if (Self->HandleStorage_.size () == Self->HandleStorage_.capacity ()) {
      return EFI_OUT_OF_RESOURCES;
    }
    Self->HandleStorage_.push_back (0);
    *Handle = &Self->HandleStorage_.back ();
  }
  // A handle carries at most one interface per GUID.
  for (const auto &Entry : Self->Protocols_) {
    if ((Entry.Handle == *Handle) && SameGuid (Entry.Protocol, *Protocol)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  Self->Protocols_.push_back ({ *Handle, *Protocol, Interface });
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeBootServices::UninstallProtocolInterface (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface)
{
  auto  *Self = Current ();
  for (auto It = Self->Protocols_.begin (); It != Self->Protocols_.end (); ++It) {
    // The interface pointer must match too, so a caller cannot remove an entry by handle and GUID
    // alone.
    if ((It->Handle == Handle) && SameGuid (It->Protocol, *Protocol) && (It->Interface == Interface)) {
      Self->Protocols_.erase (It);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FakeBootServices::HandleProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface)
{
  auto  *Self = Current ();
  if ((Protocol == nullptr) || (Interface == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  for (const auto &Entry : Self->Protocols_) {
    if ((Entry.Handle == Handle) && SameGuid (Entry.Protocol, *Protocol)) {
      *Interface = Entry.Interface;
      return EFI_SUCCESS;
    }
  }
  // Leaves the caller's Interface untouched, unlike LocateProtocol, which sets it to null when
  // nothing matches.
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FakeBootServices::LocateProtocol (EFI_GUID *Protocol, VOID *, VOID **Interface)
{
  auto  *Self = Current ();
  if ((Protocol == nullptr) || (Interface == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Entries are kept in installation order, so the earliest installed match wins, whatever its
  // handle.
  for (const auto &Entry : Self->Protocols_) {
    if (SameGuid (Entry.Protocol, *Protocol)) {
      *Interface = Entry.Interface;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FakeBootServices::Stall (UINTN Microseconds)
{
  // Microseconds become nanoseconds for the bridge's clock: a stall of 50 advances it by 50000.
  Current ()->Bridge_.Table ()->Stall (uint64_t (Microseconds) * 1000);
  return EFI_SUCCESS;
}
