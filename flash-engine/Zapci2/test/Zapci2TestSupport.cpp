/*
 * Surrounds each test with the engine state it needs. The base world is set up first and torn down
 * last, because the pool and pages used here are taken from it and given back to it. StartPools
 * and StartPages record the allocation counts against which a test can find leaks.
 */
#include "Zapci2TestSupport.h"

#include <Library/PhysicalAddressLib.h>

namespace zapci_test {

void Zapci2Test::SetUp ()
{
  ZapciTest::SetUp ();
  ResetZapci2State ();
  // Hook-mode discovery: port B2h, value EFh, without the ACPI walk.
  gZapciTestHookMode = true;
  ASSERT_TRUE (FindSMICommadPort ());
  gZapciTestHookMode = false;
  g_sFunctionalSwitch.DebugMode = 1;
  void *Ec = nullptr;
  ASSERT_EQ (gBS->AllocatePool (EfiBootServicesData, ENGINE_EC_IMAGE_SIZE, &Ec), EFI_SUCCESS);
  std::memset (Ec, 0, ENGINE_EC_IMAGE_SIZE);
  m_pbyEcImage = static_cast<UINT8 *> (Ec);
  StartPools = World.LivePoolAllocations ();
  StartPages = World.LivePageAllocations ();
}

void Zapci2Test::TearDown ()
{
  for (auto &B : Buffers) {
    gBS->FreePages (B.first, B.second);
  }
  Buffers.clear ();
  if (m_pbyEcImage != nullptr) {
    gBS->FreePool (m_pbyEcImage);
    m_pbyEcImage = nullptr;
  }
  ResetZapci2State ();
  ZapciTest::TearDown ();
}

uint8_t *Zapci2Test::ArenaBuffer (size_t Size)
{
  // AllocateMaxAddress reads A as the highest address allowed, here just below 4 GiB, and then
  // stores the start of the pages in it.
  EFI_PHYSICAL_ADDRESS A = 0xFFFFFFFF;
  UINTN Pages = EFI_SIZE_TO_PAGES (Size == 0 ? 1 : Size);
  EXPECT_EQ (gBS->AllocatePages (AllocateMaxAddress, EfiBootServicesData, Pages, &A), EFI_SUCCESS);
  Buffers.push_back ({ A, Pages });
  // Moves the baseline on, so that this buffer is not taken for a leak.
  StartPages = World.LivePageAllocations ();
  return static_cast<uint8_t *> (PhysicalToPointer (A));
}

uint64_t Zapci2Test::Phys (const void *P) const
{
  return PointerToPhysical (P);
}

void Zapci2Test::SetEmbeddedEc (uint32_t Size, uint8_t Seed)
{
  EcBlock.assign (sizeof (PACKAGE_BLOCK_HEADER) + Size, 0);
  auto *H = reinterpret_cast<PACKAGE_BLOCK_HEADER *> (EcBlock.data ());
  std::memcpy (H->Signature, "$EC_IMAGE_BLOCK_", 16);
  H->DataSize    = Size;
  // Rounds up to a multiple of 32: a total of 33 becomes 64.
  H->BlockLength = static_cast<UINT32> ((sizeof (PACKAGE_BLOCK_HEADER) + Size + 31) & ~31u);
  for (uint32_t I = 0; I < Size; I++) {
    EcBlock[sizeof (PACKAGE_BLOCK_HEADER) + I] = static_cast<uint8_t> (Seed + I * 7);
  }
  g_sPackageBlock[PackageSlotEc] = H;
}

}  // namespace zapci_test
