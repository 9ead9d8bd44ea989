// Small ACPI tables (RSDP, RSDT/XSDT, SRAT) built byte for byte in fake
// physical memory, with valid checksums unless a test breaks them.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "phys_arena.h"

namespace boot::test {

// Builds ACPI tables from the inside out: subtables form an SRAT body, make_table puts a 36-byte
// header before it, and install_srat places each table in the arena before the one that points to
// it. Lengths are written before checksums, which cover them. A checksum is the negated byte sum
// modulo 256, taken with its own byte zeroed, so the range then sums to zero: a sum of 0x1f0
// leaves 0xf0 and stores 0x10.
inline void acpi_checksum(uint8_t *p, size_t len, size_t at) {
  p[at] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < len; i++) sum += p[i];
  p[at] = (uint8_t)-sum;
}

inline std::vector<uint8_t> make_rsdp(uint8_t revision, uint32_t rsdt, uint64_t xsdt) {
  std::vector<uint8_t> r(36, 0);
  std::memcpy(r.data(), "RSD PTR ", 8);
  r[15] = revision;
  std::memcpy(&r[16], &rsdt, 4);
  uint32_t len = 36;
  std::memcpy(&r[20], &len, 4);
  std::memcpy(&r[24], &xsdt, 8);
  acpi_checksum(r.data(), 20, 8);
  // Covers all 36 bytes, including the first checksum at byte 8, so it has to come second.
  acpi_checksum(r.data(), 36, 32);
  return r;
}

inline std::vector<uint8_t> make_table(const char *sig, const std::vector<uint8_t> &body) {
  std::vector<uint8_t> t(36, 0);
  std::memcpy(t.data(), sig, 4);
  t.insert(t.end(), body.begin(), body.end());
  // The length counts the header too: an 8-byte body gives 44.
  uint32_t len = (uint32_t)t.size();
  std::memcpy(&t[4], &len, 4);
  acpi_checksum(t.data(), t.size(), 9);
  return t;
}

template <class T>
inline void append(std::vector<uint8_t> &v, T value) {
  const uint8_t *p = (const uint8_t *)&value;
  v.insert(v.end(), p, p + sizeof(T));
}

inline std::vector<uint8_t> make_root(bool xsdt, const std::vector<uint64_t> &entries) {
  std::vector<uint8_t> body;
  // RSDT entries are 32 bits wide, so an address above 4 GiB loses its high half.
  for (uint64_t e : entries) xsdt ? append<uint64_t>(body, e) : append<uint32_t>(body, (uint32_t)e);
  return make_table(xsdt ? "XSDT" : "RSDT", body);
}

struct srat_memory {
  uint64_t base, length;
  bool hot_pluggable;
};

inline std::vector<uint8_t> srat_memory_entry(const srat_memory &m, uint8_t length = 40) {
  // At least 40 bytes are allocated so the field writes below stay in bounds; the resize then cuts
  // a shorter entry, so a length of 20 drops the flags at byte 28.
  std::vector<uint8_t> s(length < 40 ? 40 : length, 0);
  s[0] = 1;
  s[1] = length;
  std::memcpy(&s[8], &m.base, 8);
  std::memcpy(&s[16], &m.length, 8);
  uint32_t flags = 1u | (m.hot_pluggable ? 2u : 0u);  // enabled, hot-pluggable
  std::memcpy(&s[28], &flags, 4);
  s.resize(length);
  return s;
}

inline std::vector<uint8_t> srat_processor_entry() {
  std::vector<uint8_t> s(16, 0);
  s[0] = 0;
  s[1] = 16;
  return s;
}

// SRAT from its subtables (12 reserved bytes after the header).
inline std::vector<uint8_t> make_srat(const std::vector<std::vector<uint8_t>> &subtables) {
  std::vector<uint8_t> body(12, 0);
  body[0] = 1;
  for (const auto &s : subtables) body.insert(body.end(), s.begin(), s.end());
  return make_table("SRAT", body);
}

// Two ranges give 36 + 12 + 2 * 40 = 128 bytes.
inline std::vector<uint8_t> make_srat(const std::vector<srat_memory> &ranges) {
  std::vector<std::vector<uint8_t>> subs;
  for (const auto &m : ranges) subs.push_back(srat_memory_entry(m));
  return make_srat(subs);
}

// RSDP (revision 2) -> XSDT -> SRAT, all in the arena; returns the RSDP.
inline uint64_t install_srat(phys_arena &mem, const std::vector<uint8_t> &srat) {
  uint64_t s = mem.put(srat.data(), srat.size());
  auto xsdt = make_root(true, {s});
  uint64_t x = mem.put(xsdt.data(), xsdt.size());
  auto rsdp = make_rsdp(2, 0, x);
  return mem.put(rsdp.data(), rsdp.size());
}

}  // namespace boot::test
