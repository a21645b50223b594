/** @file
  The DXE PCH policy: the builder's records, the verb tables and the dump.
**/
#ifndef PCH_PLATFORM_POLICY_DXE_H_
#define PCH_PLATFORM_POLICY_DXE_H_

#include <PiDxe.h>
#include <Protocol/PchPlatformPolicy.h>

#define AZALIA_VERB_TABLE_COUNT  11

/// The built-in codec verb tables (headers; the builder points each entry at its block).
extern AZALIA_VERB_TABLE  mAzaliaVerbTable[AZALIA_VERB_TABLE_COUNT];
extern UINT32 *const      mAzaliaVerbData[AZALIA_VERB_TABLE_COUNT];

/// Port counts of the fitted PCH (the arrays keep the first series' sizes).
typedef struct {
  UINT8  Usb2;
  UINT8  Usb3;
  UINT8  Sata;
  UINT8  RootPorts;
} PCH_POLICY_PORT_COUNTS;

/**
  Prints the policy at the informational level: the top record, then one
  section per sub-record with every named field.
**/
VOID
PchPolicyDump (
  IN CONST PCH_PLATFORM_POLICY_PROTOCOL  *Policy,
  IN CONST PCH_POLICY_PORT_COUNTS        *Counts
  );

#endif // PCH_PLATFORM_POLICY_DXE_H_
