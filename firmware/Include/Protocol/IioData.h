/** @file
  IIO data protocols, produced outside the system by the processor's IIO
  initialisation: the IIO universal data protocol, whose first field points
  to the IIO universal data (the `IIO_UDS_DATA` layout, completed by the
  processor initialisation), and the IIO socket data protocol, whose first
  field points to the per-socket IIO record. Readers take both by byte
  offset.
**/
#ifndef FIRMWARE_PROTOCOL_IIO_DATA_H_
#define FIRMWARE_PROTOCOL_IIO_DATA_H_

#include <Uefi.h>

#define IIO_UDS_PROTOCOL_GUID \
  { 0xA7CED760, 0xC71C, 0x4E1A, { 0xAC, 0xB1, 0x89, 0x60, 0x4D, 0x52, 0x16, 0xCB } }
#define IIO_SOCKET_DATA_PROTOCOL_GUID \
  { 0xDDC3080A, 0x2740, 0x4EC2, { 0x9A, 0xA5, 0xA0, 0xAD, 0xEF, 0xD6, 0xFF, 0x9C } }

typedef struct {
  VOID  *IioUdsPtr;      ///< the IIO universal data
} IIO_UDS_PROTOCOL;

typedef struct {
  VOID  *IioSocketData;  ///< the per-socket IIO record
} IIO_SOCKET_DATA_PROTOCOL;

#endif // FIRMWARE_PROTOCOL_IIO_DATA_H_
