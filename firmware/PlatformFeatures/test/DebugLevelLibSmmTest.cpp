// Print level in SMM with fake tables, for variant BOARD_VARIANT.
#include <gtest/gtest.h>

#include <PiSmm.h>
#include <Protocol/SmmBase2.h>
#include <Library/DebugLevelLib.h>
#include <Library/DebugPrintErrorLevelLib.h>

#include "FakeFirmwareServices.h"

#include <cstring>
#include <memory>

EFI_STATUS EFIAPI DebugLevelLibSmmConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

namespace {

// SMM variable protocol shape: the runtime variable services' members.
struct FakeSmmVariable {
  // The library receives this structure as a bare VOID pointer, so the order of the members has to
  // match the layout it calls through.
  EFI_GET_VARIABLE            SmmGetVariable;
  EFI_GET_NEXT_VARIABLE_NAME  SmmGetNextVariableName;
  EFI_SET_VARIABLE            SmmSetVariable;
  EFI_QUERY_VARIABLE_INFO     SmmQueryVariableInfo;
};

// SmmLocateProtocol compares against this value, so it must equal the GUID that the library asks
// for.
const EFI_GUID kSmmVariableGuid = { 0xed32d533, 0x99e6, 0x4209, { 0x9c, 0xc0, 0x2d, 0x72, 0xcd, 0xd9, 0x98, 0xa7 } };

// Holds the SMM side of the test. Store is separate from the DXE variables, and its read counter
// therefore tells which of the two paths supplied a mask.
struct SmmWorld {
  EFI_SMM_SYSTEM_TABLE2   Smst{};
  EFI_SMM_BASE2_PROTOCOL  Base2{};
  FakeSmmVariable         Variable{};
  bool                    VariableInstalled = false;
  fakefw::VariableStore   Store;
};
// The firmware callbacks carry no context argument and reach the current world through this
// pointer. It must be set before any of them runs.
SmmWorld *gSmm = nullptr;

EFI_STATUS EFIAPI SmmGetVariable (CHAR16 *Name, EFI_GUID *Guid, UINT32 *, UINTN *Size, VOID *Data)
{
  return gSmm->Store.Get (Name, Guid, Size, Data);
}

// Knows one protocol, and only while VariableInstalled is true. Otherwise it leaves Interface
// untouched, which models an SMM variable driver that has not loaded yet.
EFI_STATUS EFIAPI SmmLocateProtocol (EFI_GUID *Protocol, VOID *, VOID **Interface)
{
  if (gSmm->VariableInstalled && std::memcmp (Protocol, &kSmmVariableGuid, 16) == 0) {
    *Interface = &gSmm->Variable;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetSmstLocation (CONST EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **Smst)
{
  *Smst = &gSmm->Smst;
  return EFI_SUCCESS;
}

class DebugLevelLibSmmTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    fakefw::ResetDxe ();
    World = std::make_unique<SmmWorld> ();
    gSmm  = World.get ();
    World->Smst.SmmLocateProtocol   = SmmLocateProtocol;
    World->Base2.GetSmstLocation    = GetSmstLocation;
    World->Variable.SmmGetVariable  = SmmGetVariable;
    // Registered after ResetDxe, which would discard the entry. It leads the library from the DXE
    // protocol database to the SMM base protocol and on to the fake SMST.
    D ().Locatable[fakefw::GuidKey (gEfiSmmBase2ProtocolGuid)] = &World->Base2;
  }
  // The pointer is cleared before the fixture destroys World, so it never refers to a dead object
  // between tests.
  void TearDown () override { gSmm = nullptr; fakefw::ResetDxe (); }
  fakefw::Dxe &D () { return fakefw::GetDxe (); }

  static std::vector<uint8_t> Level (uint8_t V)
  {
#if BOARD_VARIANT == 1
    return fakefw::SetupWithSelector (4248, 4007, V);
#else
    std::vector<uint8_t> Config (24, 0);
    Config[0] = V;
    return Config;
#endif
  }
  // Writes the level under the name and GUID this variant reads. The caller picks the store: the
  // DXE variables or the SMM ones.
  static void Put (fakefw::VariableStore &Store, uint8_t V)
  {
#if BOARD_VARIANT == 1
    Store.Set (u"Setup", gSystemConfigurationGuid, Level (V));
#else
    Store.Set (u"DebugMessageConfig", gDebugMaskHobGuid, Level (V));
#endif
  }
  EFI_STATUS Construct () { return DebugLevelLibSmmConstructor (nullptr, &D ().SystemTable); }

  std::unique_ptr<SmmWorld> World;
};

TEST_F (DebugLevelLibSmmTest, ConstructorReadsThroughTheRuntimeServices)
{
  Put (D ().Variables, 4);
  EXPECT_EQ (Construct (), EFI_SUCCESS);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0xFFFFFFCFu);
  EXPECT_EQ (World->Store.Reads, 0);   // settled: no SMM lookup
}

TEST_F (DebugLevelLibSmmTest, ConstructorAboveTplCallbackDefersToTheSmmVariableProtocol)
{
  // At TPL_NOTIFY the constructor may not call the runtime services. The stored level 1 would give
  // 0x40 but is never read.
  D ().CurrentTpl = TPL_NOTIFY;
  Put (D ().Variables, 1);
  EXPECT_EQ (Construct (), EFI_SUCCESS);
  EXPECT_EQ (D ().Variables.Reads, 0);

  // No SMM variable protocol yet: the default, and not settled.
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x40000000u);
  World->VariableInstalled = true;
  Put (World->Store, 2);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x80000000u);
  // Level 2 has already settled the mask, so this change is not seen and the store keeps a single
  // read.
  Put (World->Store, 3);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x80000000u);
  EXPECT_EQ (World->Store.Reads, 1);
}

TEST_F (DebugLevelLibSmmTest, HobWhileTheVariableServiceIsMissing)
{
  D ().Variables.NotAvailableYet = true;
  D ().Hobs.AppendDebugMask (32, 0x2);
  D ().PublishHobList ();
  EXPECT_EQ (Construct (), EFI_SUCCESS);
  World->VariableInstalled = true;
  // Level 1 would give 0x40. The HOB's 0x2 and the zero read count show that the constructor
  // settled on the HOB.
  Put (World->Store, 1);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x2u);
  EXPECT_EQ (World->Store.Reads, 0);
}

TEST_F (DebugLevelLibSmmTest, WrongLengthHobLeavesTheMaskOpen)
{
  D ().Variables.NotAvailableYet = true;
  // A HOB of 24 bytes ends right after the GUID and is refused. The mask stays open and the SMM
  // store supplies 0x40 later.
  D ().Hobs.AppendDebugMask (24, 0x2);
  D ().PublishHobList ();
  EXPECT_EQ (Construct (), EFI_SUCCESS);
  World->VariableInstalled = true;
  Put (World->Store, 1);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x40u);
}

TEST_F (DebugLevelLibSmmTest, FailedSmmReadKeepsTryingWithTheLastMask)
{
  D ().Variables.NotAvailableYet = true;
  EXPECT_EQ (Construct (), EFI_SUCCESS);
  World->VariableInstalled = true;
  // The protocol is present but its store is empty. Unlike a variable missing during construction,
  // a failed SMM read does not settle the mask.
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x40000000u);   // read fails
  Put (World->Store, 3);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x2u);          // tried again
}

TEST_F (DebugLevelLibSmmTest, MissingVariableAtConstructionSettlesOnTheDefault)
{
  EXPECT_EQ (Construct (), EFI_SUCCESS);
  World->VariableInstalled = true;
  // The constructor was told that the variable does not exist and settled on 0x40000000, so this
  // later value is not looked up.
  Put (World->Store, 1);
  EXPECT_EQ (GetDebugPrintErrorLevel (), 0x40000000u);
  EXPECT_EQ (World->Store.Reads, 0);
}

} // namespace
