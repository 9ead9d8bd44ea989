// The bridge itself: what the guest refuses, how it holds the card's edges
// at the PIC until the host acknowledges them, and what the host does with a
// machine that misbehaves (a stand-in for QEMU speaks the protocol wrongly).
// Every failure is reported with a reason, bounded in time, and final.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "8390.h"
#include "qemu_bridge/qemu_machine.h"
#include "qemu_bridge/remote_chip.h"
#include "tavik/interrupt.h"
#include "tavik/irq_lines.h"

namespace tavik::bridge {
namespace {

constexpr uint16_t base = 0x300;

uint8_t in8(qemu_machine& m, uint16_t port) {
  uint8_t v = 0;
  m.in(port, 1, &v, 1);
  return v;
}
void out8(qemu_machine& m, uint16_t port, uint8_t v) { m.out(port, 1, &v, 1); }

// Starts the stand-in QEMU in one of its misbehaving modes.
bool start_stand_in(qemu_machine& m, const machine_options& o, const char* mode) {
  setenv("FAKE_QEMU_MODE", mode, 1);
  bool started = m.start(o);
  unsetenv("FAKE_QEMU_MODE");
  return started;
}

TEST(bridge_guest, refuses_what_is_not_the_card_and_says_why) {
  struct {
    const char* what;
    uint16_t port;
    unsigned width, count;
    bool write;
    const char* error;
  } cases[] = {
      {"a read of the first serial port", 0x3f8, 1, 1, false, "refused a request (reason 0x4)"},
      {"a write to the PIC's mask", 0x21, 1, 1, true, "refused a request (reason 0x4)"},
      {"a word that reaches past the card", base + 0x1f, 2, 1, false, "refused a request (reason 0x4)"},
      {"three bytes at once", base + 0x10, 3, 1, false, "refused a request (reason 0x2)"},
      {"more than one request carries", base + 0x10, 2, 4097, false, "more than the bridge carries"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    qemu_machine m;
    ASSERT_TRUE(m.start({})) << m.error();
    std::vector<uint8_t> data(size_t{c.width} * c.count, 0x5a);
    if (c.write) m.out(c.port, c.width, data.data(), c.count);
    else m.in(c.port, c.width, data.data(), c.count);
    EXPECT_TRUE(m.broken());
    EXPECT_NE(m.error().find(c.error), std::string::npos) << m.error();
    if (!c.write) { EXPECT_EQ(data, std::vector<uint8_t>(data.size(), 0xff)) << "all ones, as from no card"; }
    EXPECT_EQ(in8(m, base + EN0_ISR), 0xff) << "the bridge stays broken";
  }
}

// The card's line rises when a remote read ends with remote-DMA-complete
// unmasked; acknowledging the cause lowers it again.
void raise_line(qemu_machine& m) {
  out8(m, base + EN0_RCNTLO, 1);
  out8(m, base + EN0_RCNTHI, 0);
  out8(m, base + EN0_RSARLO, 0);
  out8(m, base + EN0_RSARHI, 0);
  out8(m, base + E8390_CMD, E8390_RREAD | E8390_STOP);
  in8(m, base + 0x10);
}

TEST(bridge_guest, holds_further_edges_at_the_pic_until_the_host_acknowledges) {
  qemu_machine m;
  ASSERT_TRUE(m.start({})) << m.error();
  out8(m, base + E8390_CMD, E8390_NODMA | E8390_STOP);
  out8(m, base + EN0_DCFG, 0x48);
  out8(m, base + EN0_ISR, 0xff);
  out8(m, base + EN0_IMR, ENISR_RDC);
  raise_line(m);
  m.sync();
  EXPECT_EQ(m.take_edges(), 1u);
  // Down and up again while the first edge is in service: the PIC keeps it.
  out8(m, base + EN0_ISR, ENISR_RDC);
  raise_line(m);
  m.sync();
  EXPECT_EQ(m.take_edges(), 0u);
  m.eoi();
  m.sync();
  EXPECT_EQ(m.take_edges(), 1u) << "reported once the host acknowledged the first";
  // A line that stays up is one edge, however long.
  m.eoi();
  raise_line(m);
  m.sync();
  EXPECT_EQ(m.take_edges(), 0u);
  EXPECT_FALSE(m.broken()) << m.error();
}

TEST(bridge_host, refuses_a_card_it_cannot_bridge_before_starting_anything) {
  struct {
    const char* what;
    machine_options options;
    const char* error;
  } cases[] = {
      {"a line the guest keeps for itself", {.irq = 3}, "cannot give the card line 3"},
      {"ports not on a 32-port boundary", {.io_base = 0x310}, "cannot serve a card at 0x310"},
      {"ports over the PIC's", {.io_base = 0x20}, "cannot serve a card at 0x20"},
      {"no QEMU where it is looked for", {.qemu = "/nonexistent/qemu-system-x86_64"}, "cannot run"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    qemu_machine m;
    EXPECT_FALSE(m.start(c.options));
    EXPECT_NE(m.error().find(c.error), std::string::npos) << m.error();
    EXPECT_FALSE(m.running());
  }
}

TEST(bridge_host, refuses_a_machine_that_speaks_the_protocol_wrongly) {
  // The one wait a case runs out is short; every other wait keeps its bound,
  // for a busy machine may start the stand-in or schedule it slowly. A wait
  // the stand-in must meet is never the short one, so no case depends on
  // how fast it runs.
  constexpr milliseconds short_wait{500};
  using wait = milliseconds machine_options::*;
  struct {
    const char* mode;
    bool starts;
    const char* error;
    wait runs_out = nullptr;
  } cases[] = {
      {"exit", false, "QEMU ended before it connected"},
      {"silent", false, "did not greet in time", &machine_options::boot_timeout},
      {"bad_magic", false, "speaks another protocol"},
      {"other_card", false, "serves a card at 0x280"},
      {"other_line", false, "serves a card at 0x300 line 0xb"},
      {"other_version", false, "speaks another protocol (0x42324e54 version 0x2)"},
      {"edge_before_greeting", false, "spoke before it greeted: message 0xa2"},
      {"unknown_message", true, "a message the host does not know: kind 0x55"},
      {"answer_too_long", true, "a message the host does not know"},
      {"edge_of_another_line", true, "a message the host does not know: kind 0xa2"},
      {"wrong_length", true, "answered with 2 bytes, not 1"},
      {"hello_again", true, "greeted again"},
      {"truncated", true, "stopped in the middle of a message", &machine_options::answer_timeout},
      {"hangs_up", true, "closed the bridge socket"},
      {"mute", true, "no answer from the bridge guest in time", &machine_options::answer_timeout},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    setenv("FAKE_QEMU_MODE", c.mode, 1);
    machine_options o;
    o.qemu = TAVIK_FAKE_QEMU;
    if (c.runs_out) o.*c.runs_out = short_wait;
    qemu_machine m;
    EXPECT_EQ(m.start(o), c.starts) << m.error();
    if (c.starts) {
      EXPECT_FALSE(m.broken()) << m.error();
      EXPECT_EQ(in8(m, base + EN0_ISR), 0xff);
    }
    EXPECT_TRUE(m.broken());
    EXPECT_NE(m.error().find(c.error), std::string::npos) << m.error();
    m.stop();
    EXPECT_FALSE(m.running());
  }
  unsetenv("FAKE_QEMU_MODE");
}

// Whether a process has ended (a zombie has) within `limit`: a killed one
// takes a moment.
bool ended_within(pid_t pid, milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  for (;;) {
    // Plain reads: a process that goes between the open and the read makes
    // the read fail, which a stream would throw for.
    char text[512];
    ssize_t n = -1;
    if (int fd = open(path.c_str(), O_RDONLY); fd >= 0) {
      n = read(fd, text, sizeof text - 1);
      close(fd);
    }
    if (n <= 0) return true;
    std::string_view stat(text, static_cast<size_t>(n));
    auto name_end = stat.rfind(')');
    if (name_end == std::string_view::npos || stat.substr(name_end, 3) == ") Z") return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// What the machine started goes with it, however the machine ends: stopped
// after a start, given up on while starting, or gone before it connected.
TEST(bridge_host, ending_the_machine_ends_what_it_started) {
  using wait = milliseconds machine_options::*;
  struct {
    const char* what;
    const char* mode;
    bool starts;
    wait runs_out = nullptr;
  } cases[] = {
      {"stopped after a start", "", true},
      {"no greeting in time", "silent", false, &machine_options::boot_timeout},
      {"ended before it connected", "exit", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    char pid_file[] = "/tmp/tavik-helper-XXXXXX";
    int fd = mkstemp(pid_file);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("FAKE_QEMU_HELPER", pid_file, 1);
    machine_options o;
    o.qemu = TAVIK_FAKE_QEMU;
    if (c.runs_out) o.*c.runs_out = milliseconds{500};
    {
      qemu_machine m;
      EXPECT_EQ(start_stand_in(m, o, c.mode), c.starts) << m.error();
    }
    unsetenv("FAKE_QEMU_HELPER");
    pid_t helper = 0;
    std::ifstream(pid_file) >> helper;
    unlink(pid_file);
    ASSERT_GT(helper, 0) << "the stand-in started no helper";
    bool ended = ended_within(helper, milliseconds{10000});
    if (!ended) kill(helper, SIGKILL);
    EXPECT_TRUE(ended) << "the machine's helper " << helper << " outlived it";
  }
}

// Several edges that came in with one answer raise the host's line once
// each, as our chip model raises it once for each of its edges: a line free
// to deliver runs the handler for every one, and the guest's PIC is
// acknowledged for every one. Every kind of port access delivers the edges
// it brought in before it returns: the driver may wait for the handler after
// any of them.
TEST(bridge_host, raises_the_host_line_once_for_each_edge) {
  struct {
    const char* what;
    void (*access)(remote_chip&);
  } cases[] = {
      {"a read", [](remote_chip& c) { EXPECT_EQ(c.port_read(EN0_ISR, 1), 0u); }},
      {"a write", [](remote_chip& c) { c.port_write(EN0_IMR, 1, 0); }},
      {"a string read",
       [](remote_chip& c) {
         uint8_t data[8];
         c.port_read_string(0x10, 2, data, 4);
       }},
      {"a string write",
       [](remote_chip& c) {
         const uint8_t data[8] = {};
         c.port_write_string(0x10, 2, data, 4);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    machine_options o;
    o.qemu = TAVIK_FAKE_QEMU;
    qemu_machine m;
    ASSERT_TRUE(start_stand_in(m, o, "three_edges")) << m.error();
    host::reset_irq_lines();
    static unsigned handled;
    handled = 0;
    ASSERT_EQ(request_irq(o.irq, [](int, void*) { return ++handled, IRQ_RESULT_HANDLED; }, 0, "edges", nullptr), 0);
    {
      remote_chip chip(m);
      ASSERT_TRUE(chip.attach());
      c.access(chip);
      EXPECT_EQ(handled, 3u);
      EXPECT_EQ(host::irq_state(o.irq).delivered, 3u);
      EXPECT_EQ(m.take_edges(), 0u);
      EXPECT_FALSE(m.broken()) << m.error();
    }
    free_irq(o.irq, nullptr);
    host::reset_irq_lines();
  }
}

// A frame the card's end of the wire never reads (its ring full, say) is a
// bounded failure, never a frame reported as handed to the card.
TEST(bridge_host, a_frame_the_card_does_not_take_breaks_the_bridge_in_bounded_time) {
  machine_options o;
  o.qemu = TAVIK_FAKE_QEMU;
  o.answer_timeout = milliseconds{500};  // the wait this runs out
  qemu_machine m;
  ASSERT_TRUE(start_stand_in(m, o, "deaf_wire")) << m.error();
  const uint8_t frame[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(m.send_frame(frame));
  EXPECT_NE(m.error().find("QEMU did not take a frame from the wire in time"), std::string::npos) << m.error();
}

// A chip that leaves takes its acknowledgement with it: an edge raised on
// the line afterwards (by our own model on the same line, say) must not ask
// the machine for an end of interrupt, nor reach a chip that is gone.
TEST(bridge_host, a_detached_chip_no_longer_acknowledges_the_line) {
  machine_options o;
  o.qemu = TAVIK_FAKE_QEMU;
  qemu_machine m;
  ASSERT_TRUE(start_stand_in(m, o, "three_edges")) << m.error();
  host::reset_irq_lines();
  ASSERT_EQ(request_irq(o.irq, [](int, void*) { return IRQ_RESULT_HANDLED; }, 0, "edges", nullptr), 0);
  remote_chip chip(m);
  ASSERT_TRUE(chip.attach());
  chip.detach();
  // A request to a stopped machine breaks it, so any acknowledgement shows.
  m.stop();
  EXPECT_TRUE(host::raise_irq(o.irq));
  EXPECT_FALSE(m.broken()) << m.error();
  free_irq(o.irq, nullptr);
  host::reset_irq_lines();
}

}  // namespace
}  // namespace tavik::bridge
