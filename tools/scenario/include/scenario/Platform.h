// The parts of a whole board outside the system that every boot of a variant
// has, composed into a boot runner in the order they rely on one another:
//   - the flash variable service: the "$VSS" store in the variant's
//     NV-storage volume of the board's flash (PEI reads, runtime services,
//     SMM writes through the SPI controller);
//   - the setup utility ("Setup" with the variant's defaults, its HOB copy);
//   - the flash event log (its area from the platform settings, writes in
//     SMM beside the variable service's);
//   - the ACPI tables and the ACPI table / support protocols;
//   - the S3 resume path: the SMM lock-box service, the boot-script table
//     kept in a lock box at the end of DXE, the resume PPI that replays it
//     and wakes the operating system;
//   - the producers of the platform protocols (global NVS areas, chipset
//     services, platform type) and the PCH reset protocol;
//   - the HII database, string protocol and form browser (with the setup
//     browser gate);
//   - the graphics adapter on the console output handle (graphics output,
//     the display's EDID), console control and the logo images;
//   - the ME's HECI functions as the PCI enumerator leaves them (BARs
//     programmed, memory decode on);
//   - the image-security layer LoadImage consults (signed images only while
//     the secure-flash setup mode is on, the execution information table);
//   - with a TPM fitted: the TPM on the board, the physical-presence PEIM,
//     the TCG DXE driver and its register transport, the TPM instance
//     setting;
//   - the silicon code around the firmware in PEI: the memory
//     initialisation (its HOBs, the SEC platform information), the PCH
//     silicon initialisation and the capsule service;
//   - the processor and IIO code in DXE: the IIO data protocols, the VT-d
//     ACPI protocol (the DMAR the VT-d set-up fills), the CPU I/O and CPU
//     architectural protocols, the processor configuration context (its
//     address in PCD 175), and the SPS ME upgrade service (HMRFPO_LOCK
//     sent to the ME);
//   - with the board's flash given: the region firmware management driver
//     over the variant's NV-storage volume and factory copy (the areas of
//     the imagebuilder layout);
//   - the boot manager (BDS), scripted through the options; it connects
//     the PCI root bridges first: the PCI bus driver enumerates the board
//     and leaves a PCI I/O handle per function.
//
//   board::Board board(...);  auto flash = board::spi::AttachFlash(board, ...);
//   cores::ImageLoader loader(...);  cores::BootRunner runner(board, loader);
//   scenario::BoardPlatform platform(board, runner, options);  // options.flash = flash.get()
//   cores::BootPlan plan;
//   platform.AddTo(plan);
//   runner.Run(plan);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BootManagerStandIn.h"
#include "board/tpm/tpm.h"
#include "cores/BootRunner.h"

namespace board::spi {
class AttachedFlash;
}
namespace varsvc {
class FlashVariableService;
}
namespace standin {
class SetupUtility;
class FlashEventLogService;
class S3ResumeStandIn;
class LockBoxService;
class HiiStandIn;
class GraphicsStandIn;
class ImageSecurityStandIn;
class PeiCapsuleService;
class MemoryInitStandIn;
class PchSiliconInitStandIn;
class RegionFmpDriver;
}  // namespace standin
namespace acpi_standin {
class AcpiPublisher;
}

namespace scenario {

struct PlatformOptions {
  // A TPM on the board (unset: none fitted; the TCG stand-ins stay out).
  std::optional<board::tpm::TpmConfig> tpm;
  // The boot manager: default options, hot keys pressed, the OS loader.
  standin::BootManagerConfig bds;
  // The board's flash (unset: no region firmware management driver).
  board::spi::AttachedFlash* flash = nullptr;
};

class BoardPlatform {
 public:
  // The board must have its flash attached; runner and board outlive this.
  BoardPlatform(board::Board& board, cores::BootRunner& runner, PlatformOptions options = {});
  ~BoardPlatform();
  BoardPlatform(const BoardPlatform&) = delete;
  BoardPlatform& operator=(const BoardPlatform&) = delete;

  // Lists the platform's stand-in modules in a plan (ahead of what the plan
  // lists already) and adds their settings.
  void AddTo(cores::BootPlan& plan) const;

  varsvc::FlashVariableService& variables() { return *variables_; }
  standin::SetupUtility& setup() { return *setup_; }
  standin::FlashEventLogService& event_log() { return *eventLog_; }
  acpi_standin::AcpiPublisher& acpi() { return *acpi_; }
  standin::S3ResumeStandIn& s3() { return *s3_; }
  standin::HiiStandIn& hii() { return *hii_; }
  standin::GraphicsStandIn& graphics() { return *graphics_; }
  standin::ImageSecurityStandIn& image_security() { return *imageSecurity_; }
  board::tpm::AttachedTpm* tpm() { return tpm_.get(); }
  standin::BootManagerStandIn& boot_manager() { return *bds_; }
  standin::MemoryInitStandIn& memory_init() { return *memoryInit_; }
  standin::PchSiliconInitStandIn& pch_silicon() { return *pchSilicon_; }
  // Null without the board's flash in the options.
  standin::RegionFmpDriver* region_fmp() { return regionFmp_.get(); }
  // What the DXE silicon stand-ins refused, one line each, over the run.
  const std::vector<std::string>& silicon_problems() const;

 private:
  class MeFunctions;
  class SiliconServices;
  board::Board& board_;
  PlatformOptions options_;
  std::unique_ptr<board::tpm::AttachedTpm> tpm_;
  std::unique_ptr<varsvc::FlashVariableService> variables_;
  std::unique_ptr<standin::SetupUtility> setup_;
  std::unique_ptr<standin::FlashEventLogService> eventLog_;
  std::unique_ptr<acpi_standin::AcpiPublisher> acpi_;
  std::unique_ptr<standin::LockBoxService> lockBox_;
  std::unique_ptr<standin::S3ResumeStandIn> s3_;
  std::unique_ptr<standin::HiiStandIn> hii_;
  std::unique_ptr<standin::GraphicsStandIn> graphics_;
  std::unique_ptr<MeFunctions> me_;
  std::unique_ptr<standin::ImageSecurityStandIn> imageSecurity_;
  std::unique_ptr<standin::PeiCapsuleService> capsules_;
  std::unique_ptr<standin::MemoryInitStandIn> memoryInit_;
  std::unique_ptr<standin::PchSiliconInitStandIn> pchSilicon_;
  std::unique_ptr<standin::RegionFmpDriver> regionFmp_;
  std::unique_ptr<standin::BootManagerStandIn> bds_;
  std::unique_ptr<SiliconServices> silicon_;
};

// The flash areas a running board writes by itself (the variable store
// with its fault-tolerant-write areas, the event log, the GPNV blocks), as
// CPU address ranges [first, second). Whole-flash comparisons of runs leave
// them out.
std::vector<std::pair<uint64_t, uint64_t>> RunningAreas(int variant);

// Flash images of a variant equal outside its running areas.
bool SameOutsideRunningAreas(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int variant);

}  // namespace scenario
