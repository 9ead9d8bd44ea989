// The pieces of a module file around its ELF part: the appended signature
// block with its trailer and magic text, and the module-information texts.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavik/elf_image.h"

namespace tavik::module_file {

inline constexpr std::string_view vermagic = "7.1.1-zel-tyg+ SMP preempt mod_unload modversions ";
inline constexpr std::string_view signature_magic = "~Module signature appended~\n";
inline constexpr size_t trailer_size = 12;
inline constexpr uint8_t key_id_pkcs7 = 2;

struct signed_file {
  std::span<const uint8_t> elf;        // what the signature covers
  std::span<const uint8_t> signature;  // DER PKCS#7 SignedData
};

// Splits a file into ELF part and signature; nullopt (with a reason) when the
// magic or the trailer is missing or inconsistent.
std::optional<signed_file> split(std::span<const uint8_t> file, std::string* error = nullptr);

// Appends block, trailer and magic to an ELF part.
void append_signature(std::vector<uint8_t>& elf, std::span<const uint8_t> block);

// The NUL-separated key=value texts of .modinfo, in file order.
std::vector<std::pair<std::string_view, std::string_view>> modinfo(const elf::image& img);

// Export name -> CRC as the module's __kcrctab records them (named by the
// local __crc_ symbols of the export macros).
std::map<std::string, uint32_t, std::less<>> export_crcs(const elf::image& img);

}  // namespace tavik::module_file
