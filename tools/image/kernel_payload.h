// The kernel side of the image build: the kernel file's checks and layout
// values, its relocation lists, and the compressed payload.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "elf_file.h"

namespace tools {

constexpr uint64_t kernel_link_base = 0x1000000;
constexpr uint64_t kernel_virtual_base = 0xffffffff81000000ull;
constexpr uint64_t segment_alignment = 0x200000;

struct kernel_layout {
  uint64_t footprint = 0;        // first byte to the end of the last zero-filled area
  uint64_t text_size = 0;        // text, from the first byte
  uint64_t inittext_offset = 0;  // init text, from the first byte
  uint64_t inittext_size = 0;
  uint64_t reloc_limit = 0;      // end of the initialised data, from the first byte
  std::string banner;            // without its NUL
};

struct relocation_lists {
  std::vector<uint32_t> fields64;  // 64-bit absolute fields
  std::vector<uint32_t> fields32;  // 32-bit sign-extended fields
};

// Checks the kernel file and reads its layout values; throws build_error.
kernel_layout read_kernel_layout(const elf_file &kernel);

// The entries of every absolute field in an allocated section, each the low
// 32 bits of the field's link-time virtual address. Throws when the kernel
// kept no relocations of its allocated sections.
relocation_lists extract_relocations(const elf_file &kernel, const kernel_layout &layout);

// The kernel file with its lists appended: zero, 64-bit entries, zero,
// 32-bit entries (read backwards from the end by the unpacker). Throws when a
// segment move or a relocated field would overwrite the lists or a segment
// not yet moved.
std::vector<uint8_t> kernel_with_lists(const elf_file &kernel, const relocation_lists &lists);

// One zstd frame with a content checksum, no content size and a 128 MiB
// window, followed by the data's size as a u32.
std::vector<uint8_t> compress_payload(const std::vector<uint8_t> &data, int level);

// Assembly that places the payload and the layout constants in the image.
std::string payload_assembly(const std::string &payload_path, uint32_t payload_size, uint32_t decompressed_size,
                             const kernel_layout &layout);

}  // namespace tools
