/*
 * Builds a runnable kernel inside one buffer at output. unpack_kernel decompresses the ELF image
 * there, keeps copies of its headers outside the buffer, and has place_segments move the LOAD
 * segments to their final offsets. apply_relocations comes last because its entries name fields at
 * those final places. Scratch memory comes from the bump heap. Decompression failures go to report
 * and return -1, while a malformed ELF file or relocation stops in boot_fatal.
 */
#include "decompressor/unpack.h"

#include "boot/layout.h"
#include "boot/little_endian.h"
#include "decompressor/bump_heap.h"
#include "decompressor/zstd_decoder.h"
#include "lib/console.h"
#include "lib/lib.h"

namespace boot {
namespace {

constexpr u64 elf_header_bytes = 64;
constexpr u64 program_header_bytes = 56;
constexpr u32 pt_load = 1;
constexpr u64 segment_alignment_mask = 0x1fffff;
constexpr u64 zstd_largest_size = ~u64{0} - 119;  // larger results are errors

// The field an entry names: its link-time virtual address, sign-extended from
// the entry's 32 bits, measured from the virtual base and added to output.
u8 *relocated_field(u64 output, u32 entry, const char *outside) {
  u64 address = output + (u64)(s64)(s32)entry - kernel_virtual_base;
  // An entry below the virtual base lands under output or wraps far above it; the two tests catch
  // both.
  if (address < output || address > output + reloc_limit) boot_fatal(outside);
  return (u8 *)address;
}

void place_segments(u64 output, const u8 *headers, u16 count) {
  for (u16 i = 0; i < count; i++) {
    const u8 *ph = headers + i * program_header_bytes;
    if (load_le<u32>(ph) != pt_load) continue;
    if (load_le<u64>(ph + 0x30) & segment_alignment_mask)
      boot_fatal("Alignment of LOAD segment isn't multiple of 2MB");
    u64 offset = load_le<u64>(ph + 8), paddr = load_le<u64>(ph + 0x18), filesz = load_le<u64>(ph + 0x20);
    // Source and destination lie in the same buffer and may overlap, hence memmove. A segment at
    // file offset 0x200000 whose physical address is kernel_link_base moves down to output itself.
    memmove((void *)(output + paddr - kernel_link_base), (const void *)(output + offset), filesz);
  }
}

// Both lists are read backwards from the image's last four bytes: 32-bit fields up to a zero
// entry, then 64-bit fields up to another. With a delta of 0x1000000, a 32-bit field holding
// 0x81000010 becomes 0x82000010.
void apply_relocations(u64 output, u64 delta) {
  const u8 *entry = (const u8 *)(output + payload_decompressed_size - 4);
  for (u32 e; (e = load_le<u32>(entry)) != 0; entry -= 4) {
    u8 *field = relocated_field(output, e, "32-bit relocation outside of kernel!\n");
    store_le<u32>(field, load_le<u32>(field) + (u32)delta);
  }
  // Steps over the zero that ended the first list; otherwise the second loop would stop at once.
  entry -= 4;
  for (u32 e; (e = load_le<u32>(entry)) != 0; entry -= 4) {
    u8 *field = relocated_field(output, e, "64-bit relocation outside of kernel!\n");
    store_le<u64>(field, load_le<u64>(field) + delta);
  }
}

}  // namespace

int report_zstd_error(u64 result, error_callback report) {
  if (result <= zstd_largest_size) return 0;
  // zstd returns an error as its negated code, so a result of 2^64 - 20 selects case 20.
  switch (-result) {
    case 10:
      report("Input is not in the ZSTD format (wrong magic bytes)");
      break;
    case 64:
      report("ZSTD decompressor ran out of memory");
      break;
    case 20:
    case 22:
    case 70:
      report("ZSTD-compressed data is corrupt");
      break;
    default:
      report("ZSTD-compressed data is probably corrupt");
      break;
  }
  return -1;
}

s64 unpack_kernel(u64 output, u64 virtual_offset, error_callback report) {
  if (!bump_heap_start) {
    bump_heap_start = (u64)boot_heap_area;
    bump_heap_end = bump_heap_start + boot_heap_size;
  }
  u64 capacity = payload_decompressed_size;

  void *workspace = bump_heap_alloc(zstd_workspace_size);
  if (!workspace) {
    report("Out of memory while allocating zstd_dctx");
    return -1;
  }
  ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(workspace, zstd_workspace_size);
  if (!dctx) {
    report("Out of memory while allocating zstd_dctx");
    bump_heap_release(workspace);
    return -1;
  }
  // The decoder takes bytes after a frame for another frame, so it is given the first frame's
  // exact length.
  u64 frame = ZSTD_findFrameCompressedSize(compressed_payload, payload_compressed_size);
  if (report_zstd_error(frame, report)) {
    bump_heap_release(workspace);
    return -1;
  }
  u64 written = ZSTD_decompressDCtx(dctx, (void *)output, capacity, compressed_payload, frame);
  if (report_zstd_error(written, report)) {
    bump_heap_release(workspace);
    return -1;
  }
  bump_heap_release(workspace);
  // A short frame would leave the relocation lists to be read from bytes
  // that were never written.
  if (written < capacity) {
    report("ZSTD-compressed data is corrupt");
    return -1;
  }

  // The segment moves may overwrite the ELF header and the program headers.
  u8 header[elf_header_bytes];
  for (u64 i = 0; i < elf_header_bytes; i++) header[i] = ((const u8 *)output)[i];
  if (load_le<u32>(header) != 0x464c457f) boot_fatal("Kernel is not a valid ELF file");

  u16 count = load_le<u16>(header + 0x38);
  // The 16-bit count keeps the product within s32: 65535 * 56 is 3669960.
  u8 *headers = (u8 *)bump_heap_alloc((s32)(count * program_header_bytes));
  if (!headers) boot_fatal("Failed to allocate space for phdrs");
  memmove(headers, (const void *)(output + load_le<u64>(header + 0x20)), count * program_header_bytes);
  place_segments(output, headers, count);
  bump_heap_release(headers);

  s64 result = (s64)(load_le<u64>(header + 0x18) - kernel_link_base);
  u64 delta = virtual_offset - kernel_link_base;
  if (delta) apply_relocations(output, delta);
  return result;
}

}  // namespace boot
