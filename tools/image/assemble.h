// Assembling the boot image file: boot sector with DOS and PE headers, the
// setup program with its header, and the protected-mode image.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "elf_file.h"

namespace tools {

constexpr uint32_t setup_sectors = 0x27;
constexpr uint32_t pm_image_offset = (setup_sectors + 1) * 512;  // 0x5000

struct image_facts {
  uint32_t payload_offset, payload_length, frame_size, decompressed_size, in_place_margin;
  uint64_t unpack_size, image_extent, image_copy_bytes, continuation_offset;
  uint32_t data_start, data_file_size;  // .data from _head, and its file part
  uint32_t pe_entry, pe_entry_32, handover_offset, kernel_info_offset;
  uint32_t init_size;
};

// Reads the linked protected-mode image; throws build_error when it carries
// dynamic relocations or its layout breaks a rule of the file format.
image_facts read_image(const elf_file &image);

// init_size: room for the kernel below the running copy's continuation, and
// for in-place decompression (the output must not reach unread input).
uint32_t compute_init_size(const image_facts &f);

// Throws unless the setup program's bytes fit its sectors, leave the ranges
// this tool writes (the setup header, the compatibility record, the release
// string) zero, and carry its 32-bit signature.
void check_setup(const std::string &path, const std::vector<uint8_t> &setup);

// The kernel's release text for the header; throws when it is missing,
// empty or too long.
std::string kernel_release(const elf_file &kernel);

// The whole file. setup holds the bytes from file offset 0x200 on (at most
// up to the protected-mode image); release is the text at 0x4500.
std::vector<uint8_t> assemble_image(const elf_file &image, const image_facts &facts,
                                    const std::vector<uint8_t> &setup, const std::string &release);

}  // namespace tools
