/*
 * Checks the 64-bit boot entropy value on a simulated processor whose RDRAND, time-stamp counter
 * and 8254 timer answer from scripts. The fixture fixes the hashed input, a banner and a
 * boot_params block that are zero but for one byte, so the hash is a known constant. A test then
 * xors in what the sources should add, folds the result and compares. Counts of RDRAND calls and
 * timer read-backs show which sources were consulted.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include "boot/globals.h"
#include "boot/layout.h"
#include "console_capture.h"
#include "cpu/fake_processor.h"
#include "decompressor/entropy.h"
#include "lib/cpu_features.h"

namespace boot {
namespace {

using host::fake;

constexpr u64 kBase = 1ull << 52;  // the hash of banner word 0 = 1 and all else 0

class Entropy : public ::testing::Test {
 protected:
  void SetUp() override {
    host::reset_fake_processor();
    cpu_capabilities = {};
    // The hashed part of the banner is 21 words of 8 bytes, 168 in all; byte 0 set to 1 makes the
    // first little-endian word 1.
    std::memset(kernel_banner, 0, 168);
    kernel_banner[0] = 1;
    block = {};
    active_boot_params = &block;
    port_io_use_native();
    // Leaf 0 reports 1 as the highest leaf, so the feature bits that processor() puts in leaf 1
    // count as present.
    fake().set_cpuid(0, 0, {1, 0, 0, 0});
  }
  void processor(bool rdrand, bool tsc) {
    fake().set_cpuid(1, 0, {0, 0, rdrand ? 1u << 30 : 0, tsc ? 1u << 4 : 0});
  }
  // Counter 0 answers the read-back with these bytes, in order; the rest read 0xff.
  void timer_bytes(std::deque<u8> bytes) {
    // The shared_ptr lets a non-mutable lambda pop bytes, and copies of the lambda drain the same
    // queue.
    fake().port_in = [q = std::make_shared<std::deque<u8>>(std::move(bytes))](u16 port, u8) -> u32 {
      if (port != 0x40 || q->empty()) return 0xff;
      u8 b = q->front();
      q->pop_front();
      return b;
    };
  }
  unsigned readback_commands() const {
    unsigned n = 0;
    // 0xc2 is the 8254 read-back command that latches both status and count of counter 0.
    for (const auto &a : fake().writes_to(0x43, 0x43)) n += a.value == 0xc2;
    return n;
  }
  boot_params block;
};

TEST_F(Entropy, KnownAnswers) {
  EXPECT_EQ(entropy_fold(1), 0x5d6008cbf3848dd3ull);
  processor(false, true);
  fake().tsc = 0;
  // A counter of 0 adds nothing, so this is the fold of kBase alone. It is the value above rotated
  // right by 12 bits, dd3 moving from the end to the front, as a fold that adds both halves of a
  // 128-bit product gives for 1 << 52.
  EXPECT_EQ(boot_entropy64("Physical"), 0xdd35d6008cbf3848ull);
}

struct source_case {
  friend void PrintTo(const source_case &c, std::ostream *os) { *os << c.name; }
  const char *name;
  bool rdrand, tsc;
  // An empty optional is a failed try, and so is a call after the script has run out.
  std::deque<std::optional<u64>> rdrand_script;
  std::deque<u8> timer;  // status, low, high per read-back
  u64 mixed;             // what the sources add to the hash
  unsigned rdrand_calls;
  unsigned readbacks;
};

class Sources : public Entropy, public ::testing::WithParamInterface<source_case> {};

TEST_P(Sources, PicksWhatTheProcessorOffers) {
  const source_case &c = GetParam();
  processor(c.rdrand, c.tsc);
  fake().rdrand_script = c.rdrand_script;
  fake().tsc = 0x1111000000000000;
  timer_bytes(c.timer);
  EXPECT_EQ(boot_entropy64("Virtual"), entropy_fold(kBase ^ c.mixed));
  EXPECT_EQ(fake().rdrand_calls, c.rdrand_calls);
  EXPECT_EQ(readback_commands(), c.readbacks);
}

constexpr u64 kTsc = 0x1111000000000000;
const std::optional<u64> kFail;

// The timer is the last resort, read when RDRAND yields nothing and there is no TSC; RDRAND is
// given up after ten failures.
INSTANTIATE_TEST_SUITE_P(
    Entropy, Sources,
    ::testing::Values(
        source_case{"rdrand_first_try", true, false, {0xabc}, {0, 0x34, 0x12}, 0xabc, 1, 0},
        source_case{"rdrand_after_failures", true, false, {kFail, kFail, kFail, 0xabc}, {}, 0xabc, 4, 0},
        source_case{"rdrand_and_tsc", true, true, {0xabc}, {}, 0xabc ^ kTsc, 1, 0},
        source_case{"rdrand_fails_ten_tsc_present", true, true, {}, {0, 0x34, 0x12}, kTsc, 10, 0},
        source_case{"rdrand_fails_ten_no_tsc", true, false, {}, {0, 0x34, 0x12}, 0x1234, 10, 1},
        source_case{"tsc_only", false, true, {0xabc}, {0, 0x34, 0x12}, kTsc, 0, 0},
        source_case{"timer_only", false, false, {0xabc}, {0, 0x34, 0x12}, 0x1234, 0, 1},
        // Null count set: the latched count is stale; ask again.
        source_case{"timer_null_count_repeats", false, false, {}, {0x40, 0x99, 0x99, 0x40, 0x88, 0x88, 0x06, 0x78, 0x56}, 0x5678, 0, 3}),
    [](const auto &info) { return std::string(info.param.name); });

// The timer is reached only through the port table (a TDX guest swaps in its
// own operations there), never by direct port instructions.
std::vector<host::port_access> table_trace;
std::deque<u8> table_bytes;

TEST_F(Entropy, TimerReadBackProtocolGoesThroughThePortTable) {
  processor(false, false);
  table_trace.clear();
  // Status 0x40 has the null-count bit set, so the first count is dropped; the second read-back
  // has status 0 and gives 0x1234, low byte first.
  table_bytes = {0x40, 0x11, 0x11, 0x00, 0x34, 0x12};
  port_io_table.read_byte = [](u16 port) -> u8 {
    u8 b = table_bytes.empty() ? 0xff : table_bytes.front();
    if (!table_bytes.empty()) table_bytes.pop_front();
    table_trace.push_back({host::port_access::in, 1, port, b});
    return b;
  };
  port_io_table.write_byte = [](u8 value, u16 port) { table_trace.push_back({host::port_access::out, 1, port, value}); };
  EXPECT_EQ(boot_entropy64("EFI"), entropy_fold(kBase ^ 0x1234));
  std::vector<host::port_access> one_readback = {
      {host::port_access::out, 1, 0x43, 0xc2},
      {host::port_access::in, 1, 0x40, 0x40},
      {host::port_access::in, 1, 0x40, 0x11},
      {host::port_access::in, 1, 0x40, 0x11},
  };
  std::vector<host::port_access> want = one_readback;
  want.insert(want.end(), one_readback.begin(), one_readback.end());
  want[5].value = 0x00, want[6].value = 0x34, want[7].value = 0x12;
  EXPECT_EQ(table_trace, want);
  EXPECT_TRUE(fake().port_trace.empty());
}

TEST_F(Entropy, MissingTimerDoesNotHangTheBoot) {
  processor(false, false);  // every port reads 0xff: null count for ever
  // 0xff has the null-count bit set, so the tries run out and the last count read, 0xffff, is
  // used.
  EXPECT_EQ(boot_entropy64("Physical"), entropy_fold(kBase ^ 0xffff));
  EXPECT_EQ(readback_commands(), I8254_READBACK_TRIES);
}

TEST_F(Entropy, WithoutProcessorInputOnlyTheTimerVaries) {
  processor(false, false);
  timer_bytes({0, 0x34, 0x12, 0, 0x34, 0x12, 0, 0x35, 0x12});
  u64 a = boot_entropy64("Physical");
  EXPECT_EQ(boot_entropy64("Physical"), a);
  EXPECT_EQ(boot_entropy64("Physical"), entropy_fold(kBase ^ 0x1235));
}

TEST_F(Entropy, EveryByteOfBannerAndBlockCounts) {
  processor(false, true);
  u64 plain = boot_entropy64("Physical");
  // The first, an inner and the last byte of the 4096-byte block; each flip is undone so that the
  // offsets are tested apart.
  for (size_t at : {size_t{0}, size_t{0x1f1}, size_t{4095}}) {
    reinterpret_cast<u8 *>(&block)[at] ^= 0x80;
    EXPECT_NE(boot_entropy64("Physical"), plain) << at;
    reinterpret_cast<u8 *>(&block)[at] ^= 0x80;
  }
  kernel_banner[167] ^= 1;
  EXPECT_NE(boot_entropy64("Physical"), plain);
  kernel_banner[167] ^= 1;
  // Only 21 words of the banner count.
  kernel_banner[168] ^= 1;
  EXPECT_EQ(boot_entropy64("Physical"), plain);
}

}  // namespace
}  // namespace boot
