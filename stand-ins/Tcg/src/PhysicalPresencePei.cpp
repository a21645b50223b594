// The physical-presence PEIM stand-in: installs the lock-physical-presence
// PPI, which answers FALSE while "PhysicalPresence" holds a request (the
// request needs presence later in this boot) and TRUE otherwise.
#include <Guid/PhysicalPresenceData.h>
#include <Ppi/LockPhysicalPresence.h>
#include <Ppi/ReadOnlyVariable2.h>

#include "TcgInternal.h"

namespace tcg_standin {

namespace {

BOOLEAN EFIAPI LockPhysicalPresence(CONST EFI_PEI_SERVICES** services) {
  if (services == nullptr || *services == nullptr) return TRUE;
  VOID* ppi = nullptr;
  if (EFI_ERROR((*services)->LocatePpi(services, &gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, &ppi))) return TRUE;
  auto* variables = static_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(ppi);
  EFI_PHYSICAL_PRESENCE pp{};
  UINTN size = sizeof(pp);
  const EFI_STATUS status = variables->GetVariable(variables, PHYSICAL_PRESENCE_VARIABLE, &gEfiPhysicalPresenceGuid,
                                                   nullptr, &size, &pp);
  if (EFI_ERROR(status) || size != sizeof(pp)) return TRUE;  // no request stored
  return pp.PPRequest == PHYSICAL_PRESENCE_NO_ACTION ? TRUE : FALSE;
}

PEI_LOCK_PHYSICAL_PRESENCE_PPI g_ppi = {LockPhysicalPresence};
EFI_PEI_PPI_DESCRIPTOR g_descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                       &gPeiLockPhysicalPresencePpiGuid, &g_ppi};

}  // namespace

EFI_STATUS PhysicalPresencePeiEntry(void* file, void* pei_services) {
  (void)file;
  auto** services = static_cast<CONST EFI_PEI_SERVICES**>(pei_services);
  return (*services)->InstallPpi(services, &g_descriptor);
}

}  // namespace tcg_standin
