// A scripted double of the engine's later layers for unit tests: the ZAPCI
// calls and OEM hooks the entry, initialisation and main flows make. The
// engine's own stand-ins are weak in the host build; linking this file puts
// these in their place. Defaults match the stand-ins (every call fails,
// the SMI port is found).
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "EngineInterfaces.h"

namespace engine_test {

struct ZapciDouble {
  // Call records.
  std::vector<UINT32> HookPoints;
  std::vector<std::string> Calls;
  std::vector<std::pair<UINT32, UINT8>> StatusReports;
  std::vector<UINT8> ProgressReports;

  // Answers.
  bool FindPortResult = true;
  INT32 SupportResult = -3;
  UINT8 SupportMajor = 0;
  UINT8 SupportMinor = 0;
  UINT16 SupportVendor = 0x1656;
  std::vector<UINT8> FilterBitmap;       // handed out as a fresh pool copy
  bool PlatformInfoResult = false;
  std::u16string Model = u"QX-3100";
  BIOS_CONTROL_SWITCH Control { 2, 1, 1, 1, 1, 1, 1, 1, 0 };
  UINT8 CommandBufferStatus = 0xFF;
  UINT32 CommandBuffer[4] = { 0, 0, 0, 0 };
  UINTN CommandBufferAsks = 0;
  bool HookMode = false;
  EFI_STATUS SaveRomStatus = EFI_UNSUPPORTED;
  EFI_STATUS QueryStatus = EFI_UNSUPPORTED;
  EFI_STATUS WriteStatus = EFI_UNSUPPORTED;
  std::vector<ENGINE_ROM_AREA> ProtectAreas;
  std::vector<ENGINE_ROM_AREA> WholeRomMap;
  bool SecureBoot = false;
  std::u16string QueryPath;
  std::string PasswordSeen;             // switch password when the write command ran
  bool NativeMeResult = false;
  // Front-end package.
  bool Packaged = false;
  bool PackageHasIni = true;             // the package carries a settings block
  std::string PackageIni;                // settings text the package carries
  std::string PackageOptions;            // options it appends
  std::vector<bool> PackageStatusLoadingFlag;   // package-loading flag at each SetPackageStatus
  bool PackageStatusResult = true;
  std::vector<std::u16string> Extracted;
  // Secure-run services.
  bool EmbeddedIniCopyResult = true;
  bool OptionFromVariable = false;
  bool SecureUpdateResult = true;
  std::u16string MultiFdBios;            // Multi-FD match: BIOS file (empty: no match)
  std::u16string MultiFdIni;
  UINT32 NativeMeSize = 0;
  const void *NativeMeOemId = nullptr;

  void Reset () { *this = ZapciDouble (); }
};

extern ZapciDouble gZapci;

}  // namespace engine_test
