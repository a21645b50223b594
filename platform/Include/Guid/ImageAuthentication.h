/** @file
  Image authentication records: signature lists (as the signature databases
  and certificate variables hold them), the image execution information
  table the image-security layer publishes, and the certificate header of
  signed PE images.
**/
#ifndef PLATFORM_GUID_IMAGE_AUTHENTICATION_H_
#define PLATFORM_GUID_IMAGE_AUTHENTICATION_H_

#include <Uefi.h>
#include <Protocol/DevicePath.h>

// Vendor GUID of "db"/"dbx" and configuration-table GUID of the image
// execution information table.
#define EFI_IMAGE_SECURITY_DATABASE_GUID \
  { 0xD719B2CB, 0x3D3A, 0x4596, { 0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F } }

#define EFI_CERT_X509_GUID \
  { 0xA5C059A1, 0x94E4, 0x4AA7, { 0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72 } }
#define EFI_CERT_SHA256_GUID \
  { 0xC1C41626, 0x504C, 0x4092, { 0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28 } }

#pragma pack(1)
typedef struct {
  EFI_GUID  SignatureOwner;
  UINT8     SignatureData[1];
} EFI_SIGNATURE_DATA;

typedef struct {
  EFI_GUID  SignatureType;
  UINT32    SignatureListSize;
  UINT32    SignatureHeaderSize;
  UINT32    SignatureSize;
  // UINT8 SignatureHeader[SignatureHeaderSize];
  // EFI_SIGNATURE_DATA Signatures[][SignatureSize];
} EFI_SIGNATURE_LIST;
#pragma pack()

// Verdicts recorded in the execution information table.
typedef UINT32 EFI_IMAGE_EXECUTION_ACTION;
#define EFI_IMAGE_EXECUTION_AUTHENTICATION       0x00000007
#define EFI_IMAGE_EXECUTION_AUTH_UNTESTED        0x00000000
#define EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED      0x00000001
#define EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED      0x00000002
#define EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND   0x00000003
#define EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND       0x00000004
#define EFI_IMAGE_EXECUTION_POLICY_FAILED        0x00000005
#define EFI_IMAGE_EXECUTION_INITIALIZED          0x00000008

// One record: Action and InfoSize, then (unaligned, InfoSize in all) the
// image name (CHAR16, NUL-terminated, may be empty), the device path it was
// loaded from and a signature list naming the image (may be absent).
typedef struct {
  EFI_IMAGE_EXECUTION_ACTION  Action;
  UINT32                      InfoSize;
  // CHAR16 Name[];
  // EFI_DEVICE_PATH_PROTOCOL DevicePath;
  // EFI_SIGNATURE_LIST Signature;
} EFI_IMAGE_EXECUTION_INFO;

typedef struct {
  UINTN  NumberOfImages;
  // EFI_IMAGE_EXECUTION_INFO InformationInfo[];
} EFI_IMAGE_EXECUTION_INFO_TABLE;

// The certificate table of a PE image (its security data directory) is a
// run of these, each padded to 8 bytes.
#define WIN_CERT_REVISION_1_0          0x0100
#define WIN_CERT_REVISION_2_0          0x0200
#define WIN_CERT_TYPE_PKCS_SIGNED_DATA 0x0002
#define WIN_CERT_TYPE_EFI_PKCS115      0x0EF0
#define WIN_CERT_TYPE_EFI_GUID         0x0EF1

typedef struct {
  UINT32  dwLength;
  UINT16  wRevision;
  UINT16  wCertificateType;
  // UINT8 bCertificate[dwLength - 8];
} WIN_CERTIFICATE;

#endif // PLATFORM_GUID_IMAGE_AUTHENTICATION_H_
