/*
 * Takes a module file apart from its end, and builds one in the same order: ELF part, signature
 * block, 12-byte trailer, magic text. split returns views into the caller's bytes, which must
 * outlive the result, and it accepts what append_signature writes for a non-empty block. modinfo
 * and export_crcs read an opened image instead; the texts from modinfo point into that image's
 * section bytes, while export_crcs copies its names.
 */
#include "tavik/module_file.h"

#include <cstring>

namespace tavik::module_file {

std::optional<signed_file> split(std::span<const uint8_t> file, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<signed_file> {
    if (error) *error = why;
    return std::nullopt;
  };
  const size_t tail = signature_magic.size() + trailer_size;
  if (file.size() < tail) return fail("file too short for a signature");
  if (std::memcmp(file.data() + file.size() - signature_magic.size(), signature_magic.data(),
                  signature_magic.size()) != 0)
    return fail("no module signature");
  const uint8_t* t = file.data() + file.size() - tail;
  if (t[0] != 0 || t[1] != 0 || t[2] != key_id_pkcs7 || t[3] != 0 || t[4] != 0 || t[5] || t[6] || t[7])
    return fail("unsupported signature trailer");
  // The length is stored high byte first: the bytes 0, 0, 1, 2 mean 258.
  uint32_t len = uint32_t(t[8]) << 24 | uint32_t(t[9]) << 16 | uint32_t(t[10]) << 8 | t[11];
  if (len == 0 || len > file.size() - tail) return fail("signature length outside the file");
  size_t elf_size = file.size() - tail - len;
  return signed_file{file.first(elf_size), file.subspan(elf_size, len)};
}

void append_signature(std::vector<uint8_t>& elf, std::span<const uint8_t> block) {
  elf.insert(elf.end(), block.begin(), block.end());
  uint32_t len = static_cast<uint32_t>(block.size());
  uint8_t trailer[trailer_size] = {0, 0, key_id_pkcs7, 0, 0, 0, 0, 0, uint8_t(len >> 24), uint8_t(len >> 16),
                                   uint8_t(len >> 8), uint8_t(len)};
  elf.insert(elf.end(), trailer, trailer + trailer_size);
  elf.insert(elf.end(), signature_magic.begin(), signature_magic.end());
}

std::vector<std::pair<std::string_view, std::string_view>> modinfo(const elf::image& img) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  auto* s = img.find(".modinfo");
  if (!s) return out;
  std::string_view all(reinterpret_cast<const char*>(s->bytes.data()), s->bytes.size());
  while (!all.empty()) {
    size_t nul = all.find('\0');
    std::string_view text = all.substr(0, nul);
    // A last text without its NUL is still taken, and ends the loop.
    all.remove_prefix(nul == std::string_view::npos ? all.size() : nul + 1);
    if (text.empty()) continue;
    size_t eq = text.find('=');
    // Only the first '=' splits, so "parm=a=b" becomes "parm" and "a=b".
    if (eq == std::string_view::npos) out.emplace_back(text, std::string_view());
    else out.emplace_back(text.substr(0, eq), text.substr(eq + 1));
  }
  return out;
}

std::map<std::string, uint32_t, std::less<>> export_crcs(const elf::image& img) {
  std::map<std::string, uint32_t, std::less<>> out;
  auto* tab = img.find("__kcrctab");
  if (!tab) return out;
  for (auto& s : img.symbols()) {
    if (s.name.rfind("__crc_", 0) != 0 || s.entry->st_shndx != tab->index) continue;
    uint64_t off = s.entry->st_value;
    // Subtracting after the first test keeps a huge symbol value from wrapping: in an 8-byte table
    // offset 4 passes and offset 5 is skipped.
    if (off > tab->bytes.size() || tab->bytes.size() - off < 4) continue;
    uint32_t crc;
    std::memcpy(&crc, tab->bytes.data() + off, 4);
    out.emplace(s.name.substr(6), crc);
  }
  return out;
}

}  // namespace tavik::module_file
