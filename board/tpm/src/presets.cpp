/*
 * Brings a freshly powered TPM into a chosen starting state by sending it ordinary commands and
 * checking the answers. RunPreset selects the sequence; the helpers above it build requests with
 * wire::Writer, pass them through the caller's send function and give the answers to Expect, which
 * throws on an unwanted return code. Taking ownership of a 1.2 part is the longest path: get the
 * endorsement key, encrypt two secrets to it, open an OIAP session, then send a command authorized
 * by an HMAC. No state is kept here between calls, and a sequence that sent commands ends with a
 * power cycle.
 */
#include "presets.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "board/tpm/wire.h"

namespace board::tpm {

namespace {

using Digest = std::array<uint8_t, 20>;

Digest Sha1(std::span<const uint8_t> data) {
  Digest d{};
  SHA1(data.data(), data.size(), d.data());
  return d;
}

Digest Sha1Text(const std::string& text) {
  return Sha1(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Throws when the generator fails, so the zero-filled array is never returned as a nonce.
Digest Nonce() {
  Digest d{};
  if (RAND_bytes(d.data(), static_cast<int>(d.size())) != 1) throw std::runtime_error("no random bytes for a nonce");
  return d;
}

// TPM_KEY_PARMS of a 2048-bit RSA key with the default exponent.
void RsaKeyParms(wire::Writer& w, uint16_t enc_scheme, uint16_t sig_scheme) {
  // The 12 is the byte length of the three words after it: key length, number of primes and
  // exponent size. An exponent size of 0 means that no exponent bytes follow and the default 65537
  // applies.
  w.U32(1 /* TPM_ALG_RSA */).U16(enc_scheme).U16(sig_scheme).U32(12).U32(2048).U32(2).U32(0);
}

// The EK's modulus and exponent from a TPM_PUBKEY at `r`.
struct RsaPublic {
  std::vector<uint8_t> modulus;
  std::vector<uint8_t> exponent;
};

RsaPublic ParsePubkey(wire::Reader& r) {
  RsaPublic key;
  r.U32();  // algorithmID
  r.U16();  // encScheme
  r.U16();  // sigScheme
  // The parameter block is cut out by its own length and read with a second reader, so r continues
  // at the modulus however much of the block is used.
  const uint32_t parm_size = r.U32();
  wire::Reader parms(r.Bytes(parm_size));
  parms.U32();  // keyLength
  parms.U32();  // numPrimes
  auto exponent = parms.Sized32();
  key.exponent.assign(exponent.begin(), exponent.end());
  auto modulus = r.Sized32();
  key.modulus.assign(modulus.begin(), modulus.end());
  // One check after all fields are taken. Both readers have to be asked, because a block too short
  // for its fields shows up only in parms.
  if (!r.ok() || !parms.ok() || key.modulus.empty()) throw std::runtime_error("endorsement key: malformed public key");
  // An empty exponent is how TPM 1.2 reports the default. The bytes 01 00 01 are 65537, most
  // significant first, as BN_bin2bn expects.
  if (key.exponent.empty()) key.exponent = {0x01, 0x00, 0x01};
  return key;
}

// RSAES-OAEP with SHA-1 and the "TCPA" encoding parameter, as TPM 1.2
// owner installation wants its secrets.
std::vector<uint8_t> OaepEncrypt(const RsaPublic& key, std::span<const uint8_t> secret) {
  // One deleter with an overload per OpenSSL type, so the handles are released on the throwing
  // paths as well.
  struct Free {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
  };
  std::unique_ptr<BIGNUM, Free> n(BN_bin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), nullptr));
  std::unique_ptr<BIGNUM, Free> e(BN_bin2bn(key.exponent.data(), static_cast<int>(key.exponent.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, Free> build(OSSL_PARAM_BLD_new());
  if (!n || !e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    throw std::runtime_error("endorsement key: cannot build the RSA key");
  }
  // The builder only refers to n and e until this call copies their values, so both numbers must
  // still be alive here.
  std::unique_ptr<OSSL_PARAM, Free> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, Free> from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    throw std::runtime_error("endorsement key: cannot build the RSA key");
  }
  // EVP_PKEY_fromdata returns the new key through a raw pointer that the caller owns; from here
  // pkey frees it.
  std::unique_ptr<EVP_PKEY, Free> pkey(raw);
  std::unique_ptr<EVP_PKEY_CTX, Free> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  // The padding mode is set first because OpenSSL accepts the OAEP and MGF1 digests only on a
  // context already in OAEP mode.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1) {
    throw std::runtime_error("endorsement key: cannot set up OAEP");
  }
  auto* label = static_cast<unsigned char*>(OPENSSL_malloc(4));
  std::memcpy(label, "TCPA", 4);
  // On success the context takes over the label and frees it with OpenSSL's allocator, which is
  // why it comes from OPENSSL_malloc and is freed by hand only on failure.
  if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label, 4) != 1) {
    OPENSSL_free(label);
    throw std::runtime_error("endorsement key: cannot set the OAEP label");
  }
  size_t length = 0;
  // With a null output the call only reports the room needed, 256 bytes for a 2048-bit key. The
  // second call encrypts and stores the length really written, to which the vector is then cut.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, secret.data(), secret.size()) != 1) {
    throw std::runtime_error("endorsement key: OAEP encryption failed");
  }
  std::vector<uint8_t> out(length);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, secret.data(), secret.size()) != 1) {
    throw std::runtime_error("endorsement key: OAEP encryption failed");
  }
  out.resize(length);
  return out;
}

// Tries to read an existing key and creates one if the TPM refuses for whatever reason. Both
// answers carry the public key directly after the header, so one parser serves both. The refusal
// of the read is not reported; if creation fails too, the error names the create command.
RsaPublic EndorsementKey(const SendFn& send) {
  const Digest anti_replay = Nonce();
  std::vector<uint8_t> response = send(wire::Writer(wire::kTagRquCommand, wire::kOrdReadPubek).Bytes(anti_replay).Finish());
  if (wire::CodeOf(response) != 0) {
    wire::Writer w(wire::kTagRquCommand, wire::kOrdCreateEndorsementKeyPair);
    w.Bytes(anti_replay);
    RsaKeyParms(w, 0x0003 /* OAEP SHA-1 */, 0x0001 /* none */);
    response = send(w.Finish());
    Expect(response, "TPM_CreateEndorsementKeyPair");
  }
  wire::Reader r(response, wire::kHeaderSize);
  return ParsePubkey(r);
}

// The owner secret is used twice: encrypted to the endorsement key inside the command, and as the
// HMAC key that authorizes the same command. The TPM decrypts the first to verify the second, so
// both must come from the same digest.
void TakeOwnership(const SendFn& send, const TpmConfig& config) {
  const RsaPublic ek = EndorsementKey(send);
  const Digest owner_secret = Sha1Text(config.owner_auth);
  const Digest srk_secret{};  // the well-known SRK secret
  const std::vector<uint8_t> enc_owner = OaepEncrypt(ek, owner_secret);
  const std::vector<uint8_t> enc_srk = OaepEncrypt(ek, srk_secret);

  std::vector<uint8_t> oiap = send(wire::Tpm12Simple(wire::kOrdOiap));
  Expect(oiap, "TPM_OIAP");
  wire::Reader r(oiap, wire::kHeaderSize);
  const uint32_t handle = r.U32();
  auto even = r.Bytes(20);
  if (!r.ok()) throw std::runtime_error("TPM_OIAP: short response");
  // The copy runs after the r.ok() check, when the 20 bytes are known to have been in the
  // response.
  const Digest nonce_even = [&] {
    Digest d{};
    std::memcpy(d.data(), even.data(), d.size());
    return d;
  }();

  wire::Writer params;  // the parameters the authorization covers, ordinal first
  params.U32(wire::kOrdTakeOwnership).U16(0x0005 /* TPM_PID_OWNER */).Sized32(enc_owner).Sized32(enc_srk);
  // srkParams: TPM_KEY of a 2048-bit storage key, authorization always.
  params.U8(1).U8(1).U8(0).U8(0).U16(0x0011 /* TPM_KEY_STORAGE */).U32(0).U8(1);
  RsaKeyParms(params, 0x0003, 0x0001);
  params.U32(0).U32(0).U32(0);  // PCRInfoSize, pubKey.keyLength, encSize
  const Digest param_digest = Sha1(params.bytes());

  const Digest nonce_odd = Nonce();
  // Zero tells the TPM to end the OIAP session with this command, so the handle needs no separate
  // release.
  const uint8_t continue_session = 0;
  // The authorization covers, in this order, the parameter digest, the TPM's nonce, our nonce and
  // the continue flag: 20 + 20 + 20 + 1 = 61 bytes. The TPM computes the same value, so a changed
  // order makes it refuse the command.
  std::vector<uint8_t> hmac_input(param_digest.begin(), param_digest.end());
  hmac_input.insert(hmac_input.end(), nonce_even.begin(), nonce_even.end());
  hmac_input.insert(hmac_input.end(), nonce_odd.begin(), nonce_odd.end());
  hmac_input.push_back(continue_session);
  Digest auth{};
  unsigned int auth_length = 0;
  HMAC(EVP_sha1(), owner_secret.data(), static_cast<int>(owner_secret.size()), hmac_input.data(), hmac_input.size(),
       auth.data(), &auth_length);

  wire::Writer w(wire::kTagRquAuth1Command, wire::kOrdTakeOwnership);
  // The digest needs the ordinal in front of the parameters, but the Writer above has already put
  // it into the command header, so its 4 bytes are skipped here.
  w.Bytes(std::span<const uint8_t>(params.bytes()).subspan(4));  // everything after the ordinal
  w.U32(handle).Bytes(nonce_odd).U8(continue_session).Bytes(auth);
  Expect(send(w.Finish()), "TPM_TakeOwnership");
}

// Authorizes with an empty password, so it succeeds only while the hierarchy has no authorization
// value yet.
void Tpm2ChangeAuth(const SendFn& send, uint32_t hierarchy, const std::string& auth) {
  wire::Writer w(wire::kStSessions, wire::kCcHierarchyChangeAuth);
  w.U32(hierarchy);
  wire::Tpm2PasswordSession(w, {});
  w.Sized16(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(auth.data()), auth.size()));
  Expect(send(w.Finish()), "TPM2_HierarchyChangeAuth");
}

// The order is fixed: the TPM takes a software claim of presence only after the presence command
// itself has been enabled.
void AssertPresence(const SendFn& send) {
  Expect(send(wire::Tpm12PhysicalPresence(wire::kPpCmdEnable)), "TSC_PhysicalPresence(CMD_ENABLE)");
  Expect(send(wire::Tpm12PhysicalPresence(wire::kPpPresent)), "TSC_PhysicalPresence(PRESENT)");
}

// Presence is asserted first because both physical commands are refused without it.
void Tpm12EnableActivate(const SendFn& send) {
  AssertPresence(send);
  Expect(send(wire::Tpm12Simple(wire::kOrdPhysicalEnable)), "TPM_PhysicalEnable");
  Expect(send(wire::Writer(wire::kTagRquCommand, wire::kOrdPhysicalSetDeactivated).U8(0).Finish()),
         "TPM_PhysicalSetDeactivated(FALSE)");
}

}  // namespace

// Returns silently on either accepted code. Both default to 0, so a call that names neither
// accepts plain success only.
void Expect(const std::vector<uint8_t>& response, const char* what, uint32_t ok_code, uint32_t ok_code2) {
  const uint32_t code = wire::CodeOf(response);
  if (code == ok_code || code == ok_code2) return;
  char text[160];
  std::snprintf(text, sizeof(text), "%s answered 0x%X", what, code);
  throw std::runtime_error(text);
}

void RunPreset(Family family, Preset preset, const TpmConfig& config, const SendFn& send,
               const std::function<void()>& power_cycle) {
  // kFactory is in neither group and therefore passes the family check for either kind of TPM.
  const bool tpm12_preset = preset == Preset::kTpm12EnabledActivated || preset == Preset::kTpm12Deactivated ||
                            preset == Preset::kTpm12Owned || preset == Preset::kTpm12PresenceLifetimeLocked;
  const bool tpm20_preset =
      preset == Preset::kTpm20Fresh || preset == Preset::kTpm20OwnerAuth || preset == Preset::kTpm20LockoutAuth;
  if ((tpm12_preset && family != Family::kTpm12) || (tpm20_preset && family != Family::kTpm20)) {
    throw std::invalid_argument(std::string("preset ") + PresetName(preset) + " is not for a " + FamilyName(family));
  }
  // These presets send nothing, not even a startup command, and skip the power cycle as well.
  if (preset == Preset::kFactory || preset == Preset::kTpm20Fresh) return;

  if (family == Family::kTpm12) {
    Expect(send(wire::Tpm12Startup(wire::kStClear)), "TPM_Startup(ST_CLEAR)");
    switch (preset) {
      case Preset::kTpm12EnabledActivated:
        Tpm12EnableActivate(send);
        // Called for its side effect: afterwards the TPM holds an endorsement key. The returned
        // public part is dropped.
        EndorsementKey(send);
        break;
      case Preset::kTpm12Owned:
        Tpm12EnableActivate(send);
        TakeOwnership(send, config);
        break;
      case Preset::kTpm12Deactivated:
        AssertPresence(send);
        Expect(send(wire::Tpm12Simple(wire::kOrdPhysicalEnable)), "TPM_PhysicalEnable");
        Expect(send(wire::Writer(wire::kTagRquCommand, wire::kOrdPhysicalSetDeactivated).U8(1).Finish()),
               "TPM_PhysicalSetDeactivated(TRUE)");
        break;
      case Preset::kTpm12PresenceLifetimeLocked:
        // The command must be disabled before the lock, since the lifetime lock freezes this
        // setting for good. The reverse order would be refused.
        Expect(send(wire::Tpm12PhysicalPresence(wire::kPpCmdDisable)), "TSC_PhysicalPresence(CMD_DISABLE)");
        Expect(send(wire::Tpm12PhysicalPresence(wire::kPpLifetimeLock)), "TSC_PhysicalPresence(LIFETIME_LOCK)");
        break;
      default:
        break;
    }
  } else {
    Expect(send(wire::Tpm2Startup(wire::kSuClear)), "TPM2_Startup(CLEAR)");
    // With the fresh preset gone above, only the owner and lockout presets get here, so "not
    // owner" means lockout.
    Tpm2ChangeAuth(send, preset == Preset::kTpm20OwnerAuth ? wire::kRhOwner : wire::kRhLockout,
                   preset == Preset::kTpm20OwnerAuth ? config.owner_auth : config.lockout_auth);
    // Makes the coming power loss an orderly one for the TPM.
    Expect(send(wire::Tpm2Shutdown(wire::kSuClear)), "TPM2_Shutdown(CLEAR)");
  }
  // Ends presence and the startup done above, and lets a changed deactivated flag take effect. The
  // next user has to send its own startup command.
  power_cycle();
}

}  // namespace board::tpm
