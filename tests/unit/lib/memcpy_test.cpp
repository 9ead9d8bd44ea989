// memcpy: copies of every length, alignment and overlap, and the report of a
// copy whose destination overlaps its source from above.
#include <cstring>

#include "console_fixture.h"
#include "copy_sweep.h"
#include "lib/lib.h"

namespace {

using namespace console_test;

using memcpy_test = console_fixture;

// Neighbouring bytes step by 7 (3, 10, 17, ...), and since 7 is odd no value repeats within 256
// bytes, so a misplaced byte shows.
std::vector<boot::u8> pattern(size_t n) {
  std::vector<boot::u8> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<boot::u8>(i * 7 + 3);
  return v;
}

const std::string report = "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n";

// std::memmove serves as the reference because std::memcpy has no defined result on the
// overlapping copies in the sweep.
TEST_F(memcpy_test, copies_like_memmove_at_every_length_alignment_and_overlap_and_reports_only_upward_overlap) {
  auto &u = serial_on();
  copy_sweep::for_each_copy([&u](copy_sweep::copy c) {
    auto ours = copy_sweep::pattern(static_cast<unsigned>(c.n)), theirs = ours;
    // Emptied for each copy, or an earlier report would be taken for this one's.
    u.sent.clear();
    void *r = boot::memcpy(ours.data() + c.dst, ours.data() + c.src, c.n);
    std::memmove(theirs.data() + c.dst, theirs.data() + c.src, c.n);
    ASSERT_EQ(r, ours.data() + c.dst);
    ASSERT_EQ(ours, theirs) << "n " << c.n << " dst " << c.dst << " src " << c.src;
    ASSERT_EQ(u.sent, c.overlaps_from_above() ? report : "") << "n " << c.n << " dst " << c.dst << " src " << c.src;
  });
}

// Each copy is 8 bytes long, which sets the boundary: 7 bytes up still shares one byte with the
// source and is reported, 8 bytes up shares none.
TEST_F(memcpy_test, the_cases_that_matter_by_name) {
  auto &u = serial_on();
  struct {
    const char *name;
    int dst, src;
    bool reported;
  } cases[] = {
      {"one byte up, overlapping", 1, 0, true},
      {"one byte down, overlapping", 0, 1, false},
      {"adjacent above", 8, 0, false},
      {"seven bytes up", 7, 0, true},
      {"onto itself", 0, 0, false},
  };
  for (const auto &c : cases) {
    auto ours = pattern(32), theirs = ours;
    u.sent.clear();
    boot::memcpy(ours.data() + c.dst, ours.data() + c.src, 8);
    std::memmove(theirs.data() + c.dst, theirs.data() + c.src, 8);
    EXPECT_EQ(ours, theirs) << c.name;
    EXPECT_EQ(u.sent, c.reported ? report : "") << c.name;
  }
}

// The copy overlaps upward by seven bytes, a case for the report, but serial_on() is not called:
// the bytes must still arrive right, with no port access traced.
TEST_F(memcpy_test, the_report_is_silent_without_a_console) {
  auto ours = pattern(16), theirs = ours;
  boot::memcpy(ours.data() + 1, ours.data(), 8);
  std::memmove(theirs.data() + 1, theirs.data(), 8);
  EXPECT_EQ(ours, theirs);
  EXPECT_TRUE(boot::host::fake().port_trace.empty());
}

}  // namespace
