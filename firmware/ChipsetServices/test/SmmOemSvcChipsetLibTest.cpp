// Default board hooks: every one answers EFI_UNSUPPORTED and touches nothing.
#include <gtest/gtest.h>

#include <Uefi.h>
#include <Library/SmmOemSvcChipsetLib.h>

// Calls the default hooks one after another, expects EFI_UNSUPPORTED from them, and then checks
// that the caller's variables still hold their starting values. Those values are nonzero, so a
// hook that merely zeroed its output would show. Byte is passed to three hooks and the In and Out
// buffers to five, with the checks after the last call, so a changed value does not tell which
// hook wrote it. Map starts out pointing at Count, which lets the comparison with &Count catch a
// replaced pointer.
TEST (SmmOemSvcChipsetLib, EveryDefaultHookLeavesTheCallerItsOwnValue)
{
  UINT16 Permission = 0x100;
  UINT8  Byte = 7;
  UINT32 Part = 9;
  UINTN  Count = 7, PrivateCount = 2;
  VOID  *Map = &Count, *Private = &PrivateCount;
  UINT8  In[52] = { 1 }, Out[52] = { 2 };
  EXPECT_EQ (OemSvcChipsetDefaultHook (), EFI_UNSUPPORTED);
  EXPECT_EQ (OemSvcZapciS10HookGetPermission (&Permission), EFI_UNSUPPORTED);
  EXPECT_EQ (OemSvcZapciS10HookGetACStatus (&Byte), EFI_UNSUPPORTED);
  EXPECT_EQ (OemSvcZapciS10HookGetBatterylife (&Byte), EFI_UNSUPPORTED);
  EXPECT_EQ (OemSvcZapciS11HookDovoApCheck (&Byte), EFI_UNSUPPORTED);
  EXPECT_EQ (OemSvcZapciS12HookGetOemFlashMap (&Count, &Map, &PrivateCount, &Private), EFI_UNSUPPORTED);
  EXPECT_EQ (OemSvcZapciS20HookFetsDoBeforeFlashing (), EFI_UNSUPPORTED);
  EXPECT_EQ (OemSvcZapciS20HookFetsEcFlash (), EFI_UNSUPPORTED);
  EXPECT_EQ (OemSvcZapciS20HookFetsDoAfterFlashing (), EFI_UNSUPPORTED);
  EXPECT_EQ (OemSvcZapciS20HookFetsEcIdle (), EFI_UNSUPPORTED);
  EXPECT_EQ (OemSvcZapciS21FetsGetPartInfoHook (&Part, 3), EFI_UNSUPPORTED);
  EXPECT_EQ (OemSvcZapciS41T1VbiosFunction (In, Out), EFI_UNSUPPORTED);
  EXPECT_EQ (OemSvcZapciS41T50HookOa30ReadWriteFunction (In, Out), EFI_UNSUPPORTED);
  EXPECT_EQ (OemSvcZapciS41T54LogoUpdateFunction (In, Out), EFI_UNSUPPORTED);
  EXPECT_EQ (OemSvcZapciS41T55CheckBiosSignBySystemBiosFunction (In, Out), EFI_UNSUPPORTED);
  EXPECT_EQ (OemSvcZapciS41ReservedFunction (In, Out), EFI_UNSUPPORTED);
  EXPECT_EQ (Permission, 0x100);
  EXPECT_EQ (Byte, 7);
  EXPECT_EQ (Part, 9u);
  EXPECT_EQ (Count, 7u);
  EXPECT_EQ (Map, &Count);
  EXPECT_EQ (In[0], 1);
  EXPECT_EQ (Out[0], 2);
}
