/*
 * Supplies the simulated flash, register, ME upgrade and settings services for the chipset hook
 * tests, along with the board hooks the code under test links against. The service functions are
 * plain C functions, so they reach the current test's data through file-level pointers that SetUp
 * sets and TearDown clears. SetUp prepares the registers and fills the protocol tables but
 * installs only the settings service; a test then adds the services it wants and calls RunEntry.
 * Counters, logs and forced failures in the shared objects let a test steer the calls and check
 * them afterwards.
 */
#include "ChipsetHooksFixture.h"

#include <Library/PciLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/SmmReadyToLock.h>

#include <cstring>
#include <stdexcept>

namespace cstest {

namespace {
// Replaced as a whole in SetUp, which drops the callbacks and the call log of the previous test.
BoardHooks  gHooks;
FwBlock    *gFw  = nullptr;
ZapciRegs  *gZr  = nullptr;
SpsUpgrade *gSps = nullptr;
std::vector<uint8_t> gPcdRows;
// Separates "no list configured", where PcdGetPtr returns null, from a list that a test has
// supplied.
bool                 gPcdRowsSet = false;

// Turns a flash address into a pointer into the simulated contents, or null if any part of the
// range lies outside. The lower bound is tested first because the unsigned subtraction would wrap
// below kFlashBase; a range that ends exactly at the end of the flash is accepted.
uint8_t *FlashAt (UINTN Address, UINTN Size)
{
  if (Address < kFlashBase || Address - kFlashBase + Size > kFlashSize) {
    return nullptr;
  }
  return gFw->Flash.data () + (Address - kFlashBase);
}

EFI_STATUS EFIAPI FwRead (EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL *, UINTN Address, UINTN Offset, UINTN *NumBytes, UINT8 *Buffer)
{
  // Counted before any check, so failed reads show up in Reads too.
  gFw->Reads++;
  uint8_t *Source = FlashAt (Address + Offset, *NumBytes);
  if (gFw->ReadFails || Source == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  std::memcpy (Buffer, Source, *NumBytes);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FwWrite (EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL *This, UINTN Address, UINTN *NumBytes, UINT8 *Buffer)
{
  gFw->Writes++;
  // The checks run in a fixed order: access, forced failure, then range. A write refused here does
  // not use up one of the WriteFailures.
  if (!This->WriteAccess) {
    return EFI_ACCESS_DENIED;
  }
  // Counts down, so a value of 2 makes the next two permitted writes fail and lets the third
  // through, which suits tests of retries.
  if (gFw->WriteFailures > 0) {
    gFw->WriteFailures--;
    return EFI_DEVICE_ERROR;
  }
  uint8_t *Target = FlashAt (Address, *NumBytes);
  if (Target == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index < *NumBytes; Index++) {
    // Writing 0x0F over an erased 0xFF gives 0x0F, but over 0xF0 it gives 0x00, so code that
    // forgets to erase first ends up with wrong data.
    Target[Index] &= Buffer[Index];      // programming only clears bits
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FwErase (EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL *This, UINTN Address, UINTN *NumBytes)
{
  gFw->Erases++;
  // Logged before the checks, so the log also holds erases that were refused or failed.
  gFw->EraseLog.push_back ({ Address, *NumBytes });
  if (!This->WriteAccess) {
    return EFI_ACCESS_DENIED;
  }
  if (gFw->EraseFailures > 0) {
    gFw->EraseFailures--;
    return EFI_DEVICE_ERROR;
  }
  uint8_t *Target = FlashAt (Address, *NumBytes);
  if (Target == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Sets exactly the requested range to 0xFF, with no rounding to block borders.
  std::memset (Target, 0xFF, *NumBytes);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FwRegions (EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL *, FW_BLOCK_REGION_ENTRY *Table, UINTN *Count)
{
  if (gFw->RegionTableFails) {
    return EFI_DEVICE_ERROR;
  }
  // Copies no more rows than the caller has room for, but reports the full number. With room for 2
  // of 5 rows it copies 2, sets *Count to 5 and still returns success, so the caller must compare
  // the count with its own limit.
  UINTN Rows = std::min<UINTN> (*Count, gFw->Regions.size ());
  std::memcpy (Table, gFw->Regions.data (), Rows * sizeof (FW_BLOCK_REGION_ENTRY));
  *Count = gFw->Regions.size ();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FwCount (EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL *, UINT8 *Count)
{
  *Count = gFw->FlashCount;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FwAccess (EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL *This, BOOLEAN Enable)
{
  // FwWrite and FwErase test this flag on the same protocol instance, so both are refused until
  // the code under test opens access.
  This->WriteAccess = Enable;
  return EFI_SUCCESS;
}

UINT32 EFIAPI ZrGet32 (UINTN Register)
{
  auto It = gZr->Values.find (Register);
  // A register the test did not set reads as 0, not as an error.
  return It == gZr->Values.end () ? 0 : It->second;
}

EFI_STATUS EFIAPI SpsHook (SMM_SPS_ME_UPGRADE_SUPPORT_PROTOCOL *, UINTN Address, UINTN Length)
{
  gSps->HookCalls.push_back ({ Address, Length });
  // Samples SMI_EN while the hook runs, so a test can check the state the caller had set up at
  // that moment and not only the one after its return.
  gSps->SmiEnSeenByHook = uint32_t (HostBridgeGet ()->IoRead (kPmBase + 0x30, 4));
  return gSps->HookStatus;
}

EFI_STATUS EFIAPI SpsComplete (SMM_SPS_ME_UPGRADE_SUPPORT_PROTOCOL *)
{
  gSps->Completes++;
  return gSps->CompleteStatus;
}

VOID *EFIAPI PcdGetPtr (CONST EFI_GUID *, UINTN Token)
{
  // Only the SATA port list is known. The returned pointer refers to gPcdRows itself and is good
  // only until the rows are next replaced.
  if (Token != CHIPSET_PCD_SATA_PORT_LIST || !gPcdRowsSet) {
    return nullptr;
  }
  return gPcdRows.data ();
}

// The settings service stays in place for the whole run: the library keeps it.
EFI_PCD_PROTOCOL gPcd = [] {
  EFI_PCD_PROTOCOL P{};
  P.GetPtr = PcdGetPtr;
  return P;
}();
}  // namespace

BoardHooks &Hooks () { return gHooks; }

void ChipsetTest::SetUp ()
{
  gHooks = BoardHooks{};
  // The world has to exist before the register setup and InstallBoot below, which go through it.
  W      = std::make_unique<fakesmm::World> ();
  gFw = &Fw;
  gZr = &Zr;
  gSps = &Sps;
  gPcdRows.clear ();
  gPcdRowsSet = false;
  // The hooks keep their state in globals, so it is cleared here or one test's protocols and table
  // would carry over to the next.
  ChipsetHooksResetState ();
  W->InstallBoot (gEfiPcdProtocolGuid, &gPcd);

  // PMBASE 0x400 (I/O space indicator set), SMI_EN with GBL_SMI_EN on.
  SetPci16 (0, 31, 0, 0x40, kPmBase | 1);
  W->Bridge.SetIoRead (kPmBase + 0x30, kSmiEn);
  W->Bridge.SetIoRead (kPmBase + 0x04, 0x00000001);

  Fw.Protocol.FlashDevice    = &Fw.Device;
  Fw.Protocol.Read           = FwRead;
  Fw.Protocol.Write          = FwWrite;
  Fw.Protocol.EraseBlocks    = FwErase;
  Fw.Protocol.GetRegionTable = FwRegions;
  Fw.Protocol.GetFlashCount  = FwCount;
  Fw.Protocol.SetWriteAccess = FwAccess;
  // Write access starts closed, so a write or erase succeeds only if the code under test opens it
  // first.
  Fw.Protocol.WriteAccess    = FALSE;
  Fw.Device.DeviceType       = 3;
  Fw.Device.DeviceInfo.SizeCode   = 8;        // 16 MiB
  Fw.Device.DeviceInfo.BlockSize  = 0x10;     // 4 KiB
  // 0x1000 blocks of 4 KiB make 16 MiB, in line with the size code above; change them together.
  Fw.Device.DeviceInfo.BlockCount = 0x1000;
  Fw.Regions = {
    { 0, {}, 0x0,        0x3000,     0 },
    { 1, {}, 0x00800000, 0x00800000, 0 },
    { 2, {}, kMeBase,    kMeLength,  0 },
    { 3, {}, 0x00200000, 0x2000,     0 },
    { 0xFF, {}, 0, 0, 0 },
  };

  Zr.Protocol.GetRegister32 = ZrGet32;
  Sps.Protocol.Revision          = 1;
  Sps.Protocol.MeRegionWriteHook = SpsHook;
  Sps.Protocol.UpgradeComplete   = SpsComplete;
}

void ChipsetTest::TearDown ()
{
  W.reset ();
  gFw = nullptr;
  gZr = nullptr;
  gSps = nullptr;
}

// SetUp installs none of these three services, so each test decides which are present and can
// check how the hooks cope when one is missing.
void ChipsetTest::InstallFwBlock () { W->InstallSmm (gEfiSmmFwBlockServiceProtocolGuid, &Fw.Protocol); }
void ChipsetTest::InstallZapciRegs () { W->InstallSmm (gZapciRegisterAccessProtocolGuid, &Zr.Protocol); }
void ChipsetTest::InstallSps () { W->InstallSmm (gSmmSpsMeUpgradeSupportProtocolGuid, &Sps.Protocol); }

void ChipsetTest::InstallNvs (uint64_t PfatBuffer, uint8_t AreaMiB, uint16_t Port)
{
  // The 512 bytes come from ordinary RAM. The fields are copied in with memcpy because their
  // offsets need not be aligned for their types.
  Nvs = W->Ram (512);
  std::memcpy (Nvs + GLOBAL_NVS_PFAT_BUFFER_OFFSET, &PfatBuffer, 8);
  Nvs[GLOBAL_NVS_PFAT_AREA_SIZE_OFFSET] = AreaMiB;
  std::memcpy (Nvs + GLOBAL_NVS_PFAT_IO_TRAP_OFFSET, &Port, 2);
  NvsProtocol.Area = Nvs;
  W->InstallBoot (gGlobalNvsAreaProtocolGuid, &NvsProtocol);
}

EFI_STATUS ChipsetTest::RunEntry ()
{
  return ChipsetHooksSmmEntryPoint (W->Boot->ImageHandle (), W->Boot->SystemTable ());
}

uint8_t *ChipsetTest::Pages (uint64_t Size, EFI_MEMORY_TYPE Type, uint8_t Fill)
{
  EFI_PHYSICAL_ADDRESS Address = 0;
  // Rounds up to whole pages: with 4 KiB pages, 0x1000 bytes take one page and 0x1001 take two.
  const UINTN          Count   = UINTN ((Size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE);
  if (EFI_ERROR (W->Boot->BootServices ()->AllocatePages (AllocateAnyPages, Type, Count, &Address))) {
    // Throws because a gtest ASSERT can't be used in a function that returns a value.
    throw std::logic_error ("no pages for the test");
  }
  uint8_t *Pointer = W->Bridge.At (Address, Size);
  std::memset (Pointer, Fill, Size);
  return Pointer;
}

// The interface is null on purpose; the mere presence of the protocol marks SMM as locked.
void ChipsetTest::Lock () { W->InstallSmm (gEfiSmmReadyToLockProtocolGuid, nullptr); }

// Returns a copy, so a test can take one snapshot before a call and one after it and compare them.
std::vector<uint8_t> ChipsetTest::Smram ()
{
  const uint8_t *Start = W->Bridge.At (fakesmm::kSmramBase, fakesmm::kSmramSize);
  return std::vector<uint8_t> (Start, Start + fakesmm::kSmramSize);
}

// Bdf is an address already encoded as by PCI_LIB_ADDRESS, whereas the setters below take bus,
// device and function separately.
uint8_t ChipsetTest::PciByte (uint32_t Bdf, uint32_t Reg)
{
  return uint8_t (HostBridgeGet ()->MmioRead (PCI_EXPRESS_BASE_ADDRESS + Bdf + Reg, 1));
}

void ChipsetTest::SetPci8 (uint32_t Bus, uint32_t Dev, uint32_t Fn, uint32_t Reg, uint8_t Value)
{
  W->Bridge.SetMmioRead (PCI_EXPRESS_BASE_ADDRESS + PCI_LIB_ADDRESS (Bus, Dev, Fn, Reg), Value);
}

void ChipsetTest::SetPci16 (uint32_t Bus, uint32_t Dev, uint32_t Fn, uint32_t Reg, uint16_t Value)
{
  // PCI_LIB_ADDRESS puts the device at bit 15 and the function at bit 12, so device 31, function
  // 0, register 0x40 becomes offset 0xF8040 from the base.
  W->Bridge.SetMmioRead (PCI_EXPRESS_BASE_ADDRESS + PCI_LIB_ADDRESS (Bus, Dev, Fn, Reg), Value);
}

std::vector<FakeHostBridge::Access> ChipsetTest::IoWritesTo (uint16_t Port)
{
  std::vector<FakeHostBridge::Access> Out;
  // Keeps the order in which the writes happened, so tests can check sequences such as a bit being
  // cleared and then restored.
  for (const auto &A : W->Bridge.IoWrites ()) {
    if (A.Address == Port) {
      Out.push_back (A);
    }
  }
  return Out;
}

std::vector<FakeHostBridge::Access> ChipsetTest::MmioWritesTo (uint64_t Address)
{
  std::vector<FakeHostBridge::Access> Out;
  for (const auto &A : W->Bridge.MmioWrites ()) {
    if (A.Address == Address) {
      Out.push_back (A);
    }
  }
  return Out;
}

void ChipsetTest::SetPcdRows (std::vector<uint8_t> Rows)
{
  gPcdRows    = std::move (Rows);
  gPcdRowsSet = true;
}

}  // namespace cstest

//
// Board hooks of the test board: each forwards to the fixture's member or
// answers EFI_UNSUPPORTED like the default library.
//
using cstest::Hooks;
// Records the name before the hook looks for a callback, so a test sees the call even where no
// callback is set.
#define CALLED(Name) Hooks ().Called.push_back (Name)

EFI_STATUS EFIAPI OemSvcChipsetDefaultHook (VOID) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OemSvcZapciS10HookGetPermission (UINT16 *P) { CALLED ("Permission"); return Hooks ().GetPermission ? Hooks ().GetPermission (P) : EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OemSvcZapciS10HookGetACStatus (UINT8 *V) { CALLED ("AC"); return Hooks ().GetAcStatus ? Hooks ().GetAcStatus (V) : EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OemSvcZapciS10HookGetBatterylife (UINT8 *V) { CALLED ("Battery"); return Hooks ().GetBatteryLife ? Hooks ().GetBatteryLife (V) : EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OemSvcZapciS11HookDovoApCheck (UINT8 *V) { CALLED ("ApCheck"); return Hooks ().DovoApCheck ? Hooks ().DovoApCheck (V) : EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OemSvcZapciS12HookGetOemFlashMap (UINTN *A, VOID **B, UINTN *C, VOID **D) { CALLED ("FlashMap"); return Hooks ().GetOemFlashMap ? Hooks ().GetOemFlashMap (A, B, C, D) : EFI_UNSUPPORTED; }
// Has no callback to set: a test can see that it was called, but the answer is fixed.
EFI_STATUS EFIAPI OemSvcZapciS20HookFetsDoBeforeFlashing (VOID) { CALLED ("BeforeFlashing"); return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OemSvcZapciS20HookFetsEcFlash (VOID) { CALLED ("EcFlash"); return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OemSvcZapciS20HookFetsDoAfterFlashing (VOID) { CALLED ("AfterFlashing"); return Hooks ().DoAfterFlashing ? Hooks ().DoAfterFlashing () : EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OemSvcZapciS20HookFetsEcIdle (VOID) { CALLED ("EcIdle"); return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OemSvcZapciS21FetsGetPartInfoHook (UINT32 *V, UINTN A) { CALLED ("PartInfo"); return Hooks ().GetPartInfo ? Hooks ().GetPartInfo (V, A) : EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OemSvcZapciS41T1VbiosFunction (VOID *, VOID *) { CALLED ("Vbios"); return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OemSvcZapciS41T50HookOa30ReadWriteFunction (VOID *I, VOID *O) { CALLED ("Oa30"); return Hooks ().Oa30 ? Hooks ().Oa30 (I, O) : EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OemSvcZapciS41T54LogoUpdateFunction (VOID *, VOID *) { CALLED ("Logo"); return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OemSvcZapciS41T55CheckBiosSignBySystemBiosFunction (VOID *, VOID *) { CALLED ("BiosSign"); return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OemSvcZapciS41ReservedFunction (VOID *, VOID *) { CALLED ("Reserved"); return EFI_UNSUPPORTED; }
