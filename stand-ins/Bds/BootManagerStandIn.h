// The boot manager (BDS) of the board, a component outside the system: it
// takes over from the end of DXE dispatch and runs what the firmware's BDS
// handlers rely on:
//
//  - the end of DXE (SMM locked), then the BIOS-protect checkpoint;
//  - capsules PEI described in capsule HOBs go to the firmware management
//    protocol that takes their GUID (the block list variable is dropped
//    first); the status of the last update a protocol took is published
//    as the secure-flash result protocol (for the result screen); a
//    delivered capsule ends in a cold reset; capsules flagged
//    populate-system-table go into a capsule table (configuration table
//    under their GUID) for the operating system instead;
//  - the POST hot keys: a key whose action protocol is installed and whose
//    key setting (hot-key token space) is not blank is offered; a scripted
//    key that matches an offered one calls its action;
//  - the boot options: "Boot####" / "BootOrder" variables (made from the
//    configured options when there is no "BootOrder"), "BootNext" taken
//    first and deleted, the "VBLO" option records behind the boot-manager
//    services protocol, ordered by the boot-order rule protocol when one is
//    installed (the new order is written back to "BootOrder");
//  - the checkpoints EndOfBdsBootSelection, ReadyToBootBefore and
//    ExitBootServicesBefore around the ready-to-boot and exit-boot-services
//    groups, each installed as a protocol carrying its data; on the second
//    variant the "VPCH" handler records are also walked by priority (16, 9,
//    8, 7, 6) in the boot-service and the SMM database;
//  - the boot attempt: "BootCurrent" set, SetWatchdogTimer(300, 0) through the
//    boot-services table (where platform drivers may hook it), ready to boot
//    (and the legacy-boot group for a legacy option), the OS loader, exit of
//    boot services. An attempt whose loader does not start disarms the
//    watchdog and the next option is tried.
#pragma once

#include <Uefi.h>

#include <Protocol/BdsCheckpoint.h>
#include <Protocol/PlatformHotKey.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cores/BootRunner.h"

namespace standin {

// Where a boot option points.
enum class BootMedium : uint8_t {
  EspSata,    // the EFI system partition on the first SATA port
  UsbStick,   // a USB stick on the first port of the EHCI controller
  LegacyDisk  // a legacy (BBS) hard disk
};

struct BootOptionSpec {
  std::u16string description;
  BootMedium medium = BootMedium::EspSata;
  bool active = true;
};

// The variable form of a boot option (EFI_LOAD_OPTION).
std::vector<uint8_t> EncodeLoadOption(uint32_t attributes, const std::u16string& description,
                                      const std::vector<uint8_t>& devicePath, const std::vector<uint8_t>& optional = {});
struct LoadOption {
  uint32_t attributes = 0;
  std::u16string description;
  std::vector<uint8_t> devicePath;
  std::vector<uint8_t> optional;
};
// Parses a "Boot####" value; nullopt when it is malformed (sizes, terminator,
// device path nodes that run past the list).
std::optional<LoadOption> DecodeLoadOption(const uint8_t* data, size_t size);
// The device path (ending node included) and optional data of a medium.
std::vector<uint8_t> BootMediumDevicePath(BootMedium medium);
std::vector<uint8_t> BootMediumOptionalData(BootMedium medium);
// The device path of the medium's volume: the option's path without its file
// node (empty for a legacy disk).
std::vector<uint8_t> BootMediumVolumePath(BootMedium medium);

// What the boot manager did in one boot, in order: "end of DXE",
// "checkpoint <Name>", "hot key offered <Name>", "hot key <Name>",
// "boot option Boot0001 <Description>", "watchdog 300", "group ReadyToBoot",
// "group LegacyBoot", "loader not loaded: <status>", "loader did not start",
// "ExitBootServices",
// "capsule delivered", "capsule not delivered: <why>", ...
struct BdsRun {
  std::vector<std::string> log;
  std::vector<uint16_t> bootOrder;            // the order the attempts followed (after sorting)
  std::optional<uint16_t> booted;             // the option whose loader exited boot services
  std::vector<std::string> problems;          // malformed variables or records met
};

struct BootManagerConfig {
  // Options made when the board has no "BootOrder" (the first boot).
  std::vector<BootOptionSpec> defaultOptions = {{u"UEFI OS (SATA)", BootMedium::EspSata},
                                                {u"UEFI USB Stick", BootMedium::UsbStick}};
  // Keys pressed at the hot-key prompt, in order.
  std::vector<HOT_KEY_CODE> keys;
  // A delivered capsule resets the board (cold) before the boot selection.
  bool resetAfterCapsules = true;
  // Seconds of the boot-attempt watchdog.
  UINTN watchdogSeconds = 300;
  // The OS loader of one option: false when it does not start (the next
  // option is tried). Time it spends (Stall) runs under the watchdog.
  // With boot media configured, this is what the loaded OS loader image
  // does when it is started.
  std::function<bool(cores::BdsContext&, uint16_t option, const LoadOption&)> loader;
  // The boot media's file systems: a host folder per medium, published at
  // the medium's device path (without the file node) when the boot manager
  // starts. With media, an attempt of a UEFI option loads the option's file
  // (LoadImage with the option's device path, so the image-security layer
  // judges it) and starts it; a file that does not load is an attempt that
  // did not start. Without media the loader above is called directly.
  std::map<BootMedium, std::filesystem::path> media;
  // The bytes that stand for the OS loader (what the media's
  // \EFI\BOOT\BOOTX64.EFI holds); other files do not load.
  std::vector<uint8_t> osLoaderImage;
};

class BootManagerStandIn : public cores::BootManager {
 public:
  explicit BootManagerStandIn(BootManagerConfig config = {}) : config_(std::move(config)) {}
  BootManagerConfig& Config() { return config_; }

  void RunBds(cores::BdsContext& ctx) override;

  // One entry per boot that reached the boot manager.
  const std::vector<BdsRun>& Runs() const { return runs_; }

 private:
  struct Session;
  BootManagerConfig config_;
  Session* session_ = nullptr;  // the boot being managed (its OS loader image reads it)
  std::vector<BdsRun> runs_;
};

}  // namespace standin
