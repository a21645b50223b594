/*
 * Backs an SMM system table with plain vectors and two bump allocators over the fake bridge's
 * memory. Constructing a World publishes it as the current one, runs the library constructors and
 * points gSmst at its table; code under test then calls the static services, which find their
 * state through World::Current. Protocol installs run matching notifications at once, and
 * registered SMI handlers wait until Manage dispatches them. Destroying the World clears both
 * globals, so it must outlive the code that uses gSmst.
 */
#include "FakeSmm.h"

#include <Library/BaseMemoryLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/SmramBufferCheckLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SmmAccess2.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace fakesmm {

namespace {
// The table's services carry no instance argument, so they reach their World through this pointer.
// It holds one World at a time.
World *gWorld = nullptr;
constexpr uint64_t kRamBase = 0x00C00000;   // plain memory handed out by Ram()
// 0x01000000 - 0x00C00000 gives 4 MiB that end exactly where SMRAM begins.
constexpr uint64_t kRamSize = kSmramBase - kRamBase;

bool SameGuid (const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp (&A, &B, sizeof (EFI_GUID)) == 0; }

EFI_STATUS EFIAPI GetCapabilities (CONST EFI_SMM_ACCESS2_PROTOCOL *, UINTN *Size, EFI_SMRAM_DESCRIPTOR *Map)
{
  // Supports the usual two-step query: a call with too small a Size learns the needed size and
  // leaves Map untouched, and the second call gets the descriptor.
  if (*Size < sizeof (EFI_SMRAM_DESCRIPTOR)) {
    *Size = sizeof (EFI_SMRAM_DESCRIPTOR);
    return EFI_BUFFER_TOO_SMALL;
  }
  Map[0]               = {};
  Map[0].PhysicalStart = kSmramBase;
  Map[0].CpuStart      = kSmramBase;
  Map[0].PhysicalSize  = kSmramSize;
  *Size                = sizeof (EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

// Open, Close and Lock are null, so only GetCapabilities may be called. The two flags report SMRAM
// as locked and not open.
EFI_SMM_ACCESS2_PROTOCOL gSmmAccess = { nullptr, nullptr, nullptr, GetCapabilities, TRUE, FALSE };
}  // namespace

std::string GuidText (const EFI_GUID &Guid)
{
  char Text[40];
  // Data4 is left out, so GUIDs that differ only there give the same text.
  std::snprintf (Text, sizeof (Text), "%08X-%04X-%04X", Guid.Data1, Guid.Data2, Guid.Data3);
  return Text;
}

World &World::Current ()
{
  if (gWorld == nullptr) {
    throw std::logic_error ("no fake SMM world");
  }
  return *gWorld;
}

World::World ()
{
  // Order matters from here on: the boot services table must exist before InstallBoot uses it, and
  // the SMM access protocol must be installed before the buffer check's constructor asks for the
  // SMRAM range.
  gWorld = this;
  Boot   = std::make_unique<FakeBootServices> (Bridge);
  UefiBootServicesTableLibConstructor (Boot->ImageHandle (), Boot->SystemTable ());
  InstallBoot (gEfiSmmAccess2ProtocolGuid, &gSmmAccess);
  SmramBufferCheckLibConstructor (Boot->ImageHandle (), Boot->SystemTable ());

  Smst.Hdr.Signature              = SMM_SMST_SIGNATURE;
  Smst.SmmAllocatePool            = AllocatePool;
  Smst.SmmFreePool                = FreePool;
  Smst.SmmInstallProtocolInterface   = InstallProtocolInterface;
  Smst.SmmUninstallProtocolInterface = UninstallProtocolInterface;
  Smst.SmmHandleProtocol          = HandleProtocol;
  Smst.SmmLocateProtocol          = LocateProtocol;
  Smst.SmmRegisterProtocolNotify  = RegisterProtocolNotify;
  Smst.SmiHandlerRegister         = SmiHandlerRegister;
  Smst.SmiHandlerUnRegister       = SmiHandlerUnRegister;
  Smst.SmmIo.Io.Read              = IoRead;
  Smst.SmmIo.Io.Write             = IoWrite;
  Smst.NumberOfCpus               = 4;
  gSmst = &Smst;
}

World::~World ()
{
  gSmst  = nullptr;
  gWorld = nullptr;
}

uint8_t *World::Ram (uint64_t Size)
{
  uint64_t Address = kRamBase + RamUsed_;
  // Rounds up to 16 bytes so each block starts aligned: a request for 49 bytes takes 64. Blocks
  // are never given back.
  RamUsed_ += (Size + 15) & ~uint64_t (15);
  if (RamUsed_ > kRamSize) {
    throw std::logic_error ("fake RAM exhausted");
  }
  uint8_t *Pointer = Bridge.At (Address, Size);
  std::memset (Pointer, 0, Size);
  return Pointer;
}

bool World::InSmram (const void *Pointer)
{
  uint64_t Address = Bridge.AddressOf (Pointer);
  // Half-open range: 0x01000000 is inside, 0x01100000 is not.
  return Address >= kSmramBase && Address < kSmramBase + kSmramSize;
}

EFI_HANDLE World::InstallSmm (const EFI_GUID &Guid, VOID *Interface)
{
  EFI_HANDLE Handle = nullptr;
  // The status is dropped, so with SmmInstallFails set the caller sees a null handle.
  InstallProtocolInterface (&Handle, const_cast<EFI_GUID *> (&Guid), EFI_NATIVE_INTERFACE, Interface);
  return Handle;
}

VOID *World::FindSmm (const EFI_GUID &Guid) const
{
  // With duplicates, the earliest installed interface wins.
  for (const auto &Item : SmmProtocols) {
    if (SameGuid (Item.Guid, Guid)) {
      return Item.Interface;
    }
  }
  return nullptr;
}

void World::InstallBoot (const EFI_GUID &Guid, VOID *Interface)
{
  EFI_HANDLE Handle = nullptr;
  Boot->BootServices ()->InstallProtocolInterface (&Handle, const_cast<EFI_GUID *> (&Guid), EFI_NATIVE_INTERFACE, Interface);
}

EFI_STATUS World::Manage (const EFI_GUID *Guid, VOID *CommBuffer, UINTN *CommSize)
{
  EFI_STATUS Result = EFI_NOT_FOUND;
  // Iterating over a copy lets a handler register others without invalidating the loop. Those
  // added meanwhile run from the next Manage call on.
  auto       Copy   = Handlers;
  for (size_t Index = 0; Index < Copy.size (); Index++) {
    const auto &Item = Copy[Index];
    // A null Guid selects root handlers only; a given Guid selects only handlers registered for
    // it. The last one called decides the result, and EFI_NOT_FOUND means none matched.
    if ((Guid == nullptr && !Item.HasGuid) || (Guid != nullptr && Item.HasGuid && SameGuid (Item.Guid, *Guid))) {
      Result = Item.Handler (reinterpret_cast<EFI_HANDLE> (Index + 1), nullptr, CommBuffer, CommSize);
    }
  }
  return Result;
}

EFI_STATUS EFIAPI World::AllocatePool (EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer)
{
  World &Self = Current ();
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A test sets this to fail a chosen allocation: with 2, two calls pass and the third runs out.
  // The default is practically unlimited.
  if (Self.SmmAllocationsLeft == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  Self.SmmAllocationsLeft--;
  // Adds a 16-byte header and rounds up to 16: 49 bytes take 80, and the caller's pointer starts
  // 16 bytes in.
  uint64_t Needed = (Size + 16 + 15) & ~uint64_t (15);
  if (Self.SmramUsed + Needed > kSmramSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  uint64_t Address = kSmramBase + Self.SmramUsed;
  Self.SmramUsed += Needed;
  uint8_t *Pointer = Self.Bridge.At (Address, Needed);
  std::memset (Pointer, 0xAF, Needed);     // pool is not zeroed
  *Buffer = Pointer + 16;
  Self.SmmPoolLive++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI World::FreePool (VOID *Buffer)
{
  World &Self = Current ();
  // A wrong pointer throws instead of returning a status, so the test stops at the bad free. A
  // valid one only lowers the live count, since the bump allocator doesn't reuse space.
  if (Buffer == nullptr || !Self.InSmram (Buffer)) {
    throw std::logic_error ("SMM FreePool of a buffer outside SMRAM");
  }
  Self.SmmPoolLive--;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI World::InstallProtocolInterface (EFI_HANDLE *Handle, EFI_GUID *Guid, EFI_INTERFACE_TYPE, VOID *Interface)
{
  World &Self = Current ();
  if (Handle == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Self.SmmInstallFails) {
    return EFI_OUT_OF_RESOURCES;
  }
  // New handles count up from 0x5001. A handle passed in is kept, so several protocols can share
  // it.
  if (*Handle == nullptr) {
    *Handle = reinterpret_cast<EFI_HANDLE> (0x5000 + Self.NextHandle_++);
  }
  Self.SmmProtocols.push_back ({ *Handle, *Guid, Interface });
  // The protocol is already in the database, so a notified function can locate it. The copy keeps
  // the loop valid if that function registers another notification.
  auto Notifies = Self.SmmNotifies;
  for (const auto &Item : Notifies) {
    if (SameGuid (Item.Guid, *Guid)) {
      Item.Function (Guid, Interface, *Handle);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI World::UninstallProtocolInterface (EFI_HANDLE Handle, EFI_GUID *Guid, VOID *Interface)
{
  World &Self = Current ();
  for (auto It = Self.SmmProtocols.begin (); It != Self.SmmProtocols.end (); ++It) {
    if (It->Handle == Handle && SameGuid (It->Guid, *Guid) && It->Interface == Interface) {
      Self.SmmProtocols.erase (It);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI World::HandleProtocol (EFI_HANDLE Handle, EFI_GUID *Guid, VOID **Interface)
{
  for (const auto &Item : Current ().SmmProtocols) {
    if (Item.Handle == Handle && SameGuid (Item.Guid, *Guid)) {
      *Interface = Item.Interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI World::LocateProtocol (EFI_GUID *Guid, VOID *, VOID **Interface)
{
  if (Guid == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Found = Current ().FindSmm (*Guid);
  // An entry installed with a null interface is reported as not found too.
  if (Found == nullptr) {
    *Interface = nullptr;
    return EFI_NOT_FOUND;
  }
  *Interface = Found;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI World::RegisterProtocolNotify (CONST EFI_GUID *Guid, EFI_SMM_NOTIFY_FN Function, VOID **Registration)
{
  World &Self = Current ();
  // Only later installs trigger the function; protocols already present are not replayed.
  Self.SmmNotifies.push_back ({ *Guid, Function });
  if (Registration != nullptr) {
    *Registration = reinterpret_cast<VOID *> (Self.SmmNotifies.size ());
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI World::SmiHandlerRegister (EFI_SMM_HANDLER_ENTRY_POINT2 Handler, CONST EFI_GUID *Guid, EFI_HANDLE *DispatchHandle)
{
  World &Self = Current ();
  SmiHandler Item{ Handler, Guid != nullptr, {} };
  if (Guid != nullptr) {
    Item.Guid = *Guid;
  }
  // The handle is the new count, which equals the Index + 1 that Manage passes to this handler.
  Self.Handlers.push_back (Item);
  *DispatchHandle = reinterpret_cast<EFI_HANDLE> (Self.Handlers.size ());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI World::SmiHandlerUnRegister (EFI_HANDLE)
{
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI World::IoRead (CONST EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count, VOID *Buffer)
{
  // Width is a power-of-two exponent: 0 to 3 mean 1, 2, 4 or 8 bytes. The port stays the same for
  // each element while the buffer advances.
  uint8_t Bytes = uint8_t (1u << Width);
  for (UINTN Index = 0; Index < Count; Index++) {
    uint64_t Value = HostBridgeGet ()->IoRead (UINT16 (Address), Bytes);
    std::memcpy (static_cast<uint8_t *> (Buffer) + Index * Bytes, &Value, Bytes);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI World::IoWrite (CONST EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count, VOID *Buffer)
{
  uint8_t Bytes = uint8_t (1u << Width);
  for (UINTN Index = 0; Index < Count; Index++) {
    // Cleared first because the copy fills only the low Bytes of the value.
    uint64_t Value = 0;
    std::memcpy (&Value, static_cast<uint8_t *> (Buffer) + Index * Bytes, Bytes);
    HostBridgeGet ()->IoWrite (UINT16 (Address), Bytes, Value);
  }
  return EFI_SUCCESS;
}

}  // namespace fakesmm
