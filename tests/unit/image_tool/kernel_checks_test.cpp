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

std::string error_of(const elf_description &d) {
  kernel_file f(fixture::build_elf(d));
  try {
    elf_file kernel(f.path);
    kernel_layout layout = read_kernel_layout(kernel);
    kernel_with_lists(kernel, extract_relocations(kernel, layout));
  } catch (const build_error &e) {
    return e.what();
  }
  return "";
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

struct RefusalCase {
  const char *name;
  void (*change)(elf_description &);
  const char *message;
};

class KernelRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(KernelRefusal, NamesTheFault) {
  elf_description d = small_kernel();
  GetParam().change(d);
  std::string error = error_of(d);
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelRefusal,
    ::testing::Values(
        RefusalCase{"elf32", [](elf_description &d) { d.elf_class = ELFCLASS32; }, "not an ELF64 x86-64 file"},
        RefusalCase{"i386", [](elf_description &d) { d.machine = EM_386; }, "not an ELF64 x86-64 file"},
        RefusalCase{"page_aligned_segment", [](elf_description &d) { d.segments[0].align = 0x1000; },
                    "not 2 MiB aligned"},
        RefusalCase{"segment_below_16m", [](elf_description &d) { d.segments[0].paddr = 0x800000; },
                    "below 16 MiB"},
        RefusalCase{"field_past_initialised_data",
                    [](elf_description &d) { d.relocations = {{vbase + 0xc0, R_X86_64_64, 1}}; },
                    "lies outside the kernel"},
        RefusalCase{"field_straddling_the_end",
                    [](elf_description &d) { d.relocations = {{vbase + 0xbc, R_X86_64_64, 1}}; },
                    "lies outside the kernel"},
        RefusalCase{"field_below_the_kernel",
                    [](elf_description &d) { d.relocations = {{vbase - 8, R_X86_64_64, 1}}; },
                    "lies outside the kernel"},
        RefusalCase{"unsupported_type", [](elf_description &d) { d.relocations = {{vbase + 8, R_X86_64_16, 1}}; },
                    "unsupported relocation type"},
        RefusalCase{"relocations_not_kept", [](elf_description &d) { d.relocation_section = false; },
                    "link the kernel with --emit-relocs"},
        RefusalCase{"no_layout_symbols", [](elf_description &d) { d.symbols = {{"_text", vbase}}; },
                    "no symbol _etext"}),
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
  EXPECT_NE(placement_error(d).find("overwrite the relocation lists"), std::string::npos);

  // The first segment's place covers the second one's bytes in the file.
  d.segments[1].paddr = 0x1100000;
  d.segments[0].paddr = 0x1000000 + d.segments[0].bytes.size();
  EXPECT_NE(placement_error(d).find("overwrite a segment not yet placed"), std::string::npos);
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
