// Throughput of the software SHA library against OpenSSL on 16 MiB.
//
// Each "Ratio" benchmark hashes the same buffer with both implementations in
// every iteration and reports both rates and OpenSSL's rate divided by ours.
// After the first table the program runs itself again with OpenSSL's use of
// the SHA instruction-set extension switched off through OPENSSL_ia32cap
// (bit 29 of the second capability word, CPUID leaf 7 EBX.SHA), which is the
// fair comparison for portable firmware code.
#include <benchmark/benchmark.h>

#include <Library/SoftShaLib.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// 16 * 1,048,576 = 16,777,216 bytes, a whole number of 64-byte blocks (262,144), so the cost of
// padding and set-up is negligible in the rates.
constexpr size_t kMessageSize = 16u << 20;

// The static is filled on the first call and later calls return the same buffer, so every
// benchmark in the process hashes identical bytes.
const std::vector<uint8_t> &Message ()
{
  static const std::vector<uint8_t> kData = [] {
    std::vector<uint8_t> Data (kMessageSize);
    uint32_t             Seed = 0x12345678;
    for (auto &Byte : Data) {
      // The arithmetic wraps modulo 2^32. The top byte is taken because the low bits of such a
      // generator repeat after short periods. With a fixed seed, the second run hashes the same
      // data as the first.
      Seed = Seed * 1664525u + 1013904223u;
      Byte = (uint8_t)(Seed >> 24);
    }
    return Data;
  }();
  return kData;
}

struct SoftAlgo {
  UINTN   ContextSize;
  BOOLEAN (*Init) (VOID *);
  BOOLEAN (*Update) (VOID *, CONST VOID *, UINTN);
  BOOLEAN (*Final) (VOID *, UINT8 *);
};

const SoftAlgo kSoftSha1   = { 104, Sha1Init, Sha1Update, Sha1Final };
const SoftAlgo kSoftSha256 = { 112, Sha256Init, Sha256Update, Sha256Final };

void SoftHash (const SoftAlgo &Algo, const std::vector<uint8_t> &Data)
{
  // Must stay at least as large as the biggest context in the tables above, now 112 bytes. Digest
  // likewise fits the longer result, 32 bytes for SHA-256 against 20 for SHA-1.
  alignas (8) uint8_t Context[128];
  uint8_t             Digest[32];
  Algo.Init (Context);
  Algo.Update (Context, Data.data (), Data.size ());
  Algo.Final (Context, Digest);
  // Makes the digest count as used, so the compiler cannot discard the hashing being timed.
  benchmark::DoNotOptimize (Digest);
}

void OpenSslHash (const EVP_MD *Md, const std::vector<uint8_t> &Data)
{
  uint8_t      Digest[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  EVP_Digest (Data.data (), Data.size (), Digest, &Length, Md, nullptr);
  benchmark::DoNotOptimize (Digest);
}

void BM_Soft (benchmark::State &State, const SoftAlgo *Algo)
{
  // Fetched before the loop, so that generating the buffer on first use is not timed.
  const auto &Data = Message ();
  for (auto _ : State) {
    SoftHash (*Algo, Data);
  }
  State.SetBytesProcessed ((int64_t)State.iterations () * (int64_t)Data.size ());
}

void BM_OpenSsl (benchmark::State &State, const EVP_MD *(*Md) ())
{
  const auto &Data = Message ();
  for (auto _ : State) {
    OpenSslHash (Md (), Data);
  }
  State.SetBytesProcessed ((int64_t)State.iterations () * (int64_t)Data.size ());
}

// Both implementations run back to back in each iteration, so clock-frequency drift and other load
// fall on them about equally. The time the library itself reports covers the two together; only
// the counters separate them.
void BM_Ratio (benchmark::State &State, const SoftAlgo *Algo, const EVP_MD *(*Md) ())
{
  using Clock = std::chrono::steady_clock;
  const auto &Data    = Message ();
  double      SoftSec = 0;
  double      SslSec  = 0;
  for (auto _ : State) {
    auto Start = Clock::now ();
    SoftHash (*Algo, Data);
    auto Middle = Clock::now ();
    OpenSslHash (Md (), Data);
    auto End = Clock::now ();
    SoftSec += std::chrono::duration<double> (Middle - Start).count ();
    SslSec  += std::chrono::duration<double> (End - Middle).count ();
  }
  double MiB = (double)State.iterations () * (double)Data.size () / (1024.0 * 1024.0);
  State.counters["soft_MiBps"]       = MiB / SoftSec;
  State.counters["openssl_MiBps"]    = MiB / SslSec;
  // Both sides hash the same bytes, so the rate ratio is the inverse ratio of times. For 10
  // iterations (160 MiB) taking 0.5 s and 0.1 s, the rates are 320 and 1600 MiB/s and this is 5.
  State.counters["openssl_per_soft"] = SoftSec / SslSec;
}

BENCHMARK_CAPTURE (BM_Soft, Sha256_16MiB, &kSoftSha256)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (BM_OpenSsl, Sha256_16MiB, EVP_sha256)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (BM_Ratio, Sha256_16MiB, &kSoftSha256, EVP_sha256)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (BM_Soft, Sha1_16MiB, &kSoftSha1)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (BM_OpenSsl, Sha1_16MiB, EVP_sha1)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (BM_Ratio, Sha1_16MiB, &kSoftSha1, EVP_sha1)->Unit (benchmark::kMillisecond);

constexpr const char *kChildMarker = "SOFT_SHA_BENCH_NO_SHA_EXT";
// Second 64-bit word of the capability vector, bit 29: SHA extensions.
constexpr const char *kNoShaExtensions = ":~0x20000000";

} // namespace

int main (int argc, char **argv)
{
  const bool IsChild = std::getenv (kChildMarker) != nullptr;
  const char *Cap    = std::getenv ("OPENSSL_ia32cap");
  std::printf ("OpenSSL capability override: %s\n", Cap != nullptr ? Cap : "(none: SHA extensions in use when present)");
  std::fflush (stdout);

  benchmark::Initialize (&argc, argv);
  if (benchmark::ReportUnrecognizedArguments (argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks ();
  benchmark::Shutdown ();

  // The marker keeps the second run from starting a third. A capability override already set by
  // the caller is left alone and also means a single run.
  if (!IsChild && Cap == nullptr) {
    std::printf ("\nSecond run with OpenSSL's SHA instructions disabled:\n");
    // execv replaces the process without flushing stdio, so buffered text would be lost.
    std::fflush (stdout);
    setenv (kChildMarker, "1", 1);
    setenv ("OPENSSL_ia32cap", kNoShaExtensions, 1);
    // A new process image is needed because OpenSSL reads the variable when it initialises. execv
    // returns only on failure, so what follows is the error path.
    execv ("/proc/self/exe", argv);
    std::perror ("execv");
    return 1;
  }
  return 0;
}
