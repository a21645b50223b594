// HobLib, PEI instance (built over a fake PEI services table) or DXE
// instance (reading a list from the configuration table), chosen by the
// test executable this file is built into.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <PiPei.h>
#include <Uefi.h>
#include <Library/HobLib.h>

// Builds HOB lists in a flat buffer and checks what the library finds in them or adds to them. In
// the PEI build the fixture points gSpace at its own list, and the two fake services reach the
// list through that pointer because their signatures carry no test context. In the DXE build the
// list is handed over through a configuration table entry instead. In both, the library
// constructor has to run before the first lookup, since that is how the library learns where the
// list comes from.
EFI_STATUS EFIAPI PeiHobLibConstructor (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS EFIAPI DxeHobLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

namespace {

const EFI_GUID  kPlatformInfo = { 0x1a2b3c4d, 0x1111, 0x2222, { 1, 2, 3, 4, 5, 6, 7, 8 } };
// Differs from kPlatformInfo in the first field alone, so a GUID comparison that skipped it would
// mix the two up.
const EFI_GUID  kOther        = { 0x99999999, 0x1111, 0x2222, { 1, 2, 3, 4, 5, 6, 7, 8 } };

///
/// A HOB list in a flat buffer: PHIT first, end-of-list last.
///
struct HobSpace {
  // Aligned to 8 because HOB headers with 64-bit fields are laid directly over these bytes.
  alignas (8) UINT8  Data[8192] = {};
  UINTN              End        = 0;   // offset of the end-of-list HOB

  explicit HobSpace (EFI_BOOT_MODE BootMode)
  {
    auto  *Phit = (EFI_HOB_HANDOFF_INFO_TABLE *)Data;
    Phit->Header.HobType   = EFI_HOB_TYPE_HANDOFF;
    Phit->Header.HobLength = sizeof (*Phit);
    Phit->Version          = EFI_HOB_HANDOFF_TABLE_VERSION;
    Phit->BootMode         = BootMode;
    End = sizeof (*Phit);
    Terminate ();
  }
  // Writes the end marker at End without advancing it, so the next Append overwrites the marker
  // and End keeps pointing at the last HOB.
  void Terminate ()
  {
    auto  *Last = (EFI_HOB_GENERIC_HEADER *)(Data + End);
    Last->HobType   = EFI_HOB_TYPE_END_OF_HOB_LIST;
    Last->HobLength = sizeof (EFI_HOB_GENERIC_HEADER);
  }
  VOID *Append (UINT16 Type, UINT16 Length)
  {
    // Lengths must be multiples of 8 to keep the next header aligned, and 8 bytes stay reserved
    // for the end marker. After the 56-byte PHIT the largest HOB that fits is 8192 - 56 - 8 = 8128
    // bytes.
    if ((Length % 8) != 0 || End + Length + 8 > sizeof (Data)) {
      return nullptr;
    }
    auto  *Hob = (EFI_HOB_GENERIC_HEADER *)(Data + End);
    // Clears the old end marker together with the new HOB's body before the header is filled in.
    std::memset (Hob, 0, Length);
    Hob->HobType   = Type;
    Hob->HobLength = Length;
    End += Length;
    Terminate ();
    return Hob;
  }
};

#if defined(HOB_LIB_TEST_PEI)

HobSpace  *gSpace = nullptr;

EFI_STATUS EFIAPI FakeGetHobList (CONST EFI_PEI_SERVICES **, VOID **HobList)
{
  *HobList = gSpace->Data;
  return EFI_SUCCESS;
}

// Turns a refusal by Append into an error status, which lets tests exercise the library's
// out-of-room path.
EFI_STATUS EFIAPI FakeCreateHob (CONST EFI_PEI_SERVICES **, UINT16 Type, UINT16 Length, VOID **Hob)
{
  *Hob = gSpace->Append (Type, Length);
  return (*Hob == nullptr) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

class PeiHobLib : public ::testing::Test {
 protected:
  void SetUp () override
  {
    gSpace = &Space;
    Services.GetHobList = FakeGetHobList;
    Services.CreateHob  = FakeCreateHob;
    // The constructor receives the address of a pointer, so that pointer is a fixture member and
    // stays valid for the whole test.
    ASSERT_EQ (PeiHobLibConstructor (nullptr, &ServicesPointer), EFI_SUCCESS);
  }
  void TearDown () override { gSpace = nullptr; }

  HobSpace                Space{ BOOT_ON_S3_RESUME };
  EFI_PEI_SERVICES        Services{};
  const EFI_PEI_SERVICES  *ServicesPointer = &Services;
};

TEST_F (PeiHobLib, BuiltGuidHobsAreFoundWithTheirData)
{
  const UINT8  Record[5] = { 1, 2, 3, 4, 5 };
  UINT8        *Copy     = (UINT8 *)BuildGuidDataHob (&kPlatformInfo, (VOID *)Record, sizeof (Record));
  ASSERT_NE (Copy, nullptr);
  EXPECT_EQ (std::memcmp (Copy, Record, sizeof (Record)), 0);
  // A HOB with another GUID sits between the two kPlatformInfo ones, so the search has to step
  // over it.
  ASSERT_NE (BuildGuidHob (&kOther, 16), nullptr);
  ASSERT_NE (BuildGuidHob (&kPlatformInfo, 1), nullptr);

  VOID  *First = GetFirstGuidHob (&kPlatformInfo);
  ASSERT_NE (First, nullptr);
  EXPECT_EQ (GET_GUID_HOB_DATA (First), Copy);
  // The 24-byte GUID HOB header plus 5 bytes is 29, rounded up to 32, which leaves 8 bytes of
  // data.
  EXPECT_EQ (GET_GUID_HOB_DATA_SIZE (First), 8u) << "5 bytes of data padded to the 8-byte HOB size";
  // The search includes the HOB it is given. Passing First itself would return First again, hence
  // the step to the next one.
  VOID  *Second = GetNextGuidHob (&kPlatformInfo, GET_NEXT_HOB (First));
  ASSERT_NE (Second, nullptr);
  EXPECT_EQ (GetNextGuidHob (&kPlatformInfo, GET_NEXT_HOB (Second)), nullptr);
  EXPECT_EQ (GetFirstGuidHob (&gEfiHobListGuid), nullptr);
}

TEST_F (PeiHobLib, BootModeAndOtherHobKinds)
{
  EXPECT_EQ (GetBootModeHob (), (EFI_BOOT_MODE)BOOT_ON_S3_RESUME);
  BuildResourceDescriptorHob (EFI_RESOURCE_SYSTEM_MEMORY, EFI_RESOURCE_ATTRIBUTE_PRESENT, 0x100000, 0x7F00000);
  BuildFvHob (0xFFE00000, 0x200000);
  BuildCpuHob (39, 16);
  BuildStackHob (0x80000, 0x10000);

  auto  *Resource = (EFI_HOB_RESOURCE_DESCRIPTOR *)GetFirstHob (EFI_HOB_TYPE_RESOURCE_DESCRIPTOR);
  ASSERT_NE (Resource, nullptr);
  EXPECT_EQ (Resource->PhysicalStart, 0x100000u);
  EXPECT_EQ (Resource->ResourceLength, 0x7F00000u);
  auto  *Fv = (EFI_HOB_FIRMWARE_VOLUME *)GetFirstHob (EFI_HOB_TYPE_FV);
  ASSERT_NE (Fv, nullptr);
  EXPECT_EQ (Fv->BaseAddress, 0xFFE00000u);
  auto  *Cpu = (EFI_HOB_CPU *)GetFirstHob (EFI_HOB_TYPE_CPU);
  ASSERT_NE (Cpu, nullptr);
  EXPECT_EQ (Cpu->SizeOfMemorySpace, 39);
  auto  *Stack = (EFI_HOB_MEMORY_ALLOCATION *)GetFirstHob (EFI_HOB_TYPE_MEMORY_ALLOCATION);
  ASSERT_NE (Stack, nullptr);
  // A stack HOB has the general memory allocation type; the GUID in its Name field is what marks
  // it as the stack.
  EXPECT_EQ (std::memcmp (&Stack->AllocDescriptor.Name, &gEfiHobMemoryAllocStackGuid, sizeof (EFI_GUID)), 0);
  EXPECT_EQ (Stack->AllocDescriptor.MemoryLength, 0x10000u);
}

TEST_F (PeiHobLib, OversizedOrFailedHobsAreRefused)
{
  EXPECT_EQ (BuildGuidHob (&kOther, HOB_GUID_DATA_MAX + 1), nullptr);
  EXPECT_EQ (BuildGuidHob (nullptr, 8), nullptr);
  EXPECT_EQ (BuildGuidDataHob (&kOther, nullptr, 4), nullptr);
  // 8150 + 24 rounds up to 8176, and with the 56-byte PHIT and the end marker that exceeds the
  // 8192-byte buffer, so Append refuses.
  EXPECT_EQ (BuildGuidHob (&kOther, 8150), nullptr) << "the services have no room: NULL, not a crash";
  // None of the refused calls may leave a partial HOB in the list.
  EXPECT_EQ (GetFirstGuidHob (&kOther), nullptr);
}

TEST_F (PeiHobLib, DamagedListEndsTheWalk)
{
  auto  *Bad = (EFI_HOB_GENERIC_HEADER *)Space.Append (EFI_HOB_TYPE_CPU, 16);
  ASSERT_NE (Bad, nullptr);
  Bad->HobLength = 0;   // would make a naive walk loop forever
  // The end marker still lies 16 bytes further on, but a zero length gives no way to reach it, so
  // the lookup must give up at the damaged header.
  EXPECT_EQ (GetFirstHob (EFI_HOB_TYPE_FV), nullptr);
  EXPECT_EQ (GetFirstGuidHob (&kOther), nullptr);
}

#else

TEST (DxeHobLib, FindsTheListInTheConfigurationTable)
{
  HobSpace  Space (BOOT_IN_RECOVERY_MODE);
  // 24 + 8 = 32 bytes, a multiple of 8 as Append requires.
  auto      *Guid = (EFI_HOB_GUID_TYPE *)Space.Append (EFI_HOB_TYPE_GUID_EXTENSION, sizeof (EFI_HOB_GUID_TYPE) + 8);
  Guid->Name = kPlatformInfo;

  // The list is the second entry, so the constructor has to match the GUID and cannot simply take
  // the first table.
  EFI_CONFIGURATION_TABLE  Tables[2] = { { kOther, nullptr }, { gEfiHobListGuid, Space.Data } };
  EFI_SYSTEM_TABLE         SystemTable{};
  SystemTable.NumberOfTableEntries = 2;
  SystemTable.ConfigurationTable   = Tables;
  ASSERT_EQ (DxeHobLibConstructor (nullptr, &SystemTable), EFI_SUCCESS);

  EXPECT_EQ (GetHobList (), Space.Data);
  EXPECT_EQ (GetBootModeHob (), (EFI_BOOT_MODE)BOOT_IN_RECOVERY_MODE);
  EXPECT_EQ (GetFirstGuidHob (&kPlatformInfo), Guid);
  EXPECT_EQ (BuildGuidHob (&kOther, 8), nullptr) << "no HOBs are built after PEI";
}

TEST (DxeHobLib, NoListMeansNothingFound)
{
  // With no table entries the constructor still succeeds; lookups then return null and the boot
  // mode falls back to full configuration.
  EFI_SYSTEM_TABLE  SystemTable{};
  ASSERT_EQ (DxeHobLibConstructor (nullptr, &SystemTable), EFI_SUCCESS);
  EXPECT_EQ (GetHobList (), nullptr);
  EXPECT_EQ (GetFirstGuidHob (&kPlatformInfo), nullptr);
  EXPECT_EQ (GetBootModeHob (), (EFI_BOOT_MODE)BOOT_WITH_FULL_CONFIGURATION);
}

#endif

}  // namespace
