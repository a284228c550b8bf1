// One ECDSA signature check on P-256 (SHA-256) and on P-384 (SHA-384),
// on known-good signatures (the unit tests' vectors).
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_BENCHMARKS=ON
//   ninja -C build-bench ecdsa_bench && build-bench/bench/tls/ecdsa_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/tls/tls.h"

namespace {

// Times complete signature checks on two curves, each through a thin wrapper that gives the shared
// verify template its check function and test vector. The hex text is decoded once before the
// timed loop, two digits to a byte, so "635e" becomes 0x63, 0x5e; an odd last digit would be
// ignored. A failed check stops the benchmark with an error, so no time is reported for a
// signature that was rejected.
std::vector<uint8_t> hex(const char *text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2)
        out.push_back(uint8_t(std::stoi(std::string(text + i, 2), nullptr, 16)));
    return out;
}

// Hex text without prefixes. Only the hash is passed on with its length, so key, r and s must have
// the curve's full size, leading zeros included: 64, 32 and 32 bytes for P-256, 96, 48 and 48 for
// P-384.
struct Signed {
    const char *key, *hash, *r, *s;
};

const Signed P256_SIGNED = {
    "caf9653e59826db5b945dfa081a06b404b1fc9843234ac40d8f0ba542abe5bef"
    "057233b6add8fe9b09d8e85b7171b7213160c7d2c1a378e573e91eda1f61ca73",
    "635ed60c61c1bdd465cf56d7397ee932000ad63fe443b65f08dcef8f9059a762",
    "2da75b68a1ccb75a3ef509f7ab384912017fe83d1cd51341d275c83b16b093e9",
    "a815513a05a39af38553e5d6d571d0fbe768990e17cc3c41fa5bf819306655b1",
};

const Signed P384_SIGNED = {
    "24a7b131429fd27bfc1085aeacaacc3c257e63235a7a5286b81c74fb7ad4b8c4"
    "23dec6c49b2cac6a650b83814ce1830356b97393c7ffd6c7c046bb669d60d242"
    "9afd533328cdcb280556104caf17bd158b7c494bc8311a3053956512c2fede0f",
    "36957bdb6200ecde16c5d35d55baaadca461467828ee87214b37bb47c2c32caf"
    "f76e9616a9c4a94177d015c5275d3008",
    "8e91013b3b49882f67164086c460e70f03a6cf1d30ed096dc725499f8e6e4bf7"
    "3e3547c4ac92784b34e7c6834cb40578",
    "fa7d4e08ff18583c7b97d2727f6c1363bf0477b1a16f84ce87c61d2e776b13a5"
    "b125cfbefe10d0f186cec3a441f2a3f6",
};

template <bool (*Verify)(const uint8_t *, const uint8_t *, size_t, const uint8_t *,
                         const uint8_t *)>
void verify(benchmark::State &state, const Signed &v)
{
    const auto q = hex(v.key), h = hex(v.hash), r = hex(v.r), s = hex(v.s);
    for (auto _ : state) {
        const bool good = Verify(q.data(), h.data(), h.size(), r.data(), s.data());
        if (!good) {
            state.SkipWithError("the signature did not verify");
            break;
        }
        // Keeps the result in use, so the compiler cannot discard the check.
        benchmark::DoNotOptimize(good);
    }
}

void p256_verify(benchmark::State &state)
{
    verify<p256_ecdsa_verify>(state, P256_SIGNED);
}

void p384_verify(benchmark::State &state)
{
    verify<p384_ecdsa_verify>(state, P384_SIGNED);
}

}  // namespace

BENCHMARK(p256_verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(p384_verify)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
