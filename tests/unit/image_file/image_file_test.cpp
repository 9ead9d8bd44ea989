// The boot image built from the test kernel, checked against the boot
// protocol, the PE format (through objdump) and zstd's own tools.
#define ZSTD_STATIC_LINKING_ONLY
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <map>
#include <sstream>

#include "command_output.h"
#include "elf_file.h"
#include "kernel_payload.h"

using tools::load_le;

namespace {

using fixture::command_output;
using fixture::file_bytes;

// Symbol values of an ELF file, as nm reads them.
std::map<std::string, uint64_t> symbols_of(const std::string &path) {
  std::map<std::string, uint64_t> syms;
  std::istringstream in(command_output("nm " + path));
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string value, type, name;
    // nm prints an undefined symbol without a value, so such a line yields only two fields, the
    // third read fails and the symbol is left out. If a name occurs twice, the later line wins.
    if (ls >> value >> type >> name) syms[name] = std::stoull(value, nullptr, 16);
  }
  return syms;
}

// File offset of the protected-mode image. Its symbols count from 0 at entry32, so pm plus a
// symbol's value is that symbol's place in the file.
constexpr uint32_t pm = 0x5000;

// The image and both symbol tables are read once for the suite and shared. The tests must treat
// them as read-only, which is why the in-place decoding works on a buffer of its own.
struct ImageFile : ::testing::Test {
  static inline std::vector<uint8_t> file;
  static inline std::map<std::string, uint64_t> image_syms, kernel_syms;
  static void SetUpTestSuite() {
    file = file_bytes(BOOT_IMAGE);
    image_syms = symbols_of(IMAGE_ELF);
    kernel_syms = symbols_of(TESTKERNEL_ELF);
  }
  template <typename T>
  T at(uint64_t offset) const {
    // Nothing here compares the offset with the file's size, so callers keep offset plus sizeof(T)
    // within it.
    return load_le<T>(file.data() + offset);
  }
  // A u32/u64 constant of the protected-mode image, read from the file.
  template <typename T>
  T constant(const char *name) const {
    // A missing symbol makes at() throw and fails the test instead of reading offset 0. The symbol
    // must have bytes in the file, which uninitialised data have not.
    return at<T>(pm + image_syms.at(name));
  }
  uint64_t sym(const char *name) const { return image_syms.at(name); }
};

TEST_F(ImageFile, BootProtocolLoaderFindsTheProtectedModeImage) {
  // Stops here if the file is too short, because the header reads below all lie under pm.
  ASSERT_GT(file.size(), pm);
  EXPECT_EQ(at<uint8_t>(0x1f1), 0x27);
  // The field leaves out the boot sector: 0x27 is 39 sectors, and 40 * 512 = 0x5000.
  EXPECT_EQ((at<uint8_t>(0x1f1) + 1) * 512u, pm);
  EXPECT_EQ(at<uint16_t>(0x1fe), 0xaa55);
  // Stored as the bytes eb 6a, a short jump counted from the next instruction: 0x202 + 0x6a =
  // 0x26c.
  EXPECT_EQ(at<uint16_t>(0x200), 0x6aeb);  // jmp to 0x26c
  EXPECT_EQ(std::string((const char *)&file[0x202], 4), "HdrS");
  EXPECT_EQ(at<uint16_t>(0x206), 0x020f);
  // The field counts 16-byte units, so equality also needs the protected-mode part to be a
  // multiple of 16.
  EXPECT_EQ(at<uint32_t>(0x1f4) * 16ull, file.size() - pm);  // syssize
  EXPECT_EQ(file.size() % 512, 0u);
  EXPECT_EQ(at<uint8_t>(0x211), 0x01);           // loaded high
  EXPECT_EQ(at<uint32_t>(0x214), 0x100000u);     // code32_start
  EXPECT_EQ(at<uint32_t>(0x230), 0x200000u);     // kernel_alignment
  EXPECT_EQ(at<uint8_t>(0x234), 1);              // relocatable
  // The minimum alignment as a power of two: 1 << 0x15 is 0x200000, the same as kernel_alignment.
  EXPECT_EQ(at<uint8_t>(0x235), 0x15);
  EXPECT_EQ(at<uint16_t>(0x236), 0x7f);
  EXPECT_EQ(at<uint32_t>(0x238), 0x7ffu);
  EXPECT_EQ(at<uint64_t>(0x258), 0x1000000u);    // pref_address
  // The header stores the string's offset less 0x200, so the field itself holds 0x4300.
  EXPECT_EQ(at<uint16_t>(0x20e) + 0x200u, 0x4500u);  // kernel_version
  EXPECT_EQ(std::string((const char *)&file[0x4500]).rfind("0.1.0-test", 0), 0u);
  EXPECT_EQ(at<uint32_t>(0x4678), 0x5a5aaa55u);  // the setup program's signature
}

TEST_F(ImageFile, FillerUpToTheSetupHeaderKeepsTheSentinelSet) {
  // The range takes in the sentinel byte at 0x1ef. A loader that copies these bytes into the
  // parameter block instead of clearing them leaves it nonzero, which is how the kernel notices
  // stale fields.
  for (uint32_t i = 0x198; i < 0x1f1; i++) ASSERT_EQ(file[i], 0xff) << i;
}

TEST_F(ImageFile, EntriesLieWhereTheHeadersSay) {
  EXPECT_EQ(sym("entry32"), 0u);
  // The boot protocol fixes the 64-bit entry at 0x200 past the 32-bit one; loaders add that number
  // themselves, so the code must not move.
  EXPECT_EQ(sym("entry64"), 0x200u);
  uint32_t handover = at<uint32_t>(0x264);
  EXPECT_EQ(handover, sym("stub_handover_entry_32"));
  // The handover field names the 32-bit entry, and 64-bit firmware loaders add 0x200 to it, so the
  // two entries must keep this distance.
  EXPECT_EQ(sym("stub_handover_jump64"), handover + 0x200u);
  // The PE header starts at 0x40. Its signature and COFF header take 0x18 bytes, and the entry
  // point lies 0x10 into the optional header.
  EXPECT_EQ(at<uint32_t>(0x40 + 0x18 + 0x10), pm + sym("stub_pe_entry"));  // AddressOfEntryPoint
  // The compatibility record names the 32-bit PE entry.
  EXPECT_EQ(at<uint8_t>(0x4000), 1);
  EXPECT_EQ(at<uint8_t>(0x4001), 8);
  EXPECT_EQ(at<uint16_t>(0x4002), 0x014c);
  EXPECT_EQ(at<uint32_t>(0x4004), pm + sym("stub_pe_entry_32"));
  for (uint32_t i = 0x4008; i < 0x4020; i++) ASSERT_EQ(file[i], 0) << i;
}

TEST_F(ImageFile, KernelInfoIsWhereItsOffsetPoints) {
  uint32_t offset = at<uint32_t>(0x268);
  EXPECT_EQ(offset, sym("kernel_info"));
  EXPECT_EQ(std::string((const char *)&file[pm + offset], 4), "QeRd");
  // Both the fixed part and the total are 16 bytes, the four u32 fields read here, so no
  // variable-length data follow.
  EXPECT_EQ(at<uint32_t>(pm + offset + 4), 16u);
  EXPECT_EQ(at<uint32_t>(pm + offset + 8), 16u);
  EXPECT_EQ(at<uint32_t>(pm + offset + 12), 0x8000000au);
}

TEST_F(ImageFile, IndependentPeReaderFindsEverySectionAtItsFileOffset) {
  std::string dump = command_output(std::string("objdump -x ") + BOOT_IMAGE);
  EXPECT_NE(dump.find("file format pei-x86-64"), std::string::npos);
  EXPECT_NE(dump.find("(EFI application)"), std::string::npos);
  // "Idx Name Size VMA LMA File off Algn": VMA (image base 0) = file offset.
  std::map<std::string, std::pair<uint64_t, uint64_t>> sections;
  std::istringstream in(dump.substr(dump.find("Sections:")));
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string idx, name, size, vma, lma, off;
    // Keeps only the rows that start with an index: the column titles and the flag lines under
    // each section fail the digit test or have too few fields.
    if (ls >> idx >> name >> size >> vma >> lma >> off && isdigit((unsigned char)idx[0]))
      sections[name] = {std::stoull(vma, nullptr, 16), std::stoull(off, nullptr, 16)};
  }
  // Must come before the lookups, since operator[] adds a missing name as {0, 0}. Such a pair
  // would pass the test that .data's address equals its offset.
  ASSERT_EQ(sections.size(), 4u) << dump;
  EXPECT_EQ(sections[".setup"], std::make_pair(uint64_t{0x1000}, uint64_t{0x1000}));
  EXPECT_EQ(sections[".compat"], std::make_pair(uint64_t{0x4000}, uint64_t{0x4000}));
  EXPECT_EQ(sections[".text"], std::make_pair(uint64_t{pm}, uint64_t{pm}));
  EXPECT_EQ(sections[".data"].first, sections[".data"].second);
  EXPECT_EQ(sections[".data"].first, pm + tools::elf_file(IMAGE_ELF).section(".data")->sh_addr);
  // SizeOfImage covers the uninitialised data and the page-table pool.
  EXPECT_EQ(at<uint32_t>(0x40 + 0x18 + 0x38), pm + sym("image_extent"));
  EXPECT_EQ(at<uint16_t>(0x56), 0x206);  // characteristics as written
  EXPECT_EQ(at<uint32_t>(0x50), 1u);     // NumberOfSymbols
}

// The optional header as an independent PE reader prints it, field by field.
TEST_F(ImageFile, IndependentPeReaderReadsEveryOptionalHeaderValue) {
  std::string dump = command_output(std::string("objdump -x ") + BOOT_IMAGE);
  std::map<std::string, std::string> printed;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string name, value;
    // emplace keeps the first value seen for a name, so later lines of the dump that begin with
    // the same word cannot replace a header field.
    if (ls >> name >> value) printed.emplace(name, value);
  }
  // The code size runs from the image's start to .data and the initialised size from there to
  // image_extent. The two add up to image_extent, which is why the uninitialised size is 0.
  uint64_t data_start = tools::elf_file(IMAGE_ELF).section(".data")->sh_addr;
  struct {
    const char *name;
    uint64_t value;
    int base;  // objdump prints the version numbers in decimal
  } expected[] = {
      {"MajorLinkerVersion", 2, 10},   {"MinorLinkerVersion", 20, 10},
      {"SizeOfCode", data_start, 16},  {"SizeOfInitializedData", sym("image_extent") - data_start, 16},
      {"SizeOfUninitializedData", 0, 16}, {"AddressOfEntryPoint", pm + sym("stub_pe_entry"), 16},
      {"BaseOfCode", pm, 16},          {"ImageBase", 0, 16},
      {"SectionAlignment", 0x1000, 16}, {"FileAlignment", 0x200, 16},
      {"MajorOSystemVersion", 0, 10},  {"MinorOSystemVersion", 0, 10},
      {"MajorImageVersion", 3, 10},    {"MinorImageVersion", 0, 10},
      {"MajorSubsystemVersion", 0, 10}, {"MinorSubsystemVersion", 0, 10},
      {"Win32Version", 0, 16},         {"SizeOfImage", pm + sym("image_extent"), 16},
      {"SizeOfHeaders", 0x1000, 16},   {"CheckSum", 0, 16},
      {"Subsystem", 10, 16},           {"DllCharacteristics", 0x100, 16},
      {"SizeOfStackReserve", 0, 16},   {"SizeOfStackCommit", 0, 16},
      {"SizeOfHeapReserve", 0, 16},    {"SizeOfHeapCommit", 0, 16},
      {"LoaderFlags", 0, 16},          {"NumberOfRvaAndSizes", 6, 16},
  };
  for (const auto &e : expected) {
    ASSERT_TRUE(printed.count(e.name)) << e.name << " missing from\n" << dump;
    EXPECT_EQ(std::stoull(printed[e.name], nullptr, e.base), e.value) << e.name;
  }
}

TEST_F(ImageFile, PayloadIsOneFrameThatDecodesToTheKernelAndItsLists) {
  uint32_t offset = at<uint32_t>(0x248), length = at<uint32_t>(0x24c);
  EXPECT_EQ(offset, sym("compressed_payload"));
  EXPECT_EQ(length, constant<uint32_t>("payload_compressed_size"));
  const uint8_t *payload = file.data() + pm + offset;
  EXPECT_EQ(payload[4], 0x04);  // checksum, no content size, not single-segment
  // The upper five bits are the exponent and the lower three the mantissa: 0x88 >> 3 = 17 and the
  // mantissa is 0, giving 1 << (10 + 17) bytes.
  EXPECT_EQ(payload[5], 0x88);  // a 128 MiB window
  size_t frame = ZSTD_findFrameCompressedSize(payload, length);
  ASSERT_FALSE(ZSTD_isError(frame));
  // The size found ends with the first frame, so exactly four bytes left over rule out a second
  // frame. Those four hold the decompressed size, little-endian.
  ASSERT_EQ(frame + 4, length);
  uint32_t size = load_le<uint32_t>(payload + frame);
  EXPECT_EQ(size, constant<uint32_t>("payload_decompressed_size"));

  // zstd's command-line tool decodes the frame alone.
  char path[] = "/tmp/payload-XXXXXX";
  // mkstemp writes the chosen name over the Xs, so path has to be a writable array.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, payload, frame), (ssize_t)frame);
  close(fd);
  std::string out = command_output(std::string("zstd -q -d -c ") + path);
  unlink(path);
  ASSERT_EQ(out.size(), size);
  tools::elf_file kernel(TESTKERNEL_ELF);
  auto layout = tools::read_kernel_layout(kernel);
  std::vector<uint8_t> expected = tools::kernel_with_lists(kernel, tools::extract_relocations(kernel, layout));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), (const uint8_t *)out.data()));
  // The kernel file's own bytes come first and unchanged, with the lists after them. This check
  // does not depend on the helpers that built the expected bytes.
  EXPECT_EQ(out.compare(0, kernel.bytes().size(), (const char *)kernel.bytes().data(), kernel.bytes().size()), 0);
}

TEST_F(ImageFile, LayoutConstantsComeFromTheKernelFile) {
  uint64_t text = kernel_syms.at("_text");
  EXPECT_EQ(constant<uint64_t>("kernel_text_size"), kernel_syms.at("_etext") - text);
  EXPECT_EQ(constant<uint64_t>("kernel_inittext_offset"), kernel_syms.at("_sinittext") - text);
  EXPECT_EQ(constant<uint64_t>("kernel_inittext_size"), kernel_syms.at("_einittext") - kernel_syms.at("_sinittext"));
  EXPECT_EQ(constant<uint64_t>("reloc_limit"), kernel_syms.at("_edata") - text);
  EXPECT_EQ(constant<uint64_t>("kernel_footprint"), kernel_syms.at("_end") - text);
  // The four u64 values follow a zero u64, in this order.
  uint64_t fp = sym("kernel_footprint");
  EXPECT_EQ(at<uint64_t>(pm + fp - 8), 0u);
  EXPECT_EQ(sym("kernel_inittext_size"), fp + 8);
  EXPECT_EQ(sym("kernel_inittext_offset"), fp + 16);
  EXPECT_EQ(sym("kernel_text_size"), fp + 24);
  std::string banner((const char *)&file[pm + sym("kernel_banner")]);
  EXPECT_EQ(banner.rfind("Tavik version", 0), 0u);
  // The size counts the terminating zero, which the string's length does not.
  EXPECT_EQ(constant<uint32_t>("kernel_banner_size"), banner.size() + 1);
  // The boot's entropy reads 168 banner bytes: a short banner is padded, not
  // followed by other data.
  for (size_t i = banner.size(); i < 168; i++) EXPECT_EQ(file[pm + sym("kernel_banner") + i], 0) << i;
  // A symbol inside the 168 bytes would mean other data share them. The comparison is strict at
  // the start because kernel_banner itself lies there.
  for (const auto &[name, addr] : image_syms)
    EXPECT_FALSE(addr > sym("kernel_banner") && addr < sym("kernel_banner") + 168) << name;
}

TEST_F(ImageFile, InitSizeLetsTheCopyDecompressInPlace) {
  uint32_t init_size = at<uint32_t>(0x260);
  uint64_t extent = sym("image_extent");
  uint32_t decompressed = constant<uint32_t>("payload_decompressed_size");
  uint64_t footprint = constant<uint64_t>("kernel_footprint");
  // The larger of the unpacked payload and the kernel's run-time size, rounded up to 2 MiB:
  // 0x1234567 would become 0x1400000.
  uint64_t unpack = (std::max<uint64_t>(decompressed, footprint) + 0x1fffff) & ~uint64_t{0x1fffff};
  EXPECT_EQ(init_size % 0x1000, 0u);
  // The copy's code from copy_continuation on lies above the kernel buffer.
  EXPECT_GE(init_size - extent + sym("copy_continuation"), unpack);

  // Do it: the image copy at the buffer's end, the frame decoded to the
  // buffer's start over the copy's own bytes, as the entry code arranges.
  std::vector<uint8_t> buffer(init_size);
  uint64_t copy = init_size - extent;
  uint64_t pm_bytes = file.size() - pm;
  // Keeps the copy below inside the buffer: it starts at init_size - extent, so at most extent
  // bytes fit.
  ASSERT_LE(pm_bytes, extent);
  std::copy(file.begin() + pm, file.end(), buffer.begin() + copy);
  const uint8_t *frame = buffer.data() + copy + at<uint32_t>(0x248);
  // Leaves off the four size bytes after the frame, which are not zstd data.
  size_t frame_size = at<uint32_t>(0x24c) - 4;
  // Output grows from the buffer's start towards input not yet read. The frame must end at least
  // the margin past the output's end, or the decoder would overwrite bytes it still needs.
  EXPECT_GE(copy + at<uint32_t>(0x248) + frame_size, decompressed + ZSTD_decompressionMargin(frame, frame_size));
  std::vector<uint8_t> reference(decompressed);
  // Has to run before the in-place decoding, which destroys the frame both of them read.
  ASSERT_EQ(ZSTD_decompress(reference.data(), reference.size(), frame, frame_size), decompressed);
  size_t n = ZSTD_decompress(buffer.data(), decompressed, frame, frame_size);
  ASSERT_EQ(n, decompressed) << ZSTD_getErrorName(n);
  EXPECT_TRUE(std::equal(reference.begin(), reference.end(), buffer.begin()));
}

}  // namespace
