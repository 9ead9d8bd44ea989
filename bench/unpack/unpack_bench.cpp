// unpack_kernel on a kernel-sized input against a plain decode of the same
// frame and against the floor of its work, and zstd's decoder built with the
// boot flags against Debian's libzstd. Prints the ratios of the medians
// after the runs.
//
// The input is an ELF kernel of about 40 MiB built from the machine's own
// programs and libraries (code and data as a kernel has them), with about as
// many relocation entries as a kernel carries, sorted and appended as the
// image tool does it.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "boot/layout.h"
#include "decompressor/bump_heap.h"
#include "decompressor/unpack.h"
#include "decompressor/zstd_decoder.h"
#include "elf_fixture.h"
#include "kernel_payload.h"
#include "ratio_reporter.h"

namespace {

using boot::u32;
using boot::u64;
using boot::u8;

constexpr u64 text_bytes = 28 << 20, data_bytes = 8 << 20;
constexpr u32 fields64 = 273123, fields32 = 153790;

// Bytes of the machine's ELF programs and libraries, up to size.
std::vector<u8> machine_binaries(size_t size) {
  std::vector<u8> out;
  for (const char *dir : {"/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/lib/gcc/x86_64-linux-gnu/12"}) {
    DIR *d = opendir(dir);
    if (!d) continue;
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) names.push_back(std::string(dir) + "/" + e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto &name : names) {
      std::ifstream in(name, std::ios::binary);
      char magic[4] = {};
      if (!in.read(magic, 4) || memcmp(magic, "\x7f" "ELF", 4)) continue;
      in.seekg(0);
      std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), {});
      out.insert(out.end(), bytes.begin(), bytes.end());
      if (out.size() >= size) {
        out.resize(size);
        return out;
      }
    }
  }
  out.resize(size);  // a thin machine: pad with zeros
  return out;
}

struct kernel_payload {
  std::vector<u8> payload;
  u32 decompressed = 0;
  u64 limit = 0;
  tools::relocation_lists lists;  // sorted, as in the file
};

// The file with its relocation lists appended by the image tool's writer.
std::vector<u8> with_lists(std::vector<u8> file, const tools::relocation_lists &lists) {
  return tools::kernel_with_lists(tools::elf_file("bench kernel", std::move(file)), lists);
}

kernel_payload &input() {
  static kernel_payload k = [] {
    std::vector<u8> bin = machine_binaries(text_bytes + data_bytes);
    fixture::elf_description d;
    d.entry = 0x1000000 + 0x1000;
    fixture::segment text, data;
    text.offset = 0x200000;
    text.bytes.assign(bin.begin(), bin.begin() + text_bytes);
    data.paddr = 0x1000000 + text_bytes;
    data.offset = 0x200000 + text_bytes;
    data.bytes.assign(bin.begin() + text_bytes, bin.end());
    data.memsz = data_bytes + (6 << 20);  // and its zero-filled tail
    d.segments = {text, data};
    kernel_payload k;
    k.limit = text_bytes + data_bytes;
    std::mt19937 rng(1);
    tools::relocation_lists &lists = k.lists;
    for (u32 i = 0; i < fields64; i++) lists.fields64.push_back((u32)(0x81000000 + (rng() % (k.limit - 8) & ~7u)));
    for (u32 i = 0; i < fields32; i++) lists.fields32.push_back((u32)(0x81000000 + (rng() % text_bytes & ~3u)));
    // Sorted, as the image tool sorts them.
    std::sort(lists.fields64.begin(), lists.fields64.end());
    std::sort(lists.fields32.begin(), lists.fields32.end());
    std::vector<u8> file = with_lists(fixture::build_elf(d), lists);
    k.decompressed = (u32)file.size();
    const char *level = getenv("BENCH_ZSTD_LEVEL");
    k.payload = tools::compress_payload(file, level ? atoi(level) : 15);
    return k;
  }();
  return k;
}

// Every decode writes to the same 2 MiB-aligned buffer, as the image's
// output is.
u8 *output() {
  static std::vector<u8> out(input().decompressed + (16 << 20));
  return (u8 *)(((uintptr_t)out.data() + 0x1fffff) & ~uintptr_t{0x1fffff});
}

void ignore_error(const char *) {}

void unpack_at(benchmark::State &state, u64 virtual_offset) {
  kernel_payload &k = input();
  boot::compressed_payload = k.payload.data();
  boot::payload_compressed_size = (u32)k.payload.size();
  boot::payload_decompressed_size = k.decompressed;
  boot::reloc_limit = k.limit;
  for (auto _ : state) {
    boot::s64 entry = boot::unpack_kernel((u64)output(), virtual_offset, ignore_error);
    if (entry != 0x1000) state.SkipWithError("unpack_kernel failed");
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)k.decompressed);
}

// Moved from its link base: decode, segment moves, relocation pass.
void BM_unpack_kernel(benchmark::State &state) { unpack_at(state, 0x1000000 + 0x2e00000); }
// At its link base: decode and segment moves only.
void BM_unpack_kernel_at_link_base(benchmark::State &state) { unpack_at(state, 0x1000000); }

// A plain single-shot decode of the frame by the decoder unpack_kernel uses.
size_t plain_decode() {
  kernel_payload &k = input();
  alignas(8) static u8 workspace[boot::zstd_workspace_size];
  static ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(workspace, sizeof workspace);
  static size_t frame = ZSTD_findFrameCompressedSize(k.payload.data(), k.payload.size());
  return ZSTD_decompressDCtx(dctx, output(), k.decompressed, k.payload.data(), frame);
}

void BM_decompressDCtx(benchmark::State &state) {
  kernel_payload &k = input();
  for (auto _ : state)
    if (plain_decode() != k.decompressed) state.SkipWithError("decode failed");
  state.SetBytesProcessed(state.iterations() * (int64_t)k.decompressed);
}

// What unpacking a moved kernel cannot do without: the same decode, the two
// segment moves by the C library's memmove, and the relocation writes with
// nothing read but the entries.
void BM_floor(benchmark::State &state) {
  kernel_payload &k = input();
  const u64 delta = 0x2e00000;
  for (auto _ : state) {
    if (plain_decode() != k.decompressed) state.SkipWithError("decode failed");
    u8 *out = output();
    std::memmove(out, out + 0x200000, text_bytes);
    std::memmove(out + text_bytes, out + 0x200000 + text_bytes, data_bytes);
    for (u32 e : k.lists.fields32) {
      u32 v;
      std::memcpy(&v, out + (e - 0x81000000u), 4);
      v += (u32)delta;
      std::memcpy(out + (e - 0x81000000u), &v, 4);
    }
    for (u32 e : k.lists.fields64) {
      u64 v;
      std::memcpy(&v, out + (e - 0x81000000u), 8);
      v += delta;
      std::memcpy(out + (e - 0x81000000u), &v, 8);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)k.decompressed);
}

// A zstd decoder opened from a shared object: its own context, its own code.
struct opened_decoder {
  void *handle = nullptr;
  size_t (*estimate)() = nullptr;
  void *(*create)() = nullptr;
  void *(*init_static)(void *, size_t) = nullptr;
  size_t (*decompress)(void *, void *, size_t, const void *, size_t) = nullptr;
  void *context = nullptr;
  std::vector<u8> workspace;

  explicit opened_decoder(const char *path) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!handle) return;
    estimate = (size_t(*)())dlsym(handle, "ZSTD_estimateDCtxSize");
    create = (void *(*)())dlsym(handle, "ZSTD_createDCtx");
    init_static = (void *(*)(void *, size_t))dlsym(handle, "ZSTD_initStaticDCtx");
    decompress = (size_t(*)(void *, void *, size_t, const void *, size_t))dlsym(handle, "ZSTD_decompressDCtx");
    if (!estimate || !init_static || !decompress) return;
    workspace.resize(estimate() + 8);
    context = init_static((void *)(((uintptr_t)workspace.data() + 7) & ~uintptr_t{7}), estimate());
  }
};

void decode_with(benchmark::State &state, const char *path) {
  static std::map<std::string, opened_decoder *> opened;
  opened_decoder *&d = opened[path];
  if (!d) d = new opened_decoder(path);
  if (!d->context) {
    state.SkipWithError((std::string("cannot open the decoder in ") + path).c_str());
    return;
  }
  kernel_payload &k = input();
  size_t frame = k.payload.size() - 4;
  for (auto _ : state) {
    size_t n = d->decompress(d->context, output(), k.decompressed, k.payload.data(), frame);
    if (n != k.decompressed) state.SkipWithError("decode failed");
  }
  state.counters["context_bytes"] = (double)d->estimate();
  state.SetBytesProcessed(state.iterations() * (int64_t)k.decompressed);
}

void BM_bootflags_decoder(benchmark::State &state) { decode_with(state, BOOTFLAGS_DECODER); }
void BM_debian_libzstd(benchmark::State &state) { decode_with(state, "libzstd.so.1"); }

// One run per repetition, 61 of each: with --benchmark_enable_random_interleaving
// the runs of all six take turns, so a machine busy with other work slows
// them all alike, and each median holds 61 samples of that.
BENCHMARK(BM_unpack_kernel)->Unit(benchmark::kMillisecond)->MinTime(0.01)->Repetitions(61);
BENCHMARK(BM_unpack_kernel_at_link_base)->Unit(benchmark::kMillisecond)->MinTime(0.01)->Repetitions(61);
BENCHMARK(BM_decompressDCtx)->Unit(benchmark::kMillisecond)->MinTime(0.01)->Repetitions(61);
BENCHMARK(BM_floor)->Unit(benchmark::kMillisecond)->MinTime(0.01)->Repetitions(61);
BENCHMARK(BM_bootflags_decoder)->Unit(benchmark::kMillisecond)->MinTime(0.01)->Repetitions(61);
BENCHMARK(BM_debian_libzstd)->Unit(benchmark::kMillisecond)->MinTime(0.01)->Repetitions(61);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  kernel_payload &k = input();
  printf("input: %u bytes decompressed (%u+%u relocation entries), %zu-byte frame\n", k.decompressed, fields64,
         fields32, k.payload.size() - 4);
  bench::ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\n");
  reporter.ratio("unpack_kernel / plain decode (goal <= 1.15)", "BM_unpack_kernel", "BM_decompressDCtx");
  reporter.ratio("unpack_kernel at the link base / plain decode", "BM_unpack_kernel_at_link_base",
                 "BM_decompressDCtx");
  reporter.ratio("floor (decode, C library moves, bare relocation writes) / plain decode", "BM_floor",
                 "BM_decompressDCtx");
  reporter.ratio("unpack_kernel / its floor", "BM_unpack_kernel", "BM_floor");
  reporter.ratio("boot-flag zstd decoder / Debian libzstd (goal <= 1.05)", "BM_bootflags_decoder",
                 "BM_debian_libzstd");
  reporter.ratio("host-flag zstd decoder / Debian libzstd", "BM_decompressDCtx", "BM_debian_libzstd");
  return 0;
}
