/*
 * Feeds the "Setup" record to both boot phases and repairs it when needed. StartPei copies the
 * stored record, or the defaults, into a HOB; StartDxe later reads the load-default flag from that
 * HOB, rewrites the variable if it must, and publishes a protocol whose SetupData points at a pool
 * copy. The protocol entries are static, so they reach the instance through gSetup, which is set
 * from StartDxe until EndBoot.
 */
#include "SetupUtilityStandIn.h"

#include <cstring>

#include "cores/DxeCore.h"
#include "cores/PeiCore.h"

namespace standin {

namespace {

const EFI_GUID kSetupGuid = SYSTEM_CONFIGURATION_GUID;
const EFI_GUID kSetupDataHob = SETUP_DATA_HOB_GUID;
SetupUtility* gSetup = nullptr;

}  // namespace

struct SetupUtilityThunks {
  static EFI_STATUS EFIAPI Start(SETUP_UTILITY_PROTOCOL*) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI Launch(SETUP_UTILITY_PROTOCOL*) {
    if (gSetup == nullptr) return EFI_NOT_READY;
    ++gSetup->launches_;  // the form pages are the user's; nothing changes here
    return EFI_SUCCESS;
  }
};

std::vector<uint8_t> SetupDefaults(int variant) {
  std::vector<uint8_t> out(variant == 2 ? SETUP_V2_SIZE : SETUP_V1_SIZE);
  SetupFillDefaults(static_cast<UINT8>(variant), out.data(), out.size());
  return out;
}

void SetupUtility::StartPei(cores::BootContext& ctx) {
  // These two describe a single boot and start over here, while launches_ and faults_ keep growing
  // over the boots of one instance.
  created_ = defaultsLoaded_ = false;
  const std::vector<uint8_t> defaults = SetupDefaults(ctx.board.variant());
  std::vector<uint8_t> copy(defaults.size());
  UINTN size = copy.size();
  EFI_GUID guid = kSetupGuid;
  // A failed read or a record of another size gives the defaults, so the HOB has the variant's
  // size in every case.
  if (ctx.runner.VariableService().GetVariable(u"Setup", &guid, nullptr, &size, copy.data()) != EFI_SUCCESS ||
      size != copy.size()) {
    copy = defaults;
  }
  void* hob = ctx.pei->BuildGuidHob(kSetupDataHob, copy.size());
  if (hob != nullptr) std::memcpy(hob, copy.data(), copy.size());
}

void SetupUtility::StartDxe(cores::BootContext& ctx) {
  gSetup = this;
  EFI_RUNTIME_SERVICES* rt = ctx.dxe->SystemTable()->RuntimeServices;
  const std::vector<uint8_t> defaults = SetupDefaults(ctx.board.variant());
  EFI_GUID guid = kSetupGuid;
  std::vector<uint8_t> live(defaults.size());
  UINTN size = live.size();
  UINT32 attributes = 0;
  EFI_STATUS s = rt->GetVariable(const_cast<CHAR16*>(u"Setup"), &guid, &attributes, &size, live.data());
  const auto hob = cores::FindGuidHobData(ctx.pei != nullptr ? ctx.pei->HobList() : nullptr, kSetupDataHob);
  // The size test comes first: without a HOB the data is empty and counts as no request.
  const bool loadDefaults = hob.size() > SETUP_LOAD_DEFAULT && hob[SETUP_LOAD_DEFAULT] != 0;
  const bool absent = s == EFI_NOT_FOUND;
  // An absent variable is not a wrong one, so a first boot records no fault.
  const bool wrong = !absent && (EFI_ERROR(s) || size != defaults.size() || attributes != SETUP_VARIABLE_ATTRIBUTES);
  if (wrong) faults_.push_back("\"Setup\" had another size or attributes: written again with the defaults");
  if (absent || wrong || loadDefaults) {
    // A write of size 0 deletes the variable. This has to come first, because SetVariable refuses
    // to change the attributes of an existing variable.
    if (wrong) rt->SetVariable(const_cast<CHAR16*>(u"Setup"), &guid, 0, 0, nullptr);
    s = rt->SetVariable(const_cast<CHAR16*>(u"Setup"), &guid, SETUP_VARIABLE_ATTRIBUTES, defaults.size(),
                        const_cast<uint8_t*>(defaults.data()));
    if (EFI_ERROR(s)) faults_.push_back("writing the default \"Setup\" failed");
    live = defaults;
    created_ = absent;
    defaultsLoaded_ = loadDefaults;
  }
  EFI_BOOT_SERVICES* bs = ctx.dxe->BootServices();
  void* copy = nullptr;
  void* iface = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, live.size(), &copy)) ||
      EFI_ERROR(bs->AllocatePool(EfiBootServicesData, sizeof(SETUP_UTILITY_PROTOCOL), &iface))) {
    faults_.push_back("no memory for the setup utility");
    return;
  }
  // The protocol outlives this function, so it gets the pool copy and not the local vector.
  std::memcpy(copy, live.data(), live.size());
  auto* protocol = static_cast<SETUP_UTILITY_PROTOCOL*>(iface);
  protocol->StartSetupUtility = SetupUtilityThunks::Start;
  protocol->SetupData = static_cast<UINT8*>(copy);
  protocol->LaunchSetup = SetupUtilityThunks::Launch;
  EFI_GUID protocolGuid = SETUP_UTILITY_PROTOCOL_GUID;
  EFI_HANDLE handle = nullptr;
  ctx.dxe->InstallProtocol(&handle, &protocolGuid, protocol);
}

void SetupUtility::EndBoot() {
  // Another instance may have taken the pointer since; its registration is left alone.
  if (gSetup == this) gSetup = nullptr;
}

}  // namespace standin
