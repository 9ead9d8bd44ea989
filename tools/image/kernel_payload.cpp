/*
 * Turns a linked kernel ELF file into the compressed payload of a boot image and the assembler
 * source that embeds it. read_kernel_layout comes first: it checks the load segments and measures
 * the kernel, and extract_relocations uses its limit to bound the fields it collects.
 * kernel_with_lists appends those fields to a copy of the kernel file and checks that placing the
 * segments within that same buffer destroys nothing still needed. compress_payload packs the
 * result, and payload_assembly writes out the sizes and offsets from the layout. Broken rules are
 * reported as build_error.
 */
#include "kernel_payload.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace tools {
namespace {

constexpr size_t BANNER_ENTROPY_BYTES = 168;

// Ranges are half-open: 0+16 and 16+16 only touch and do not overlap. An empty range overlaps
// nothing, wherever it lies.
bool overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
  return a_size && b_size && a < b + b_size && b < a + a_size;
}

// A layout symbol's offset from _text; it must lie inside the kernel's
// footprint, which the boot code's text protection and relocation bound use.
uint64_t symbol_offset(const elf_file &kernel, const char *name, uint64_t footprint) {
  // An offset equal to the footprint is accepted, since an end symbol such as _edata may stand one
  // past the last byte. The test against the base comes first so that the subtraction cannot wrap.
  uint64_t value = kernel.required_symbol(name).st_value;
  if (value < kernel_virtual_base || value - kernel_virtual_base > footprint)
    throw kernel.error("symbol " + std::string(name) + " (" + hex(value) + ") lies outside the kernel (_text to _text + " +
                       hex(footprint) + ")");
  return value - kernel_virtual_base;
}

void check_order(const elf_file &kernel, const char *low, uint64_t low_offset, const char *high,
                 uint64_t high_offset) {
  // Equal offsets pass and describe an empty range. For the init text this test also keeps the
  // later size subtraction from wrapping.
  if (low_offset > high_offset)
    throw kernel.error("symbol " + std::string(high) + " (_text + " + hex(high_offset) + ") lies below " + low +
                       " (_text + " + hex(low_offset) + ")");
}

// The text of an assembler string: a quote or backslash in a path would end
// or change it.
std::string quoted(const std::string &text) {
  std::string out;
  for (char c : text) {
    // The escape goes in front, so a"b becomes a\"b.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

kernel_layout read_kernel_layout(const elf_file &kernel) {
  const auto &eh = kernel.header();
  if (eh.e_type != ET_EXEC) throw kernel.error("not an executable ELF file");
  // The one distance allowed between a segment's virtual and physical addresses. A segment loaded
  // at kernel_link_base must therefore be linked at kernel_virtual_base.
  constexpr uint64_t link_offset = kernel_virtual_base - kernel_link_base;
  uint64_t end = 0;
  bool any = false, entry_found = false;
  const auto &segments = kernel.segments();
  for (size_t i = 0; i < segments.size(); i++) {
    const Elf64_Phdr &ph = segments[i];
    if (ph.p_type != PT_LOAD) continue;
    any = true;
    if (ph.p_align % segment_alignment)
      throw kernel.segment_error(i, "alignment " + hex(ph.p_align) + " is not a multiple of 2 MiB");
    // kernel_with_lists subtracts kernel_link_base from this address, which would wrap for a lower
    // one.
    if (ph.p_paddr < kernel_link_base)
      throw kernel.segment_error(i, "physical address " + hex(ph.p_paddr) + " lies below 16 MiB");
    if (ph.p_paddr % segment_alignment)
      throw kernel.segment_error(i, "physical address " + hex(ph.p_paddr) + " is not 2 MiB aligned");
    if (ph.p_vaddr != ph.p_paddr + link_offset)
      throw kernel.segment_error(i, "virtual address " + hex(ph.p_vaddr) + " is not its physical address plus " +
                                        hex(link_offset));
    auto seg_end = checked_add(ph.p_paddr, ph.p_memsz);
    if (!seg_end) throw kernel.segment_error(i, "memory size " + hex(ph.p_memsz) + " wraps the address space");
    // Taking the maximum makes the order of segments irrelevant. p_memsz is used so that
    // zero-filled data beyond the file part counts too.
    end = std::max(end, *seg_end);
    // The entry point is compared with physical addresses, and with p_filesz, so it must fall on
    // bytes present in the file and not in the zero-filled tail.
    if ((ph.p_flags & PF_X) && eh.e_entry >= ph.p_paddr && eh.e_entry - ph.p_paddr < ph.p_filesz) entry_found = true;
  }
  if (!any) throw kernel.error("no loadable segment");
  if (!entry_found)
    throw kernel.error("entry point " + hex(eh.e_entry) + " lies in no loadable executable segment");
  kernel_layout layout;
  // Gaps between segments count. With segments at 16 MiB and 24 MiB, the second 3 MiB long in
  // memory, end is 27 MiB and the footprint 11 MiB.
  layout.footprint = end - kernel_link_base;
  // The image describes the kernel's buffer in the setup header's 32-bit init_size.
  if (layout.footprint > UINT32_MAX)
    throw kernel.error("loadable segments span " + hex(layout.footprint) +
                       " bytes from 16 MiB, more than a 32-bit init_size can hold");
  // Offsets below are taken from kernel_virtual_base but stand for distances from _text, so the
  // two must be equal.
  uint64_t text = kernel.required_symbol("_text").st_value;
  if (text != kernel_virtual_base)
    throw kernel.error("symbol _text (" + hex(text) + ") is not at the kernel's virtual base " + hex(kernel_virtual_base));
  layout.text_size = symbol_offset(kernel, "_etext", layout.footprint);
  layout.reloc_limit = symbol_offset(kernel, "_edata", layout.footprint);
  check_order(kernel, "_etext", layout.text_size, "_edata", layout.reloc_limit);
  layout.inittext_offset = symbol_offset(kernel, "_sinittext", layout.footprint);
  uint64_t inittext_end = symbol_offset(kernel, "_einittext", layout.footprint);
  check_order(kernel, "_sinittext", layout.inittext_offset, "_einittext", inittext_end);
  layout.inittext_size = inittext_end - layout.inittext_offset;
  // Empty when the kernel has no such symbol; payload_assembly then writes a lone NUL and padding.
  layout.banner = kernel.symbol_text("tavik_banner");
  return layout;
}

relocation_lists extract_relocations(const elf_file &kernel, const kernel_layout &layout) {
  relocation_lists lists;
  const auto &sections = kernel.sections();
  bool kept = false;
  for (const auto &rs : sections) {
    if (rs.sh_type == SHT_REL) throw kernel.section_error(rs, "REL relocations are not supported");
    if (rs.sh_type != SHT_RELA) continue;
    if (rs.sh_entsize != sizeof(Elf64_Rela)) throw kernel.section_error(rs, "relocation entries are not 24 bytes");
    const Elf64_Shdr &symtab = kernel.linked(rs, "sh_link", rs.sh_link, SHT_SYMTAB);
    // sh_info names the section the relocations patch. Both links are resolved before the
    // SHF_ALLOC test, so a bad link is refused even for debug information.
    const Elf64_Shdr &patched = kernel.linked(rs, "sh_info", rs.sh_info, SHT_PROGBITS);
    // Relocations of what is not loaded (debug information) do not move.
    if (!(patched.sh_flags & SHF_ALLOC)) continue;
    // Set as soon as a loaded section has a relocation section, even if none of its entries ends
    // up in a list.
    kept = true;
    for (uint64_t off = 0; off + sizeof(Elf64_Rela) <= rs.sh_size; off += sizeof(Elf64_Rela)) {
      Elf64_Rela r;
      memcpy(&r, kernel.bytes().data() + rs.sh_offset + off, sizeof r);
      uint32_t type = ELF64_R_TYPE(r.r_info);
      std::vector<uint32_t> *list = nullptr;
      unsigned width = 0;
      switch (type) {
        case R_X86_64_64:
          list = &lists.fields64, width = 8;
          break;
        case R_X86_64_32:
        // Both types are four-byte fields holding an absolute address and share one list; they
        // differ in whether the value is zero- or sign-extended.
        case R_X86_64_32S:
          list = &lists.fields32, width = 4;
          break;
        case R_X86_64_NONE:
        case R_X86_64_PC8:
        case R_X86_64_PC16:
        case R_X86_64_PC32:
        case R_X86_64_PC64:
        case R_X86_64_PLT32:
        case R_X86_64_GOTPCREL:
        case R_X86_64_GOTPCRELX:
        case R_X86_64_REX_GOTPCRELX:
        case R_X86_64_GOTPC32:
          continue;  // position-independent: nothing to move
        default:
          // An unknown type stops the build, because skipping it could leave an address that is
          // never adjusted.
          throw kernel.section_error(rs, "unsupported relocation type " + std::to_string(type));
      }
      // A field that holds an absolute value does not move with the kernel:
      // one against an absolute symbol, and one against no symbol or an
      // undefined weak one, whose value is 0.
      uint16_t shndx = kernel.symbol_at(symtab, ELF64_R_SYM(r.r_info)).st_shndx;
      if (shndx == SHN_ABS || shndx == SHN_UNDEF) continue;
      // In a linked executable r_offset is a virtual address, not an offset into the patched
      // section.
      uint64_t field = r.r_offset;
      // The whole field must lie in the kernel's initialised data.
      if (field < kernel_virtual_base || field - kernel_virtual_base + width > layout.reloc_limit)
        throw kernel.section_error(rs, "relocated field at " + hex(field) + " lies outside the kernel's initialised data");
      // Only the low 32 bits are kept. kernel_with_lists gets the address back by sign extension:
      // 0x81000010 becomes 0xffffffff81000010.
      list->push_back((uint32_t)field);
    }
  }
  // Without them the lists would be empty and a moved kernel would run with
  // its link-time addresses.
  if (!kept) throw kernel.error("no relocations kept: link the kernel with --emit-relocs");
  // Entries are sorted by address, and duplicates stay.
  std::sort(lists.fields64.begin(), lists.fields64.end());
  std::sort(lists.fields32.begin(), lists.fields32.end());
  return lists;
}

// Appends one zero word, the 64-bit entries, another zero and the 32-bit entries reversed. For
// 64-bit fields A, B and 32-bit fields C, D the words are 0, A, B, 0, D, C. A reader going
// backwards meets C, D, a zero that ends the first list, then B, A and the final zero.
std::vector<uint8_t> kernel_with_lists(const elf_file &kernel, const relocation_lists &lists) {
  std::vector<uint8_t> out = kernel.bytes();
  uint64_t lists_start = out.size();
  auto put = [&out](uint32_t v) {
    // The write address is taken after the resize, which may move the buffer. The lists start
    // right at the end of the kernel file, with no padding.
    out.resize(out.size() + 4);
    store_le<uint32_t>(out.data() + out.size() - 4, v);
  };
  put(0);
  for (uint32_t e : lists.fields64) put(e);
  put(0);
  // Read from the end backwards: the 32-bit entries end the file.
  for (auto it = lists.fields32.rbegin(); it != lists.fields32.rend(); ++it) put(*it);
  uint64_t lists_size = out.size() - lists_start;

  std::vector<Elf64_Phdr> loads;
  std::vector<size_t> index;  // of each in the program header table
  for (size_t i = 0; i < kernel.segments().size(); i++)
    if (kernel.segments()[i].p_type == PT_LOAD) loads.push_back(kernel.segments()[i]), index.push_back(i);
  for (size_t i = 0; i < loads.size(); i++) {
    // The destination is an offset into the buffer that also holds the file, so it can be compared
    // directly with file offsets.
    uint64_t dest = loads[i].p_paddr - kernel_link_base, size = loads[i].p_filesz;
    if (overlaps(dest, size, lists_start, lists_size))
      throw kernel.segment_error(index[i], "its placement would overwrite the relocation lists");
    // Segments are placed in table order, so only later ones still have to be read from their file
    // position. If segment 0 goes to offset 0 with 0x300000 bytes and segment 1 has its data at
    // file offset 0x200000, that data would be lost, and the build stops.
    for (size_t j = i + 1; j < loads.size(); j++)
      if (overlaps(dest, size, loads[j].p_offset, loads[j].p_filesz))
        throw kernel.segment_error(index[i], "its placement would overwrite segment " + std::to_string(index[j]) + ", not yet placed");
  }
  auto check_fields = [&](const std::vector<uint32_t> &entries, uint64_t width) {
    for (uint32_t e : entries) {
      // Sign extension restores the full address, and subtracting the base gives the field's
      // offset in the buffer. Adjusting a field that lay inside the lists would change the entries
      // themselves.
      uint64_t at = (uint64_t)(int64_t)(int32_t)e - kernel_virtual_base;
      if (overlaps(at, width, lists_start, lists_size))
        throw kernel.error("relocated field at " + hex(e) + " would overwrite the relocation lists");
    }
  };
  check_fields(lists.fields64, 8);
  check_fields(lists.fields32, 4);
  // compress_payload stores this size in 32 bits, so a larger buffer would have its size cut
  // short.
  if (out.size() > UINT32_MAX) throw kernel.error("kernel with its relocation lists is larger than 4 GiB");
  return out;
}

std::vector<uint8_t> compress_payload(const std::vector<uint8_t> &data, int level) {
  ZSTD_CCtx *cctx = ZSTD_createCCtx();
  if (!cctx) throw build_error("zstd: out of memory");
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  // A window log of 27 is 128 MiB, which the decompressor must be ready to accept.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 27);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  // The four extra bytes are for the size stored after the frame; the output buffer below leaves
  // them out so that zstd cannot use them.
  std::vector<uint8_t> out(ZSTD_compressBound(data.size()) + 4);
  ZSTD_outBuffer ob{out.data(), out.size() - 4, 0};
  // Given as more input to come, the data do not tell the compressor their
  // size, so the frame keeps the full window and carries no content size.
  ZSTD_inBuffer ib{data.data(), data.size(), 0};
  // The first pass feeds in the input and the second closes the frame. Empty input still goes
  // through both and gives a valid empty frame.
  for (ZSTD_EndDirective mode : {ZSTD_e_continue, ZSTD_e_end}) {
    size_t left;
    do {
      left = ZSTD_compressStream2(cctx, &ob, &ib, mode);
      if (ZSTD_isError(left)) {
        ZSTD_freeCCtx(cctx);
        throw build_error(std::string("zstd: ") + ZSTD_getErrorName(left));
      }
    } while (mode == ZSTD_e_end ? left != 0 : ib.pos < ib.size);
  }
  ZSTD_freeCCtx(cctx);
  out.resize(ob.pos + 4);
  // The uncompressed size follows the frame in little-endian order, since the frame itself does
  // not carry it.
  store_le<uint32_t>(out.data() + ob.pos, (uint32_t)data.size());
  return out;
}

std::string payload_assembly(const std::string &payload_path, uint32_t payload_size, uint32_t decompressed_size,
                             const kernel_layout &layout) {
  std::ostringstream s;
  // .incbin makes the assembler read the payload, so the file must exist at payload_path when this
  // source is assembled. The banner size counts the closing NUL: "abc" gives 4.
  s << "/* Generated by mkbootimage from the kernel file. */\n"
    << "\t.section .payload, \"a\"\n"
    << "\t.globl compressed_payload\n"
    << "compressed_payload:\n"
    << "\t.incbin \"" << quoted(payload_path) << "\"\n\n"
    << "\t.section .rodata.layout, \"a\"\n"
    << "\t.balign 8\n"
    << "\t.globl payload_compressed_size\npayload_compressed_size:\n\t.long " << payload_size << "\n"
    << "\t.globl payload_decompressed_size\npayload_decompressed_size:\n\t.long " << decompressed_size << "\n"
    << "\t.balign 8\n\t.quad 0\n"
    << "\t.globl kernel_footprint\nkernel_footprint:\n\t.quad " << layout.footprint << "\n"
    << "\t.globl kernel_inittext_size\nkernel_inittext_size:\n\t.quad " << layout.inittext_size << "\n"
    << "\t.globl kernel_inittext_offset\nkernel_inittext_offset:\n\t.quad " << layout.inittext_offset << "\n"
    << "\t.globl kernel_text_size\nkernel_text_size:\n\t.quad " << layout.text_size << "\n"
    << "\t.globl reloc_limit\nreloc_limit:\n\t.quad " << layout.reloc_limit << "\n"
    << "\t.globl kernel_banner_size\nkernel_banner_size:\n\t.long " << layout.banner.size() + 1 << "\n"
    << "\t.globl kernel_banner\nkernel_banner:\n\t.byte ";
  // Writing the bytes as numbers avoids any quoting, and unsigned char keeps those above 127 from
  // printing as negative. "abc" becomes 97,98,99,0, followed by a fill of 164 zeros to reach 168
  // bytes.
  for (unsigned char c : layout.banner) s << (unsigned)c << ",";
  s << "0\n";
  // The boot's entropy mixes the banner's first 168 bytes: a shorter banner
  // is padded with zeros so that nothing else is read as part of it.
  if (layout.banner.size() + 1 < BANNER_ENTROPY_BYTES)
    s << "\t.fill " << BANNER_ENTROPY_BYTES - layout.banner.size() - 1 << ", 1, 0\n";
  // This empty section tells the linker that the object does not need an executable stack.
  s << "\n\t.section .note.GNU-stack, \"\", @progbits\n";
  return s.str();
}

}  // namespace tools
