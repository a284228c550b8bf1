// Throughput of the toolbox's digests (64 MiB buffer, Google Benchmark)
// beside `openssl speed -bytes 16384 -evp ALG`, and the bzip2 decoder
// core's time on a 64 MiB file beside `bzip2 -d`, in one run.
//
//   digest_bench [benchmark flags] [--no-openssl] [--no-bzip2] [--bz2-mib=N]
//                [--work=DIR]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/bz2.h"
#include "core/digest.h"

namespace {

// Runs one benchmark per row of the algorithm table over a shared random buffer, then prints the
// measured rates beside openssl's and goes on to bzip2 decoding. The rates travel through
// CapturingReporter, which stores them by benchmark name while the library prints; main looks them
// up by the same name once the runs are over. The openssl and bzip2 figures come from child
// processes started after the library's runs, so they take no processor time from them.
constexpr size_t BUFFER_SIZE = size_t(64) << 20;

// Filled on the first call and shared afterwards; the fixed seed gives the same bytes in each run.
// The four-byte steps need a size divisible by 4: with 67108864 bytes the last copy starts at
// 67108860 and ends exactly at the end.
const std::vector<uint8_t> &buffer()
{
    static std::vector<uint8_t> data = [] {
        std::vector<uint8_t> v(BUFFER_SIZE);
        std::mt19937 rng(42);
        for (size_t i = 0; i < v.size(); i += 4) {
            const uint32_t r = rng();
            memcpy(&v[i], &r, 4);
        }
        return v;
    }();
    return data;
}

// One iteration digests the whole buffer. The 64 bytes of out fit the longest results in the
// table, SHA-512 and SHA3-512. DoNotOptimize keeps the compiler from dropping work whose result is
// not used, and SetBytesProcessed yields the bytes_per_second counter that the reporter collects.
template <typename Body>
void run_over_buffer(benchmark::State &state, Body body)
{
    const std::vector<uint8_t> &data = buffer();
    uint8_t out[64];
    for (auto _ : state) {
        body(data.data(), data.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BUFFER_SIZE));
}

// MD5, SHA-1 and SHA-256 share the context and the update routine.
template <void (*Init)(DigestCtx64 *), unsigned (*Final)(DigestCtx64 *, void *)>
void bm_block64(benchmark::State &state)
{
    run_over_buffer(state, [](const uint8_t *p, size_t n, uint8_t *out) {
        DigestCtx64 ctx;
        Init(&ctx);
        digest_update_block64(&ctx, p, n);
        Final(&ctx, out);
    });
}

void bm_sha512(benchmark::State &state)
{
    run_over_buffer(state, [](const uint8_t *p, size_t n, uint8_t *out) {
        DigestCtx128 ctx;
        digest_sha512_init(&ctx);
        digest_sha512_update(&ctx, p, n);
        digest_sha512_final(&ctx, out);
    });
}

template <uint32_t Rate>
void bm_sha3(benchmark::State &state)
{
    run_over_buffer(state, [](const uint8_t *p, size_t n, uint8_t *out) {
        DigestCtxKeccak ctx;
        digest_sha3_init(&ctx);
        // Stored after init, so a rate that init may set cannot replace it. This value is all that
        // separates the SHA3-256 benchmark from the SHA3-512 one.
        ctx.input_block_bytes = Rate;
        digest_sha3_update(&ctx, p, n);
        digest_sha3_final(&ctx, out);
    });
}

void bm_crc32(benchmark::State &state)
{
    // Static, so the lambda reaches the table without a capture; it is built before the timed loop
    // and costs the measurement nothing.
    static Crc32Table table;
    digest_crc32_table_build(&table, 0);
    run_over_buffer(state, [](const uint8_t *p, size_t n, uint8_t *out) {
        const uint32_t crc = digest_crc32_update_lsb(0xffffffff, p, n, &table);
        memcpy(out, &crc, 4);
    });
}

// The name is also the key under which main finds the measured rate. A NULL openssl name makes
// main print "-" in place of a figure and ratio.
struct Algorithm {
    const char *name;     // benchmark name
    const char *openssl;  // openssl's -evp name, NULL for none
    void (*function)(benchmark::State &);
};

const Algorithm algorithms[] = {
    {"md5", "md5", bm_block64<digest_md5_init, digest_md5_final>},
    {"sha1", "sha1", bm_block64<digest_sha1_init, digest_sha1_sha256_final>},
    {"sha256", "sha256", bm_block64<digest_sha256_init, digest_sha1_sha256_final>},
    {"sha512", "sha512", bm_sha512},
    {"sha3-256", "sha3-256", bm_sha3<SHA3_256_RATE>},
    {"sha3-512", "sha3-512", bm_sha3<SHA3_512_RATE>},
    {"crc32", nullptr, bm_crc32},
};

// Keeps each benchmark's bytes per second while printing as usual.
class CapturingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rates;

    // Colours are used only when standard output is a terminal, so redirected output has no escape
    // codes.
    CapturingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            auto it = run.counters.find("bytes_per_second");
            // A run that failed leaves no rate, and main then prints no row for it.
            if (!run.error_occurred && it != run.counters.end())
                rates[run.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// openssl's figure for one -evp digest on 16 KiB blocks, in bytes/s; 0
// when openssl is missing or says nothing usable.
double openssl_rate(const char *evp)
{
    const std::string cmd =
        std::string("openssl speed -seconds 2 -bytes 16384 -evp ") + evp + " 2>/dev/null";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return 0;
    char line[512];
    double rate = 0;
    // Other output lines are passed over because their first word must equal evp and a number must
    // follow. For the rate 1234567.89k the result is 1234567890 bytes/s, which main shows as
    // 1177.4 MiB/s.
    while (fgets(line, sizeof line, f)) {
        char name[64];
        double k;
        // The result line: NAME  1234567.89k (thousands of bytes per second).
        if (sscanf(line, "%63s %lfk", name, &k) == 2 && strcmp(name, evp) == 0)
            rate = k * 1000;
    }
    pclose(f);
    return rate;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Text-like data with runs, and a share of random bytes.
void write_test_data(const std::string &path, size_t size)
{
    static const char *const words[] = {"multi ", "call ", "toolbox\n", "applet ", "usage, ",
                                        "bzip2 ", "block.\n", "decoder ", "1970 ", "0x7f "};
    std::mt19937 rng(7);
    std::string chunk;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        exit(1);
    }
    size_t written = 0;
    while (written < size) {
        chunk.clear();
        while (chunk.size() < (1 << 20)) {
            // One random number picks both the kind of piece and its content. 422 is divisible by
            // 211 and gives a run of 4 + 122 = 126 equal bytes; 14 is divisible by 7 and gives 12
            // random bytes; 23 gives words[3], "applet ".
            const uint32_t r = rng();
            if (r % 211 == 0)
                chunk.append(4 + r % 300, char(r >> 8));
            else if (r % 7 == 0)
                for (int i = 0; i < 12; i++)
                    chunk += char(rng());
            else
                chunk += words[r % 10];
        }
        // A chunk can run past 1 MiB, so the last one is cut to make the file exactly size bytes,
        // the length the decoder's result is checked against.
        const size_t n = std::min(chunk.size(), size - written);
        fwrite(chunk.data(), 1, n, f);
        written += n;
    }
    fclose(f);
}

// Decodes the file through a descriptor; returns the bytes written, or -1.
int64_t pelmora_decode(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    char magic[2];
    int64_t total = -1;
    Bz2Decoder *s = nullptr;
    try {
        // The two magic bytes are consumed here, so the decoder starts reading at the byte after
        // them.
        if (read(fd, magic, 2) == 2 && memcmp(magic, "BZ", 2) == 0 &&
            bz2_decoder_start(&s, fd, nullptr, 0) == 0) {
            static std::vector<uint8_t> out(1 << 20);
            int r;
            total = 0;
            // 0 means the whole buffer was filled. A positive result is the number of bytes left
            // unused at the end of the data: with r = 1000000 the last read adds 1048576 - 1000000
            // = 48576. The total counts only if the computed and stored checksums agree.
            while ((r = bz2_read_decoded(s, out.data(), out.size())) == 0)
                total += int64_t(out.size());
            if (r > 0 && s->combined_crc == s->stored_crc)
                total += int64_t(out.size()) - r;
            else
                total = -1;
        }
    } catch (Bz2InputEnd &) {
        // Input ended early: drop the partial count so that the caller sees a failure.
        total = -1;
    }
    bz2_decoder_free(s);
    close(fd);
    return total;
}

void bzip2_comparison(const std::string &work, size_t mib)
{
    const size_t size = mib << 20;
    const std::string data = work + "/bz2-input-" + std::to_string(mib) + "m";
    const std::string packed = data + ".bz2";
    struct stat st;
    // The packed file is kept and found again by the size in its name, so later runs with the same
    // work directory skip this step.
    if (stat(packed.c_str(), &st) != 0) {
        printf("making %zu MiB of test data and packing it with bzip2 -9...\n", mib);
        fflush(stdout);
        write_test_data(data, size);
        // Packing goes to a .tmp name and is renamed only on success; an interrupted run therefore
        // leaves no partial file that the next one would take as complete.
        const std::string cmd = "bzip2 -9 -c " + data + " > " + packed + ".tmp && mv " + packed +
                                ".tmp " + packed + " && rm -f " + data;
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "bzip2 failed\n");
            return;
        }
        stat(packed.c_str(), &st);
    }
    // Starting values above any real time, so the first round replaces them. The smallest of three
    // times is the one least disturbed by other load.
    double ours = 1e9, theirs = 1e9;
    for (int round = 0; round < 3; round++) {
        auto t0 = std::chrono::steady_clock::now();
        const int64_t n = pelmora_decode(packed);
        const double t = seconds_since(t0);
        if (n != int64_t(size)) {
            fprintf(stderr, "pelmora decoder: wrong result (%lld bytes)\n", (long long)n);
            return;
        }
        ours = std::min(ours, t);
        // This time includes starting a shell and bzip2, while the decoder above runs inside this
        // process.
        t0 = std::chrono::steady_clock::now();
        if (system(("bzip2 -d -c " + packed + " > /dev/null").c_str()) != 0) {
            fprintf(stderr, "bzip2 -d failed\n");
            return;
        }
        theirs = std::min(theirs, seconds_since(t0));
    }
    printf("\nbzip2 decoding, %zu MiB (packed %.1f MiB at -9), best of 3:\n", mib,
           double(st.st_size) / (1 << 20));
    printf("  %-22s %8.3f s  %8.1f MiB/s\n", "pelmora decoder core", ours, double(mib) / ours);
    printf("  %-22s %8.3f s  %8.1f MiB/s\n", "bzip2 -d", theirs, double(mib) / theirs);
    // Above 1 means the pelmora decoder is faster: 2 s against 3 s gives 1.50.
    printf("  speed ratio pelmora/bzip2: %.2f\n", theirs / ours);
}

}  // namespace

int main(int argc, char **argv)
{
    bool with_openssl = true, with_bzip2 = true;
    size_t bz2_mib = 64;
    std::string work = ".";
    std::vector<char *> rest;
    // Starts at 0 so that the program name stays first in rest, as the library expects of an argv.
    // Options not known here are passed on to it.
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--no-openssl") == 0)
            with_openssl = false;
        else if (strcmp(argv[i], "--no-bzip2") == 0)
            with_bzip2 = false;
        else if (strncmp(argv[i], "--bz2-mib=", 10) == 0)
            bz2_mib = size_t(atoi(argv[i] + 10));
        else if (strncmp(argv[i], "--work=", 7) == 0)
            work = argv[i] + 7;
        else
            rest.push_back(argv[i]);
    }
    int n = int(rest.size());
    rest.push_back(nullptr);
    for (const Algorithm &a : algorithms)
        benchmark::RegisterBenchmark(a.name, a.function)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&n, rest.data());
    buffer();  // fill outside the timings
    CapturingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nDigest throughput on a 64 MiB buffer; openssl speed -bytes 16384 -evp:\n");
    printf("  %-10s %14s %14s %8s\n", "algorithm", "pelmora MiB/s", "openssl MiB/s", "ratio");
    for (const Algorithm &a : algorithms) {
        auto it = reporter.rates.find(a.name);
        // Nothing was measured, for example because a benchmark filter left this algorithm out;
        // openssl is not started for it either.
        if (it == reporter.rates.end())
            continue;
        const double ours = it->second / (1 << 20);
        const double theirs = with_openssl && a.openssl ? openssl_rate(a.openssl) / (1 << 20) : 0;
        if (theirs > 0)
            printf("  %-10s %14.1f %14.1f %8.2f\n", a.name, ours, theirs, ours / theirs);
        else
            printf("  %-10s %14.1f %14s %8s\n", a.name, ours, "-", "-");
        // Each openssl run takes seconds, so every row is shown as soon as it is ready.
        fflush(stdout);
    }
    if (with_bzip2)
        bzip2_comparison(work, bz2_mib);
    benchmark::Shutdown();
    return 0;
}
