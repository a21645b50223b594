/** @file
  The variable services that SMM handlers serving the operating system use
  (members in the order of the runtime services; SetVariable is the third).
**/
#ifndef FIRMWARE_PROTOCOL_SMM_RT_VARIABLE_H_
#define FIRMWARE_PROTOCOL_SMM_RT_VARIABLE_H_

#include <Uefi/UefiServiceTables.h>

#define SMM_RT_VARIABLE_PROTOCOL_GUID \
  { 0x5EB95B0A, 0xD085, 0x4A18, { 0x9E, 0x41, 0x8E, 0xBD, 0xA7, 0x9F, 0x30, 0xC8 } }

typedef struct {
  EFI_GET_VARIABLE            GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME  GetNextVariableName;
  EFI_SET_VARIABLE            SetVariable;
  EFI_QUERY_VARIABLE_INFO     QueryVariableInfo;
} SMM_RT_VARIABLE_PROTOCOL;

extern EFI_GUID  gSmmRtVariableProtocolGuid;

#endif // FIRMWARE_PROTOCOL_SMM_RT_VARIABLE_H_
