// What the image build accepts from a kernel file and what it refuses, each
// refusal with a message that names the fault.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "assemble.h"
#include "elf_fixture.h"
#include "kernel_payload.h"

using namespace tools;
using fixture::elf_description;
using fixture::relocation;
using fixture::segment;
using fixture::symbol;

namespace {

constexpr uint64_t vbase = 0xffffffff81000000ull;

// The fixture written to a file and read back as the tool reads kernels.
struct kernel_file {
  std::string path;
  explicit kernel_file(const std::vector<uint8_t> &bytes) {
    char tmpl[] = "/tmp/kernel-XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fd);
  }
  ~kernel_file() { unlink(path.c_str()); }
};

// A kernel of one 0x100-byte segment at 16 MiB with the layout symbols; its
// initialised data end at +0xc0.
elf_description small_kernel() {
  elf_description d;
  segment s;
  s.bytes.assign(0x100, 0);
  d.segments = {s};
  d.symbols = {{"_text", vbase}, {"_etext", vbase + 0x80}, {"_sinittext", vbase + 0x80},
               {"_einittext", vbase + 0xa0}, {"_edata", vbase + 0xc0}, {"fixed", 0x1234, SHN_ABS},
               {"weak_missing", 0, SHN_UNDEF}};
  return d;
}

TEST(KernelChecks, AcceptsAWellFormedKernelAndReadsItsLayout) {
  elf_description d = small_kernel();
  d.segments[0].memsz = 0x3000;
  d.relocations = {{vbase + 0x10, R_X86_64_64, 1}, {vbase + 0x20, R_X86_64_32S, 1}, {vbase + 0x28, R_X86_64_32, 1},
                   {vbase + 0x30, R_X86_64_PC32, 1}, {vbase + 0x38, R_X86_64_PLT32, 1},
                   {vbase + 0x40, R_X86_64_64, 6},   // against an absolute symbol: stays
                   {vbase + 0x48, R_X86_64_64, 0},   // against no symbol: an absolute value, stays
                   {vbase + 0x50, R_X86_64_32S, 7}};  // against an undefined weak symbol (0): stays
  kernel_file f(fixture::build_elf(d));
  elf_file kernel(f.path);
  kernel_layout layout = read_kernel_layout(kernel);
  EXPECT_EQ(layout.footprint, 0x3000u);
  EXPECT_EQ(layout.text_size, 0x80u);
  EXPECT_EQ(layout.inittext_offset, 0x80u);
  EXPECT_EQ(layout.inittext_size, 0x20u);
  EXPECT_EQ(layout.reloc_limit, 0xc0u);
  relocation_lists lists = extract_relocations(kernel, layout);
  EXPECT_EQ(lists.fields64, std::vector<uint32_t>{0x81000010});
  EXPECT_EQ(lists.fields32, (std::vector<uint32_t>{0x81000020, 0x81000028}));

  // In forward order the tail reads: zero, 64-bit entries, zero, 32-bit
  // entries (the unpacker walks it from the end).
  std::vector<uint8_t> out = kernel_with_lists(kernel, lists);
  size_t n = kernel.bytes().size();
  ASSERT_EQ(out.size(), n + 5 * 4);
  EXPECT_TRUE(std::equal(kernel.bytes().begin(), kernel.bytes().end(), out.begin()));
  std::vector<uint32_t> tail;
  for (size_t i = n; i < out.size(); i += 4) tail.push_back(load_le<uint32_t>(&out[i]));
  EXPECT_EQ(tail, (std::vector<uint32_t>{0, 0x81000010, 0, 0x81000028, 0x81000020}));
}

TEST(KernelChecks, BothTerminatorsAreWrittenWithoutRelocations) {
  kernel_file f(fixture::build_elf(small_kernel()));
  elf_file kernel(f.path);
  std::vector<uint8_t> out = kernel_with_lists(kernel, {});
  EXPECT_EQ(out.size(), kernel.bytes().size() + 8);
  EXPECT_EQ(load_le<uint64_t>(&out[out.size() - 8]), 0u);
}

// Headers of a fixture file, to craft what no linker writes.
Elf64_Ehdr &ehdr(std::vector<uint8_t> &f) { return *reinterpret_cast<Elf64_Ehdr *>(f.data()); }
Elf64_Phdr &phdr(std::vector<uint8_t> &f, size_t i) {
  return reinterpret_cast<Elf64_Phdr *>(f.data() + ehdr(f).e_phoff)[i];
}
Elf64_Shdr &shdr(std::vector<uint8_t> &f, size_t i) {
  return reinterpret_cast<Elf64_Shdr *>(f.data() + ehdr(f).e_shoff)[i];
}
// The fixture's sections, and a zero-filled one that the test appends: its
// file offset lies far outside the file, so reading it as contents crashes.
enum : uint32_t { text = 1, rela = 2, symtab = 3, strtab = 4, shstrtab = 5, bss = 6 };

void append_bss(std::vector<uint8_t> &f) {
  Elf64_Shdr b{0, SHT_NOBITS, SHF_ALLOC | SHF_WRITE, vbase + 0x1000, 0x7fff00000000, 0x1000, 0, 0, 4096, 0};
  f.insert(f.end(), (const uint8_t *)&b, (const uint8_t *)(&b + 1));  // the section table ends the file
  ehdr(f).e_shnum++;
}

struct RefusalCase {
  const char *name;
  void (*change)(elf_description &);
  void (*patch)(std::vector<uint8_t> &);
  const char *message;  // where and rule
};

class KernelRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(KernelRefusal, NamesTheFileThePlaceAndTheRule) {
  elf_description d = small_kernel();
  if (GetParam().change) GetParam().change(d);
  std::vector<uint8_t> bytes = fixture::build_elf(d);
  append_bss(bytes);
  if (GetParam().patch) GetParam().patch(bytes);
  kernel_file f(bytes);
  std::string error;
  try {
    elf_file kernel(f.path);
    kernel_layout layout = read_kernel_layout(kernel);
    kernel_with_lists(kernel, extract_relocations(kernel, layout));
  } catch (const build_error &e) {
    error = e.what();
  }
  EXPECT_EQ(error.rfind(f.path + ": ", 0), 0u) << error;
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

using ed = elf_description;
using bytes = std::vector<uint8_t>;

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelRefusal,
    ::testing::Values(
        // The file as a whole.
        RefusalCase{"elf32", [](ed &d) { d.elf_class = ELFCLASS32; }, nullptr, "not an ELF64 x86-64 file"},
        RefusalCase{"i386", [](ed &d) { d.machine = EM_386; }, nullptr, "not an ELF64 x86-64 file"},
        RefusalCase{"relocatable_object", nullptr, [](bytes &f) { ehdr(f).e_type = ET_REL; },
                    "not an executable ELF file"},
        RefusalCase{"program_headers_past_the_end", nullptr, [](bytes &f) { ehdr(f).e_phoff = f.size() - 8; },
                    "program headers outside the file"},
        // Sections and the links between them.
        RefusalCase{"section_name_index_past_the_table", nullptr, [](bytes &f) { ehdr(f).e_shstrndx = 7; },
                    "section-name index 7 is not a string table"},
        RefusalCase{"section_names_in_a_zero_filled_section", nullptr, [](bytes &f) { ehdr(f).e_shstrndx = bss; },
                    "section-name index 6 is not a string table"},
        RefusalCase{"section_contents_wrap", nullptr,
                    [](bytes &f) { shdr(f, text).sh_offset = ~uint64_t{0} - 0x10; },
                    "section 1 (.text): contents 0xffffffffffffffef+0x100 lie outside the file"},
        RefusalCase{"section_size_wraps", nullptr, [](bytes &f) { shdr(f, text).sh_size = ~uint64_t{0} - 0x20; },
                    "section 1 (.text): contents"},
        RefusalCase{"symbol_names_from_a_code_section", nullptr, [](bytes &f) { shdr(f, symtab).sh_link = text; },
                    "section 3 (.symtab): sh_link 1 is not a string table"},
        RefusalCase{"symbol_entries_of_another_size", nullptr, [](bytes &f) { shdr(f, symtab).sh_entsize = 16; },
                    "section 3 (.symtab): symbol entries are not 24 bytes"},
        RefusalCase{"relocations_linked_to_a_zero_filled_section",
                    [](ed &d) { d.relocations = {{vbase + 0x10, R_X86_64_64, 1}}; },
                    [](bytes &f) { shdr(f, rela).sh_link = bss; },
                    "section 2 (.rela.text): sh_link 6 is not a symbol table"},
        RefusalCase{"relocations_linked_past_the_table", nullptr, [](bytes &f) { shdr(f, rela).sh_link = 9; },
                    "section 2 (.rela.text): sh_link 9 names no section"},
        RefusalCase{"relocations_of_a_zero_filled_section", nullptr, [](bytes &f) { shdr(f, rela).sh_info = bss; },
                    "section 2 (.rela.text): sh_info 6 is not a section with file contents"},
        RefusalCase{"relocations_of_the_null_section", nullptr, [](bytes &f) { shdr(f, rela).sh_info = 0; },
                    "section 2 (.rela.text): sh_info 0 names no section"},
        RefusalCase{"relocation_entries_of_another_size", nullptr, [](bytes &f) { shdr(f, rela).sh_entsize = 16; },
                    "section 2 (.rela.text): relocation entries are not 24 bytes"},
        RefusalCase{"relocation_of_a_missing_symbol", [](ed &d) { d.relocations = {{vbase + 8, R_X86_64_64, 99}}; },
                    nullptr, "section 3 (.symtab): symbol index 99 out of range"},
        RefusalCase{"unsupported_type", [](ed &d) { d.relocations = {{vbase + 8, R_X86_64_16, 1}}; }, nullptr,
                    "section 2 (.rela.text): unsupported relocation type 12"},
        RefusalCase{"relocations_not_kept", [](ed &d) { d.relocation_section = false; }, nullptr,
                    "no relocations kept: link the kernel with --emit-relocs"},
        // Loadable segments.
        RefusalCase{"segment_offset_wraps", nullptr, [](bytes &f) { phdr(f, 0).p_offset = ~uint64_t{0} - 0x10; },
                    "segment 0: file bytes 0xffffffffffffffef+0x100 lie outside the file"},
        RefusalCase{"segment_size_wraps", nullptr, [](bytes &f) { phdr(f, 0).p_filesz = ~uint64_t{0} - 0x20; },
                    "segment 0: file bytes"},
        RefusalCase{"memory_smaller_than_file", [](ed &d) { d.segments[0].memsz = 0x80; }, nullptr,
                    "segment 0: memory size 0x80 is below its file size 0x100"},
        RefusalCase{"memory_size_wraps_the_footprint", [](ed &d) { d.segments[0].memsz = ~uint64_t{0} - 0x800000; },
                    nullptr, "segment 0: memory size 0xffffffffff7fffff wraps the address space"},
        RefusalCase{"footprint_past_a_32_bit_init_size", [](ed &d) { d.segments[0].memsz = 0x100000000; }, nullptr,
                    "loadable segments span 0x100000000 bytes from 16 MiB, more than a 32-bit init_size can hold"},
        RefusalCase{"page_aligned_segment", [](ed &d) { d.segments[0].align = 0x1000; }, nullptr,
                    "segment 0: alignment 0x1000 is not a multiple of 2 MiB"},
        RefusalCase{"segment_below_16m", [](ed &d) { d.segments[0].paddr = 0x800000; }, nullptr,
                    "segment 0: physical address 0x800000 lies below 16 MiB"},
        RefusalCase{"segment_placed_off_a_2m_boundary", [](ed &d) { d.segments[0].paddr = 0x1001000; }, nullptr,
                    "segment 0: physical address 0x1001000 is not 2 MiB aligned"},
        RefusalCase{"virtual_address_off_the_link_offset", nullptr, [](bytes &f) { phdr(f, 0).p_vaddr += 0x1000; },
                    "segment 0: virtual address 0xffffffff81001000 is not its physical address plus "
                    "0xffffffff80000000"},
        RefusalCase{"entry_outside_the_kernel", [](ed &d) { d.entry = 0x2000000; }, nullptr,
                    "entry point 0x2000000 lies in no loadable executable segment"},
        RefusalCase{"entry_in_the_zero_filled_tail",
                    [](ed &d) {
                      d.segments[0].memsz = 0x3000;
                      d.entry = 0x1000200;
                    },
                    nullptr, "entry point 0x1000200 lies in no loadable executable segment"},
        RefusalCase{"entry_in_a_data_segment", nullptr, [](bytes &f) { phdr(f, 0).p_flags = PF_R | PF_W; },
                    "entry point 0x1000000 lies in no loadable executable segment"},
        RefusalCase{"no_loadable_segment", nullptr, [](bytes &f) { phdr(f, 0).p_type = PT_NOTE; },
                    "no loadable segment"},
        // Layout symbols.
        RefusalCase{"no_layout_symbols", [](ed &d) { d.symbols = {{"_text", vbase}}; }, nullptr, "no symbol _etext"},
        RefusalCase{"text_off_the_virtual_base", [](ed &d) { d.symbols[0].value = vbase + 0x1000; }, nullptr,
                    "symbol _text (0xffffffff81001000) is not at the kernel's virtual base"},
        RefusalCase{"init_text_ends_before_it_starts", [](ed &d) { d.symbols[3].value = vbase + 0x70; }, nullptr,
                    "symbol _einittext (_text + 0x70) lies below _sinittext (_text + 0x80)"},
        RefusalCase{"init_text_past_the_kernel", [](ed &d) { d.symbols[3].value = vbase + 0x200; }, nullptr,
                    "symbol _einittext (0xffffffff81000200) lies outside the kernel (_text to _text + 0x100)"},
        RefusalCase{"init_text_below_the_kernel", [](ed &d) { d.symbols[2].value = vbase - 0x10; }, nullptr,
                    "symbol _sinittext (0xffffffff80fffff0) lies outside the kernel"},
        RefusalCase{"data_ends_before_text", [](ed &d) { d.symbols[1].value = vbase + 0xd0; }, nullptr,
                    "symbol _edata (_text + 0xc0) lies below _etext (_text + 0xd0)"},
        RefusalCase{"data_past_the_kernel", [](ed &d) { d.symbols[4].value = vbase + 0x108; }, nullptr,
                    "symbol _edata (0xffffffff81000108) lies outside the kernel"},
        // Relocated fields.
        RefusalCase{"field_past_initialised_data", [](ed &d) { d.relocations = {{vbase + 0xc0, R_X86_64_64, 1}}; },
                    nullptr, "relocated field at 0xffffffff810000c0 lies outside the kernel's initialised data"},
        RefusalCase{"field_straddling_the_end", [](ed &d) { d.relocations = {{vbase + 0xbc, R_X86_64_64, 1}}; },
                    nullptr, "lies outside the kernel's initialised data"},
        RefusalCase{"field_below_the_kernel", [](ed &d) { d.relocations = {{vbase - 8, R_X86_64_64, 1}}; }, nullptr,
                    "lies outside the kernel's initialised data"}),
    [](const auto &info) { return std::string(info.param.name); });

std::string placement_error(const elf_description &d) {
  kernel_file f(fixture::build_elf(d));
  elf_file kernel(f.path);
  try {
    kernel_with_lists(kernel, {});
  } catch (const build_error &e) {
    return e.what();
  }
  return "";
}

// Segments placed over the lists, or over a segment still to be placed,
// would corrupt what the unpacker reads next.
TEST(KernelChecks, RefusesPlacementsThatOverwriteWhatIsStillToBeRead) {
  elf_description d = small_kernel();
  d.symbols.clear();
  segment second;
  second.paddr = 0x1100000;
  second.bytes.assign(0x200, 1);
  d.segments.push_back(second);
  EXPECT_EQ(placement_error(d), "");

  // The second segment's place begins 8 bytes before the file's end, where
  // the lists are appended.
  size_t size = fixture::build_elf(d).size();
  d.segments[1].paddr = 0x1000000 + size - 8;
  EXPECT_NE(placement_error(d).find("segment 1: its placement would overwrite the relocation lists"), std::string::npos);

  // The first segment's place covers the second one's bytes in the file.
  d.segments[1].paddr = 0x1100000;
  d.segments[0].paddr = 0x1000000 + d.segments[0].bytes.size();
  EXPECT_NE(placement_error(d).find("segment 0: its placement would overwrite segment 1, not yet placed"), std::string::npos);
}

TEST(KernelChecks, RefusesAFieldThatWouldOverwriteTheLists) {
  kernel_file f(fixture::build_elf(small_kernel()));
  elf_file kernel(f.path);
  relocation_lists lists;
  lists.fields64 = {(uint32_t)(vbase + kernel.bytes().size())};
  EXPECT_THROW(kernel_with_lists(kernel, lists), build_error);
}

TEST(Payload, FrameKeepsTheFullWindowAndChecksumForAnyInput) {
  for (size_t size : {size_t{1}, size_t{100}, size_t{3} << 20}) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++) data[i] = (uint8_t)(i * 131 >> 3);
    std::vector<uint8_t> p = compress_payload(data, 3);
    ASSERT_GT(p.size(), 10u);
    EXPECT_EQ(load_le<uint32_t>(p.data()), 0xfd2fb528u);
    EXPECT_EQ(p[4], 0x04) << size;  // checksum only: no content size, not single-segment
    EXPECT_EQ(p[5], 0x88) << size;  // 2^27-byte window
    EXPECT_EQ(load_le<uint32_t>(&p[p.size() - 4]), size);
  }
}

}  // namespace

namespace {

// Both rules init_size serves, for the copy placed at output + init_size -
// image_extent: the copy's code from copy_continuation on lies above the
// kernel buffer, and the frame's end lies zstd's margin above the end of the
// decompressed data.
bool survives(const image_facts &f, uint64_t init_size) {
  uint64_t copy = init_size - f.image_extent;
  return copy + f.continuation_offset >= f.unpack_size &&
         copy + f.payload_offset + f.frame_size >= f.decompressed_size + f.in_place_margin;
}

TEST(InitSize, MeetsBothRulesWhicheverBinds) {
  image_facts small_payload{};  // the kernel buffer binds
  small_payload.payload_offset = 0x2cc, small_payload.frame_size = 0x4000, small_payload.in_place_margin = 0x1000;
  small_payload.decompressed_size = 0x400000, small_payload.unpack_size = 0x600000;
  small_payload.image_extent = 0x8c000, small_payload.continuation_offset = 0x4680;
  image_facts large_payload = small_payload;  // decompressing in place binds
  large_payload.frame_size = 0x1e00000, large_payload.continuation_offset = 0x1f00000;
  large_payload.image_extent = 0x2000000, large_payload.decompressed_size = 0x3000000;
  large_payload.unpack_size = 0x3000000, large_payload.in_place_margin = 0x20000;
  for (const image_facts &f : {small_payload, large_payload}) {
    uint32_t init_size = compute_init_size(f);
    EXPECT_EQ(init_size % 0x1000, 0u);
    EXPECT_TRUE(survives(f, init_size)) << std::hex << init_size;
    EXPECT_FALSE(survives(f, init_size - 0x1000)) << std::hex << init_size;  // no page more than needed
  }
}

}  // namespace
