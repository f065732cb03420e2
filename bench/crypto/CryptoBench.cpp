// Throughput of the crypto utility against direct OpenSSL EVP calls on the same input, measured
// in the same run. Each benchmark reports "vs_evp": our time per operation divided by the time of
// the direct EVP calls (1.0 = no overhead).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "crypto/OpenSslPtr.h"
#include "crypto/OrbCryptoUtility.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// The pattern is fixed, so every run sees the same data: byte 0 is 7, byte 1 is 38, and byte 9 is
// 286 cut to 30.
Bytes Input(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 31 + 7);
  return bytes;
}

// Nanoseconds per call of `f`, over at least 50 ms.
template <class F>
double NanosPerCall(F&& f) {
  // Three untimed calls keep first-call costs, such as cold caches, out of the result.
  for (int i = 0; i < 3; ++i) f();
  std::int64_t calls = 0;
  const auto start = Clock::now();
  auto now = start;
  // Reading the clock once per 16 calls spreads its cost, and the body runs before the test, so
  // `calls` is at least 16 when it divides.
  do {
    for (int i = 0; i < 16; ++i) f();
    calls += 16;
    now = Clock::now();
  } while (now - start < std::chrono::milliseconds(50));
  return std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(calls);
}

// Runs the benchmark loop on `ours` and reports the ratio of `ours` to `direct`, both timed
// alternately in this run.
template <class Ours, class Direct>
void Measure(benchmark::State& state, std::size_t bytes, Ours&& ours, Direct&& direct) {
  for (auto _ : state) ours();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
  // The rounds alternate, so a slow drift in machine speed falls on both sides. Sums of 330 ns and
  // 300 ns give 1.1.
  double oursNs = 0, directNs = 0;
  for (int round = 0; round < 3; ++round) {
    oursNs += NanosPerCall(ours);
    directNs += NanosPerCall(direct);
  }
  state.counters["vs_evp"] = oursNs / directNs;
}

// Creates and keys a new context on each call, so that setup is part of the direct time. `out`
// needs one cipher block more than `in`, because padding is on by default.
void EvpCipher(const EVP_CIPHER* cipher, const unsigned char* key, const Bytes& in, Bytes& out) {
  kx::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0, last = 0;
  EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key, nullptr);
  EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size()));
  // The padding goes after the `n` bytes already written: 1024 bytes of AES input give n = 1024
  // and last = 16.
  EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &last);
  benchmark::DoNotOptimize(out.data());
}

void Base64Encode(benchmark::State& state) {
  const Bytes in = Input(static_cast<std::size_t>(state.range(0)));
  // Four characters for every three bytes or part of them, plus the NUL that EVP_EncodeBlock
  // appends: 1024 bytes need 1368 + 1.
  std::vector<char> out((in.size() + 2) / 3 * 4 + 1);
  OrbCryptoUtility crypto;
  Measure(
      state, in.size(),
      [&] {
        // Set again for each call because it is passed by address; the NUL's place is left out of
        // the capacity.
        std::uint64_t length = out.size() - 1;
        benchmark::DoNotOptimize(crypto.Base64Encode(in.data(), in.size(), out.data(), &length));
      },
      [&] {
        benchmark::DoNotOptimize(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size())));
      });
}

void Base64Decode(benchmark::State& state) {
  const Bytes raw = Input(static_cast<std::size_t>(state.range(0)));
  std::vector<char> text((raw.size() + 2) / 3 * 4 + 1);
  // Encoded once, outside the timing. The returned length leaves out the NUL.
  const int textLength =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), raw.data(), static_cast<int>(raw.size()));
  // EVP_DecodeBlock writes whole three-byte groups, even for padding: 1368 characters give 1026
  // bytes for 1024 of input, so up to two extra bytes must fit.
  Bytes out(raw.size() + 3);
  OrbCryptoUtility crypto;
  Measure(
      state, raw.size(),
      [&] {
        std::uint64_t length = out.size();
        benchmark::DoNotOptimize(
            crypto.Base64Decode(text.data(), static_cast<std::uint64_t>(textLength), out.data(), &length));
      },
      [&] {
        benchmark::DoNotOptimize(
            EVP_DecodeBlock(out.data(), reinterpret_cast<unsigned char*>(text.data()), textLength));
      });
}

void SHA256DigestInfo(benchmark::State& state) {
  const Bytes in = Input(static_cast<std::size_t>(state.range(0)));
  unsigned char out[64];
  OrbCryptoUtility crypto;
  Measure(
      state, in.size(),
      [&] {
        std::uint64_t length = sizeof out;
        benchmark::DoNotOptimize(crypto.SHA256DigestInfo(in.data(), in.size(), out, &length));
      },
      [&] {
        unsigned int length = 0;
        benchmark::DoNotOptimize(EVP_Digest(in.data(), in.size(), out, &length, EVP_sha256(), nullptr));
      });
}

void AESEncrypt(benchmark::State& state) {
  const Bytes in = Input(static_cast<std::size_t>(state.range(0)));
  // ECB uses no IV, so the direct side passes none.
  const Bytes key(32, 0x42), iv(16, 0);
  // Padding adds 1 to 16 bytes; whole-block input gains a full block, 1024 becoming 1040.
  Bytes out(in.size() + 16);
  OrbCryptoUtility crypto;
  Measure(
      state, in.size(),
      [&] {
        std::uint64_t length = out.size();
        benchmark::DoNotOptimize(crypto.AESEncrypt(OrbCryptoUtility::kAes256Ecb, key.data(), iv.data(), in.data(),
                                                   in.size(), out.data(), &length));
      },
      [&] { EvpCipher(EVP_aes_256_ecb(), key.data(), in, out); });
}

void DESEncrypt(benchmark::State& state) {
  const Bytes in = Input(static_cast<std::size_t>(state.range(0)));
  const Bytes key(8, 0x42);
  Bytes out(in.size() + 8);
  OrbCryptoUtility crypto;
  // The direct path fetches single DES from the legacy provider once, as our utility does.
  static OSSL_LIB_CTX* const legacyContext = [] {
    // A separate library context keeps this provider load from changing the default context that
    // the other benchmarks use.
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(context, "legacy");
    return context;
  }();
  // Static, so the fetch happens once, before Measure starts timing, and later runs reuse it.
  static EVP_CIPHER* const des = EVP_CIPHER_fetch(legacyContext, "DES-ECB", nullptr);
  Measure(
      state, in.size(),
      [&] {
        std::uint64_t length = out.size();
        benchmark::DoNotOptimize(crypto.DESEncrypt(key.data(), in.data(), in.size(), out.data(), &length));
      },
      [&] { EvpCipher(des, key.data(), in, out); });
}

// The small size shows the fixed cost per call, the large one the cost per byte.
BENCHMARK(Base64Encode)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(Base64Decode)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(SHA256DigestInfo)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(AESEncrypt)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(DESEncrypt)->Arg(1024)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
