// The instruction decoder against Zydis over the .text of a large program on
// this machine (QEMU's system emulator, else this benchmark itself). Both
// decode at the same instruction starts, found once by Zydis; the ratios of
// the medians are printed after the runs.
#include <Zydis/Zydis.h>
#include <benchmark/benchmark.h>
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ccguest/insn.h"
#include "ccguest/insn_attr.h"
#include "ratio_reporter.h"

namespace {

// One section's bytes and the offsets into them at which decoding starts. Every benchmark and main
// read the same object, so each decoder gets identical work.
struct code_section {
  std::string source;
  std::vector<uint8_t> text;
  std::vector<uint32_t> starts;  // instruction starts, as Zydis walks the section
};

// Copies out the first section named .text. The result is empty when the file cannot be read, is
// not a 64-bit ELF or has no such section, and the caller takes empty as the signal to try its
// next path.
std::vector<uint8_t> elf_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG)) return {};
  Elf64_Ehdr eh;
  // Headers are copied into typed objects because the byte buffer holds none to point at.
  std::memcpy(&eh, file.data(), sizeof eh);
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shoff + eh.e_shnum * sizeof(Elf64_Shdr) > file.size())
    return {};
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  std::memcpy(sh.data(), file.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
  // With no section headers this returns too, since any index is at least zero, so the lookup
  // below always has an element.
  if (eh.e_shstrndx >= eh.e_shnum) return {};
  const Elf64_Shdr &names = sh[eh.e_shstrndx];
  for (const Elf64_Shdr &s : sh) {
    // sh_name counts from the start of the name table, not of the file, hence the sum.
    if (names.sh_offset + s.sh_name >= file.size()) continue;
    const char *name = reinterpret_cast<const char *>(file.data() + names.sh_offset + s.sh_name);
    if (std::strcmp(name, ".text") == 0 && s.sh_offset + s.sh_size <= file.size())
      return {file.begin() + static_cast<long>(s.sh_offset),
              file.begin() + static_cast<long>(s.sh_offset + s.sh_size)};
  }
  return {};
}

// The static's initialiser runs on the first call only. main makes that call before the benchmarks
// run, which keeps file reading and the Zydis walk out of the timings.
const code_section &section() {
  static const code_section c = [] {
    code_section c;
    for (const char *path : {"/usr/bin/qemu-system-x86_64", "/proc/self/exe"}) {
      c.text = elf_text(path);
      if (!c.text.empty()) {
        c.source = path;
        break;
      }
    }
    ZydisDecoder d;
    ZydisDecoderInit(&d, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisDecodedInstruction in;
    for (size_t at = 0; at < c.text.size();) {
      c.starts.push_back(static_cast<uint32_t>(at));
      bool ok = ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&d, nullptr, c.text.data() + at,
                                                           c.text.size() - at, &in));
      // A byte Zydis rejects stays in starts and the walk resumes one byte later. With a 3-byte
      // instruction, a rejected byte and a 5-byte instruction, starts holds 0, 3 and 4, and the
      // next offset is 9.
      at += ok ? in.length : 1;
    }
    return c;
  }();
  return c;
}

// Bytes a decoder may read at this start: 15, the longest x86 instruction, or what is left. In a
// 100-byte section, offset 92 gives 8. The offset must lie inside the section, or the unsigned
// subtraction wraps.
int window(const code_section &c, uint32_t at) {
  size_t left = c.text.size() - at;
  return static_cast<int>(left < 15 ? left : 15);
}

void BM_insn_decode_buffer(benchmark::State &state) {
  const code_section &c = section();
  boot::insn_tables_bind();
  boot::insn_state s;
  for (auto _ : state) {
    unsigned long total = 0;
    for (uint32_t at : c.starts) {
      boot::insn_decode_buffer(&s, c.text.data() + at, window(c, at), 1);
      total += s.length;
    }
    // Using the summed lengths keeps the compiler from discarding the decode loop.
    benchmark::DoNotOptimize(total);
  }
  // Items are instructions, not passes over the section, so the reporter's cost is time per
  // instruction.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.starts.size()));
}

void zydis_run(benchmark::State &state, bool minimal) {
  const code_section &c = section();
  ZydisDecoder d;
  ZydisDecoderInit(&d, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  // Must follow the init call, which sets up the whole decoder and would undo the mode.
  ZydisDecoderEnableMode(&d, ZYDIS_DECODER_MODE_MINIMAL, minimal ? ZYAN_TRUE : ZYAN_FALSE);
  ZydisDecodedInstruction in;
  for (auto _ : state) {
    unsigned long total = 0;
    for (uint32_t at : c.starts) {
      ZydisDecoderDecodeInstruction(&d, nullptr, c.text.data() + at, static_cast<size_t>(window(c, at)),
                                    &in);
      total += in.length;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.starts.size()));
}

void BM_zydis_instruction(benchmark::State &state) { zydis_run(state, false); }
void BM_zydis_minimal(benchmark::State &state) { zydis_run(state, true); }

// Many short repetitions: run with --benchmark_enable_random_interleaving,
// they take turns, so a machine busy with other work slows all alike.
BENCHMARK(BM_insn_decode_buffer)->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(25);
// The function names serve as the reporter's keys. Renaming one without changing main's ratio
// calls prints a "missing" line instead of a ratio.
BENCHMARK(BM_zydis_instruction)->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(25);
BENCHMARK(BM_zydis_minimal)->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(25);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  const code_section &c = section();
  std::printf("%s: %zu bytes of .text, %zu instructions\n", c.source.c_str(), c.text.size(),
              c.starts.size());
  // How often both decoders measure the same length on this code.
  {
    boot::insn_tables_bind();
    ZydisDecoder d;
    ZydisDecoderInit(&d, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisDecodedInstruction in;
    boot::insn_state s;
    size_t same = 0;
    for (uint32_t at : c.starts) {
      bool z = ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&d, nullptr, c.text.data() + at,
                                                          static_cast<size_t>(window(c, at)), &in));
      int r = boot::insn_decode_buffer(&s, c.text.data() + at, window(c, at), 1);
      // When Zydis decodes, ours must succeed with an equal length: 5 and 5 count, 5 and 4 do not.
      // When Zydis rejects the bytes, any nonzero result from ours counts as agreement.
      same += z ? (r == 0 && s.length == in.length) : r != 0;
    }
    std::printf("same length (or both invalid) at %zu of %zu starts\n", same, c.starts.size());
  }
  // Collects each repetition's cost during the run, so the ratios can be asked for only
  // afterwards.
  bench::ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  // Time per instruction of Zydis over ours: how many times faster ours is.
  reporter.ratio("Zydis full mode (no operands) / insn_decode_buffer (goal >= 2)", "BM_zydis_instruction",
                 "BM_insn_decode_buffer");
  reporter.ratio("Zydis minimal mode / insn_decode_buffer", "BM_zydis_minimal", "BM_insn_decode_buffer");
  return 0;
}
