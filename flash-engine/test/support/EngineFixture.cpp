// Test fixture of the flash engine (see EngineFixture.h).
#include "EngineFixture.h"

#include <Guid/FileInfo.h>
#include <Protocol/ComponentName.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under the address sanitizer, arena pages that are not allocated stay poisoned, so a stray read
// or write is reported at the access itself.
#define FIXTURE_POISON(Address, Size)    ASAN_POISON_MEMORY_REGION (Address, Size)
#define FIXTURE_UNPOISON(Address, Size)  ASAN_UNPOISON_MEMORY_REGION (Address, Size)
#else
// Without the sanitizer the arguments are still evaluated, so a range check made inside
// ArenaPointer runs in both builds.
#define FIXTURE_POISON(Address, Size)    ((void)(Address), (void)(Size))
#define FIXTURE_UNPOISON(Address, Size)  ((void)(Address), (void)(Size))
#endif

namespace fs = std::filesystem;

namespace engine_test {

// The firmware tables hold plain C function pointers with no context argument, so the fakes reach
// their state through this one pointer. That is why two fixtures cannot live at once.
EngineFixture *EngineFixture::Instance = nullptr;

// Ends the whole process, so the engine never gets a status back from a call it misused, and the
// test binary stops right there.
[[noreturn]] static void Fatal (const std::string &Message)
{
  std::fprintf (stderr, "engine fixture: %s\n", Message.c_str ());
  std::abort ();
}

EngineFixture &EngineFixture::Current ()
{
  if (Instance == nullptr) {
    Fatal ("no fixture is active");
  }
  return *Instance;
}

// Turns a GUID into fixed-width hexadecimal text for use as a map key. Each field has its full
// width, so two keys are equal exactly when the GUIDs are. The text is 36 characters and a
// terminator, well inside the buffer.
std::string GuidKey (const EFI_GUID &Guid)
{
  char Text[64];
  std::snprintf (Text, sizeof (Text), "%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x", Guid.Data1, Guid.Data2,
                 Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4],
                 Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

// Widens byte by byte without decoding UTF-8. The loop variable is unsigned so that a byte such as
// 0xE9 becomes 0x00E9 and is not sign-extended to 0xFFE9.
std::u16string U16 (const std::string &Text)
{
  std::u16string Out;
  for (unsigned char C : Text) {
    Out.push_back (C);
  }
  return Out;
}

// Gives exactly one byte for each character, so offsets in the result match offsets in the screen
// text. Full block and light shade, which have no single-byte form, become "#" and "."; other
// characters keep only their low byte.
std::string Narrow (const std::u16string &Text)
{
  std::string Out;
  for (char16_t C : Text) {
    if (C == 0x2588) {
      Out += "#";
    } else if (C == 0x2591) {
      Out += ".";
    } else {
      Out.push_back (static_cast<char> (C & 0xFF));
    }
  }
  return Out;
}

// Returns the running transcript of all output since the fixture was built. Clearing the screen or
// moving the cursor removes nothing from it, so a test can still find text that a real display
// would have lost.
std::string EngineFixture::ScreenUtf8 () const
{
  return Narrow (Screen);
}

// ---------------------------------------------------------------------------
// Host bridge
// ---------------------------------------------------------------------------

UINT8 *EngineFixture::ArenaPointer (UINT64 Address, UINT64 Length)
{
  // The legacy window has its own buffer outside the arena, so it is tested first. Its bytes are
  // not managed by the page allocator and are never poisoned.
  if ((Address >= kLegacyBase) && (Address + Length <= kLegacyEnd)) {
    return Legacy.data () + (Address - kLegacyBase);
  }
  // The whole range has to lie inside the arena, not just its first byte, because callers use the
  // returned pointer for the full length.
  if ((Address < kArenaBase) || (Address + Length > kArenaBase + kArenaSize) || (Length > kArenaSize)) {
    char Text[96];
    std::snprintf (Text, sizeof (Text), "physical address 0x%llx (+0x%llx) is outside the arena",
                   (unsigned long long)Address, (unsigned long long)Length);
    Fatal (Text);
  }
  return Arena + (Address - kArenaBase);
}

// A zero length is checked as one byte; otherwise the address just past the arena's last byte
// would pass the range test.
static VOID *BridgePhysicalToPointer (UINT64 Address, UINT64 Length)
{
  return EngineFixture::Current ().ArenaPointer (Address, Length == 0 ? 1 : Length);
}

// Inverse of ArenaPointer: the offset within the host buffer is added to the base of the matching
// window, so Legacy.data () + 0x100 becomes kLegacyBase + 0x100. A pointer from the host heap or
// stack, pool included, belongs to neither window and aborts the run.
static UINT64 BridgePointerToPhysical (const VOID *Pointer)
{
  auto &F = EngineFixture::Current ();
  auto *P = static_cast<const UINT8 *> (Pointer);
  if ((P >= F.Legacy.data ()) && (P < F.Legacy.data () + F.Legacy.size ())) {
    return EngineFixture::kLegacyBase + static_cast<UINT64> (P - F.Legacy.data ());
  }
  if ((P < F.Arena) || (P >= F.Arena + EngineFixture::kArenaSize)) {
    Fatal ("pointer outside the arena handed to the physical seam");
  }
  return EngineFixture::kArenaBase + static_cast<UINT64> (P - F.Arena);
}

static UINT64 BridgeIoRead (UINT16 Port, UINT8)
{
  // The line status port of the first serial port. 0x60 sets bits 5 and 6, transmitter empty, so a
  // sender may go on at once; SerialStuck holds them clear to exercise the sender's timeout path.
  if (Port == 0x3FD) {
    return EngineFixture::Current ().SerialStuck ? 0x00 : 0x60;
  }
  // Other ports read as all ones, as on a bus where no device answers.
  return 0xFF;
}

static VOID BridgeIoWrite (UINT16 Port, UINT8, UINT64 Value)
{
  // Only the serial data port has an effect, adding one character to the captured output; writes
  // to other ports are dropped.
  if (Port == 0x3F8) {
    EngineFixture::Current ().Serial.push_back (static_cast<char> (Value & 0xFF));
  }
}

// Answers leaf 0 with the highest basic leaf and the vendor string, and every other leaf with
// zeros, which reads as no features. The string is spread over EBX, EDX and ECX in that order,
// hence the unusual order of the copies.
static VOID BridgeCpuid (UINT32 Leaf, UINT32, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx)
{
  bool Amd = EngineFixture::Current ().AmdCpu;
  UINT32 A = 0x10, B, C, D;
  if (Amd) {
    std::memcpy (&B, "Auth", 4);
    std::memcpy (&D, "enti", 4);
    std::memcpy (&C, "cAMD", 4);
  } else {
    std::memcpy (&B, "Genu", 4);
    std::memcpy (&D, "ineI", 4);
    std::memcpy (&C, "ntel", 4);
  }
  if (Leaf != 0) {
    A = B = C = D = 0;
  }
  // A caller may pass null for registers it does not want.
  if (Eax) *Eax = A;
  if (Ebx) *Ebx = B;
  if (Ecx) *Ecx = C;
  if (Edx) *Edx = D;
}

// Advances the simulated clock and returns at once. A loop that waits on BridgeGetTimeNs must
// therefore stall between its reads, since time does not move by itself.
static VOID BridgeStall (UINT64 Nanoseconds)
{
  EngineFixture::Current ().NowNs += Nanoseconds;
}

static UINT64 BridgeGetTimeNs (VOID)
{
  return EngineFixture::Current ().NowNs;
}

// Turns what would be an endless loop on real hardware into an abort that names the place, so a
// test fails instead of hanging.
[[noreturn]] static VOID BridgeDeadLoop (const CHAR8 *Where)
{
  Fatal (std::string ("dead loop at ") + (Where ? Where : "?"));
}

// The length is explicit, so the text need not be terminated. It goes to the host's stderr and
// does not appear in the captured screen or serial output.
static VOID BridgeDebugWrite (const CHAR8 *Text, UINTN Length)
{
  std::fwrite (Text, 1, Length, stderr);
}

// ---------------------------------------------------------------------------
// Boot services
// ---------------------------------------------------------------------------

static EFI_STATUS EFIAPI FakeAllocatePool (EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer)
{
  auto &F = EngineFixture::Current ();
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Two failure switches, each off when zero. PoolFailAtOrAbove = 4096 refuses every request of
  // 4096 bytes or more, while PoolFailSize = 4096 refuses only that exact size, which lets a test
  // hit one particular allocation.
  if (((F.PoolFailAtOrAbove != 0) && (Size >= F.PoolFailAtOrAbove)) || ((F.PoolFailSize != 0) && (Size == F.PoolFailSize))) {
    return EFI_OUT_OF_RESOURCES;
  }
  // A zero-byte request still gets a real block, so that it has an address of its own to serve as
  // key in Pools.
  void *P = std::malloc (Size == 0 ? 1 : Size);
  if (P == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Fresh pool is not zeroed: callers that need zeros must clear it.
  std::memset (P, 0xAF, Size < 4096 ? Size : 4096);
  // The record is what FakeFreePool checks against and what the destructor uses to free leftovers.
  F.Pools[P] = Size;
  *Buffer    = P;
  return EFI_SUCCESS;
}

// The entry is erased before the memory is released, so a second free of the same buffer, or a
// free of a pointer from elsewhere, aborts here and never reaches the host heap.
static EFI_STATUS EFIAPI FakeFreePool (VOID *Buffer)
{
  auto &F = EngineFixture::Current ();
  auto It = F.Pools.find (Buffer);
  if (It == F.Pools.end ()) {
    Fatal ("FreePool of a buffer that is not allocated pool");
  }
  F.Pools.erase (It);
  std::free (Buffer);
  return EFI_SUCCESS;
}

// Page allocator over the arena: it picks a start index, marks the pages as used, and records the
// run under its physical address so that FakeFreePages can demand an exact match.
static EFI_STATUS EFIAPI FakeAllocatePages (EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE, UINTN Pages,
                                            EFI_PHYSICAL_ADDRESS *Memory)
{
  auto &F = EngineFixture::Current ();
  if ((Memory == nullptr) || (Pages == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 Total = EngineFixture::kArenaSize / EFI_PAGE_SIZE;
  UINT64 Limit = Total;
  if (Type == AllocateMaxAddress) {
    if (*Memory < EngineFixture::kArenaBase) {
      return EFI_OUT_OF_RESOURCES;
    }
    // For this type *Memory is the highest address the run may touch, inclusive, hence the + 1. A
    // value of kArenaBase + 0x1FFF gives 0x2000 / 0x1000 = 2 usable pages; a page only partly
    // below the limit is rounded away.
    Limit = std::min<UINT64> (Total, (*Memory + 1 - EngineFixture::kArenaBase) / EFI_PAGE_SIZE);
  }
  // Checks each page of a candidate run. Callers pass only a First for which First + Pages stays
  // within Total, because PageUsed has no entry beyond that.
  auto Used = [&] (UINT64 First) {
    for (UINT64 I = First; I < First + Pages; I++) {
      if (F.PageRunsUsed (I)) {
        return true;
      }
    }
    return false;
  };
  // Marks "nothing found"; no page index can reach this value.
  UINT64 Start = UINT64_MAX;
  if (Type == AllocateAddress) {
    // A fixed address must be page aligned and inside the arena. An occupied or impossible place
    // gives EFI_NOT_FOUND, whereas a failed search gives EFI_OUT_OF_RESOURCES.
    if ((*Memory < EngineFixture::kArenaBase) || ((*Memory & EFI_PAGE_MASK) != 0)) {
      return EFI_NOT_FOUND;
    }
    UINT64 First = (*Memory - EngineFixture::kArenaBase) / EFI_PAGE_SIZE;
    if ((First + Pages > Total) || Used (First)) {
      return EFI_NOT_FOUND;
    }
    Start = First;
  } else {
    // Highest fit below the limit, the way firmware hands out pages.
    for (UINT64 First = Limit >= Pages ? Limit - Pages + 1 : 0; First-- > 0;) {
      // With Limit 16 and Pages 4 the first index tried is 12, covering pages 12 to 15, and then
      // 11 and so on down to 0. With Limit below Pages the loop body never runs.
      if (!Used (First)) {
        Start = First;
        break;
      }
    }
  }
  if (Start == UINT64_MAX) {
    return EFI_OUT_OF_RESOURCES;
  }
  F.MarkPages (Start, Pages, true);
  *Memory = EngineFixture::kArenaBase + Start * EFI_PAGE_SIZE;
  F.PageRuns[*Memory] = Pages;
  // The poison must come off before the fill on the next line, which would otherwise be reported
  // itself. The 0xA5 pattern shows up code that expects fresh pages to be zero.
  FIXTURE_UNPOISON (F.ArenaPointer (*Memory, Pages * EFI_PAGE_SIZE), Pages * EFI_PAGE_SIZE);
  std::memset (F.ArenaPointer (*Memory, Pages * EFI_PAGE_SIZE), 0xA5, Pages * EFI_PAGE_SIZE);
  return EFI_SUCCESS;
}

// Only a whole run may be returned, with the start and page count it was allocated with; freeing
// part of one aborts.
static EFI_STATUS EFIAPI FakeFreePages (EFI_PHYSICAL_ADDRESS Memory, UINTN Pages)
{
  auto &F = EngineFixture::Current ();
  auto It = F.PageRuns.find (Memory);
  if ((It == F.PageRuns.end ()) || (It->second != Pages)) {
    Fatal ("FreePages of pages that were not allocated so");
  }
  F.PageRuns.erase (It);
  F.MarkPages ((Memory - EngineFixture::kArenaBase) / EFI_PAGE_SIZE, Pages, false);
  // From here until the pages are handed out again, a use after free is caught by the sanitizer.
  FIXTURE_POISON (F.ArenaPointer (Memory, Pages * EFI_PAGE_SIZE), Pages * EFI_PAGE_SIZE);
  return EFI_SUCCESS;
}

// The firmware service takes size before value, the reverse of memset, so the two are swapped
// here.
static VOID EFIAPI FakeSetMem (VOID *Buffer, UINTN Size, UINT8 Value)
{
  std::memset (Buffer, Value, Size);
}

// The firmware service allows source and destination to overlap, so memmove is needed; memcpy
// would not be enough.
static VOID EFIAPI FakeCopyMem (VOID *Destination, VOID *Source, UINTN Length)
{
  std::memmove (Destination, Source, Length);
}

// Moves the same clock as BridgeStall and also keeps a total in microseconds. A stall of 50 adds
// 50 to StalledUs and 50000 to NowNs.
static EFI_STATUS EFIAPI FakeStall (UINTN Microseconds)
{
  auto &F = EngineFixture::Current ();
  F.StalledUs += Microseconds;
  F.NowNs += static_cast<UINT64> (Microseconds) * 1000;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FakeInstallProtocolInterface (EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                        EFI_INTERFACE_TYPE, VOID *Interface)
{
  auto &F = EngineFixture::Current ();
  if ((Handle == nullptr) || (Protocol == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // A null handle asks for a new one, which is passed back through the same pointer; otherwise the
  // protocol joins the given handle.
  if (*Handle == nullptr) {
    *Handle = F.NewHandle ();
  }
  return F.Install (*Handle, *Protocol, Interface);
}

// Removes the protocol only if the interface pointer is the one installed. The handle stays in the
// database even when its last protocol is gone.
static EFI_STATUS EFIAPI FakeUninstallProtocolInterface (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface)
{
  auto &F = EngineFixture::Current ();
  auto H = F.HandleDb.find (Handle);
  if (H == F.HandleDb.end ()) {
    return EFI_NOT_FOUND;
  }
  auto P = H->second.find (GuidKey (*Protocol));
  if ((P == H->second.end ()) || (P->second != Interface)) {
    return EFI_NOT_FOUND;
  }
  H->second.erase (P);
  return EFI_SUCCESS;
}

// An unknown handle and a known handle without the protocol get the same answer, and the output
// pointer is cleared in both cases so that no stale interface is left behind.
static EFI_STATUS EFIAPI FakeHandleProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface)
{
  if ((Protocol == nullptr) || (Interface == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  void *Found = EngineFixture::Current ().Find (Handle, *Protocol);
  if (Found == nullptr) {
    *Interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  *Interface = Found;
  return EFI_SUCCESS;
}

// Agent, controller and attributes are ignored, so opens are not tracked and exclusive access is
// not enforced.
static EFI_STATUS EFIAPI FakeOpenProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE,
                                           EFI_HANDLE, UINT32)
{
  return FakeHandleProtocol (Handle, Protocol, Interface);
}

// Returns the first match in the order of HandleDb. If several handles carry the protocol, the
// caller cannot choose between them.
static EFI_STATUS EFIAPI FakeLocateProtocol (EFI_GUID *Protocol, VOID *, VOID **Interface)
{
  auto &F = EngineFixture::Current ();
  if ((Protocol == nullptr) || (Interface == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::string Key = GuidKey (*Protocol);
  for (auto &Entry : F.HandleDb) {
    auto P = Entry.second.find (Key);
    if (P != Entry.second.end ()) {
      *Interface = P->second;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

// Handles are plain numbers spaced 0x10 apart and do not point at memory, so they may be compared
// and looked up but never dereferenced. The bare index expression creates the handle's empty
// protocol table.
EFI_HANDLE EngineFixture::NewHandle ()
{
  EFI_HANDLE Handle = reinterpret_cast<EFI_HANDLE> (NextHandle);
  NextHandle += 0x10;
  HandleDb[Handle];
  return Handle;
}

// One handle holds a GUID at most once, and a second install is refused without replacing the
// first. The interface is stored as a bare pointer, so its owner must keep it alive.
EFI_STATUS EngineFixture::Install (EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface)
{
  auto &Protocols = HandleDb[Handle];
  std::string Key = GuidKey (Guid);
  if (Protocols.count (Key) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  Protocols[Key] = Interface;
  return EFI_SUCCESS;
}

void *EngineFixture::Find (EFI_HANDLE Handle, const EFI_GUID &Guid) const
{
  auto H = HandleDb.find (Handle);
  if (H == HandleDb.end ()) {
    return nullptr;
  }
  auto P = H->second.find (GuidKey (Guid));
  return P == H->second.end () ? nullptr : P->second;
}

// Counts the handles that carry the protocol, since each handle can hold it only once. After an
// unload this shows whether the engine took its protocols back.
size_t EngineFixture::CountProtocol (const EFI_GUID &Guid) const
{
  size_t Count = 0;
  std::string Key = GuidKey (Guid);
  for (auto &Entry : HandleDb) {
    Count += Entry.second.count (Key);
  }
  return Count;
}

// ---------------------------------------------------------------------------
// Runtime clock
// ---------------------------------------------------------------------------

static EFI_STATUS EFIAPI FakeGetTime (EFI_TIME *Time, EFI_TIME_CAPABILITIES *)
{
  if (Time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Time = EngineFixture::Current ().Time;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Console
// ---------------------------------------------------------------------------

static EFI_STATUS EFIAPI FakeOutputString (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String)
{
  auto &F = EngineFixture::Current ();
  // Every character goes into the transcript, line ends included. A line feed moves down without
  // touching the column and a carriage return only resets the column, so a new line at the left
  // edge takes both.
  for (; *String != 0; String++) {
    F.Screen.push_back (*String);
    if (*String == u'\n') {
      This->Mode->CursorRow++;
    } else if (*String == u'\r') {
      This->Mode->CursorColumn = 0;
    } else {
      This->Mode->CursorColumn++;
    }
  }
  UINTN Rows = F.Modes[static_cast<size_t> (This->Mode->Mode)].Rows;
  // The row stops at the last line, as on a screen that has scrolled. In a 25-row mode, a line
  // feed on row 24 leaves the cursor on row 24.
  if (static_cast<UINTN> (This->Mode->CursorRow) >= Rows) {
    This->Mode->CursorRow = static_cast<INT32> (Rows - 1);
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FakeQueryMode (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Mode, UINTN *Columns, UINTN *Rows)
{
  auto &F = EngineFixture::Current ();
  if (Mode >= F.Modes.size ()) {
    return EFI_UNSUPPORTED;
  }
  *Columns = F.Modes[Mode].Columns;
  *Rows    = F.Modes[Mode].Rows;
  return EFI_SUCCESS;
}

// A valid mode is recorded for the test and sends the cursor home; an invalid one changes nothing
// and is not recorded.
static EFI_STATUS EFIAPI FakeSetMode (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode)
{
  auto &F = EngineFixture::Current ();
  if (Mode >= F.Modes.size ()) {
    return EFI_UNSUPPORTED;
  }
  F.SetModeCalls.push_back (Mode);
  This->Mode->Mode         = static_cast<INT32> (Mode);
  This->Mode->CursorColumn = 0;
  This->Mode->CursorRow    = 0;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FakeSetAttribute (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute)
{
  EngineFixture::Current ().Attributes.push_back (Attribute);
  This->Mode->Attribute = static_cast<INT32> (Attribute);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FakeSetCursorPosition (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row)
{
  This->Mode->CursorColumn = static_cast<INT32> (Column);
  This->Mode->CursorRow    = static_cast<INT32> (Row);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FakeClearScreen (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This)
{
  This->Mode->CursorColumn = 0;
  This->Mode->CursorRow    = 0;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FakeEnableCursor (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible)
{
  This->Mode->CursorVisible = Visible;
  return EFI_SUCCESS;
}

// Takes the keys a test queued, in order. The call is counted even when the queue is empty, so a
// test can see that the engine polled.
static EFI_STATUS EFIAPI FakeReadKeyStroke (EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *Key)
{
  auto &F = EngineFixture::Current ();
  F.ReadKeyCalls++;
  if (F.Keys.empty ()) {
    return EFI_NOT_READY;
  }
  *Key = F.Keys.front ();
  F.Keys.pop_front ();
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// File system over a host folder
// ---------------------------------------------------------------------------

struct EngineFixture::FileHandle {
  EFI_FILE_PROTOCOL Protocol;   // first member: the engine sees only this
  fs::path HostPath;
  std::u16string Name;
  bool IsDirectory;
  bool Writable;
  UINT64 Position;
  // Total bytes delivered through this handle, compared with ShortReadAfter. Seeking does not
  // reset it.
  UINT64 ReadSoFar;
};

// Valid only because Protocol is the first member, which gives the structure and its protocol the
// same address.
static EngineFixture::FileHandle *AsHandle (EFI_FILE_PROTOCOL *This)
{
  return reinterpret_cast<EngineFixture::FileHandle *> (This);
}

// Declared early because the two depend on each other: FileOpen creates handles, and the function
// table filled in for a handle contains FileOpen.
static EFI_FILE_PROTOCOL *NewFileHandle (const fs::path &HostPath, const std::u16string &Name, bool Writable);

// Resolves a volume path (backslash separated, relative to Base unless it
// starts with a backslash) below the volume's folder; false when it leaves it.
static bool ResolvePath (const fs::path &Root, const fs::path &Base, const CHAR16 *Name, fs::path &Out,
                         std::u16string &Leaf)
{
  // Works on a list of components so that ".." can be checked at each step. From the folder tools,
  // "..\a.txt" starts as [tools], drops to [] and ends as [a.txt]; "..\..\a.txt" finds the list
  // empty at the second ".." and fails.
  std::vector<std::string> Components;
  fs::path Rel = fs::relative (Base, Root);
  if (Name[0] != u'\\') {
    for (auto &Element : Rel) {
      if ((Element != ".") && !Element.empty ()) {
        Components.push_back (Element.string ());
      }
    }
  }
  std::string Component;
  Leaf.clear ();
  // Finishes the component gathered so far. Empty ones, from doubled or trailing separators, and
  // "." add nothing.
  auto Flush = [&] () -> bool {
    if (Component.empty () || (Component == ".")) {
    } else if (Component == "..") {
      if (Components.empty ()) {
        return false;
      }
      Components.pop_back ();
    } else {
      Components.push_back (Component);
    }
    Component.clear ();
    return true;
  };
  for (const CHAR16 *C = Name; *C != 0; C++) {
    if ((*C == u'\\') || (*C == u'/')) {
      if (!Flush ()) {
        return false;
      }
    } else {
      // Only seven bits are kept, so names are expected to be plain ASCII.
      Component.push_back (static_cast<char> (*C & 0x7F));
    }
  }
  // The last component has no separator after it and needs its own flush.
  if (!Flush ()) {
    return false;
  }
  Out = Root;
  for (auto &Element : Components) {
    Out /= Element;
  }
  // The volume root has no name of its own and is reported as a single backslash.
  Leaf = Components.empty () ? u"\\" : U16 (Components.back ());
  return true;
}

static EFI_STATUS EFIAPI FileOpen (EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                                   UINT64 OpenMode, UINT64 Attributes)
{
  auto &F = EngineFixture::Current ();
  auto *Self = AsHandle (This);
  if ((NewHandle == nullptr) || (FileName == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  fs::path Target;
  std::u16string Leaf;
  // Names are resolved against the handle they are opened from. For a file handle that means the
  // folder containing the file.
  fs::path Base = Self->IsDirectory ? Self->HostPath : Self->HostPath.parent_path ();
  if (!ResolvePath (F.Root, Base, FileName, Target, Leaf)) {
    return EFI_NOT_FOUND;
  }
  bool Exists = fs::exists (Target);
  bool Write  = (OpenMode & EFI_FILE_MODE_WRITE) != 0;
  if (!Exists) {
    // Creation happens only with the create flag and only inside an existing folder; missing
    // parents are not made. A file that already exists is opened with its content kept, even when
    // the flag is set.
    if ((OpenMode & EFI_FILE_MODE_CREATE) == 0) {
      return EFI_NOT_FOUND;
    }
    if (!fs::exists (Target.parent_path ())) {
      return EFI_NOT_FOUND;
    }
    if ((Attributes & EFI_FILE_DIRECTORY) != 0) {
      fs::create_directory (Target);
    } else {
      // Leaves an empty file on the host, which FileWrite relies on because its stream mode does
      // not create files.
      std::ofstream (Target, std::ios::binary).close ();
    }
  }
  *NewHandle = NewFileHandle (Target, Leaf, Write);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FileClose (EFI_FILE_PROTOCOL *This)
{
  auto &F = EngineFixture::Current ();
  if (F.OpenFiles == 0) {
    Fatal ("Close of a file handle that is not open");
  }
  F.OpenFiles--;
  // The list stores the address of the whole structure, which equals This because Protocol comes
  // first. The entry has to go before the delete, or the destructor would free the handle a second
  // time.
  F.FileHandles.erase (std::find (F.FileHandles.begin (), F.FileHandles.end (), static_cast<void *> (This)));
  delete AsHandle (This);
  return EFI_SUCCESS;
}

// The handle is closed whether or not the file could be removed, so the caller must not use or
// close it afterwards. Directories are not removed and give the warning status.
static EFI_STATUS EFIAPI FileDelete (EFI_FILE_PROTOCOL *This)
{
  auto *Self = AsHandle (This);
  std::error_code Error;
  bool Removed = !Self->IsDirectory && fs::remove (Self->HostPath, Error);
  FileClose (This);
  return Removed ? EFI_SUCCESS : EFI_WARN_DELETE_FAILURE;
}

static EFI_STATUS EFIAPI FileRead (EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer)
{
  auto &F = EngineFixture::Current ();
  auto *Self = AsHandle (This);
  // A directory reads as already at its end, so a listing through this volume finds no entries.
  if (Self->IsDirectory) {
    *BufferSize = 0;
    return EFI_SUCCESS;
  }
  UINT64 Size = fs::file_size (Self->HostPath);
  UINT64 Want = *BufferSize;
  // The request is cut at the end of the file: 5 bytes wanted at position 8 of a 10-byte file
  // become 2, and at or past the end 0. The status remains success, so callers must look at the
  // returned size.
  if (Self->Position >= Size) {
    Want = 0;
  } else if (Self->Position + Want > Size) {
    Want = Size - Self->Position;
  }
  // Simulates a medium that runs dry. With ShortReadAfter = 100 and 80 bytes already delivered, a
  // request for 50 returns 20, and later reads return 0, still with success.
  if (Self->ReadSoFar >= F.ShortReadAfter) {
    Want = 0;
  } else if (Self->ReadSoFar + Want > F.ShortReadAfter) {
    Want = F.ShortReadAfter - Self->ReadSoFar;
  }
  if (Want > 0) {
    std::ifstream In (Self->HostPath, std::ios::binary);
    In.seekg (static_cast<std::streamoff> (Self->Position));
    In.read (static_cast<char *> (Buffer), static_cast<std::streamsize> (Want));
  }
  Self->Position  += Want;
  Self->ReadSoFar += Want;
  *BufferSize = static_cast<UINTN> (Want);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FileWrite (EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer)
{
  auto *Self = AsHandle (This);
  if (Self->IsDirectory) {
    return EFI_UNSUPPORTED;
  }
  if (!Self->Writable) {
    return EFI_ACCESS_DENIED;
  }
  // Opening for input as well as output keeps the existing content; output alone would truncate
  // the file on each write.
  std::fstream Out (Self->HostPath, std::ios::binary | std::ios::in | std::ios::out);
  Out.seekp (static_cast<std::streamoff> (Self->Position));
  Out.write (static_cast<const char *> (Buffer), static_cast<std::streamsize> (*BufferSize));
  Self->Position += *BufferSize;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FileGetPosition (EFI_FILE_PROTOCOL *This, UINT64 *Position)
{
  auto *Self = AsHandle (This);
  if (Self->IsDirectory) {
    return EFI_UNSUPPORTED;
  }
  *Position = Self->Position;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FileSetPosition (EFI_FILE_PROTOCOL *This, UINT64 Position)
{
  auto *Self = AsHandle (This);
  if (Self->IsDirectory) {
    return Position == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  // The highest 64-bit value is the firmware convention for "go to the end of the file", used
  // before appending or to learn the size.
  Self->Position = (Position == MAX_UINT64) ? fs::file_size (Self->HostPath) : Position;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FileGetInfo (EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer)
{
  auto *Self = AsHandle (This);
  if (GuidKey (*Type) != GuidKey (gEfiFileInfoGuid)) {
    return EFI_UNSUPPORTED;
  }
  // The base size ends where the name begins, so the name and its terminator are added. For
  // "a.txt" that is (5 + 1) * 2 = 12 bytes more.
  UINTN Need = SIZE_OF_EFI_FILE_INFO + (Self->Name.size () + 1) * sizeof (CHAR16);
  // Supports the usual two calls: the first, with too small a buffer, learns the size and the
  // second gets the data. Nothing is written to the buffer in the first case.
  if (*BufferSize < Need) {
    *BufferSize = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *Info = static_cast<EFI_FILE_INFO *> (Buffer);
  // Clears the timestamps as well, which are not filled in below.
  std::memset (Info, 0, Need);
  Info->Size         = Need;
  Info->FileSize     = Self->IsDirectory ? 0 : fs::file_size (Self->HostPath);
  Info->PhysicalSize = Info->FileSize;
  Info->Attribute    = Self->IsDirectory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE;
  std::memcpy (Info->FileName, Self->Name.c_str (), (Self->Name.size () + 1) * sizeof (CHAR16));
  *BufferSize = Need;
  return EFI_SUCCESS;
}

// Applies only the new file size, cutting or extending the host file. A changed name, time or
// attribute in the buffer is ignored, though success is returned.
static EFI_STATUS EFIAPI FileSetInfo (EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN, VOID *Buffer)
{
  auto &F = EngineFixture::Current ();
  auto *Self = AsHandle (This);
  if (GuidKey (*Type) != GuidKey (gEfiFileInfoGuid) || Self->IsDirectory) {
    return EFI_UNSUPPORTED;
  }
  // Lets a test make the resize fail while other file operations keep working.
  if (F.FailSetInfo) {
    return EFI_DEVICE_ERROR;
  }
  auto *Info = static_cast<EFI_FILE_INFO *> (Buffer);
  fs::resize_file (Self->HostPath, Info->FileSize);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI FileFlush (EFI_FILE_PROTOCOL *)
{
  return EFI_SUCCESS;
}

static EFI_FILE_PROTOCOL *NewFileHandle (const fs::path &HostPath, const std::u16string &Name, bool Writable)
{
  auto &F = EngineFixture::Current ();
  // The empty braces zero the structure, so Position and ReadSoFar start at 0.
  auto *Handle = new EngineFixture::FileHandle {};
  Handle->Protocol = EFI_FILE_PROTOCOL { EFI_FILE_PROTOCOL_REVISION, FileOpen, FileClose, FileDelete, FileRead,
                                         FileWrite, FileGetPosition, FileSetPosition, FileGetInfo, FileSetInfo,
                                         FileFlush };
  Handle->HostPath    = HostPath;
  Handle->Name        = Name;
  Handle->IsDirectory = fs::is_directory (HostPath);
  Handle->Writable    = Writable;
  // Each new handle is counted and listed; FileClose undoes both, and the destructor deletes those
  // still listed.
  F.OpenFiles++;
  F.FileHandles.push_back (Handle);
  return &Handle->Protocol;
}

// Each call gives a separate root handle, to be closed on its own.
static EFI_STATUS EFIAPI FakeOpenVolume (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **Root)
{
  *Root = NewFileHandle (EngineFixture::Current ().Root, u"\\", true);
  return EFI_SUCCESS;
}

// Creates missing folders on the way and replaces any earlier content of the file.
void EngineFixture::WriteHostFile (const std::string &RelativePath, const std::string &Content)
{
  fs::path Path = Root / RelativePath;
  fs::create_directories (Path.parent_path ());
  std::ofstream (Path, std::ios::binary) << Content;
}

// A file that cannot be opened gives an empty string, the same as an empty file; HostFileExists
// tells them apart.
std::string EngineFixture::ReadHostFile (const std::string &RelativePath) const
{
  std::ifstream In (Root / RelativePath, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf ();
  return Text.str ();
}

bool EngineFixture::HostFileExists (const std::string &RelativePath) const
{
  return fs::exists (Root / RelativePath);
}

// ---------------------------------------------------------------------------
// Loaded images
// ---------------------------------------------------------------------------

EFI_HANDLE EngineFixture::AddToolImage (const std::u16string &Path)
{
  // One block holds the protocol, a file path node and the end node, one after the other. The node
  // is a 4-byte header plus the terminated path: 20 characters, as in \tools\FlashTool.efi, give 4
  // + 21 * 2 = 46 bytes.
  size_t NodeSize = sizeof (EFI_DEVICE_PATH_PROTOCOL) + (Path.size () + 1) * sizeof (CHAR16);
  auto Storage = std::make_unique<std::vector<UINT8>> (NodeSize + sizeof (EFI_DEVICE_PATH_PROTOCOL) +
                                                       sizeof (EFI_LOADED_IMAGE_PROTOCOL) + 16);
  UINT8 *Bytes = Storage->data ();
  auto *Image = reinterpret_cast<EFI_LOADED_IMAGE_PROTOCOL *> (Bytes);
  UINT8 *Node = Bytes + sizeof (EFI_LOADED_IMAGE_PROTOCOL);
  Node[0] = MEDIA_DEVICE_PATH;
  Node[1] = MEDIA_FILEPATH_DP;
  // The node length is stored low byte first, so 46 becomes 2E 00. A reader adds it to the node's
  // address to reach the end node.
  Node[2] = static_cast<UINT8> (NodeSize & 0xFF);
  Node[3] = static_cast<UINT8> (NodeSize >> 8);
  std::memcpy (Node + 4, Path.c_str (), (Path.size () + 1) * sizeof (CHAR16));
  UINT8 *End = Node + NodeSize;
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = 4;
  End[3] = 0;
  Image->Revision     = 0x1000;
  Image->SystemTable  = &SystemTable;
  Image->DeviceHandle = VolumeHandle;
  Image->FilePath     = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *> (Node);
  EFI_HANDLE Handle = NewHandle ();
  Install (Handle, gEfiLoadedImageProtocolGuid, Image);
  // Keep owns the block from now on. Moving the pointer leaves the vector's data where it is, so
  // the installed protocol and its path stay valid as more images are added.
  Keep.push_back (std::move (Storage));
  return Handle;
}

// Places a copy of the image bytes straight after the protocol and reports them as the loaded
// image. Nothing is relocated or started: the bytes are only data to be read, and the test calls
// the entry point itself.
EFI_HANDLE EngineFixture::AddEngineImage (const std::vector<UINT8> &Bytes)
{
  auto Storage = std::make_unique<std::vector<UINT8>> (sizeof (EFI_LOADED_IMAGE_PROTOCOL) + Bytes.size ());
  auto *Image = reinterpret_cast<EFI_LOADED_IMAGE_PROTOCOL *> (Storage->data ());
  UINT8 *Base = Storage->data () + sizeof (EFI_LOADED_IMAGE_PROTOCOL);
  std::memcpy (Base, Bytes.data (), Bytes.size ());
  Image->Revision     = 0x1000;
  Image->SystemTable  = &SystemTable;
  Image->DeviceHandle = VolumeHandle;
  Image->ImageBase    = Base;
  Image->ImageSize    = Bytes.size ();
  EFI_HANDLE Handle = NewHandle ();
  Install (Handle, gEfiLoadedImageProtocolGuid, Image);
  Keep.push_back (std::move (Storage));
  return Handle;
}

// Returns the installed structure itself, not a copy, so changes a test makes are seen by the
// engine. The result is null for a handle without a loaded image.
EFI_LOADED_IMAGE_PROTOCOL *EngineFixture::LoadedImage (EFI_HANDLE Handle)
{
  return static_cast<EFI_LOADED_IMAGE_PROTOCOL *> (Find (Handle, gEfiLoadedImageProtocolGuid));
}

// ---------------------------------------------------------------------------
// Set-up and tear-down
// ---------------------------------------------------------------------------

bool EngineFixture::PageRunsUsed (UINT64 Page) const
{
  return PageUsed[Page];
}

// Changes the map only; poisoning and the PageRuns record are left to the two page services.
void EngineFixture::MarkPages (UINT64 First, UINT64 Count, bool Used)
{
  for (UINT64 I = First; I < First + Count; I++) {
    PageUsed[I] = Used;
  }
}

EngineFixture::EngineFixture ()
{
  if (Instance != nullptr) {
    Fatal ("only one fixture may be active");
  }
  // Set before anything else, because the fakes and bridge functions all find the fixture through
  // it.
  Instance = this;

  // Only address space is reserved; the host supplies memory for a page when it is first touched,
  // so a large arena costs little.
  void *Map = mmap (nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (Map == MAP_FAILED) {
    Fatal ("cannot map the arena");
  }
  Arena = static_cast<UINT8 *> (Map);
  // Everything starts out poisoned, matching a page map in which nothing is allocated.
  FIXTURE_POISON (Arena, kArenaSize);
  PageUsed.assign (kArenaSize / EFI_PAGE_SIZE, false);

  Bridge.Revision          = HOST_BRIDGE_REVISION;
  Bridge.Size              = sizeof (Bridge);
  Bridge.PhysicalToPointer = BridgePhysicalToPointer;
  Bridge.PointerToPhysical = BridgePointerToPhysical;
  Bridge.IoRead            = BridgeIoRead;
  Bridge.IoWrite           = BridgeIoWrite;
  Bridge.Cpuid             = BridgeCpuid;
  Bridge.Stall             = BridgeStall;
  Bridge.GetTimeNs         = BridgeGetTimeNs;
  Bridge.DeadLoop          = BridgeDeadLoop;
  Bridge.DebugWrite        = BridgeDebugWrite;
  HostBridgeInstall (&Bridge);

  // The template must be a writable array because mkdtemp replaces the X characters in place. Each
  // fixture thus gets a folder of its own.
  char Template[] = "/tmp/engine-volume-XXXXXX";
  if (mkdtemp (Template) == nullptr) {
    Fatal ("cannot create the volume folder");
  }
  Root = Template;

  Time = EFI_TIME {};
  Time.Year   = 2026;
  Time.Month  = 12;
  Time.Day    = 17;
  Time.Hour   = 9;
  Time.Minute = 5;
  Time.Second = 7;

  BootServices.Hdr.Signature                = EFI_BOOT_SERVICES_SIGNATURE;
  BootServices.AllocatePages                = FakeAllocatePages;
  BootServices.FreePages                    = FakeFreePages;
  BootServices.AllocatePool                 = FakeAllocatePool;
  BootServices.FreePool                     = FakeFreePool;
  BootServices.InstallProtocolInterface     = FakeInstallProtocolInterface;
  BootServices.UninstallProtocolInterface   = FakeUninstallProtocolInterface;
  BootServices.HandleProtocol               = FakeHandleProtocol;
  BootServices.OpenProtocol                 = FakeOpenProtocol;
  BootServices.LocateProtocol               = FakeLocateProtocol;
  BootServices.Stall                        = FakeStall;
  BootServices.CopyMem                      = FakeCopyMem;
  BootServices.SetMem                       = FakeSetMem;

  RuntimeServices.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  RuntimeServices.GetTime       = FakeGetTime;

  ConOutMode.MaxMode       = static_cast<INT32> (Modes.size ());
  ConOutMode.Mode          = 0;
  ConOutMode.Attribute     = 0x07;
  ConOut.OutputString      = FakeOutputString;
  ConOut.QueryMode         = FakeQueryMode;
  ConOut.SetMode           = FakeSetMode;
  ConOut.SetAttribute      = FakeSetAttribute;
  ConOut.ClearScreen       = FakeClearScreen;
  ConOut.SetCursorPosition = FakeSetCursorPosition;
  ConOut.EnableCursor      = FakeEnableCursor;
  ConOut.Mode              = &ConOutMode;
  ConIn.ReadKeyStroke      = FakeReadKeyStroke;

  BuildLegacyAcpiTables ();
  SystemTable.NumberOfTableEntries = 1;
  SystemTable.ConfigurationTable   = &AcpiTableEntry;

  SystemTable.Hdr.Signature   = EFI_SYSTEM_TABLE_SIGNATURE;
  SystemTable.ConIn           = &ConIn;
  SystemTable.ConOut          = &ConOut;
  // Error output shares the console, so it lands in the same transcript.
  SystemTable.StdErr          = &ConOut;
  SystemTable.RuntimeServices = &RuntimeServices;
  SystemTable.BootServices    = &BootServices;

  FileSystem.Revision   = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  FileSystem.OpenVolume = FakeOpenVolume;
  VolumeHandle          = NewHandle ();
  Install (VolumeHandle, gEfiSimpleFileSystemProtocolGuid, &FileSystem);

  // The library globals are set here directly, so a test can call gBS before the engine's entry
  // point has run.
  gST = &SystemTable;
  gBS = &BootServices;
  gRT = &RuntimeServices;
  gImageHandle = NewHandle ();
}

// A minimal ACPI 1.0 set in the legacy area, as a BIOS places it: RSDP at
// F0000h, RSDT at F0100h, FADT at F0200h with SMI_CMD = B2h. Enough for the
// engine to find its SMI command port.
void EngineFixture::BuildLegacyAcpiTables ()
{
  // Copies the bytes instead of storing through a cast pointer, so alignment does not matter.
  // ArenaPointer also checks that each field lies in a valid window.
  auto Put32 = [this] (UINT64 Address, UINT32 Value) { std::memcpy (ArenaPointer (Address, 4), &Value, 4); };
  std::memcpy (ArenaPointer (0xF0000, 8), "RSD PTR ", 8);
  // Offset 16 of the RSDP holds the 32-bit address of the RSDT.
  Put32 (0xF0000 + 16, 0xF0100);
  std::memcpy (ArenaPointer (0xF0100, 4), "RSDT", 4);
  // The table length: a 36-byte header and one 4-byte entry make 40, and that entry, at offset 36,
  // is the address of the FADT.
  Put32 (0xF0100 + 4, 40);
  Put32 (0xF0100 + 36, 0xF0200);
  std::memcpy (ArenaPointer (0xF0200, 4), "FACP", 4);
  Put32 (0xF0200 + 4, 116);
  // Offset 48 of the FADT is SMI_CMD, the field the chain of tables is built for.
  Put32 (0xF0200 + 48, 0xB2);
  AcpiTableEntry.VendorGuid  = EFI_GUID { 0xEB9D2D30, 0x2D88, 0x11D3, { 0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } };
  AcpiTableEntry.VendorTable = ArenaPointer (0xF0000, 20);
}

EngineFixture::~EngineFixture ()
{
  // Clears the globals first, so they no longer point into a fixture that is going away.
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  gImageHandle = nullptr;
  std::error_code Error;
  // The error code form does not throw, which matters inside a destructor.
  fs::remove_all (Root, Error);
  // Handles an image kept open for its life (the engine's cached root).
  for (void *Handle : FileHandles) {
    // Deleted directly and not through FileClose, which would erase from the list while this loop
    // walks over it.
    delete static_cast<FileHandle *> (Handle);
  }
  // Frees what the engine left behind, so a leak does not reach the next test. A leak check must
  // therefore be made while the fixture is still alive.
  for (auto &Pool : Pools) {
    std::free (const_cast<void *> (Pool.first));
  }
  // The poison has to be lifted before unmapping, or a later mapping at the same addresses would
  // still count as forbidden.
  FIXTURE_UNPOISON (Arena, kArenaSize);
  munmap (Arena, kArenaSize);
  // Only now may another fixture be built.
  Instance = nullptr;
}

}  // namespace engine_test
