/*
 * Builds a bootable x86-64 kernel image that is at once a PE application and a Linux boot-protocol
 * file. read_image takes offsets and sizes from the linked protected-mode ELF, checks them against
 * each other and against the zstd payload, and ends by computing init_size. assemble_image then
 * lays out one zero-filled buffer from those facts: setup program, ELF sections, and last the
 * headers and release string over them. It checks only the lengths of the setup program and the
 * release, so check_setup and kernel_release have to run first to catch bytes that would be
 * overwritten, a missing signature or an empty release.
 */
#include "assemble.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "boot/boot_params.h"

namespace tools {
namespace {

constexpr uint32_t pe_header_offset = 0x40;
// Follows from the PE header: 0x40, plus 0x18 for signature and file header, plus the 0xa0
// optional header, gives 0xf8. Changing the number of data directories moves it.
constexpr uint32_t section_table_offset = 0xf8;
constexpr uint32_t compat_offset = 0x4000;
constexpr uint32_t release_offset = 0x4500;
constexpr uint32_t release_limit = 0x4678;  // the setup program's signature follows
constexpr uint32_t setup_signature = 0x5a5aaa55;
constexpr uint32_t setup_offset = 0x200;
constexpr uint32_t setup_code_offset = 0x26c;  // where the header's jump leads
constexpr uint32_t compat_end = 0x4020;
constexpr uint32_t file_alignment = 0x200;
constexpr uint32_t page = 0x1000;

// Works for any nonzero a, not just powers of two: 0x1234 to 0x1000 gives 0x2000, and an exact
// multiple stays as it is. v + a - 1 must not wrap.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Callers use the value as an offset from the image's start, which holds because read_image
// insists that _head is 0.
uint64_t value_of(const elf_file &image, const char *name) { return image.required_symbol(name).st_value; }

template <typename T>
T constant_of(const elf_file &image, const char *name) {
  // The symbol's value is an address, not the constant itself: the constant is read,
  // little-endian, from the bytes stored there.
  return load_le<T>(image.bytes_at(value_of(image, name), sizeof(T), name));
}

void put_section(uint8_t *p, const char *name, uint32_t vsize, uint32_t va, uint32_t raw, uint32_t ptr,
                 uint32_t flags) {
  memset(p, 0, 40);
  // The name field is 8 bytes and needs no terminator when full; a longer name would run into the
  // sizes stored next.
  memcpy(p, name, strlen(name));
  store_le<uint32_t>(p + 8, vsize);
  store_le<uint32_t>(p + 12, va);
  store_le<uint32_t>(p + 16, raw);
  store_le<uint32_t>(p + 20, ptr);
  store_le<uint32_t>(p + 36, flags);
}

// File offsets equal image-relative addresses in all four sections, so one number serves for both
// and the file can be read as it lies in memory. The buffer must reach at least to the setup
// header at 0x1f1.
void write_pe_headers(uint8_t *f, const image_facts &facts) {
  f[0] = 'M', f[1] = 'Z';
  store_le<uint32_t>(f + 0x3c, pe_header_offset);
  uint8_t *pe = f + pe_header_offset;
  memcpy(pe, "PE\0\0", 4);
  store_le<uint16_t>(pe + 0x04, 0x8664);  // x86-64
  store_le<uint16_t>(pe + 0x06, 4);       // sections
  store_le<uint32_t>(pe + 0x10, 1);       // NumberOfSymbols
  store_le<uint16_t>(pe + 0x14, 0xa0);    // optional header size
  store_le<uint16_t>(pe + 0x16, 0x206);   // executable, no line numbers, no debug information
  uint8_t *opt = pe + 0x18;
  store_le<uint16_t>(opt + 0x00, 0x20b);  // PE32+
  opt[2] = 2, opt[3] = 20;
  store_le<uint32_t>(opt + 0x04, facts.data_start);                        // SizeOfCode
  store_le<uint32_t>(opt + 0x08, (uint32_t)facts.image_extent - facts.data_start);  // SizeOfInitializedData
  store_le<uint32_t>(opt + 0x10, pm_image_offset + facts.pe_entry);        // AddressOfEntryPoint
  store_le<uint32_t>(opt + 0x14, pm_image_offset);                         // BaseOfCode
  store_le<uint32_t>(opt + 0x20, page);                                    // SectionAlignment
  store_le<uint32_t>(opt + 0x24, file_alignment);
  store_le<uint16_t>(opt + 0x2c, 3);  // image version 3.0 (operating-system and subsystem versions stay 0.0)
  store_le<uint32_t>(opt + 0x38, pm_image_offset + (uint32_t)facts.image_extent);  // SizeOfImage
  store_le<uint32_t>(opt + 0x3c, page);                                            // SizeOfHeaders
  store_le<uint16_t>(opt + 0x44, 10);     // EFI application
  store_le<uint16_t>(opt + 0x46, 0x100);  // no-execute compatible
  // The six empty entries of 8 bytes follow the 0x70 bytes of fixed fields, which makes up the
  // 0xa0 declared as optional header size.
  store_le<uint32_t>(opt + 0x6c, 6);      // data directories, all empty

  uint8_t *st = f + section_table_offset;
  put_section(st, ".setup", 0x3000, 0x1000, 0x3000, 0x1000, 0x42000040);
  put_section(st + 40, ".compat", 0x1000, compat_offset, 0x1000, compat_offset, 0x42000040);
  put_section(st + 80, ".text", facts.data_start, pm_image_offset, facts.data_start, pm_image_offset, 0x60000020);
  uint32_t data_rva = pm_image_offset + facts.data_start;
  // The virtual size runs to the image's extent while the raw size stops at the file's bytes, so
  // the PE loader zero-fills the difference. As data_start is page-aligned, the rounded raw size
  // ends exactly where assemble_image ends the file.
  put_section(st + 120, ".data", (uint32_t)facts.image_extent - facts.data_start, data_rva,
              (uint32_t)align_up(facts.data_file_size, file_alignment), data_rva, 0xc0000040);
  // Up to the setup header: a loader that copies this sector into its block
  // leaves the sentinel byte (0x1ef) set, so stale bytes get cleaned.
  memset(st + 160, 0xff, 0x1f1 - (section_table_offset + 160));
}

// Fills a zeroed header and copies it to 0x1f1, so fields not set here are 0. It must run after
// the setup program is copied in, since the header reaches past 0x200 into that program's first
// bytes.
void write_setup_header(uint8_t *f, const image_facts &facts, uint32_t file_size) {
  boot::setup_header h{};
  h.setup_sects = setup_sectors;
  h.root_flags = 1;
  // Counted in 16-byte units; the file's protected-mode part is a multiple of 0x200, so nothing is
  // lost: 0x4400 bytes give 0x440.
  h.syssize = (file_size - pm_image_offset) / 16;
  h.vid_mode = 0xffff;
  h.boot_flag = 0xaa55;
  // Stored little-endian as eb 6a at file offset 0x200: the short jump counts from 0x202, and
  // 0x202 + 0x6a is 0x26c. It has to change together with setup_code_offset.
  h.jump = 0x6aeb;  // jmp to the setup code at 0x26c
  memcpy(&h.header, "HdrS", 4);
  h.version = 0x020f;
  h.start_sys_seg = 0x1000;
  // The protocol counts this pointer from 0x200, so the string at 0x4500 is recorded as 0x4300.
  h.kernel_version = release_offset - 0x200;
  h.loadflags = boot::LOADED_HIGH;
  h.setup_move_size = 0x8000;
  h.code32_start = 0x100000;
  h.heap_end_ptr = 0x5c00;
  h.initrd_addr_max = 0x7fffffff;
  h.kernel_alignment = 0x200000;
  h.relocatable_kernel = 1;
  // A power of two: 2^0x15 is 0x200000, the same as kernel_alignment.
  h.min_alignment = 0x15;
  h.xloadflags = boot::XLF_KERNEL_64 | boot::XLF_CAN_BE_LOADED_ABOVE_4G | boot::XLF_EFI_HANDOVER_32 |
                 boot::XLF_EFI_HANDOVER_64 | boot::XLF_EFI_KEXEC | boot::XLF_5LEVEL | boot::XLF_5LEVEL_ENABLED;
  h.cmdline_size = 0x7ff;
  h.payload_offset = facts.payload_offset;
  h.payload_length = facts.payload_length;
  h.pref_address = 0x1000000;
  h.init_size = facts.init_size;
  h.handover_offset = facts.handover_offset;
  h.kernel_info_offset = facts.kernel_info_offset;
  memcpy(f + 0x1f1, &h, sizeof h);
}

void write_compat_record(uint8_t *f, const image_facts &facts) {
  uint8_t *c = f + compat_offset;
  // The record takes 8 bytes; the zero after it ends the list for a reader that steps from record
  // to record.
  memset(c, 0, 0x20);
  c[0] = 1;  // an alternative PE entry point
  c[1] = 8;
  store_le<uint16_t>(c + 2, 0x014c);  // i386
  store_le<uint32_t>(c + 4, pm_image_offset + facts.pe_entry_32);
}

}  // namespace

image_facts read_image(const elf_file &image) {
  // Sections are copied into the file as plain bytes and no relocation is applied on the way, so
  // an image that needs some would start with wrong addresses.
  for (const auto &s : image.sections())
    if ((s.sh_type == SHT_RELA || s.sh_type == SHT_REL) && s.sh_size)
      throw image.error("the protected-mode image carries dynamic relocations (" + std::string(image.section_name(s)) +
                        ")");
  image_facts f{};
  if (value_of(image, "_head") != 0 || value_of(image, "entry32") != 0 || value_of(image, "entry64") != 0x200)
    throw image.error("entry32 and entry64 must lie at _head and _head + 0x200");
  f.image_extent = value_of(image, "image_extent");
  // The upper bound leaves room for pm_image_offset, because SizeOfImage is the sum of both in 32
  // bits.
  if (f.image_extent % page || f.image_extent > UINT32_MAX - pm_image_offset)
    throw image.error("symbol image_extent (" + hex(f.image_extent) + ") is no page-aligned size below 4 GiB");
  // Offsets from _head that the headers record in 32 bits: each must lie
  // inside the image, so none is cut short on the way.
  auto offset_of = [&](const char *name) {
    uint64_t v = value_of(image, name);
    // A value equal to the extent passes, since some of these symbols mark an end rather than a
    // start.
    if (v > f.image_extent)
      throw image.error("symbol " + std::string(name) + " (" + hex(v) + ") lies outside the image (image_extent " +
                        hex(f.image_extent) + ")");
    return (uint32_t)v;
  };
  f.payload_offset = offset_of("compressed_payload");
  f.payload_length = constant_of<uint32_t>(image, "payload_compressed_size");
  f.decompressed_size = constant_of<uint32_t>(image, "payload_decompressed_size");
  uint64_t footprint = constant_of<uint64_t>(image, "kernel_footprint");
  if (footprint > UINT32_MAX) throw image.error("kernel_footprint " + hex(footprint) + " does not fit a 32-bit init_size");
  // Rounded up to 2 MiB, the kernel's alignment: a file of 0x1234567 bytes with a footprint of
  // 0x1500000 gives 0x1600000.
  f.unpack_size = align_up(std::max<uint64_t>(f.decompressed_size, footprint), 0x200000);
  f.image_copy_bytes = offset_of("image_copy_bytes");
  f.continuation_offset = offset_of("copy_continuation");
  f.pe_entry = offset_of("stub_pe_entry");
  f.pe_entry_32 = offset_of("stub_pe_entry_32");
  f.handover_offset = offset_of("stub_handover_entry_32");
  // The header has room for one handover offset; 64-bit loaders add 0x200 to it, so the distance
  // is fixed by the protocol.
  if (value_of(image, "stub_handover_jump64") != f.handover_offset + 0x200u)
    throw image.error("the 64-bit handover entry must lie 0x200 after the 32-bit one");
  f.kernel_info_offset = offset_of("kernel_info");

  const Elf64_Shdr *data = image.section(".data");
  if (!data) throw image.error("no .data section");
  if (data->sh_type == SHT_NOBITS) throw image.section_error(*data, "has no file contents");
  // The address is compared first so that the subtraction cannot wrap. Passing also means that
  // start plus size stays within the extent, so the 32-bit sums below cannot overflow.
  if (data->sh_addr % page || data->sh_addr > f.image_extent || data->sh_size > f.image_extent - data->sh_addr)
    throw image.section_error(*data, "is not a page-aligned section inside the image");
  f.data_start = (uint32_t)data->sh_addr;
  f.data_file_size = (uint32_t)data->sh_size;
  // The end of .data's file bytes, rounded to a page, must be where the image's own copy stops:
  // start 0x3000 and size 0x1234 end at 0x4234, so image_copy_bytes must be 0x5000.
  if (f.image_copy_bytes != align_up(f.data_start + f.data_file_size, page))
    throw image.error("the image's data and extent are not laid out as expected");

  const uint8_t *payload = image.bytes_at(f.payload_offset, f.payload_length, "compressed_payload");
  size_t frame = ZSTD_findFrameCompressedSize(payload, f.payload_length);
  // The order matters: only once the frame plus 4 bytes is known to fill the payload exactly does
  // the size word's read stay inside it. Trailing bytes or a second frame are refused too.
  if (ZSTD_isError(frame) || frame + 4 != f.payload_length ||
      load_le<uint32_t>(payload + frame) != f.decompressed_size)
    throw image.error("the payload is not one zstd frame and its size word");
  f.frame_size = (uint32_t)frame;
  size_t margin = ZSTD_decompressionMargin(payload, frame);
  if (ZSTD_isError(margin)) throw image.error("cannot size the in-place margin");
  f.in_place_margin = (uint32_t)margin;
  // With continuation_offset already held within the extent, this also puts the payload's end
  // there, so neither subtraction in compute_init_size can go below zero.
  if (f.continuation_offset < (uint64_t)f.payload_offset + f.payload_length)
    throw image.error("copy_continuation lies inside the payload");
  // Comes last because it reads fields set all through this function.
  f.init_size = compute_init_size(f);
  return f;
}

uint32_t compute_init_size(const image_facts &f) {
  // Everything written from output up (the decompressed file, the placed
  // segments, the kernel's zero-filled tail) stays below the copy's code,
  // data, stack and page tables.
  uint64_t survive = f.unpack_size + (f.image_extent - f.continuation_offset);
  // The copy's compressed frame ends no lower than the output's end plus
  // zstd's in-place margin, so decompression never overtakes its input.
  uint64_t in_place = (uint64_t)f.decompressed_size + f.in_place_margin + f.image_extent -
                      ((uint64_t)f.payload_offset + f.frame_size);
  // Example: decompressed and unpack size 0x1800000, margin 0x10000, extent 0xa00000, continuation
  // 0x9f0000, payload at 0x4000, frame 0x9e0000. survive is 0x1810000 and in_place 0x182c000, so
  // the in-place rule decides and the result is 0x182c000.
  uint64_t size = align_up(std::max({survive, in_place, f.unpack_size, f.image_extent}), page);
  if (size > UINT32_MAX) throw build_error("init_size does not fit the setup header");
  return (uint32_t)size;
}

// The vector's first byte belongs at file offset 0x200, so each file offset below is reduced by
// setup_offset before it indexes the program.
void check_setup(const std::string &path, const std::vector<uint8_t> &setup) {
  if (setup.size() > pm_image_offset - setup_offset)
    throw build_error(path + ": the setup program is larger than its 0x27 sectors");
  // What this tool writes into the setup sectors: the program's own bytes
  // there would be lost.
  struct range {
    uint32_t start, end;
    const char *what;
  };
  // Half-open ranges, which must match what the write functions and assemble_image really store: a
  // longer record there needs a longer range here.
  const range written[] = {{setup_offset, setup_code_offset, "setup header"},
                           {compat_offset, compat_end, "compatibility record"},
                           {release_offset, release_limit, "release string"}};
  // Zero bytes count as free space, and a program that ends before or within a range is checked
  // only as far as it goes.
  for (const range &r : written)
    for (uint32_t at = r.start; at < r.end && at - setup_offset < setup.size(); at++)
      if (setup[at - setup_offset])
        throw build_error(path + ": the setup program has bytes in the " + r.what + " (file offset " + hex(at) + ")");
  // Without it the setup program stops before it has done anything.
  uint32_t at = release_limit - setup_offset;
  // The length test comes first to keep the read inside the vector: the signature sits at index
  // 0x4478, so at least 0x447c bytes are needed. An empty program fails here.
  if (setup.size() < at + 4 || load_le<uint32_t>(setup.data() + at) != setup_signature)
    throw build_error(path + ": the setup program lacks its 32-bit signature " + hex(setup_signature) +
                      " at file offset " + hex(release_limit));
}

std::string kernel_release(const elf_file &kernel) {
  std::string release = kernel.symbol_text("tavik_release");
  // Loaders show it as the kernel's version: an empty one would say nothing.
  if (release.empty()) throw kernel.error("no release text (symbol tavik_release)");
  // The extra byte is the terminating zero: the place holds 376 bytes, so 375 characters are the
  // most.
  if (release.size() + 1 > release_limit - release_offset)
    throw kernel.error("release text of " + std::to_string(release.size()) + " bytes does not fit its " +
                       std::to_string(release_limit - release_offset) + "-byte place");
  return release;
}

// The facts must come from read_image on this same ELF, as offsets and sizes are used here without
// being checked again.
std::vector<uint8_t> assemble_image(const elf_file &image, const image_facts &facts,
                                    const std::vector<uint8_t> &setup, const std::string &release) {
  if (setup.size() > pm_image_offset - 0x200)
    throw build_error("the setup program is larger than its 0x27 sectors");
  if (release.size() + 1 > release_limit - release_offset) throw build_error("the release string is too long");
  // Rounded to 0x200 rather than to a page: with .data ending at 0x4234 this is 0x4400, while
  // image_copy_bytes is 0x5000.
  uint32_t pm_size = (uint32_t)align_up(facts.data_start + facts.data_file_size, file_alignment);
  std::vector<uint8_t> f(pm_image_offset + pm_size, 0);
  std::copy(setup.begin(), setup.end(), f.begin() + 0x200);

  // The protected-mode image: every allocated section that has file bytes.
  for (const auto &s : image.sections()) {
    if (!(s.sh_flags & SHF_ALLOC) || s.sh_type == SHT_NOBITS || !s.sh_size) continue;
    if (s.sh_addr >= facts.image_copy_bytes) continue;  // what the position-independent link adds
    auto end = checked_add(s.sh_addr, s.sh_size);
    // A section can start below image_copy_bytes and still end past the shorter file part; the
    // copy would then leave the buffer. checked_add also catches a sum that wraps.
    if (!end || *end > pm_size) throw image.section_error(s, "lies past the image's file part");
    memcpy(f.data() + pm_image_offset + s.sh_addr, image.bytes().data() + s.sh_offset, s.sh_size);
  }
  write_pe_headers(f.data(), facts);
  write_setup_header(f.data(), facts, (uint32_t)f.size());
  write_compat_record(f.data(), facts);
  // Clearing the whole place first supplies the string's terminator and leaves no setup bytes
  // behind it.
  memset(f.data() + release_offset, 0, release_limit - release_offset);
  memcpy(f.data() + release_offset, release.data(), release.size());
  return f;
}

}  // namespace tools
