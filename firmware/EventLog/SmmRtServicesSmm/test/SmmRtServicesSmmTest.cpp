// SMM runtime services table: start, protocol database, notifications,
// configuration table, callbacks through the communication buffer, reset.
#include "FakeSmm.h"
#include "../SmmRtServicesSmm.h"

#include <gtest/gtest.h>

#include <Protocol/SmmBase2.h>
#include <Protocol/SmmChipsetServices.h>
#include <Protocol/SmmCommunication.h>

#include <cstring>
#include <vector>

namespace {

EFI_GUID kA = { 0x11111111, 0x1111, 0x1111, { 1, 1, 1, 1, 1, 1, 1, 1 } };
EFI_GUID kB = { 0x22222222, 0x2222, 0x2222, { 2, 2, 2, 2, 2, 2, 2, 2 } };

// The fake protocol functions below receive no context of their own, so they reach the current
// world through this pointer. SetUp and TearDown keep it in step with W.
fakesmm::World *gW = nullptr;
std::vector<UINTN> gResets;
int gCommunications = 0;

EFI_STATUS EFIAPI InSmm (CONST EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *In) { *In = TRUE; return EFI_SUCCESS; }
EFI_STATUS EFIAPI GetSmst (CONST EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **Smst) { *Smst = &gW->Smst; return EFI_SUCCESS; }
EFI_SMM_BASE2_PROTOCOL gSmmBase = { InSmm, GetSmst };

// Plays the part of the SMI: it passes the data part of the buffer to the handler registered for
// the header's GUID. The driver stores the size of the whole buffer in MessageLength, so the 24
// header bytes are taken off here: 16456 becomes 16432.
EFI_STATUS EFIAPI Communicate (CONST EFI_SMM_COMMUNICATION_PROTOCOL *, VOID *Buffer, UINTN *)
{
  gCommunications++;
  auto *Header = static_cast<EFI_SMM_COMMUNICATE_HEADER *> (Buffer);
  UINTN Size = Header->MessageLength - OFFSET_OF (EFI_SMM_COMMUNICATE_HEADER, Data);
  return gW->Manage (&Header->HeaderGuid, Header->Data, &Size);
}
EFI_SMM_COMMUNICATION_PROTOCOL gCommunication = { Communicate };

// Records the reset types in call order instead of resetting.
EFI_STATUS EFIAPI ChipsetReset (UINTN Type) { gResets.push_back (Type); return EFI_SUCCESS; }

// Each test begins after a successful start of the driver, so protocol slot 0 is already taken by
// the table itself and one communication has been counted.
class SmmRtTest : public ::testing::Test {
 protected:
  void SetUp () override
  {
    W  = std::make_unique<fakesmm::World> ();
    gW = W.get ();
    gResets.clear ();
    gCommunications = 0;
    // The driver's globals outlive a test, whereas the world their pointers referred to is gone;
    // they are cleared before the driver starts again.
    SmmRtResetState ();
    // Both boot protocols have to be there before the entry point runs: it fails without the first
    // and skips its trial message without the second.
    W->InstallBoot (gEfiSmmBase2ProtocolGuid, &gSmmBase);
    W->InstallBoot (gEfiSmmCommunicationProtocolGuid, &gCommunication);
    // A recognisable value that is never called; finding it in the table later proves that the
    // runtime services were copied.
    W->Boot->RuntimeServices ()->GetTime = reinterpret_cast<EFI_GET_TIME> (0x1234);
    ASSERT_EQ (SmmRtServicesSmmEntryPoint (W->Boot->ImageHandle (), W->Boot->SystemTable ()), EFI_SUCCESS);
    Rt = &mSmmRtTable->Protocol;
  }
  void TearDown () override { W.reset (); gW = nullptr; }
  // The data part of the communication buffer.
  uint8_t *Data () { return static_cast<EFI_SMM_COMMUNICATE_HEADER *> (Rt->CommunicationBuffer)->Data; }
  // Sends the communication buffer as it stands, like non-SMM code that has filled in the
  // registration word.
  EFI_STATUS Raise ()
  {
    return Communicate (&gCommunication, Rt->CommunicationBuffer, nullptr);
  }
  std::unique_ptr<fakesmm::World> W;
  SMM_RT_PROTOCOL *Rt = nullptr;
};

TEST_F (SmmRtTest, StartPublishesTheTableTwice)
{
  EXPECT_TRUE (W->InSmram (mSmmRtTable));
  EXPECT_FALSE (W->InSmram (mSmmRtBootCopy));
  // The first letter is in the lowest byte: 's' is 0x73 and 't' is 0x74.
  EXPECT_EQ (mSmmRtTable->Signature, 0x74726D73u);           // "smrt"
  EXPECT_EQ (gCommunications, 1);
  auto *Header = static_cast<EFI_SMM_COMMUNICATE_HEADER *> (Rt->CommunicationBuffer);
  EXPECT_EQ (std::memcmp (&Header->HeaderGuid, &gSmmRtProtocolGuid, sizeof (EFI_GUID)), 0);
  EXPECT_EQ (Header->MessageLength, 16456u);
  EXPECT_FALSE (W->InSmram (Header));
  EXPECT_EQ (Rt->CommunicationHandler, reinterpret_cast<VOID *> (SmmRtCommunicationHandler));
  EXPECT_EQ (reinterpret_cast<UINTN> (Rt->RuntimeServices.GetTime), 0x1234u);

  // In its own database, and the boot-services copy is a byte copy.
  VOID *Found = nullptr;
  ASSERT_EQ (Rt->LocateProtocol (&gSmmRtProtocolGuid, nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ (Found, Rt);
  // The lookup just before writes LastIndex, but the hit is slot 0 and the value was already 0, so
  // the two blocks are still equal byte for byte.
  EXPECT_EQ (std::memcmp (mSmmRtBootCopy, mSmmRtTable, sizeof (SMM_RT_TABLE)), 0);
  VOID *Boot = nullptr;
  ASSERT_EQ (W->Boot->BootServices ()->LocateProtocol (&gSmmRtProtocolGuid, nullptr, &Boot), EFI_SUCCESS);
  EXPECT_EQ (Boot, &mSmmRtBootCopy->Protocol);
  // A caller of the copy reaches the SMRAM instance through LocateProtocol.
  VOID *Smm = nullptr;
  ASSERT_EQ (static_cast<SMM_RT_PROTOCOL *> (Boot)->LocateProtocol (&gSmmRtProtocolGuid, nullptr, &Smm), EFI_SUCCESS);
  EXPECT_EQ (Smm, Rt);
}

TEST_F (SmmRtTest, StartWithoutSmramEndsWithTheAllocationStatus)
{
  SMM_RT_TABLE *First = mSmmRtTable;
  // The second start fails at its first SMRAM allocation, before any table pointer is replaced, so
  // the table of the first start must remain in force.
  W->SmmAllocationsLeft = 0;
  EXPECT_EQ (SmmRtServicesSmmEntryPoint (W->Boot->ImageHandle (), W->Boot->SystemTable ()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (mSmmRtTable, First);
}

TEST_F (SmmRtTest, LocateProtocolResumesFromTheLastHit)
{
  // Entry 0 holds the table itself; fill up to 7 with other protocols.
  int I3 = 3, I7 = 7;
  std::vector<int> Filler (10);
  // Fills slots 1 to 8 in order, which puts the two kA instances in slots 3 and 7 and kB in the
  // others.
  for (int Index = 1; Index <= 8; Index++) {
    EFI_HANDLE H = nullptr;
    EFI_GUID  *G = (Index == 3 || Index == 7) ? &kA : &kB;
    VOID      *If = Index == 3 ? static_cast<VOID *> (&I3) : Index == 7 ? static_cast<VOID *> (&I7) : &Filler[Index];
    ASSERT_EQ (Rt->InstallProtocolInterface (&H, G, 0, If), EFI_SUCCESS);
  }
  // From 7 the hit is slot 7 itself, and from 5 the search moves up to 7. From 8 it wraps round to
  // 3, and 100 is out of range and counts as 0, which also leads to 3.
  struct { UINT64 Last; VOID *Expected; } Cases[] = { { 7, &I7 }, { 5, &I7 }, { 8, &I3 }, { 3, &I3 }, { 100, &I3 }, { 0, &I3 } };
  for (const auto &C : Cases) {
    mSmmRtTable->LastIndex = C.Last;
    VOID *Found = nullptr;
    ASSERT_EQ (Rt->LocateProtocol (&kA, nullptr, &Found), EFI_SUCCESS);
    EXPECT_EQ (Found, C.Expected) << C.Last;
    EXPECT_EQ (mSmmRtTable->LastIndex, C.Expected == &I7 ? 7u : 3u);
  }
  VOID *Found = nullptr;
  EFI_GUID Missing = {};
  EXPECT_EQ (Rt->LocateProtocol (&Missing, nullptr, &Found), EFI_NOT_FOUND);
}

TEST_F (SmmRtTest, InstallHandlesReinstallUninstallAndFullTable)
{
  int One = 1, Two = 2;
  EFI_HANDLE H = nullptr;
  ASSERT_EQ (Rt->InstallProtocolInterface (&H, &kA, 0, &One), EFI_SUCCESS);
  EXPECT_EQ (H, static_cast<EFI_HANDLE> (&mSmmRtTable->Protocols[1]));     // the entry is the new handle
  // A handle supplied by the caller is an opaque value: it is stored and compared but never
  // dereferenced, so any non-null number will do.
  EFI_HANDLE Mine = reinterpret_cast<EFI_HANDLE> (0x4242);
  ASSERT_EQ (Rt->InstallProtocolInterface (&Mine, &kB, 0, &Two), EFI_SUCCESS);
  EXPECT_EQ (mSmmRtTable->Protocols[2].Handle, Mine);
  VOID *If = nullptr;
  EXPECT_EQ (Rt->HandleProtocol (Mine, &kB, &If), EFI_SUCCESS);
  EXPECT_EQ (If, &Two);
  EXPECT_EQ (Rt->HandleProtocol (Mine, &kA, &If), EFI_NOT_FOUND);
  // The old interface given is &One while the slot holds &Two, so nothing may be replaced. The
  // next call names the right one.
  EXPECT_EQ (Rt->ReinstallProtocolInterface (Mine, &kB, &One, &One), EFI_NOT_FOUND);
  EXPECT_EQ (Rt->ReinstallProtocolInterface (Mine, &kB, &Two, &One), EFI_SUCCESS);
  EXPECT_EQ (Rt->HandleProtocol (Mine, &kB, &If), EFI_SUCCESS);
  EXPECT_EQ (If, &One);
  // After the reinstall the slot holds &One, so the interface of the original install no longer
  // matches.
  EXPECT_EQ (Rt->UninstallProtocolInterface (Mine, &kB, &Two), EFI_NOT_FOUND);
  EXPECT_EQ (Rt->UninstallProtocolInterface (Mine, &kB, &One), EFI_SUCCESS);
  EXPECT_EQ (Rt->HandleProtocol (Mine, &kB, &If), EFI_NOT_FOUND);

  // Entries 0 and 1 are taken: 98 more fit, the next is refused.
  for (int Index = 0; Index < 98; Index++) {
    // A fresh null handle each time makes every install create its own handle. Slot 2 was freed by
    // the uninstall above and is among the 98 that are filled.
    EFI_HANDLE N = nullptr;
    ASSERT_EQ (Rt->InstallProtocolInterface (&N, &kB, 0, &Two), EFI_SUCCESS) << Index;
  }
  EFI_HANDLE N = nullptr;
  EXPECT_EQ (Rt->InstallProtocolInterface (&N, &kB, 0, &Two), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Rt->InstallProtocolInterface (nullptr, &kB, 0, &Two), EFI_INVALID_PARAMETER);
}

// Keeps the registration and context of each notification, so that a test can check who was called
// and in what order.
struct NotifyLog {
  std::vector<std::pair<VOID *, VOID *>> Calls;
};
NotifyLog gNotify;
VOID EFIAPI Notify (VOID *Registration, VOID *Context) { gNotify.Calls.push_back ({ Registration, Context }); }

TEST_F (SmmRtTest, NotificationsRunInTableOrderForLaterInstalls)
{
  gNotify = {};
  int Before = 0, C1 = 1, C2 = 2;
  EFI_HANDLE H = nullptr;
  ASSERT_EQ (Rt->InstallProtocolInterface (&H, &kA, 0, &Before), EFI_SUCCESS);
  VOID *R1 = nullptr, *R2 = nullptr, *R3 = nullptr;
  ASSERT_EQ (Rt->RegisterProtocolNotify (Notify, &C1, &kA, &R1), EFI_SUCCESS);
  ASSERT_EQ (Rt->RegisterProtocolNotify (Notify, &C2, &kB, &R2), EFI_SUCCESS);
  ASSERT_EQ (Rt->RegisterProtocolNotify (Notify, &C2, &kA, &R3), EFI_SUCCESS);
  EXPECT_TRUE (gNotify.Calls.empty ());                       // earlier instances are not reported
  EFI_HANDLE H2 = nullptr;
  ASSERT_EQ (Rt->InstallProtocolInterface (&H2, &kA, 0, &C1), EFI_SUCCESS);
  // R1 and R3 wait for kA and run in slot order; R2, registered between them for kB, must stay
  // silent.
  EXPECT_EQ (gNotify.Calls, (std::vector<std::pair<VOID *, VOID *>>{ { R1, &C1 }, { R3, &C2 } }));
  gNotify = {};
  // A reinstall notifies like an install, so both kA registrations run once more.
  ASSERT_EQ (Rt->ReinstallProtocolInterface (H2, &kA, &C1, &C2), EFI_SUCCESS);
  EXPECT_EQ (gNotify.Calls.size (), 2u);
  gNotify = {};
  // Runs the kB registration directly, although no kB protocol has been installed in this test.
  EXPECT_EQ (Rt->InvokeCallback (R2), EFI_SUCCESS);
  EXPECT_EQ (gNotify.Calls, (std::vector<std::pair<VOID *, VOID *>>{ { R2, &C2 } }));
  gNotify = {};
  int NotARegistration = 0;
  // The address of a local variable is no slot of the table: the call still reports success, but
  // nothing runs.
  EXPECT_EQ (Rt->InvokeCallback (&NotARegistration), EFI_SUCCESS);
  EXPECT_TRUE (gNotify.Calls.empty ());
}

TEST_F (SmmRtTest, LocateHandleBufferAndQueryState)
{
  // The odd starting values show that a search without a match succeeds and writes neither output.
  UINTN Count = 77;
  EFI_HANDLE *Buffer = reinterpret_cast<EFI_HANDLE *> (0x99);
  EXPECT_EQ (Rt->LocateHandleBuffer (&kA, &Buffer, &Count), EFI_SUCCESS);
  EXPECT_EQ (Count, 77u);
  EXPECT_EQ (Buffer, reinterpret_cast<EFI_HANDLE *> (0x99));
  int X = 0;
  EFI_HANDLE H1 = reinterpret_cast<EFI_HANDLE> (0x10), H2 = nullptr;
  Rt->InstallProtocolInterface (&H1, &kA, 0, &X);
  Rt->InstallProtocolInterface (&H2, &kB, 0, &X);
  // H2 was filled in by the kB install, so this one adds kA to the same handle. The kB entry
  // between the two must not appear in the result.
  Rt->InstallProtocolInterface (&H2, &kA, 0, &X);
  ASSERT_EQ (Rt->LocateHandleBuffer (&kA, &Buffer, &Count), EFI_SUCCESS);
  ASSERT_EQ (Count, 2u);
  EXPECT_TRUE (W->InSmram (Buffer));
  EXPECT_EQ (Buffer[0], H1);
  EXPECT_EQ (Buffer[1], H2);
  // The matches are still there, but the block for the result can no longer be allocated.
  W->SmmAllocationsLeft = 0;
  EXPECT_EQ (Rt->LocateHandleBuffer (&kA, &Buffer, &Count), EFI_OUT_OF_RESOURCES);
  BOOLEAN State = TRUE;
  EXPECT_EQ (Rt->QueryState (&State), EFI_SUCCESS);
  EXPECT_FALSE (State);
}

TEST_F (SmmRtTest, ConfigurationTable)
{
  int T1 = 1, T2 = 2;
  VOID *Found = nullptr;
  EXPECT_EQ (Rt->GetConfigurationTable (&kA, &Found), EFI_NOT_FOUND);
  ASSERT_EQ (Rt->InstallConfigurationTable (&kA, &T1), EFI_SUCCESS);
  ASSERT_EQ (Rt->InstallConfigurationTable (&kA, &T2), EFI_SUCCESS);     // replaces
  ASSERT_EQ (Rt->GetConfigurationTable (&kA, &Found), EFI_SUCCESS);
  EXPECT_EQ (Found, &T2);
  ASSERT_EQ (Rt->InstallConfigurationTable (&kA, nullptr), EFI_SUCCESS);  // frees
  EXPECT_EQ (Rt->GetConfigurationTable (&kA, &Found), EFI_NOT_FOUND);
  EXPECT_EQ (Rt->InstallConfigurationTable (&kA, nullptr), EFI_SUCCESS);  // nothing to free
  EXPECT_EQ (Rt->GetConfigurationTable (&kA, &Found), EFI_NOT_FOUND);
  // All 100 entries fit only if the slot used for kA was really freed above. The GUIDs differ in
  // Data1 alone, so each needs its own entry and kA finds no room afterwards.
  for (UINT32 Index = 0; Index < 100; Index++) {
    EFI_GUID G = kB;
    G.Data1    = Index;
    ASSERT_EQ (Rt->InstallConfigurationTable (&G, &T1), EFI_SUCCESS);
  }
  EXPECT_EQ (Rt->InstallConfigurationTable (&kA, &T1), EFI_OUT_OF_RESOURCES);
}

// Keeps context, system table and argument pointer of each call that arrived through the
// communication handler.
struct CallbackLog {
  std::vector<std::tuple<VOID *, VOID *, VOID *>> Calls;
};
CallbackLog gCallbacks;
EFI_STATUS EFIAPI Callback (VOID *Context, VOID *Smst, VOID *Arguments)
{
  gCallbacks.Calls.push_back ({ Context, Smst, Arguments });
  return EFI_SUCCESS;
}
// Never registered; it serves to show that unregistering an unknown function is refused.
EFI_STATUS EFIAPI OtherCallback (VOID *, VOID *, VOID *) { return EFI_SUCCESS; }

TEST_F (SmmRtTest, CommunicationRunsOnlyRegisteredCallbacks)
{
  gCallbacks = {};
  int Context = 5;
  VOID *Registration = nullptr;
  ASSERT_EQ (Rt->RegisterCallback (Callback, &Context, &Registration), EFI_SUCCESS);
  EXPECT_EQ (Registration, &mSmmRtTable->Callbacks[0]);

  uint64_t Word = reinterpret_cast<uint64_t> (Registration);
  // The registration word is at offset 32 of the data part.
  std::memcpy (Data () + 32, &Word, 8);
  EXPECT_EQ (Raise (), EFI_SUCCESS);
  ASSERT_EQ (gCallbacks.Calls.size (), 1u);
  EXPECT_EQ (std::get<0> (gCallbacks.Calls[0]), &Context);
  EXPECT_EQ (std::get<1> (gCallbacks.Calls[0]), &W->Smst);
  // The argument pointer starts at offset 24, so the registration word lies 8 bytes into what the
  // callback receives.
  EXPECT_EQ (std::get<2> (gCallbacks.Calls[0]), Data () + 24);
  uint64_t After = 1;
  std::memcpy (&After, Data () + 32, 8);
  // A cleared word is the sign that a callback ran.
  EXPECT_EQ (After, 0u);

  // Hostile or stale words do nothing.
  uint8_t *Fake = W->Ram (16);     // an "entry" the operating system built
  // In turn: no registration, memory outside SMRAM, an address inside a valid slot but not at its
  // start, a callback slot that is still free, and a slot of the notification table.
  uint64_t Hostile[] = { 0, reinterpret_cast<uint64_t> (Fake), Word + 8, reinterpret_cast<uint64_t> (&mSmmRtTable->Callbacks[1]),
                         reinterpret_cast<uint64_t> (&mSmmRtTable->Notifies[0]) };
  for (uint64_t Value : Hostile) {
    std::memcpy (Data () + 32, &Value, 8);
    EXPECT_EQ (Raise (), EFI_SUCCESS);
    uint64_t Left = 0;
    std::memcpy (&Left, Data () + 32, 8);
    // Unlike after a successful call, the word has to stay unchanged, because it is cleared only
    // when a slot matched.
    EXPECT_EQ (Left, Value);
  }
  EXPECT_EQ (gCallbacks.Calls.size (), 1u);

  EXPECT_EQ (Rt->UnregisterCallback (OtherCallback), EFI_NOT_FOUND);
  EXPECT_EQ (Rt->UnregisterCallback (Callback), EFI_SUCCESS);
  // The word that worked before now names a freed slot and must not start the callback again.
  std::memcpy (Data () + 32, &Word, 8);
  Raise ();
  EXPECT_EQ (gCallbacks.Calls.size (), 1u);
}

TEST_F (SmmRtTest, CommunicationBufferInSmramIsIgnored)
{
  gCallbacks = {};
  int Context = 5;
  VOID *Registration = nullptr;
  ASSERT_EQ (Rt->RegisterCallback (Callback, &Context, &Registration), EFI_SUCCESS);
  VOID *InSmram = nullptr;
  // The content is a valid request in every other respect, so only the position of the buffer in
  // SMRAM can be the reason for ignoring it.
  ASSERT_EQ (W->Smst.SmmAllocatePool (EfiRuntimeServicesData, 64, &InSmram), EFI_SUCCESS);
  std::memset (InSmram, 0, 64);
  uint64_t Word = reinterpret_cast<uint64_t> (Registration);
  std::memcpy (static_cast<uint8_t *> (InSmram) + 32, &Word, 8);
  UINTN Size = 64;
  EXPECT_EQ (SmmRtCommunicationHandler (nullptr, nullptr, InSmram, &Size), EFI_SUCCESS);
  // Now the buffer is the proper one and holds a valid word, but 16 bytes is below the 40 needed
  // to reach the end of that word.
  Size = 16;                                     // too short to hold the word
  std::memcpy (Data () + 32, &Word, 8);
  EXPECT_EQ (SmmRtCommunicationHandler (nullptr, nullptr, Data (), &Size), EFI_SUCCESS);
  EXPECT_TRUE (gCallbacks.Calls.empty ());
}

TEST_F (SmmRtTest, CallbackTableFills)
{
  VOID *R = nullptr;
  // The same function is registered each time, which shows that repeats take separate slots and
  // are not merged.
  for (int Index = 0; Index < 100; Index++) {
    ASSERT_EQ (Rt->RegisterCallback (Callback, nullptr, &R), EFI_SUCCESS);
  }
  EXPECT_EQ (Rt->RegisterCallback (Callback, nullptr, &R), EFI_OUT_OF_RESOURCES);
  for (int Index = 0; Index < 100; Index++) {
    VOID *N = nullptr;
    ASSERT_EQ (Rt->RegisterProtocolNotify (Notify, nullptr, &kA, &N), EFI_SUCCESS);
  }
  VOID *N = nullptr;
  EXPECT_EQ (Rt->RegisterProtocolNotify (Notify, nullptr, &kA, &N), EFI_OUT_OF_RESOURCES);
}

TEST_F (SmmRtTest, ResetSystemGoesThroughTheChipsetServices)
{
  // Without the chipset services the call has to return quietly, without resetting and without
  // failing.
  Rt->RuntimeServices.ResetSystem (EfiResetWarm, EFI_SUCCESS, 0, nullptr);   // not installed yet: nothing
  EXPECT_TRUE (gResets.empty ());
  SMM_CHIPSET_SERVICES_PROTOCOL Chipset{};
  Chipset.Size           = 32;                   // covers slot 2
  Chipset.SmmResetSystem = ChipsetReset;
  W->InstallSmm (gSmmChipsetServicesProtocolGuid, &Chipset);
  Rt->RuntimeServices.ResetSystem (EfiResetWarm, EFI_DEVICE_ERROR, 4, nullptr);
  Rt->RuntimeServices.ResetSystem (EfiResetCold, EFI_SUCCESS, 0, nullptr);
  // Warm is 1 and cold is 0 in EFI_RESET_TYPE; the status and data size passed along leave no
  // trace.
  EXPECT_EQ (gResets, (std::vector<UINTN>{ 1, 0 }));
  // One byte less and the structure no longer contains the whole slot, so the pointer must not be
  // used although it is still set.
  Chipset.Size = 31;                             // slot 2 not covered
  Rt->RuntimeServices.ResetSystem (EfiResetCold, EFI_SUCCESS, 0, nullptr);
  EXPECT_EQ (gResets.size (), 2u);
  // The boot-services copy resets the same way from SMM.
  mSmmRtBootCopy->Protocol.RuntimeServices.ResetSystem (EfiResetCold, EFI_SUCCESS, 0, nullptr);
  EXPECT_EQ (gResets.size (), 2u);
}

}  // namespace
