/** @file
  The TPM physical-presence request variables: "PhysicalPresence" holds the
  operation requested for the next boot and the last request's result,
  "PhysicalPresenceFlags" which operations need no confirmation.
**/
#ifndef FIRMWARE_GUID_PHYSICAL_PRESENCE_DATA_H_
#define FIRMWARE_GUID_PHYSICAL_PRESENCE_DATA_H_

#include <Uefi/UefiBaseType.h>

#define EFI_PHYSICAL_PRESENCE_DATA_GUID \
  { 0x0F6499B1, 0xE9AD, 0x493D, { 0xB9, 0xC2, 0x2F, 0x90, 0x81, 0x5C, 0x6C, 0xBC } }

#define PHYSICAL_PRESENCE_VARIABLE        u"PhysicalPresence"
#define PHYSICAL_PRESENCE_FLAGS_VARIABLE  u"PhysicalPresenceFlags"
#define PHYSICAL_PRESENCE_ATTRIBUTES      0x00000007U   ///< NV, BS, RT

#pragma pack(1)
typedef struct {
  UINT8   PPRequest;       ///< operation for the next boot, 0 = none
  UINT8   LastPPRequest;
  UINT8   Reserved[2];
  UINT32  PPResponse;      ///< result of the last operation
} EFI_PHYSICAL_PRESENCE;
#pragma pack()

static_assert (sizeof (EFI_PHYSICAL_PRESENCE) == 8, "EFI_PHYSICAL_PRESENCE");
static_assert (OFFSET_OF (EFI_PHYSICAL_PRESENCE, PPResponse) == 4, "EFI_PHYSICAL_PRESENCE.PPResponse");

//
// "PhysicalPresenceFlags" bits: operations that need no confirmation.
//
#define FLAG_NO_PPI_PROVISION    BIT0
#define FLAG_NO_PPI_CLEAR        BIT1
#define FLAG_NO_PPI_MAINTENANCE  BIT2

//
// Operations and responses of the TCG physical presence interface.
//
#define PHYSICAL_PRESENCE_NO_ACTION                 0
#define PHYSICAL_PRESENCE_ENABLE_ACTIVATE           6
#define PHYSICAL_PRESENCE_DEACTIVATE_DISABLE        7
#define PHYSICAL_PRESENCE_SET_OWNER_INSTALL_TRUE    8
#define PHYSICAL_PRESENCE_ENABLE_ACTIVATE_CLEAR     14
#define PHYSICAL_PRESENCE_ENABLE_ACTIVATE_CLEAR_ENABLE_ACTIVATE  22  ///< a TPM 2.0 takes it as clear

#define TCG_PP_OPERATION_RESPONSE_SUCCESS           0x00000000
#define TCG_PP_OPERATION_RESPONSE_BIOS_FAILURE      0xFFFFFFF1

extern EFI_GUID  gEfiPhysicalPresenceGuid;

#endif // FIRMWARE_GUID_PHYSICAL_PRESENCE_DATA_H_
