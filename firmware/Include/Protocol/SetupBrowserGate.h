/** @file
  The setup browser gate: a marker (no interface) that the form browser is
  open to the setup pages. Callers only test that it is present.
**/
#ifndef FIRMWARE_PROTOCOL_SETUP_BROWSER_GATE_H_
#define FIRMWARE_PROTOCOL_SETUP_BROWSER_GATE_H_

#include <Uefi.h>

#define SETUP_BROWSER_GATE_PROTOCOL_GUID \
  { 0x63b93eb9, 0xfc7f, 0x4388, { 0xb4, 0x9e, 0x99, 0x2e, 0x09, 0x56, 0x37, 0x14 } }

extern EFI_GUID  gSetupBrowserGateProtocolGuid;

#endif // FIRMWARE_PROTOCOL_SETUP_BROWSER_GATE_H_
