#include "kernel_payload.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace tools {
namespace {

constexpr size_t BANNER_ENTROPY_BYTES = 168;

uint64_t symbol_offset(const elf_file &kernel, const char *name, uint64_t text) {
  uint64_t value = kernel.required_symbol(name).st_value;
  if (value < text) throw build_error(kernel.path() + ": " + name + " lies below _text");
  return value - text;
}

bool overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
  return a_size && b_size && a < b + b_size && b < a + a_size;
}

}  // namespace

kernel_layout read_kernel_layout(const elf_file &kernel) {
  const auto &eh = kernel.header();
  if (eh.e_type != ET_EXEC) throw build_error(kernel.path() + ": not an executable ELF file");
  uint64_t end = 0;
  bool any = false;
  for (const auto &ph : kernel.segments()) {
    if (ph.p_type != PT_LOAD) continue;
    any = true;
    if (ph.p_align % segment_alignment)
      throw build_error(kernel.path() + ": a loadable segment is not 2 MiB aligned (p_align " +
                        std::to_string(ph.p_align) + ")");
    if (ph.p_paddr < kernel_link_base) throw build_error(kernel.path() + ": a loadable segment lies below 16 MiB");
    if (ph.p_offset + ph.p_filesz > kernel.bytes().size())
      throw build_error(kernel.path() + ": a loadable segment lies outside the file");
    end = std::max(end, ph.p_paddr + ph.p_memsz);
  }
  if (!any) throw build_error(kernel.path() + ": no loadable segment");
  kernel_layout layout;
  uint64_t text = kernel.required_symbol("_text").st_value;
  if (text != kernel_virtual_base) throw build_error(kernel.path() + ": _text is not at the kernel's virtual base");
  layout.footprint = end - kernel_link_base;
  layout.text_size = symbol_offset(kernel, "_etext", text);
  layout.inittext_offset = symbol_offset(kernel, "_sinittext", text);
  layout.inittext_size = symbol_offset(kernel, "_einittext", text) - layout.inittext_offset;
  layout.reloc_limit = symbol_offset(kernel, "_edata", text);
  layout.banner = kernel.symbol_text("tavik_banner");
  return layout;
}

relocation_lists extract_relocations(const elf_file &kernel, const kernel_layout &layout) {
  relocation_lists lists;
  const auto &sections = kernel.sections();
  bool kept = false;
  for (const auto &rs : sections) {
    if (rs.sh_type == SHT_REL) throw build_error(kernel.path() + ": REL relocations are not supported");
    if (rs.sh_type != SHT_RELA) continue;
    if (rs.sh_info >= sections.size() || rs.sh_link >= sections.size())
      throw build_error(kernel.path() + ": bad relocation section");
    // Relocations of what is not loaded (debug information) do not move.
    if (!(sections[rs.sh_info].sh_flags & SHF_ALLOC)) continue;
    kept = true;
    const Elf64_Shdr &symtab = sections[rs.sh_link];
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
          throw build_error(kernel.path() + ": unsupported relocation type " + std::to_string(type));
      }
      // A field that holds an absolute value does not move with the kernel:
      // one against an absolute symbol, and one against no symbol or an
      // undefined weak one, whose value is 0.
      uint16_t shndx = kernel.symbol_at(symtab, ELF64_R_SYM(r.r_info)).st_shndx;
      if (shndx == SHN_ABS || shndx == SHN_UNDEF) continue;
      uint64_t field = r.r_offset;
      // The whole field must lie in the kernel's initialised data.
      if (field < kernel_virtual_base || field - kernel_virtual_base + width > layout.reloc_limit) {
        std::ostringstream msg;
        msg << kernel.path() << ": relocated field at 0x" << std::hex << field << " lies outside the kernel";
        throw build_error(msg.str());
      }
      list->push_back((uint32_t)field);
    }
  }
  // Without them the lists would be empty and a moved kernel would run with
  // its link-time addresses.
  if (!kept) throw build_error(kernel.path() + ": no relocations kept: link the kernel with --emit-relocs");
  std::sort(lists.fields64.begin(), lists.fields64.end());
  std::sort(lists.fields32.begin(), lists.fields32.end());
  return lists;
}

std::vector<uint8_t> kernel_with_lists(const elf_file &kernel, const relocation_lists &lists) {
  std::vector<uint8_t> out = kernel.bytes();
  uint64_t lists_start = out.size();
  auto put = [&out](uint32_t v) {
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
  for (const auto &ph : kernel.segments())
    if (ph.p_type == PT_LOAD) loads.push_back(ph);
  for (size_t i = 0; i < loads.size(); i++) {
    uint64_t dest = loads[i].p_paddr - kernel_link_base, size = loads[i].p_filesz;
    if (overlaps(dest, size, lists_start, lists_size))
      throw build_error(kernel.path() + ": a segment's placement would overwrite the relocation lists");
    for (size_t j = i + 1; j < loads.size(); j++)
      if (overlaps(dest, size, loads[j].p_offset, loads[j].p_filesz))
        throw build_error(kernel.path() + ": a segment's placement would overwrite a segment not yet placed");
  }
  auto check_fields = [&](const std::vector<uint32_t> &entries, uint64_t width) {
    for (uint32_t e : entries) {
      uint64_t at = (uint64_t)(int64_t)(int32_t)e - kernel_virtual_base;
      if (overlaps(at, width, lists_start, lists_size))
        throw build_error(kernel.path() + ": a relocated field would overwrite the relocation lists");
    }
  };
  check_fields(lists.fields64, 8);
  check_fields(lists.fields32, 4);
  if (out.size() > UINT32_MAX) throw build_error(kernel.path() + ": kernel too large");
  return out;
}

std::vector<uint8_t> compress_payload(const std::vector<uint8_t> &data, int level) {
  ZSTD_CCtx *cctx = ZSTD_createCCtx();
  if (!cctx) throw build_error("zstd: out of memory");
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 27);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::vector<uint8_t> out(ZSTD_compressBound(data.size()) + 4);
  ZSTD_outBuffer ob{out.data(), out.size() - 4, 0};
  // Given as more input to come, the data do not tell the compressor their
  // size, so the frame keeps the full window and carries no content size.
  ZSTD_inBuffer ib{data.data(), data.size(), 0};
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
  store_le<uint32_t>(out.data() + ob.pos, (uint32_t)data.size());
  return out;
}

std::string payload_assembly(const std::string &payload_path, uint32_t payload_size, uint32_t decompressed_size,
                             const kernel_layout &layout) {
  std::ostringstream s;
  s << "/* Generated by mkbootimage from the kernel file. */\n"
    << "\t.section .payload, \"a\"\n"
    << "\t.globl compressed_payload\n"
    << "compressed_payload:\n"
    << "\t.incbin \"" << payload_path << "\"\n\n"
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
  for (unsigned char c : layout.banner) s << (unsigned)c << ",";
  s << "0\n";
  // The boot's entropy mixes the banner's first 168 bytes: a shorter banner
  // is padded with zeros so that nothing else is read as part of it.
  if (layout.banner.size() + 1 < BANNER_ENTROPY_BYTES)
    s << "\t.fill " << BANNER_ENTROPY_BYTES - layout.banner.size() - 1 << ", 1, 0\n";
  s << "\n\t.section .note.GNU-stack, \"\", @progbits\n";
  return s.str();
}

}  // namespace tools
