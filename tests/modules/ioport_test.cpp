// The host's I/O port resource tree: what a request may take and what a
// release gives back.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "tavik/ioport.h"
#include "tavik/ioport_tree.h"
#include "tavik/kernel_log.h"

using tavik::host::port_reservation;
using tavik::host::port_reservations;

namespace {

// Each test starts from a tree holding one reservation, 0x300-0x30f named "held", and an empty
// kernel log, so a test can compare the whole reservation list and the exact number of log lines.
struct ioport_tree : ::testing::Test {
  void SetUp() override {
    tavik::host::reset_port_reservations();
    tavik::host::clear_kernel_log();
    ASSERT_NE(request_region(0x300, 0x10, "held"), nullptr);
  }
  void TearDown() override { tavik::host::reset_port_reservations(); }
};

// `n` counts ports, so a granted range ends at start + n - 1; both fields are 64 bits wide so that
// a case can make that sum wrap.
struct request_case {
  const char* what;
  uint64_t start, n;
  bool granted;
};

class ioport_request : public ioport_tree, public ::testing::WithParamInterface<request_case> {};

TEST_P(ioport_request, grants_only_free_ranges_inside_the_port_space) {
  const auto& c = GetParam();
  resource* r = request_region(c.start, c.n, "new");
  EXPECT_EQ(r != nullptr, c.granted) << c.what;
  if (r) {
    EXPECT_EQ(r->start, c.start);
    // The end is inclusive: 4 ports from 0x200 end at 0x203.
    EXPECT_EQ(r->end, c.start + c.n - 1);
    EXPECT_EQ(r->parent, &ioport_resource);
    EXPECT_TRUE(r->flags & IORESOURCE_BUSY);
    EXPECT_EQ(port_reservations().size(), 2u);
  } else {
    // A refused request must leave the tree as SetUp made it, with no partial entry.
    EXPECT_EQ(port_reservations(), (std::vector<port_reservation>{{0x300, 0x30f, "held"}})) << c.what;
  }
}

// The cases sit on the edges: 0x2fc + 4 - 1 is 0x2ff, just below the held range, while 0x2fe
// reaches 0x301 and collides. 0xfffc ends on 0xffff, the last port; 0xfffe would end at 0x10001.
// The last case starts at 2^64 - 2 and its end wraps to 1, so comparing the end alone would not
// catch it.
INSTANTIATE_TEST_SUITE_P(
    cases, ioport_request,
    ::testing::Values(request_case{"free", 0x200, 4, true}, request_case{"ends just below", 0x2fc, 4, true},
                      request_case{"starts just above", 0x310, 4, true},
                      request_case{"overlaps the start", 0x2fe, 4, false},
                      request_case{"overlaps the end", 0x30e, 4, false},
                      request_case{"inside", 0x304, 4, false}, request_case{"around", 0x2f0, 0x40, false},
                      request_case{"last ports", 0xfffc, 4, true},
                      request_case{"runs past the port space", 0xfffe, 4, false},
                      request_case{"above the port space", 0xffffffff, 4, false},
                      request_case{"empty", 0x200, 0, false},
                      request_case{"wraps round 2^64", ~0ull - 1, 4, false}),
    [](const auto& info) {
      std::string name = info.param.what;
      // Test names may hold only letters, digits and underscores; the cast keeps isalnum defined
      // for negative chars.
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(ioport_tree, keeps_reservations_sorted_with_their_own_copy_of_the_name) {
  char name[] = "board";
  ASSERT_NE(request_region(0x100, 8, name), nullptr);
  ASSERT_NE(request_region(0x200, 8, name), nullptr);
  name[0] = 'X';  // the requester's text may change or go away
  EXPECT_EQ(port_reservations(), (std::vector<port_reservation>{
                                     {0x100, 0x107, "board"}, {0x200, 0x207, "board"}, {0x300, 0x30f, "held"}}));
}

TEST_F(ioport_tree, release_frees_exactly_a_requested_range_and_warns_about_any_other) {
  ASSERT_NE(request_region(0x200, 4, "a"), nullptr);
  release_region(0x300, 8);     // part of a range
  release_region(0x204, 4);     // nothing there
  release_region(0x200, 4);
  EXPECT_EQ(port_reservations(), (std::vector<port_reservation>{{0x300, 0x30f, "held"}}));
  auto& log = tavik::host::kernel_log();
  // Two lines exactly: the matching release of 0x200 logs nothing.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].text, "Trying to free nonexistent resource <0x300-0x307>");
  EXPECT_EQ(log[1].text, "Trying to free nonexistent resource <0x204-0x207>");
  EXPECT_NE(request_region(0x200, 4, "again"), nullptr) << "a released range can be requested again";
}

}  // namespace
