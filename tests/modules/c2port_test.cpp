// The C2 port core module (core.ko) loaded by the module host, with a
// simulated board whose lines drive a C2 target model. Everything goes
// through the module's exports and the port's attribute files.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <thread>

#include "boards/c2port_board.h"
#include "module_test_support.h"
#include "tavik/compiler.h"
#include "tavik/device_files.h"
#include "tavik/idr_host.h"
#include "tavik/irq_state.h"
#include "tavik/kernel_log.h"
#include "tavik/memory_host.h"
#include "tavik/kmalloc.h"
#include "tavik/spinlock.h"
#include "tavik/virtual_time.h"

using namespace tavik;
using boards::c2port_board;
using hw::c2_target;
using bytes = std::vector<uint8_t>;

namespace {

// The virtual clock counts nanoseconds, so one microsecond is 1000 of them.
constexpr uint64_t us = 1000;

// Matches the level and the whole text, device prefix included, against every line still in the
// log. Tests that need to know when a line was printed clear the log first.
bool logged(int level, const std::string& text) {
  for (auto& l : host::kernel_log())
    if (l.level == level && l.text == text) return true;
  return false;
}

// Ports whose bus mutex must be free whenever an error line is printed:
// transactions release it before they log.
std::vector<c2port_port*> watched_ports;
std::atomic<unsigned> errors_logged_under_bus_mutex = 0;

// Level 3 is the error level. A nonzero owner word means some thread holds the mutex, so the check
// only makes sense for ports that a single thread is using; the tests that fill watched_ports
// start no others.
void check_bus_mutexes(const host::log_line& line) {
  if (line.level != 3) return;
  for (auto* p : watched_ports)
    if (__atomic_load_n(&p->bus_mutex.owner, __ATOMIC_ACQUIRE)) ++errors_logged_under_bus_mutex;
}

// Gives each test a fresh host with core loaded. Boards made through attach are detached in
// TearDown, where the faults that the board and target models counted during the test are checked
// too, so a test need not look at them itself.
class c2port : public testing::Test {
 public:
  void SetUp() override {
    auto r = test::fresh_host().load_file(test::module_path("core"));
    ASSERT_TRUE(r) << r.message << host::kernel_log_text();
    // Taken after the load, so blocks the module holds for its own lifetime are part of the
    // baseline and only port records can change the count.
    blocks_at_start_ = host::kmalloc_live_blocks();
    errors_logged_under_bus_mutex = 0;
    host::set_log_observer(check_bus_mutexes);
  }
  void TearDown() override {
    // The observer goes first: it reads through the raw pointers in watched_ports, and the detach
    // calls below end the life of those ports.
    host::set_log_observer(nullptr);
    watched_ports.clear();
    EXPECT_EQ(errors_logged_under_bus_mutex, 0u);
    for (auto* b : attached_) {
      // A board that no longer has a port is not detached again, but its counters are still
      // checked.
      if (b->port) b->detach(host::module_host::get());
      for (auto& v : b->target.violations()) ADD_FAILURE() << "C2 protocol violation: " << v;
      EXPECT_EQ(b->low_with_irqs_on, 0u);
      EXPECT_EQ(b->interleaved, 0u);
      EXPECT_EQ(b->unclaimed_use, 0u);
      EXPECT_EQ(b->claimed_with_clock_not_high, 0u);
    }
    // Belongs between the last detach and the unload, because the baseline was taken with the
    // module loaded and no ports registered.
    EXPECT_EQ(host::kmalloc_live_blocks(), blocks_at_start_) << "a port record outlived its port";
    EXPECT_EQ(host::module_host::get().unload("core"), 0);
  }

  // A board with 512-byte blocks, 32 of them, registered as `name`.
  c2port_board& attach(const char* name = "board0", uint16_t block_bytes = 512, uint16_t blocks = 32) {
    // Each board has its own heap block, so the reference returned here and the pointer in
    // attached_ stay valid when boards_ grows.
    boards_.push_back(std::make_unique<c2port_board>(block_bytes, blocks));
    c2port_board& b = *boards_.back();
    long r = b.attach(host::module_host::get(), name);
    // EXPECT, not ASSERT, because a gtest ASSERT returns without a value and this function must
    // return a reference.
    EXPECT_EQ(r, 0) << host::kernel_log_text();
    attached_.push_back(&b);
    return b;
  }

  std::string show(const c2port_board& b, const std::string& file) {
    auto r = host::file_show(b.files() + file);
    // An error comes back as text such as "error -16", so a comparison with the expected contents
    // fails and shows the code.
    return r.result < 0 ? "error " + std::to_string(r.result) : r.text;
  }
  long store(const c2port_board& b, const std::string& file, std::string_view text) {
    return host::file_store(b.files() + file, text);
  }
  // Lines handed over, target reset, programming enabled.
  void open_flash(c2port_board& b) {
    // The order is fixed by the port's rules: reset is refused without access, and a reset
    // withdraws programming, so flash_access comes last.
    ASSERT_EQ(store(b, "access", "1"), 1);
    ASSERT_EQ(store(b, "reset", "1"), 1);
    ASSERT_EQ(store(b, "flash_access", "1"), 1) << host::kernel_log_text();
    // Drops the frames of this preparation, so a test that counts frames sees only its own.
    b.target.clear_frames();
  }
  // Returns the number of bytes taken, which can be less than data holds, or a negative error.
  long write_flash(const c2port_board& b, int64_t off, const bytes& data) {
    return host::file_write(b.files() + "flash_data", off, data);
  }
  host::bin_read_result read_flash(const c2port_board& b, int64_t off, size_t count) {
    return host::file_read(b.files() + "flash_data", off, count);
  }

  // Owns the boards, including ones a test has already detached, until the fixture is destroyed;
  // attached_ only points into it.
  std::vector<std::unique_ptr<c2port_board>> boards_;
  std::vector<c2port_board*> attached_;
  size_t blocks_at_start_ = 0;
};

// Uses no fixture, because the fixture's SetUp demands a load that succeeds and this test starts
// with one that must fail.
TEST(c2port_load, banner_and_class_failure) {
  auto& h = test::fresh_host();
  // Affects one class creation only: the second load below does not arm it again and has to
  // succeed. The error must come out of the load unchanged, with no module left registered.
  host::fail_next_class_create(-12);
  auto r = h.load_file(test::module_path("core"));
  EXPECT_EQ(r.error, -12);
  EXPECT_EQ(h.find("core"), nullptr);
  EXPECT_TRUE(logged(3, "c2port: failed to allocate class")) << host::kernel_log_text();

  // Without this, the first log line checked below would come from the failed load.
  host::clear_kernel_log();
  auto loaded = h.load_file(test::module_path("core"));
  ASSERT_TRUE(loaded) << loaded.message;
  ASSERT_FALSE(host::kernel_log().empty());
  EXPECT_EQ(host::kernel_log()[0].level, 6);
  // rfind from position 0 can match only at the start, so this is a prefix test and leaves the
  // rest of the banner open.
  EXPECT_EQ(host::kernel_log()[0].text.rfind("Silicon Labs C2 port support v. 0.51.0", 0), 0u);
  EXPECT_EQ(loaded.module->info("description"), "Silicon Labs C2 port support v. 0.51.0");
  EXPECT_EQ(loaded.module->info("depends"), "");
  std::vector<std::string> exports;
  for (auto& e : loaded.module->exports) exports.push_back(e.name);
  EXPECT_EQ(exports, (std::vector<std::string>{"c2port_device_register", "c2port_device_unregister"}));
  EXPECT_EQ(h.unload("core"), 0);
}

TEST_F(c2port, registration_publishes_the_files_with_their_modes_and_geometry) {
  c2port_board& b = attach("board0", 512, 32);
  EXPECT_EQ(host::class_devices("c2port"), std::vector<std::string>{"c2port0"});
  EXPECT_EQ(b.releases, 1u);  // the board keeps its lines until access is written
  EXPECT_FALSE(b.claimed);
  // Registering a port must not touch the target at all.
  EXPECT_EQ(b.target.strobes(), 0u);

  struct row {
    const char* file;
    uint16_t mode;
  } files[] = {{"name", 0444},      {"flash_blocks_num", 0444}, {"flash_block_size", 0444}, {"flash_size", 0444},
               {"access", 0644},    {"reset", 0200},            {"dev_id", 0444},           {"rev_id", 0444},
               {"flash_access", 0644}, {"flash_erase", 0200},   {"flash_data", 0644}};
  std::vector<std::string> names;
  for (auto& f : files) {
    names.push_back(f.file);
    EXPECT_EQ(host::file_mode(b.files() + f.file), f.mode) << f.file;
  }
  // The table above lists the files in the order they are published, so its order is part of this
  // check.
  EXPECT_EQ(host::device_file_names("c2port/c2port0"), names);

  EXPECT_EQ(show(b, "name"), "board0\n");
  EXPECT_EQ(show(b, "flash_blocks_num"), "32\n");
  EXPECT_EQ(show(b, "flash_block_size"), "512\n");
  // The total is blocks times block size, 32 x 512 = 16384, and flash_data must announce the same
  // size.
  EXPECT_EQ(show(b, "flash_size"), "16384\n");
  EXPECT_EQ(host::file_size(b.files() + "flash_data"), 16384u);
  EXPECT_EQ(show(b, "access"), "0\n");
  EXPECT_EQ(show(b, "flash_access"), "0\n");
  // Write-only files cannot be read and read-only ones not written.
  EXPECT_EQ(host::file_show(b.files() + "reset").result, -13);
  EXPECT_EQ(store(b, "dev_id", "1"), -13);

  EXPECT_TRUE(logged(6, "c2port0: C2 port board0 added"));
  EXPECT_TRUE(logged(6, "c2port0: board0 flash has 32 blocks x 512 bytes (16384 bytes total)"));
}

TEST_F(c2port, a_long_name_is_cut_to_31_characters_but_logged_whole) {
  std::string name(40, 'n');
  // Forty different characters, 'A' to 'h', so a cut in the wrong place or a shifted copy would
  // show.
  std::iota(name.begin(), name.end(), 'A');
  c2port_board& b = attach(name.c_str());
  EXPECT_EQ(show(b, "name"), name.substr(0, 31) + "\n");
  EXPECT_TRUE(logged(6, "c2port0: C2 port " + name + " added")) << host::kernel_log_text();
}

TEST_F(c2port, ids_are_reused_lowest_first_and_removal_takes_only_its_own_device) {
  c2port_board& a = attach("a");
  c2port_board& b = attach("b");
  EXPECT_EQ(host::class_devices("c2port"), (std::vector<std::string>{"c2port0", "c2port1"}));
  a.detach(host::module_host::get());
  EXPECT_TRUE(logged(6, "c2port0: C2 port a removed"));
  EXPECT_EQ(host::class_devices("c2port"), std::vector<std::string>{"c2port1"});
  EXPECT_EQ(show(b, "name"), "b\n");
  c2port_board& c = attach("c");
  // Detaching a freed ID 0 while b keeps 1, so the next port takes 0 again and not 2.
  EXPECT_EQ(c.port->port_id, 0);
  EXPECT_EQ(show(c, "name"), "c\n");
  // The list follows creation order, not ID order: c2port1 was already there when c2port0 came
  // back.
  EXPECT_EQ(host::class_devices("c2port"), (std::vector<std::string>{"c2port1", "c2port0"}));
}

TEST_F(c2port, registration_failures_unwind_and_leave_nothing_behind) {
  // The export is called directly here so that a null operations table can be passed; the failure
  // comes back encoded in the pointer.
  auto reg = test::exported<c2port_port*(const char*, c2port_line_ops*)>("c2port_device_register");
  ASSERT_NE(reg, nullptr);
  size_t blocks = host::kmalloc_live_blocks();
  EXPECT_EQ(pointer_error(reg("none", nullptr)), -22);

  struct row {
    const char* missing;
    void (*clear)(c2port_line_ops&);
  } callbacks[] = {
      {"claim_lines", [](c2port_line_ops& o) { o.claim_lines = nullptr; }},
      {"data_line_dir", [](c2port_line_ops& o) { o.data_line_dir = nullptr; }},
      {"data_line_get", [](c2port_line_ops& o) { o.data_line_get = nullptr; }},
      {"data_line_set", [](c2port_line_ops& o) { o.data_line_set = nullptr; }},
      {"clock_line_set", [](c2port_line_ops& o) { o.clock_line_set = nullptr; }},
  };
  // Each round removes one callback from an otherwise complete table, so a missing check for that
  // one callback cannot hide behind another. These boards never get a port and stay out of
  // attached_.
  for (auto& r : callbacks) {
    c2port_board b(512, 4);
    r.clear(b.ops());
    EXPECT_EQ(b.attach(host::module_host::get(), "x"), -22) << r.missing;
  }

  {  // no memory for the port record: starve its size class
    c2port_board b(512, 4);
    unsigned column = kmalloc_column(sizeof(c2port_port));
    kmalloc_cache* saved[KMALLOC_ROWS];
    // Empties this size's column in every row, so the test does not depend on which row the
    // allocation picks. The pointers must be put back before the next case, which needs a record
    // of the same size.
    for (int row = 0; row < KMALLOC_ROWS; ++row) saved[row] = std::exchange(kmalloc_caches[row][column], nullptr);
    EXPECT_EQ(b.attach(host::module_host::get(), "x"), -12);
    for (int row = 0; row < KMALLOC_ROWS; ++row) kmalloc_caches[row][column] = saved[row];
  }
  {
    c2port_board b(512, 4);
    // The allocator's own error has to reach the caller unchanged; that the record was freed again
    // shows in the block count below.
    host::fail_next_idr_alloc(-28);
    EXPECT_EQ(b.attach(host::module_host::get(), "x"), -28);
  }
  {  // device creation fails after the ID was taken: the ID goes back
    c2port_board b(512, 4);
    host::fail_next_device_create(-12);
    EXPECT_EQ(b.attach(host::module_host::get(), "x"), -12);
  }
  EXPECT_TRUE(host::class_devices("c2port").empty());
  EXPECT_EQ(__preempt_count, 0);  // every preload ended
  EXPECT_EQ(host::kmalloc_live_blocks(), blocks);  // every record taken was freed
  c2port_board& ok = attach("ok");
  // Getting ID 0 shows that the failed device creation did not keep the ID it had taken.
  EXPECT_EQ(ok.port->port_id, 0);
  EXPECT_EQ(host::class_devices("c2port"), std::vector<std::string>{"c2port0"});
}

TEST_F(c2port, access_parses_one_decimal_number_and_hands_the_lines_over) {
  c2port_board& b = attach();
  // The rows run in order on one port, and each starts from the state the last one left. A refused
  // text keeps the old setting. In " 7 junk" the number is read, the rest ignored, and all 7
  // characters count as taken; any nonzero number reads back as 1.
  struct row {
    const char* input;
    long result;
    const char* reads;
  } rows[] = {
      {"abc", -22, "0\n"}, {"", -22, "0\n"}, {"5", 1, "1\n"}, {"0\n", 2, "0\n"}, {" 7 junk", 7, "1\n"},
  };
  for (auto& r : rows) {
    EXPECT_EQ(store(b, "access", r.input), r.result) << r.input;
    EXPECT_EQ(show(b, "access"), r.reads) << r.input;
  }
  EXPECT_TRUE(b.claimed);
  // The claims come from "5" and " 7 junk"; the "0" between them gave the lines back, so the
  // second is a new claim.
  EXPECT_EQ(b.claims, 2u);
  EXPECT_EQ(b.target.strobes(), 0u);  // handing over sends nothing
}

TEST_F(c2port, without_access_the_bus_files_refuse_with_busy_and_send_nothing) {
  c2port_board& b = attach();
  host::clear_kernel_log();
  EXPECT_EQ(host::file_show(b.files() + "dev_id").result, -16);
  EXPECT_EQ(host::file_show(b.files() + "rev_id").result, -16);
  EXPECT_EQ(store(b, "reset", "1"), -16);
  EXPECT_EQ(store(b, "flash_erase", "1"), -16);
  EXPECT_EQ(read_flash(b, 0, 16).result, -16);
  EXPECT_EQ(write_flash(b, 0, {1, 2}), -16);
  // These refusals are silent, unlike the one for flash_access below, which logs an error.
  EXPECT_TRUE(host::kernel_log().empty()) << host::kernel_log_text();

  EXPECT_EQ(store(b, "flash_access", "1"), -16);
  EXPECT_TRUE(logged(3, "c2port0: cannot enable board0 flash programming"));
  // The same store with a valid number gave -16, so the text is parsed before access is checked.
  EXPECT_EQ(store(b, "flash_access", "x"), -22);
  EXPECT_EQ(show(b, "flash_access"), "0\n");
  EXPECT_EQ(b.target.strobes(), 0u);
}

TEST_F(c2port, reset_withdraws_flash_access_until_it_is_asked_for_again) {
  c2port_board& b = attach();
  open_flash(b);
  EXPECT_EQ(show(b, "flash_access"), "1\n");
  EXPECT_TRUE(b.target.programming_enabled());
  // Giving the lines back and taking them again leaves the request standing.
  EXPECT_EQ(store(b, "access", "0"), 1);
  EXPECT_EQ(show(b, "flash_access"), "1\n");
  EXPECT_EQ(store(b, "access", "1"), 1);
  EXPECT_EQ(read_flash(b, 0, 4).result, 4);
  // Reset ignores what is written: any text triggers it, and its full length, here 8, is reported
  // as taken.
  EXPECT_EQ(store(b, "reset", "whatever"), 8);
  // One reset came from open_flash and one from the store just above.
  EXPECT_EQ(b.target.resets(), 2u);
  EXPECT_EQ(show(b, "flash_access"), "0\n");
  EXPECT_EQ(read_flash(b, 0, 4).result, -16);
  EXPECT_EQ(write_flash(b, 0, {0}), -16);
  EXPECT_EQ(store(b, "flash_erase", "1"), -16);

  uint64_t strobes = b.target.strobes();
  EXPECT_EQ(store(b, "flash_access", "0"), 1);  // clearing sends nothing
  EXPECT_EQ(b.target.strobes(), strobes);
  // Expected below are 42 strobes of 2 us, 84 us, plus the 25 ms pause: 25084 us in all.
  uint64_t t0 = host::virtual_ns();
  EXPECT_EQ(store(b, "flash_access", "1"), 1);
  // FPCTL address write (12 strobes), two data writes (15 each), then 25 ms
  // for the target to settle.
  EXPECT_EQ(host::virtual_ns() - t0, (12 + 2 * 15) * 2 * us + 25'000 * us);
  EXPECT_EQ(read_flash(b, 0, 4).result, 4);
}

TEST_F(c2port, strobes_keep_interrupts_off_for_exactly_their_low_phase) {
  c2port_board& b = attach();
  ASSERT_EQ(store(b, "access", "1"), 1);
  // Both clocks run on from earlier activity, so only differences are compared.
  uint64_t t0 = host::virtual_ns(), off0 = host::virtual_ns_with_irqs_off();
  EXPECT_EQ(show(b, "dev_id"), "22\n");
  // Address write 12 strobes, data read 15, each 1 us low and 1 us high;
  // interrupts are off for the low phases only.
  EXPECT_EQ(b.target.strobes(), 27u);
  EXPECT_EQ(host::virtual_ns() - t0, 54 * us);
  EXPECT_EQ(host::virtual_ns_with_irqs_off() - off0, 27 * us);
  // With the longest and the shortest low both at 1 us, no single low phase can deviate, which the
  // totals above could not show.
  EXPECT_EQ(b.target.longest_strobe_low_ns(), 1 * us);
  EXPECT_EQ(b.target.shortest_low_ns(), 1 * us);
  EXPECT_TRUE(host::irqs_enabled());
  EXPECT_EQ(show(b, "rev_id"), "1\n");

  t0 = host::virtual_ns();
  off0 = host::virtual_ns_with_irqs_off();
  ASSERT_EQ(store(b, "reset", "1"), 1);
  EXPECT_EQ(b.target.resets(), 1u);
  // 25 us pass with interrupts off while the reset is held, and 1 us with them on again.
  EXPECT_EQ(host::virtual_ns() - t0, 26 * us);
  EXPECT_EQ(host::virtual_ns_with_irqs_off() - off0, 25 * us);
  EXPECT_TRUE(host::irqs_enabled());
}

TEST_F(c2port, an_unanswered_wait_gives_up_after_exactly_20_strobes_without_stop) {
  c2port_board& b = attach();
  ASSERT_EQ(store(b, "access", "1"), 1);
  // From here on, the log observer also checks that this port's bus mutex is free when an error
  // line is printed.
  watched_ports.push_back(b.port);
  b.target.faults.wait_never_ready = true;
  // The 37 strobes take 74 us and the pauses after the 20 WAIT strobes another 20 us, so 94 us are
  // expected.
  uint64_t t0 = host::virtual_ns();
  EXPECT_EQ(host::file_show(b.files() + "dev_id").result, -5);
  // 12 strobes of the address write, START, INS, LENGTH, then 20 WAIT
  // strobes each followed by 1 us, and no STOP.
  EXPECT_EQ(b.target.strobes(), 12u + 5u + 20u);
  EXPECT_EQ(host::virtual_ns() - t0, (12 + 5 + 20) * 2 * us + 20 * us);
  // The first frame is the complete address write, the second the data read that was given up.
  ASSERT_EQ(b.target.frames().size(), 2u);
  EXPECT_EQ(b.target.frames()[1].wait_strobes, 20u);
  EXPECT_FALSE(b.target.frames()[1].stopped);
  EXPECT_TRUE(logged(3, "c2port0: cannot read from board0"));

  // Enabling programming fails the same way, and the request stays recorded.
  EXPECT_EQ(store(b, "flash_access", "1"), -5);
  EXPECT_TRUE(logged(3, "c2port0: cannot enable board0 flash programming"));
  // A request refused for lack of access reads back as 0; this one got as far as the bus, so it
  // reads 1 although the target never answered.
  EXPECT_EQ(show(b, "flash_access"), "1\n");
  // The target still waits to answer: the later frames were WAIT strobes to it.
  b.target.clear_violations();
}

TEST_F(c2port, status_polls_give_up_at_their_limits) {
  struct row {
    const char* what;
    void (*fault)(c2_target&);
    size_t status_reads;  // address reads after the command byte
    // One read takes 12 strobes of 2 us, 24 us. The first row is 20 x 25 = 500 us. The second
    // starts with one InBusy read that succeeds, 24 us with no pause, then 10000 x 25 us, giving
    // 250024 us.
    uint64_t poll_us;     // of the polls: each read is 12 strobes, and 1 us after a miss
  } rows[] = {
      {"InBusy never clears", [](c2_target& t) { t.faults.stuck_busy = true; }, 20, 20 * (24 + 1)},
      {"OutReady never sets", [](c2_target& t) { t.faults.out_never_ready = true; }, 1 + 10000,
       24 + 10000 * (24 + 1)},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    c2port_board& b = attach(r.what);
    // Must come before the fault is set, because enabling programming has to succeed for the erase
    // to start.
    open_flash(b);
    host::clear_kernel_log();
    // Lets the InBusy poll end at its first read; otherwise the second row would count extra reads
    // and time. In the first row the stuck flag set next overrides it.
    b.target.times.in_busy_ns = 0;  // the command byte is taken at once
    r.fault(b.target);
    uint64_t t0 = host::virtual_ns();
    EXPECT_EQ(store(b, "flash_erase", "1"), -5);
    // FPDAT address write and the command byte (12 + 15 strobes) come first.
    EXPECT_EQ(host::virtual_ns() - t0, (12 + 15) * 2 * us + r.poll_us * us);
    const auto& f = b.target.frames();
    size_t reads = std::count_if(f.begin(), f.end(),
                                 [](auto& x) { return x.kind == c2_target::frame_kind::address_read; });
    EXPECT_EQ(reads, r.status_reads);
    EXPECT_TRUE(logged(3, "c2port" + std::to_string(b.port->port_id) + ": cannot erase " + r.what + " flash"))
        << host::kernel_log_text();
    b.detach(host::module_host::get());
  }
}

TEST_F(c2port, a_refused_command_status_is_busy) {
  c2port_board& b = attach();
  open_flash(b);
  watched_ports.push_back(b.port);
  // The target answers here, but with a refusal, which gives -16; a target that does not answer in
  // time gives -5.
  b.target.faults.bad_status = 0x0c;
  EXPECT_EQ(write_flash(b, 0, {1, 2, 3}), -16);
  EXPECT_TRUE(logged(3, "c2port0: cannot write board0 flash"));
  EXPECT_EQ(read_flash(b, 0, 3).result, -16);
  EXPECT_TRUE(logged(3, "c2port0: cannot read board0 flash"));
  EXPECT_EQ(store(b, "flash_erase", "1"), -16);
  EXPECT_TRUE(logged(3, "c2port0: cannot erase board0 flash"));
}

TEST_F(c2port, offsets_travel_high_byte_first) {
  c2port_board& b = attach();
  open_flash(b);
  // The two offset bytes differ, 0x12 and 0x34, so swapping them would change both the traffic and
  // the place in flash that is written.
  ASSERT_EQ(write_flash(b, 0x1234, {0xa5, 0x5a}), 2);
  EXPECT_EQ(b.target.fpdat_writes(), (bytes{c2_target::cmd_block_write, 0x12, 0x34, 2, 0xa5, 0x5a}));
  EXPECT_EQ(b.target.flash[0x1234], 0xa5);
  EXPECT_EQ(b.target.flash[0x1235], 0x5a);
}

// Offsets and counts at and past the end of the flash, and past what the
// 16-bit offsets on the wire reach.
TEST_F(c2port, transfers_are_clipped_at_the_flash_end_and_at_128_bytes) {
  // Reads and writes differ at the end of the flash: a read there returns 0, like the end of a
  // file, while a write is refused with -22. A write of nothing returns 0 inside the flash but -22
  // at its end, so the offset is judged before the count.
  struct row {
    const char* what;
    uint16_t block_bytes, blocks;
    bool write;
    int64_t off;
    size_t count;
    long result;
    // The length sent on the wire after clipping. For a write of 4096 bytes at 16374 only 10 bytes
    // remain, so it is 10; at 0xfff0 on the larger flash, 16 bytes remain below 0x10000.
    int length_byte;  // -1: no bus traffic at all
    // Takes the board's name, which is also the row's description. Null means nothing at all may
    // be logged.
    const char* message;
  } rows[] = {
      {"write ending at the flash end", 512, 32, true, 16384 - 10, 4096, 10, 10, nullptr},
      {"write at the flash end", 512, 32, true, 16384, 4, -22, -1, "cannot write %s flash"},
      {"write of 200 bytes", 512, 32, true, 0, 200, 128, 128, nullptr},
      {"write of nothing", 512, 32, true, 0, 0, 0, -1, nullptr},
      {"empty write at the flash end", 512, 32, true, 16384, 0, -22, -1, "cannot write %s flash"},
      {"write at a negative offset", 512, 32, true, -1, 4, -22, -1, "cannot write %s flash"},
      {"read at the flash end", 512, 32, false, 16384, 4, 0, -1, nullptr},
      {"read of nothing", 512, 32, false, 0, 0, 0, -1, nullptr},
      {"read of 200 bytes", 512, 32, false, 100, 200, 128, 128, nullptr},
      {"read ending at the flash end", 512, 32, false, 16384 - 3, 128, 3, 3, nullptr},
      {"read at a negative offset", 512, 32, false, -5, 4, -22, -1, "cannot read %s flash"},
      // 128 KiB declared: only the first 64 KiB can be addressed.
      {"write at 64 KiB", 0x8000, 4, true, 0x10000, 4, -22, -1, "cannot write %s flash"},
      {"read at 64 KiB", 0x8000, 4, false, 0x10000, 4, 0, -1, nullptr},
      {"write across 64 KiB", 0x8000, 4, true, 0xfff0, 128, 16, 16, nullptr},
      {"read across 64 KiB", 0x8000, 4, false, 0xfffe, 128, 2, 2, nullptr},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    c2port_board& b = attach(r.what, r.block_bytes, r.blocks);
    open_flash(b);
    host::clear_kernel_log();
    uint64_t strobes = b.target.strobes();
    // Remembers where this transfer's bytes will begin, so the length byte can be found whatever
    // was written before.
    size_t fpdat = b.target.fpdat_writes().size();
    long got = r.write ? write_flash(b, r.off, bytes(r.count, 0x3c)) : read_flash(b, r.off, r.count).result;
    EXPECT_EQ(got, r.result);
    if (r.length_byte < 0) {
      EXPECT_EQ(b.target.strobes(), strobes);
    } else {
      // A transfer begins with the command, two offset bytes and the length, so the length is at
      // index 3. The ASSERT keeps the next line from reading past the end.
      ASSERT_GE(b.target.fpdat_writes().size(), fpdat + 4);
      EXPECT_EQ(b.target.fpdat_writes()[fpdat + 3], r.length_byte);
    }
    if (r.message) {
      char text[128];
      std::snprintf(text, sizeof text, r.message, r.what);
      EXPECT_TRUE(logged(3, "c2port" + std::to_string(b.port->port_id) + ": " + text)) << host::kernel_log_text();
    } else {
      EXPECT_TRUE(host::kernel_log().empty()) << host::kernel_log_text();
    }
    b.detach(host::module_host::get());
  }
}

TEST_F(c2port, a_huge_declared_flash_reports_its_size_without_overflow) {
  // 65535 x 65535 = 4294836225 still fits 32 unsigned bits but is more than a signed int can hold.
  c2port_board& b = attach("big", 0xffff, 0xffff);
  EXPECT_EQ(show(b, "flash_size"), "4294836225\n");
  EXPECT_EQ(host::file_size(b.files() + "flash_data"), 4294836225u);
  EXPECT_TRUE(logged(6, "c2port0: big flash has 65535 blocks x 65535 bytes (4294836225 bytes total)"));
}

TEST_F(c2port, identify_erase_program_and_verify_through_the_files) {
  c2port_board& b = attach("target", 512, 8);
  // Zeros instead of 0xff, so the erase has to change every byte to pass the check below.
  std::fill(b.target.flash.begin(), b.target.flash.end(), 0x00);  // old contents
  ASSERT_EQ(store(b, "access", "1"), 1);
  ASSERT_EQ(store(b, "reset", "1"), 1);
  EXPECT_EQ(show(b, "dev_id"), "22\n");
  EXPECT_EQ(show(b, "rev_id"), "1\n");
  ASSERT_EQ(store(b, "flash_access", "1"), 1);
  ASSERT_EQ(store(b, "flash_erase", "1"), 1) << host::kernel_log_text();
  EXPECT_EQ(b.target.flash, bytes(4096, 0xff));

  bytes image(1000);
  // The i >> 8 term makes each run of 256 bytes differ from the last: byte 0 is 0 and byte 256 is
  // 1. With i * 7 alone the pattern would repeat, and a block stored 256 bytes off would go
  // unnoticed.
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + (i >> 8));
  for (size_t off = 0; off < image.size();) {
    bytes rest(image.begin() + off, image.end());
    long n = write_flash(b, int64_t(off), rest);
    // Also guards the loop: a result of 0 would never advance off. With at most 128 bytes a call,
    // the image takes seven full writes and one of 104 bytes.
    ASSERT_GT(n, 0) << host::kernel_log_text();
    off += size_t(n);
  }
  bytes back;
  while (back.size() < image.size()) {
    auto r = read_flash(b, int64_t(back.size()), image.size() - back.size());
    // Stops the test on an error or an empty read, either of which would leave the loop running
    // for ever.
    ASSERT_GT(r.result, 0) << host::kernel_log_text();
    back.insert(back.end(), r.bytes.begin(), r.bytes.end());
  }
  EXPECT_EQ(back, image);
  bytes expected = image;
  // Beyond the 1000 bytes of the image, the flash must still hold the erased value.
  expected.resize(4096, 0xff);
  EXPECT_EQ(b.target.flash, expected);
  EXPECT_EQ(store(b, "access", "0"), 1);
  EXPECT_FALSE(b.claimed);
}

TEST_F(c2port, two_threads_on_one_port_never_interleave_transactions) {
  c2port_board& b = attach();
  open_flash(b);
  bytes pattern(128);
  std::iota(pattern.begin(), pattern.end(), 0);
  ASSERT_EQ(write_flash(b, 0x200, pattern), 128);

  // ready makes both threads spin until the other has started, so their transactions overlap
  // instead of running one after the other.
  std::atomic<int> wrong = 0, ready = 0;
  auto start_together = [&] {
    ++ready;
    while (ready < 2) std::this_thread::yield();
  };
  std::thread ids([&] {
    start_together();
    // Many short register reads run against fewer block reads of 128 bytes. A strobe of one inside
    // the other would spoil the value of either; the board's own interleaving counter is checked
    // in TearDown.
    for (int i = 0; i < 2000; ++i)
      if (show(b, "dev_id") != "22\n") ++wrong;
  });
  std::thread data([&] {
    start_together();
    for (int i = 0; i < 200; ++i) {
      auto r = read_flash(b, 0x200, 128);
      if (r.result != 128 || r.bytes != pattern) ++wrong;
    }
  });
  ids.join();
  data.join();
  EXPECT_EQ(wrong, 0);
}

// Two board drivers loading at once: their registrations and removals meet
// only at the ID allocator's lock, and every port still gets its own ID.
TEST_F(c2port, ports_registered_from_two_threads_at_once_get_their_own_ids) {
  auto& h = host::module_host::get();
  std::atomic<int> failures = 0;
  auto churn = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      // The board is local to the round. The fixture's attach would push into boards_ and
      // attached_ from both threads, and those vectors have no lock.
      c2port_board b(512, 4);
      // The port is looked at only after attach has returned 0.
      if (b.attach(h, "churn") != 0 || b.port->port_id < 0) ++failures;
      b.detach(h);
    }
  };
  std::thread one(churn, 300), two(churn, 300);
  one.join();
  two.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(host::class_devices("c2port").empty());
  EXPECT_EQ(__preempt_count, 0);
  // Getting ID 0 after 600 registrations shows that every ID was given back.
  EXPECT_EQ(attach("after").port->port_id, 0);
}

// The test holds a port's bus mutex as a running transaction would, so that
// a file callback parks on it.
struct bus_holder {
  mutex* m;
  explicit bus_holder(c2port_port* p) : m(&p->bus_mutex) { mutex_lock(m); }
  // Returning from here means n threads are queued on the mutex, not merely started, so what the
  // test does next happens while they wait.
  void wait_for_waiters(unsigned n) const {
    while (__atomic_load_n(&m->reserved, __ATOMIC_ACQUIRE) < n) std::this_thread::yield();
  }
  void release() {
    // The exchange clears m first, so the destructor does nothing after an explicit release.
    if (m) mutex_unlock(std::exchange(m, nullptr));
  }
  ~bus_holder() { release(); }
};

TEST_F(c2port, access_withdrawn_while_a_callback_waits_for_the_bus_is_seen) {
  struct row {
    const char* what;
    // The flag taken away while the callback waits. Between them the two flash_data rows cover
    // both flags that file depends on.
    uint8_t withdrawn;
    // A plain function pointer, so the lambdas cannot capture and get the fixture passed in.
    long (*run)(c2port&, c2port_board&);
  } rows[] = {
      {"dev_id", C2PORT_ACCESS, [](c2port&, c2port_board& b) { return host::file_show(b.files() + "dev_id").result; }},
      {"reset", C2PORT_ACCESS, [](c2port& t, c2port_board& b) { return t.store(b, "reset", "1"); }},
      {"flash_erase", C2PORT_FLASH_ACCESS,
       [](c2port& t, c2port_board& b) { return t.store(b, "flash_erase", "1"); }},
      {"flash_data read", C2PORT_ACCESS, [](c2port& t, c2port_board& b) { return t.read_flash(b, 0, 4).result; }},
      {"flash_data write", C2PORT_FLASH_ACCESS,
       [](c2port& t, c2port_board& b) { return t.write_flash(b, 0, {1}); }},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    c2port_board& b = attach(r.what);
    open_flash(b);
    uint64_t strobes = b.target.strobes();
    bus_holder bus(b.port);
    // Starts at a value that differs from the expected -16, so a callback that never stored a
    // result would fail the check.
    std::atomic<long> result = 1;
    std::thread user([&] { result = r.run(*this, b); });
    // The flag may only be cleared once the callback is parked. Cleared sooner, a check made
    // before taking the mutex could refuse the call, and the check after it would go untested.
    bus.wait_for_waiters(1);
    b.port->flags &= ~r.withdrawn;  // as a store to access or a reset does, under the mutex
    // Has to come before the join, because the user thread cannot finish while this thread holds
    // the mutex.
    bus.release();
    user.join();
    EXPECT_EQ(result, -16);
    EXPECT_EQ(b.target.strobes(), strobes);
    b.detach(host::module_host::get());
  }
}

TEST_F(c2port, a_removed_port_keeps_its_id_until_its_device_is_gone) {
  c2port_board& a = attach("a");
  open_flash(a);
  bus_holder bus(a.port);
  std::atomic<long> read = 1;
  std::thread reader([&] { read = read_flash(a, 0, 4).result; });
  bus.wait_for_waiters(1);
  // The remover cannot finish yet, because the reader is still inside a callback of this port,
  // parked on the held mutex.
  std::thread remover([&] { a.detach(host::module_host::get()); });
  while (!host::class_devices("c2port").empty()) std::this_thread::yield();  // c2port0 is going away
  EXPECT_EQ(host::file_show("c2port/c2port0/name").result, -19);  // no new callback starts on it
  c2port_board& b = attach("b");
  ASSERT_NE(b.port, nullptr);
  // ID 1 shows that 0 is still taken, although c2port0 has already left the class list.
  EXPECT_EQ(b.port->port_id, 1);
  EXPECT_EQ(host::class_devices("c2port"), std::vector<std::string>{"c2port1"});
  // Frees the reader first; only when its callback ends can the remover finish, so both joins must
  // follow this.
  bus.release();
  reader.join();
  remover.join();
  EXPECT_EQ(read, 4);  // the callback ran to its end on a live port
}

TEST_F(c2port, removal_waits_for_a_running_file_callback) {
  c2port_board& b = attach();
  open_flash(b);
  b.target.faults.out_never_ready = true;  // the erase polls 10000 times
  std::atomic<long> erase_result = 1;
  std::thread eraser([&] { erase_result = store(b, "flash_erase", "1"); });
  // The address write and the command byte account for 27 strobes, so 100 more clock lows put the
  // erase well inside its status polls.
  uint64_t before = b.clock_lows;
  while (b.clock_lows < before + 100) std::this_thread::yield();  // the erase is under way
  // The path is copied while the port still exists, for the lookup after its removal.
  std::string files = b.files();
  b.detach(host::module_host::get());
  // Read as soon as detach returns. Had removal not waited for the erase, the count would go on
  // rising until the join.
  uint64_t lows_at_removal = b.clock_lows;
  eraser.join();
  // The erase ran to its own poll limit and was not cut short by the removal.
  EXPECT_EQ(erase_result, -5);
  EXPECT_EQ(b.clock_lows, lows_at_removal);  // nothing ran after the port was gone
  // With the device gone the file is not found, -2, whereas during removal the same kind of lookup
  // gives -19.
  EXPECT_EQ(host::file_show(files + "name").result, -2);
}

}  // namespace
