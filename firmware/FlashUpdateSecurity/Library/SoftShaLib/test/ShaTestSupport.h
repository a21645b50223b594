// Shared helpers of the SHA tests: hex formatting and the OpenSSL oracle.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace shatest {

// High nibble first, two lower-case digits a byte, so 0xBA gives "ba". Expected strings in the
// tests must be lower case to match. A zero Length gives an empty string.
inline std::string Hex (const uint8_t *Bytes, size_t Length)
{
  static const char kDigits[] = "0123456789abcdef";
  std::string Text;
  for (size_t Index = 0; Index < Length; Index++) {
    Text += kDigits[Bytes[Index] >> 4];
    Text += kDigits[Bytes[Index] & 0xF];
  }
  return Text;
}

inline std::string Hex (const std::vector<uint8_t> &Bytes)
{
  return Hex (Bytes.data (), Bytes.size ());
}

// One-shot digest by OpenSSL, the independent oracle.
inline std::vector<uint8_t> OpenSslDigest (const EVP_MD *Md, const uint8_t *Data, size_t Length)
{
  // Sized for the algorithm's digest before the call, then set to the length OpenSSL reports.
  std::vector<uint8_t> Out (EVP_MD_get_size (Md));
  unsigned int         OutLength = 0;
  EVP_Digest (Data, Length, Out.data (), &OutLength, Md, nullptr);
  Out.resize (OutLength);
  return Out;
}

// Repeat ("ab", 3) gives the six bytes "ababab", with no terminator; zero Times gives an empty
// vector. Reserving the full size first avoids reallocation while appending.
inline std::vector<uint8_t> Repeat (const std::string &Piece, size_t Times)
{
  std::vector<uint8_t> Data;
  Data.reserve (Piece.size () * Times);
  for (size_t Index = 0; Index < Times; Index++) {
    Data.insert (Data.end (), Piece.begin (), Piece.end ());
  }
  return Data;
}

} // namespace shatest
