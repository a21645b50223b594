/*
 * Assembles the software surroundings that a simulated board needs to boot: variable service,
 * event log, ACPI, S3, graphics, silicon services, boot manager and, when asked for, a TPM and
 * region firmware management. The BoardPlatform constructor creates these parts and registers them
 * with the boot runner; AddTo then puts the matching drivers, PEIMs and PCDs into a boot plan. The
 * parts live as long as the platform, while the silicon services are rebuilt in each boot and torn
 * down at its end. Two further functions compare flash images while leaving out the areas that a
 * running board writes.
 */
#include "scenario/Platform.h"

#include <Guid/SecureFlash.h>
#include <Guid/TpmInstance.h>
#include <PlatformPcds.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "AcpiTables/AcpiPublisher.h"
#include "FlashEventLogStandIn.h"
#include "GraphicsStandIn.h"
#include "HiiStandIn.h"
#include "IioDataStandIn.h"
#include "ImageSecurityStandIn.h"
#include "MemoryInitStandIn.h"
#include "PchResetStandIn.h"
#include "PciBusStandIn.h"
#include "PeiCapsuleService.h"
#include "PlatformProtocolsStandIn.h"
#include "RegionFmpStandIn.h"
#include "ProcessorContextStandIn.h"
#include "S3ResumeStandIn.h"
#include "SetupUtilityStandIn.h"
#include "SmmCpuServicesStandIn.h"
#include "SpsMeUpgradeDxeStandIn.h"
#include "TcgStandIn/TcgStandIn.h"
#include "VariableService/FlashVariableService.h"
#include "VtdAcpiStandIn.h"
#include "board/board.h"
#include "board/devices/me.h"
#include "imagebuilder/Layout.h"

namespace scenario {

namespace {
// The regions the region firmware management driver offers: the variable
// store's NV-storage volume and the factory copy inside it.
std::vector<standin::FlashRegion> FirmwareRegions(const imagebuilder::BoardLayout& layout) {
  namespace ib = imagebuilder;
  const ib::Area& nv = layout.Get(ib::area::kNvStorage);
  const ib::Area& factory = layout.Get(ib::area::kFactoryCopy);
  return {{FLASH_REGION_VARIABLE_GUID, nv.base, nv.size, u"Variable region"},
          {FLASH_REGION_FACTORY_COPY_GUID, factory.base, factory.size, u"Factory copy region"}};
}
}  // namespace

// The HECI functions as the PCI enumerator leaves them at every boot (a
// reset clears their BARs).
class BoardPlatform::MeFunctions : public cores::BootComponent {
 public:
  void StartDxe(cores::BootContext& ctx) override {
    ctx.board.me().AssignBar(board::heci::kFnHeci1, board::heci::kDefaultHeci1Bar);
    ctx.board.me().AssignBar(board::heci::kFnHeci2, board::heci::kDefaultHeci2Bar);
  }
};

// The processor and IIO code's protocols, installed when DXE starts (the
// SPS ME upgrade service after the HECI functions have their BARs), and the
// PCI bus driver, started when the boot manager connects the root bridges
// ahead of everything else it does. They live for one boot: the cores take
// their boot-services memory with them.
class BoardPlatform::SiliconServices : public cores::BootComponent, public cores::BootManager {
 public:
  // Keeps a reference to the real boot manager, which must outlive this object; RunBds hands over
  // to it after PCI enumeration.
  explicit SiliconServices(cores::BootManager& bds) : bds_(bds) {}

  void StartDxe(cores::BootContext& ctx) override {
    // Boot services belong to the DXE core of this boot, so the services are created anew here and
    // not in the constructor.
    EFI_BOOT_SERVICES* bs = ctx.dxe->BootServices();
    iio_ = std::make_unique<standin::IioData>(ctx.board);
    Check("IIO data", iio_->Install(bs));
    vtd_ = std::make_unique<standin::VtdAcpi>();
    Check("VT-d ACPI", vtd_->Install(bs));
    cpu_ = std::make_unique<standin::CpuServices>(ctx.board);
    Check("CPU services", cpu_->Install(bs));
    spsMe_ = std::make_unique<standin::SpsMeUpgradeDxe>(ctx.board);
    Check("SPS ME upgrade", spsMe_->Install(bs));
  }

  void RunBds(cores::BdsContext& ctx) override {
    pci_ = std::make_unique<standin::PciBusDriver>(ctx.board, ctx.dxe->BootServices());
    const EFI_STATUS status = pci_->Enumerate();
    // The driver's own findings are recorded before the overall status, and neither stops the
    // boot: the wrapped boot manager runs in any case.
    for (const auto& p : pci_->problems()) problems_.push_back("PCI bus: " + p);
    Check("PCI enumeration", status);
    bds_.RunBds(ctx);
  }

  void EndBoot() override {
    // A boot can end before DXE or before the boot manager ran, so each pointer may be null. The
    // objects are told of the end first and destroyed afterwards, both in the reverse of the order
    // they were created in.
    if (pci_) pci_->BootEnded();
    if (spsMe_) spsMe_->BootEnded();
    if (vtd_) vtd_->BootEnded();
    if (iio_) iio_->BootEnded();
    pci_.reset();
    spsMe_.reset();
    cpu_.reset();
    vtd_.reset();
    iio_.reset();
  }

  // The list grows over all boots of this platform, since EndBoot does not clear it.
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  // Failures are noted and not returned, so a service that fails to install does not keep the
  // following ones from being tried.
  void Check(const char* what, EFI_STATUS status) {
    if (EFI_ERROR(status)) {
      problems_.push_back(std::string(what) + ": status 0x" + ToHex(status));
    }
  }
  static std::string ToHex(EFI_STATUS status) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(status));
    return text;
  }

  cores::BootManager& bds_;
  std::unique_ptr<standin::IioData> iio_;
  std::unique_ptr<standin::VtdAcpi> vtd_;
  std::unique_ptr<standin::CpuServices> cpu_;
  std::unique_ptr<standin::SpsMeUpgradeDxe> spsMe_;
  std::unique_ptr<standin::PciBusDriver> pci_;
  std::vector<std::string> problems_;
};

BoardPlatform::BoardPlatform(board::Board& board, cores::BootRunner& runner, PlatformOptions options)
    : board_(board), options_(std::move(options)) {
  // The parameter has been moved from by now, so the body must read options_ and not options.
  if (options_.tpm) tpm_ = board::tpm::AttachTpm(board, *options_.tpm);
  variables_ = std::make_unique<varsvc::FlashVariableService>(board);
  setup_ = std::make_unique<standin::SetupUtility>();
  eventLog_ = std::make_unique<standin::FlashEventLogService>(
      board, [this](const std::function<EFI_STATUS()>& work) { return variables_->RunInSmm(work); });
  acpi_ = std::make_unique<acpi_standin::AcpiPublisher>();
  lockBox_ = std::make_unique<standin::LockBoxService>();
  // Holds a reference to the lock box, so lockBox_ has to be created first.
  s3_ = std::make_unique<standin::S3ResumeStandIn>(*lockBox_);
  hii_ = std::make_unique<standin::HiiStandIn>();
  graphics_ = std::make_unique<standin::GraphicsStandIn>();
  me_ = std::make_unique<MeFunctions>();
  imageSecurity_ = std::make_unique<standin::ImageSecurityStandIn>();
  capsules_ = std::make_unique<standin::PeiCapsuleService>();
  memoryInit_ = std::make_unique<standin::MemoryInitStandIn>();
  pchSilicon_ = std::make_unique<standin::PchSiliconInitStandIn>();
  bds_ = std::make_unique<standin::BootManagerStandIn>(options_.bds);
  // Wraps the boot manager made just above, which must therefore exist already.
  silicon_ = std::make_unique<SiliconServices>(*bds_);
  if (options_.flash != nullptr) {
    // The region driver needs a flash to work on; without one regionFmp_ stays null and is not
    // registered below.
    const auto layout = imagebuilder::BoardLayoutFor(board.variant());
    regionFmp_ = std::make_unique<standin::RegionFmpDriver>(*options_.flash, layout.partBase, FirmwareRegions(layout));
  }
  // The variable service first: the others read and write variables.
  runner.UseVariableServices(variables_.get());
  runner.AddComponent(variables_.get());
  runner.AddComponent(setup_.get());
  runner.AddComponent(eventLog_.get());
  runner.AddComponent(acpi_.get());
  runner.AddComponent(lockBox_.get());
  runner.AddComponent(s3_.get());
  runner.AddComponent(hii_.get());
  runner.AddComponent(graphics_.get());
  // Must be registered ahead of silicon_, whose SPS ME upgrade service expects the HECI functions
  // to have their BARs.
  runner.AddComponent(me_.get());
  runner.AddComponent(imageSecurity_.get());
  if (regionFmp_) runner.AddComponent(regionFmp_.get());
  runner.AddComponent(capsules_.get());
  runner.AddComponent(memoryInit_.get());
  runner.AddComponent(pchSilicon_.get());
  runner.AddComponent(silicon_.get());
  // The runner gets the wrapper and not bds_ itself; otherwise the PCI bus would not be enumerated
  // before the boot manager's work.
  runner.UseBootManager(silicon_.get());
  standin::RegisterPlatformProtocols(runner.Loader(), board.variant());
  standin::RegisterPchReset(runner.Loader());
  standin::RegisterProcessorContext(runner.Loader());
  standin::RegisterSmmCpuServices(runner.Loader());
  if (tpm_) tcg_standin::RegisterTcgStandIns(runner.Loader());
}

// The reference stays valid for the life of the platform, and later boots can add to the list.
const std::vector<std::string>& BoardPlatform::silicon_problems() const { return silicon_->problems(); }

// Defined here because the nested classes held by unique_ptr are complete types only in this
// source.
BoardPlatform::~BoardPlatform() = default;

void BoardPlatform::AddTo(cores::BootPlan& plan) const {
  std::vector<cores::DriverItem> drivers = {
      {standin::kGlobalNvsAreaDxe}, {standin::kDxeChipsetServicesDxe}, {standin::kPlatformTypeDxe},
      {standin::kPchResetDxe}, {standin::kProcessorContextDxe},
      {standin::kSmmCpuServicesSmm, cores::DriverKind::Smm}};
  if (tpm_) {
    // Goes to the very front, ahead of PEIMs the caller has already put into the plan.
    plan.peims.insert(plan.peims.begin(), {tcg_standin::kPhysicalPresencePei});
    drivers.push_back({tcg_standin::kTpmRegisterTransportDxe});
    drivers.push_back({tcg_standin::kTcgDxe});
    // Any family other than TPM 1.2 is announced as a discrete TPM 2.0.
    const EFI_GUID& instance = tpm_->family() == board::tpm::Family::kTpm12 ? gEfiTpmDeviceInstanceTpm12Guid
                                                                           : gEfiTpmDeviceInstanceTpm20DtpmGuid;
    std::vector<uint8_t> guid(sizeof(EFI_GUID));
    std::memcpy(guid.data(), &instance, sizeof(EFI_GUID));
    // A pointer PCD takes its value from the byte buffer, here the 16 raw bytes of the GUID; the
    // numeric value is left at 0.
    plan.pcds.push_back({cores::kDynamicTokenSpace, PCD_SELECTED_TPM_INSTANCE, cores::PcdType::Pointer, 0, guid, 16});
  }
  // Inserted as one block, so these drivers keep their listed order and come before the plan's
  // own.
  plan.drivers.insert(plan.drivers.begin(), drivers.begin(), drivers.end());
}

std::vector<std::pair<uint64_t, uint64_t>> RunningAreas(int variant) {
  namespace ib = imagebuilder;
  const auto layout = ib::BoardLayoutFor(variant);
  std::vector<std::pair<uint64_t, uint64_t>> areas;
  for (const std::string_view name : {ib::area::kNvStorage, ib::area::kEventLog, ib::area::kGpnv}) {
    // An area missing from this variant's layout is skipped. The end is exclusive and computed in
    // 64 bits, since an area that reaches 4 GiB, such as 0xFFFF0000 plus 0x10000, would wrap to 0
    // in 32 bits.
    if (const ib::Area* a = layout.Find(name)) areas.push_back({a->base, uint64_t{a->base} + a->size});
  }
  return areas;
}

bool SameOutsideRunningAreas(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int variant) {
  if (a.size() != b.size()) return false;
  const uint32_t partBase = imagebuilder::BoardLayoutFor(variant).partBase;
  auto areas = RunningAreas(variant);
  // The walk below moves one cursor upwards through the image, so the areas must come in address
  // order.
  std::sort(areas.begin(), areas.end());
  size_t at = 0;
  for (const auto& [first, end] : areas) {
    // Only the gap between the cursor and the next area is compared. With a part base of
    // 0xFF000000 and an area from 0xFF800000 to 0xFF820000, that is offsets 0 to 0x800000, and the
    // cursor then jumps to 0x820000. The lower bound makes the gap empty when areas overlap.
    const size_t from = std::clamp<size_t>(first - partBase, at, a.size());
    if (!std::equal(a.begin() + at, a.begin() + from, b.begin() + at)) return false;
    at = std::max(at, std::min<size_t>(end - partBase, a.size()));
  }
  return std::equal(a.begin() + at, a.end(), b.begin() + at);
}

}  // namespace scenario
