// The image's real payload, built from the test kernel, unpacked on the host
// at a moved virtual base: every placed byte must be the kernel file's, and
// every field that readelf lists as absolute must have moved by the delta
// (fields against absolute symbols excepted).
#include <map>
#include <set>
#include <sstream>

#include "command_output.h"
#include "unpack_fixture.h"

using namespace unpack_test;

namespace {

using fixture::command_output;
using fixture::file_bytes;

// A place the relocation must change: its link-time address and its size in bytes.
struct field {
  u64 vaddr;
  unsigned width;
};

// Absolute fields of allocated sections, as readelf reads the kernel file.
std::vector<field> absolute_fields(const std::string &kernel) {
  std::set<std::string> absolute_symbols;
  std::istringstream syms(command_output("nm " + kernel));
  for (std::string line; std::getline(syms, line);) {
    std::istringstream ls(line);
    std::string value, type, name;
    // Undefined symbols have no value column, so the third extraction fails and they drop out.
    if (ls >> value >> type >> name && (type == "A" || type == "a")) absolute_symbols.insert(name);
  }
  std::vector<field> fields;
  std::istringstream rel(command_output("readelf -rW " + kernel));
  bool allocated = false;
  for (std::string line; std::getline(rel, line);) {
    if (line.rfind("Relocation section", 0) == 0) {
      // Debug sections are not loaded, so their relocations have no place in the output. The
      // setting holds until the next section heading.
      allocated = line.find("'.rela.debug") == std::string::npos;
      continue;
    }
    std::istringstream ls(line);
    std::string offset, info, type, value, name;
    // The columns are offset, info, type, symbol value and symbol name. A column heading can pass
    // this check, but its type matches neither test below.
    if (!allocated || !(ls >> offset >> info >> type >> value >> name)) continue;
    if (absolute_symbols.count(name)) continue;
    // Only absolute types are collected; PC-relative fields keep their value when code and target
    // move together.
    if (type == "R_X86_64_64") fields.push_back({std::stoull(offset, nullptr, 16), 8});
    if (type == "R_X86_64_32S" || type == "R_X86_64_32") fields.push_back({std::stoull(offset, nullptr, 16), 4});
  }
  return fields;
}

struct TestKernel : UnpackFixture {};

TEST_F(TestKernel, UnpacksWithEveryAbsoluteFieldMoved) {
  std::vector<u8> payload_file = file_bytes(PAYLOAD_BIN);
  std::vector<u8> kernel = file_bytes(TESTKERNEL_ELF);
  ASSERT_GT(payload_file.size(), 4u);
  ASSERT_GT(kernel.size(), 64u);
  std::vector<field> fields = absolute_fields(TESTKERNEL_ELF);
  // Keeps the test from passing on an empty list if the tool output could not be parsed.
  ASSERT_GE(fields.size(), 8u);

  payload = payload_file;
  boot::compressed_payload = payload.data();
  boot::payload_compressed_size = (u32)payload.size();
  // The payload's last four bytes hold the unpacked size, little-endian.
  boot::payload_decompressed_size = tools::load_le<u32>(payload.data() + payload.size() - 4);
  u64 text = 0, edata = 0;
  std::istringstream syms(command_output(std::string("nm ") + TESTKERNEL_ELF));
  for (std::string line; std::getline(syms, line);) {
    if (line.find(" _text") != std::string::npos) text = std::stoull(line, nullptr, 16);
    if (line.find(" _edata") != std::string::npos) edata = std::stoull(line, nullptr, 16);
  }
  boot::reloc_limit = edata - text;

  // The extra 4 MiB leaves room for rounding the start up to a 4 KiB boundary and for output
  // beyond the file's size.
  std::vector<u8> buffer(boot::payload_decompressed_size + 0x400000);
  u64 out = ((u64)buffer.data() + 0xfff) & ~u64{0xfff};
  const u64 delta = 0x2e00000;
  // 0x1000000 is the link-time offset, which would move nothing, so the fields shift by exactly
  // delta.
  ASSERT_EQ(boot::unpack_kernel(out, 0x1000000 + delta, record), 0);  // entry at the first byte
  EXPECT_TRUE(reported.empty());

  // Expected: each loadable segment's file bytes at its place, fields moved.
  const auto *eh = (const Elf64_Ehdr *)kernel.data();
  // Maps an output offset to the byte expected there, for bytes that belong to a moved field.
  std::map<u64, u8> moved;
  for (const field &f : fields) {
    u64 at = f.vaddr - 0xffffffff81000000ull;
    // Starts at zero so that a four-byte field fills just the low half on this little-endian host.
    u64 value = 0;
    const auto *ph = (const Elf64_Phdr *)(kernel.data() + eh->e_phoff);
    for (int i = 0; i < eh->e_phnum; i++)
      if (ph[i].p_type == PT_LOAD && at >= ph[i].p_paddr - 0x1000000 && at < ph[i].p_paddr - 0x1000000 + ph[i].p_filesz)
        memcpy(&value, kernel.data() + ph[i].p_offset + (at - (ph[i].p_paddr - 0x1000000)), f.width);
    value += delta;
    // Storing only the field's own bytes drops a carry out of a 32-bit field.
    for (unsigned b = 0; b < f.width; b++) moved[at + b] = (u8)(value >> (8 * b));
  }
  const auto *ph = (const Elf64_Phdr *)(kernel.data() + eh->e_phoff);
  size_t compared = 0;
  for (int i = 0; i < eh->e_phnum; i++) {
    if (ph[i].p_type != PT_LOAD) continue;
    // Offsets count from the physical link address of 16 MiB, as the field offsets above count
    // from its virtual counterpart.
    u64 dest = ph[i].p_paddr - 0x1000000;
    for (u64 b = 0; b < ph[i].p_filesz; b++, compared++) {
      auto it = moved.find(dest + b);
      u8 want = it != moved.end() ? it->second : kernel[ph[i].p_offset + b];
      ASSERT_EQ(((const u8 *)out)[dest + b], want) << "at kernel offset 0x" << std::hex << dest + b;
    }
  }
  EXPECT_GT(compared, 0u);
}

}  // namespace
