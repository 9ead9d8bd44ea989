// Runs unpack_kernel on the host: a kernel file (with relocation lists)
// compressed by the image build's own compressor, and an output buffer.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/layout.h"
#include "cpu/fake_processor.h"
#include "decompressor/bump_heap.h"
#include "decompressor/unpack.h"
#include "elf_fixture.h"
#include "fatal_stop.h"
#include "kernel_payload.h"

namespace unpack_test {

using boot::u32;
using boot::u64;
using boot::u8;

inline std::vector<std::string> reported;
inline void record(const char *message) { reported.push_back(message); }

// The entry naming the field at output + offset.
inline u32 entry_at(u64 offset) { return (u32)(0xffffffff81000000ull + offset); }

// The file followed by its lists as the unpacker reads them.
inline std::vector<u8> with_lists(std::vector<u8> file, const std::vector<u32> &fields64,
                                  const std::vector<u32> &fields32) {
  auto put = [&file](u32 v) {
    for (int i = 0; i < 4; i++) file.push_back((u8)(v >> (8 * i)));
  };
  put(0);
  for (u32 e : fields64) put(e);
  put(0);
  for (auto it = fields32.rbegin(); it != fields32.rend(); ++it) put(*it);
  return file;
}

struct UnpackFixture : ::testing::Test {
  std::vector<u8> payload;
  std::vector<u8> kernel_file;
  alignas(4096) static inline u8 output[1 << 21];

  void SetUp() override {
    boot::host::reset_fake_processor();
    reported.clear();
    boot::bump_heap_start = boot::bump_heap_end = boot::bump_heap_next = 0;
    boot::bump_heap_live = 0;
    memset(output, 0, sizeof output);
  }

  void load(std::vector<u8> file, u64 reloc_limit = 0x10000) {
    kernel_file = std::move(file);
    payload = tools::compress_payload(kernel_file, 3);
    boot::compressed_payload = payload.data();
    boot::payload_compressed_size = (u32)payload.size();
    boot::payload_decompressed_size = (u32)kernel_file.size();
    boot::reloc_limit = reloc_limit;
  }

  boot::s64 unpack(u64 virtual_offset = 0x1000000) {
    return boot::unpack_kernel((u64)output, virtual_offset, record);
  }

  // The message of the fatal stop unpack_kernel ends in, or "" when none.
  std::string fatal_of(u64 virtual_offset) {
    return boot::test::fatal_stop_message([&] { unpack(virtual_offset); }).value_or("");
  }

  template <typename T>
  T at(u64 offset) const {
    T v;
    memcpy(&v, output + offset, sizeof v);
    return v;
  }
};

template <typename T>
std::vector<u8> bytes_of(std::initializer_list<T> values) {
  std::vector<u8> b;
  for (T v : values)
    for (unsigned i = 0; i < sizeof(T); i++) b.push_back((u8)((u64)v >> (8 * i)));
  return b;
}

}  // namespace unpack_test
