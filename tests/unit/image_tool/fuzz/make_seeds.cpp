// Writes the crafted part of the image tool's fuzz corpus: small kernels
// that pass every check or stop at one, so the fuzzer starts next to each
// rule instead of having to find the ELF layout first.
#include <cstdio>
#include <fstream>
#include <string>

#include "elf_fixture.h"

using namespace fixture;

int main(int argc, char **argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: make_seeds DIR\n"), 2;
  constexpr uint64_t vbase = 0xffffffff81000000ull;
  elf_description base;
  segment text;
  text.bytes.assign(0x100, 0x90);
  text.memsz = 0x3000;
  base.segments = {text};
  base.symbols = {{"_text", vbase},          {"_etext", vbase + 0x80},  {"_sinittext", vbase + 0x80},
                  {"_einittext", vbase + 0xa0}, {"_edata", vbase + 0xc0}, {"tavik_release", vbase + 0xa0},
                  {"fixed", 0x1234, SHN_ABS}};
  base.relocations = {{vbase + 0x10, R_X86_64_64, 1}, {vbase + 0x20, R_X86_64_32S, 1},
                      {vbase + 0x30, R_X86_64_PC32, 1}, {vbase + 0x40, R_X86_64_64, 7}};

  std::vector<elf_description> seeds(6, base);
  seeds[1].relocations.clear();
  segment data;
  data.paddr = 0x1200000;
  data.bytes.assign(0x80, 1);
  data.memsz = 0x1000;
  seeds[2].segments.push_back(data);
  seeds[3].relocation_section = false;
  seeds[4].entry = 0x2000000;
  seeds[5].symbols.resize(1);
  for (size_t i = 0; i < seeds.size(); i++) {
    std::vector<uint8_t> f = build_elf(seeds[i]);
    std::ofstream(std::string(argv[1]) + "/crafted" + std::to_string(i) + ".elf", std::ios::binary)
        .write((const char *)f.data(), (std::streamsize)f.size());
  }
  return 0;
}
