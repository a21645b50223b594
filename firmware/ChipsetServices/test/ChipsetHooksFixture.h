// Fixture of the SMM chipset services tests: the fake SMM world plus the
// services the driver talks to (firmware-block service over a 16 MiB flash
// image, ZAPCI register access, SPS ME upgrade support, global NVS area,
// settings) and board hooks that tests can replace one by one.
#pragma once

#include "FakeSmm.h"

#include <gtest/gtest.h>

#include <Library/SmmOemSvcChipsetLib.h>
#include <Protocol/GlobalNvsArea.h>
#include <Protocol/PcdProtocols.h>
#include <Protocol/SmmChipsetServices.h>
#include <Protocol/SmmFwBlockService.h>
#include <Protocol/SmmSpsMeUpgradeSupport.h>
#include <Protocol/ZapciRegisterAccess.h>

#include "../ChipsetHooksSmm/ChipsetHooksSmm.h"

#include <functional>
#include <map>
#include <vector>

namespace cstest {

// Board hooks: unset members answer EFI_UNSUPPORTED like the default library.
struct BoardHooks {
  std::function<EFI_STATUS (UINT16 *)>                         GetPermission;
  std::function<EFI_STATUS (UINT8 *)>                          GetAcStatus;
  std::function<EFI_STATUS (UINT8 *)>                          GetBatteryLife;
  std::function<EFI_STATUS (UINT8 *)>                          DovoApCheck;
  std::function<EFI_STATUS (UINTN *, VOID **, UINTN *, VOID **)> GetOemFlashMap;
  std::function<EFI_STATUS ()>                                 DoAfterFlashing;
  std::function<EFI_STATUS (UINT32 *, UINTN)>                  GetPartInfo;
  std::function<EFI_STATUS (VOID *, VOID *)>                   Oa30;
  std::vector<std::string>                                     Called;
};
BoardHooks &Hooks ();

constexpr uint64_t kFlashBase = 0xFF000000;
constexpr uint32_t kFlashSize = 0x01000000;
// ME region of the test part (flash offsets).
constexpr uint32_t kMeBase   = 0x00003000;
constexpr uint32_t kMeLength = 0x001FD000;
constexpr uint16_t kPmBase   = 0x400;
constexpr uint32_t kSmiEn    = 0x0000202B;

struct FwBlock {
  EFI_SMM_FW_BLOCK_SERVICE_PROTOCOL Protocol{};
  FLASH_DEVICE                      Device{};
  std::vector<FW_BLOCK_REGION_ENTRY> Regions;
  UINT8                             FlashCount = 1;
  std::vector<uint8_t>              Flash = std::vector<uint8_t> (kFlashSize, 0xFF);
  int  EraseFailures = 0;       // the next N erases fail
  int  WriteFailures = 0;       // the next N writes fail
  bool ReadFails = false;
  bool RegionTableFails = false;
  int  Erases = 0, Writes = 0, Reads = 0;
  std::vector<std::pair<UINTN, UINTN>> EraseLog;
};

struct ZapciRegs {
  ZAPCI_REGISTER_ACCESS_PROTOCOL Protocol{};
  std::map<UINTN, UINT32>        Values;
};

struct SpsUpgrade {
  SMM_SPS_ME_UPGRADE_SUPPORT_PROTOCOL Protocol{};
  EFI_STATUS                          HookStatus = EFI_SUCCESS;
  EFI_STATUS                          CompleteStatus = EFI_SUCCESS;
  std::vector<std::pair<UINTN, UINTN>> HookCalls;
  int                                  Completes = 0;
  uint32_t                             SmiEnSeenByHook = 0;
};

class ChipsetTest : public ::testing::Test {
 protected:
  void SetUp () override;
  void TearDown () override;

  // Installs the services (each may be left out by a test).
  void InstallFwBlock ();
  void InstallZapciRegs ();
  void InstallSps ();
  void InstallNvs (uint64_t PfatBuffer = 0, uint8_t AreaMiB = 0, uint16_t Port = 0);
  EFI_STATUS RunEntry ();
  // Pages of the given type from boot services (e.g. the PFAT area the
  // firmware reserves), filled with Fill.
  uint8_t *Pages (uint64_t Size, EFI_MEMORY_TYPE Type = EfiReservedMemoryType, uint8_t Fill = 0);
  // SMM ready-to-lock: from here on the "OS" runs.
  void Lock ();
  // The bytes of SMRAM (compared before and after hostile calls).
  std::vector<uint8_t> Smram ();

  uint32_t SmiEn () { return uint32_t (HostBridgeGet ()->IoRead (kPmBase + 0x30, 4)); }
  uint8_t  PciByte (uint32_t Bdf, uint32_t Reg);
  void     SetPci8 (uint32_t Bus, uint32_t Dev, uint32_t Fn, uint32_t Reg, uint8_t Value);
  void     SetPci16 (uint32_t Bus, uint32_t Dev, uint32_t Fn, uint32_t Reg, uint16_t Value);
  std::vector<FakeHostBridge::Access> IoWritesTo (uint16_t Port);
  std::vector<FakeHostBridge::Access> MmioWritesTo (uint64_t Address);
  void     SetPcdRows (std::vector<uint8_t> Rows);

  std::unique_ptr<fakesmm::World> W;
  FwBlock    Fw;
  ZapciRegs  Zr;
  SpsUpgrade Sps;
  GLOBAL_NVS_AREA_PROTOCOL NvsProtocol{};
  uint8_t   *Nvs = nullptr;
};

}  // namespace cstest
