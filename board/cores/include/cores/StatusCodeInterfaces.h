// Status-code interfaces of the phases: the router registrations (PEI, DXE
// and SMM) through which listeners receive every reported code, and the
// reporting protocols of DXE and SMM.
#pragma once

#include <PiPei.h>
#include <PiSmm.h>

// Declares binary interfaces for status codes in two directions: a module calls a ReportStatusCode
// member to send a code, and a listener passes a callback to Register to receive codes. The
// structs are tables of EFIAPI function pointers, so member order, signatures and calling
// convention are a contract with separately built firmware. Each GUID macro is only a brace
// initializer; the variables at the end turn them into objects whose address can be passed to
// protocol and PPI services.
#define EFI_PEI_RSC_HANDLER_PPI_GUID \
  { 0x0065d394, 0x9951, 0x4144, { 0x82, 0xa3, 0x0a, 0xfc, 0x85, 0x79, 0xc2, 0x51 } }
#define EFI_RSC_HANDLER_PROTOCOL_GUID \
  { 0x86212936, 0x0e76, 0x41c8, { 0xa0, 0x3a, 0x2a, 0xf2, 0xfc, 0x1c, 0x39, 0xe2 } }
#define EFI_SMM_RSC_HANDLER_PROTOCOL_GUID \
  { 0x2ff29fa7, 0x5e80, 0x4ed9, { 0xb3, 0x80, 0x01, 0x7d, 0x3c, 0x55, 0x4f, 0xf4 } }
#define EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID \
  { 0xd2b2b828, 0x0826, 0x48a7, { 0xb3, 0xdf, 0x98, 0x3c, 0x00, 0x60, 0x24, 0xf0 } }
#define EFI_SMM_STATUS_CODE_PROTOCOL_GUID \
  { 0x6afd2b77, 0x98c1, 0x4acd, { 0xa6, 0xf9, 0x8a, 0x94, 0x39, 0xde, 0x0f, 0xb1 } }

// PeiServices comes first because PEI code may run from read-only flash and cannot count on a
// global holding the services pointer.
typedef EFI_STATUS (EFIAPI *EFI_PEI_RSC_HANDLER_CALLBACK) (IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_STATUS_CODE_TYPE Type,
                                                            IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance,
                                                            IN CONST EFI_GUID *CallerId, IN CONST EFI_STATUS_CODE_DATA *Data);
typedef struct {
  EFI_STATUS (EFIAPI *Register) (IN EFI_PEI_RSC_HANDLER_CALLBACK Callback);
  // The function pointer is the only key, so a listener must pass the same callback it registered.
  EFI_STATUS (EFIAPI *Unregister) (IN EFI_PEI_RSC_HANDLER_CALLBACK Callback);
} EFI_PEI_RSC_HANDLER_PPI;

// CallerId and Data are not const here, unlike in PEI, so a caller holding const pointers needs a
// cast or a copy.
typedef EFI_STATUS (EFIAPI *EFI_RSC_HANDLER_CALLBACK) (IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value,
                                                        IN UINT32 Instance, IN EFI_GUID *CallerId, IN EFI_STATUS_CODE_DATA *Data);
typedef struct {
  // Tpl states the task priority level for the callback; the PEI and SMM forms have no such
  // parameter.
  EFI_STATUS (EFIAPI *Register) (IN EFI_RSC_HANDLER_CALLBACK Callback, IN EFI_TPL Tpl);
  EFI_STATUS (EFIAPI *Unregister) (IN EFI_RSC_HANDLER_CALLBACK Callback);
} EFI_RSC_HANDLER_PROTOCOL;

// Being the same type as the DXE callback, the compiler cannot catch one registered in the wrong
// phase.
typedef EFI_RSC_HANDLER_CALLBACK EFI_SMM_RSC_HANDLER_CALLBACK;
typedef struct {
  EFI_STATUS (EFIAPI *Register) (IN EFI_SMM_RSC_HANDLER_CALLBACK Callback);
  EFI_STATUS (EFIAPI *Unregister) (IN EFI_SMM_RSC_HANDLER_CALLBACK Callback);
} EFI_SMM_RSC_HANDLER_PROTOCOL;

typedef struct {
  EFI_STATUS (EFIAPI *ReportStatusCode) (IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance,
                                         IN EFI_GUID *CallerId OPTIONAL, IN EFI_STATUS_CODE_DATA *Data OPTIONAL);
} EFI_STATUS_CODE_PROTOCOL;

// Declared ahead of the struct because its own member takes a This pointer of this type.
typedef struct _EFI_SMM_STATUS_CODE_PROTOCOL EFI_SMM_STATUS_CODE_PROTOCOL;
struct _EFI_SMM_STATUS_CODE_PROTOCOL {
  EFI_STATUS (EFIAPI *ReportStatusCode) (IN CONST EFI_SMM_STATUS_CODE_PROTOCOL *This, IN EFI_STATUS_CODE_TYPE CodeType,
                                         IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance, IN CONST EFI_GUID *CallerId,
                                         IN EFI_STATUS_CODE_DATA *Data OPTIONAL);
};

namespace cores {
// Inline gives all including files one shared, writable object, so a change through any pointer is
// seen everywhere.
inline EFI_GUID kPeiRscHandlerGuid = EFI_PEI_RSC_HANDLER_PPI_GUID;
inline EFI_GUID kRscHandlerGuid = EFI_RSC_HANDLER_PROTOCOL_GUID;
inline EFI_GUID kSmmRscHandlerGuid = EFI_SMM_RSC_HANDLER_PROTOCOL_GUID;
inline EFI_GUID kStatusCodeRuntimeGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
inline EFI_GUID kSmmStatusCodeGuid = EFI_SMM_STATUS_CODE_PROTOCOL_GUID;
}  // namespace cores
