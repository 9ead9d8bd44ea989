// 8255.ko loaded with the framework stand-ins (quelmo, quelmo_8255) and
// attached to boards of 8255 chip models on the port bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "hw/port_bus.h"
#include "hw/ppi8255_board.h"
#include "module_test_support.h"
#include "tavik/elf_image.h"
#include "tavik/module.h"
#include "quelmo/quelmo_user.h"
#include "tavik/ioport.h"
#include "tavik/ioport_tree.h"
#include "tavik/kernel_log.h"
#include "tavik/kmalloc.h"

using namespace tavik;
using hw::ppi8255;
using host::port_reservation;
using host::port_reservations;
using test::module_path;

namespace {

// Drives the real driver module through attach, digital I/O, refusal and detach, and checks the
// outcome from three sides: the framework's device record, the host's list of port reservations
// and the chip models on the bus. The fixture resets the shared host and bus state, and its load()
// brings up the modules in dependency order and creates the device that later calls act on. A test
// places its board before attaching, because attach already writes to the chips. The last test
// loads nothing and inspects the module file's symbols and sections instead.
constexpr uint8_t all_inputs = 0x9b;  // what the framework programs at set-up

// Options not listed stay 0, and a 0 ends the driver's list of bases. The list must fit the
// options array, as the copy does not check its length.
quelmo_devconfig config_of(std::initializer_list<int> options) {
  quelmo_devconfig c{};
  std::strcpy(c.board_name, "8255");
  int i = 0;
  for (int o : options) c.options[i++] = o;
  return c;
}

// Ends are inclusive: base 0x200 gives 0x200 to 0x203, the chip's four ports. Results are compared
// by position, so pass the bases in the order the host lists them.
std::vector<port_reservation> board_ranges(std::initializer_list<uint64_t> bases) {
  std::vector<port_reservation> v;
  for (uint64_t b : bases) v.push_back({b, b + 3, "8255"});
  return v;
}

struct dev_8255 : ::testing::Test {
  host::module_host& h = test::fresh_host();
  std::optional<hw::ppi8255_board> board;
  quelmo_device* dev = nullptr;

  void SetUp() override {
    host::reset_port_reservations();
    hw::port_bus::get().set_recording(false);
    hw::port_bus::get().clear_accesses();
  }
  // Unloading comes first, so that the driver has given up its ranges before they are checked. The
  // reset follows the check, since it would otherwise hide a leftover range. The board is a member
  // and still exists while the modules unload.
  void TearDown() override {
    h.unload_all();
    EXPECT_TRUE(h.modules().empty());
    EXPECT_EQ(port_reservations(), std::vector<port_reservation>{}) << "a range outlived its driver";
    host::reset_port_reservations();
    hw::port_bus::get().set_recording(false);
  }

  // F is a pointer type, as in the framework's _fn typedefs, while the lookup wants the function
  // type, so the pointer is stripped. EXPECT is used because ASSERT cannot return from a function
  // with a result.
  template <class F>
  F fn(const char* name) {
    auto f = test::exported<std::remove_pointer_t<F>>(name);
    EXPECT_NE(f, nullptr) << name;
    return f;
  }

  void load(std::vector<std::string> quelmo_args = {}, std::vector<std::string> support_args = {}) {
    // The element type comes from the first pair, and the other braces convert to it. The order
    // matters: the driver needs symbols from both modules before it.
    for (auto [name, args] : {std::pair{"quelmo", quelmo_args}, {"quelmo_8255", support_args}, {"8255", {}}}) {
      auto r = h.load_file(module_path(name), args);
      ASSERT_TRUE(r) << name << ": " << r.message << "\n" << host::kernel_log_text();
    }
    dev = fn<quelmo_device_create_fn>("quelmo_device_create")();
    ASSERT_NE(dev, nullptr);
  }
  int attach(const quelmo_devconfig& c) { return fn<quelmo_device_attach_fn>("quelmo_device_attach")(dev, &c); }
  void detach() { fn<quelmo_device_detach_fn>("quelmo_device_detach")(dev); }
  unsigned long regbase(int i) {
    return fn<unsigned long (*)(quelmo_subdevice*)>("subdev_8255_regbase")(&dev->subdevices[i]);
  }
  // Must run before attach in tests that look at the chips, so that set-up writes find them on the
  // bus. A second call replaces the board.
  void place_board(const std::vector<uint16_t>& bases) { board.emplace(bases); }
};

TEST_F(dev_8255, sets_up_one_subdevice_per_leading_nonzero_option) {
  place_board({0x200, 0x300, 0x400});
  load();
  // Switched on only after load(), so the accesses counted below come from attach onwards.
  hw::port_bus::get().set_recording(true);
  // The scan stops at the 0 in third place, so 0x400 and 0x12345 are never looked at and the count
  // is 2.
  ASSERT_EQ(attach(config_of({0x200, 0x300, 0, 0x400, 0x12345})), 0) << host::kernel_log_text();

  ASSERT_EQ(dev->n_subdevices, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(dev->subdevices[i].type, QUELMO_SUBD_DIO);
    EXPECT_EQ(dev->subdevices[i].n_chan, 24);
  }
  EXPECT_EQ(regbase(0), 0x200u);
  EXPECT_EQ(regbase(1), 0x300u);
  EXPECT_EQ(port_reservations(), board_ranges({0x200, 0x300}));

  // Each chip got the framework's set-up and nothing else; the chip behind
  // the ignored option was not touched.
  auto& acc = hw::port_bus::get().accesses();
  ASSERT_EQ(acc.size(), 2u);
  // The control register is the fourth port, 0x200 + 3 = 0x203. The value is the mode-set flag
  // 0x80 plus the input bits for port A (0x10), upper C (0x08), B (0x02) and lower C (0x01), which
  // makes 0x9b.
  EXPECT_TRUE(acc[0].write && acc[0].port == 0x203 && acc[0].value == all_inputs);
  EXPECT_TRUE(acc[1].write && acc[1].port == 0x303 && acc[1].value == all_inputs);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(board->chip(i).control(), all_inputs);
    EXPECT_EQ(board->chip(i).mode_sets(), 1u);
  }
  EXPECT_EQ(board->chip(2).mode_sets(), 0u);

  detach();
  EXPECT_EQ(port_reservations(), std::vector<port_reservation>{});
}

TEST_F(dev_8255, no_base_is_refused_with_a_warning_before_anything_is_allocated) {
  load();
  EXPECT_EQ(attach(config_of({})), -22);
  EXPECT_TRUE(host::log_contains("quelmo0: no devices specified", 4)) << host::kernel_log_text();
  EXPECT_EQ(dev->n_subdevices, 0);
  EXPECT_EQ(dev->subdevices, nullptr);
  // Detach has to cope with a device whose attach failed before it had any subdevices.
  detach();
}

TEST_F(dev_8255, a_refused_subdevice_allocation_is_returned_with_nothing_reserved) {
  place_board({0x200, 0x300});
  load();
  // Starve the size class of two subdevice records.
  unsigned column = kmalloc_column(2 * sizeof(quelmo_subdevice));
  kmalloc_cache* saved[KMALLOC_ROWS];
  // The size class is emptied in each row, so the allocation fails whichever row its flags select.
  for (int row = 0; row < KMALLOC_ROWS; ++row) saved[row] = std::exchange(kmalloc_caches[row][column], nullptr);
  int err = attach(config_of({0x200, 0x300}));
  // Restored before any check or detach, because they may allocate and later tests share these
  // tables.
  for (int row = 0; row < KMALLOC_ROWS; ++row) kmalloc_caches[row][column] = saved[row];
  EXPECT_EQ(err, -12);
  EXPECT_EQ(dev->n_subdevices, 0);
  EXPECT_EQ(port_reservations(), std::vector<port_reservation>{});
  EXPECT_EQ(board->chip(0).mode_sets(), 0u);
  detach();
}

TEST_F(dev_8255, thirty_two_bases_give_thirty_two_subdevices) {
  std::vector<uint16_t> bases;
  std::vector<int> options;
  for (int i = 0; i < 32; ++i) {
    // Bases run from 0x1000 to 0x11f0 in steps of 0x10, so the four-port ranges cannot overlap.
    // With all 32 options filled there is no closing 0, and the scan must end at the array's
    // limit.
    bases.push_back(static_cast<uint16_t>(0x1000 + 0x10 * i));
    options.push_back(0x1000 + 0x10 * i);
  }
  place_board(bases);
  load();
  quelmo_devconfig c = config_of({});
  std::copy(options.begin(), options.end(), c.options);
  ASSERT_EQ(attach(c), 0) << host::kernel_log_text();
  ASSERT_EQ(dev->n_subdevices, 32);
  EXPECT_EQ(port_reservations().size(), 32u);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(dev->subdevices[i].type, QUELMO_SUBD_DIO) << i;
    EXPECT_EQ(regbase(i), bases[i]) << i;
    EXPECT_EQ(board->chip(i).control(), all_inputs) << i;
  }
  detach();
}

// The framework may hand out more subdevices than asked for; the options
// still end at 32, so the extra subdevice stays unused and no base is read
// from beyond the configuration.
TEST_F(dev_8255, stops_at_the_thirty_second_option_when_the_framework_grants_more_subdevices) {
  std::vector<uint16_t> bases;
  quelmo_devconfig c = config_of({});
  for (int i = 0; i < 32; ++i) {
    bases.push_back(static_cast<uint16_t>(0x1000 + 0x10 * i));
    c.options[i] = bases.back();
  }
  place_board(bases);
  load({"extra_subdevices=1"});
  ASSERT_EQ(attach(c), 0) << host::kernel_log_text();
  ASSERT_EQ(dev->n_subdevices, 33);
  EXPECT_EQ(dev->subdevices[32].type, QUELMO_SUBD_UNUSED);
  EXPECT_EQ(port_reservations().size(), 32u);
  detach();
  // Releasing a range that is not reserved logs this word, so its absence shows that detach
  // skipped the subdevice without a base.
  EXPECT_FALSE(host::log_contains("nonexistent")) << host::kernel_log_text();
}

// One way for a range to be refused. The index in failing splits the subdevices: those below it
// must be in use, and those from it on must be untouched.
struct refusal_case {
  const char* what;
  std::vector<int> options;
  std::optional<uint16_t> held_elsewhere;  // a range another driver holds
  int error;
  int failing;  // the subdevice whose range was refused
  const char* message;
};

// The fixture already derives from Test, so the parameter comes through WithParamInterface;
// TestWithParam would add a second Test base.
class dev_8255_region_refused : public dev_8255, public ::testing::WithParamInterface<refusal_case> {};

// A refused range ends the attach: the subdevices before it keep their
// ranges and stay in use, the later ones stay as allocated, and detach
// gives back exactly the ranges the driver took.
TEST_P(dev_8255_region_refused, keeps_the_earlier_subdevices_and_detach_releases_only_them) {
  const auto& c = GetParam();
  place_board({0x200, 0x300});
  load();
  // Taken before attach so that the driver runs into it. Four ports from 0x300 cover 0x300 to
  // 0x303.
  if (c.held_elsewhere) { ASSERT_NE(request_region(*c.held_elsewhere, 4, "other"), nullptr); }
  quelmo_devconfig cfg = config_of({});
  std::copy(c.options.begin(), c.options.end(), cfg.options);

  EXPECT_EQ(attach(cfg), c.error) << c.what;
  EXPECT_TRUE(host::log_contains(c.message, 4)) << host::kernel_log_text();
  // The count covers all the options even though attach failed, because the records are allocated
  // before the first range is requested.
  ASSERT_EQ(dev->n_subdevices, static_cast<int>(c.options.size()));
  std::vector<port_reservation> expected;
  for (int j = 0; j < c.failing; ++j) {
    EXPECT_EQ(dev->subdevices[j].type, QUELMO_SUBD_DIO) << j;
    // Going through uint32_t prevents sign extension: -1 would become 0xffffffff, not a 64-bit
    // value of all ones.
    expected.push_back({uint64_t(uint32_t(c.options[j])), uint64_t(uint32_t(c.options[j])) + 3, "8255"});
  }
  for (int j = c.failing; j < dev->n_subdevices; ++j) {
    EXPECT_EQ(dev->subdevices[j].type, QUELMO_SUBD_UNUSED) << j;
    EXPECT_EQ(dev->subdevices[j].private_data, nullptr) << j;
  }
  if (c.held_elsewhere) expected.push_back({*c.held_elsewhere, *c.held_elsewhere + 3u, "other"});
  // The vectors are compared by position, so the other driver's range, appended last, is sorted
  // into place by its start.
  std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.start < b.start; });
  EXPECT_EQ(port_reservations(), expected);

  detach();
  std::vector<port_reservation> left;
  if (c.held_elsewhere) left.push_back({*c.held_elsewhere, *c.held_elsewhere + 3u, "other"});
  EXPECT_EQ(port_reservations(), left);
  EXPECT_FALSE(host::log_contains("nonexistent")) << host::kernel_log_text();
  // Given back here because TearDown expects no reservation at all.
  if (c.held_elsewhere) release_region(*c.held_elsewhere, 4);
}

// Two stages refuse a range: the region check with -22, and the reservation with -5. Base 0xfffe
// passes the first, but its end, 0xfffe + 3 = 0x10001, lies above the last port, 0xffff.
INSTANTIATE_TEST_SUITE_P(
    cases, dev_8255_region_refused,
    ::testing::Values(
        // -1 is the base 0xffffffff: its end lies above 4 GiB - 1 only in
        // 64-bit arithmetic, and the check refuses it.
        refusal_case{"option -1", {0x200, 0x300, -1}, {}, -22, 2, "invalid I/O region 0xffffffff+0x4"},
        refusal_case{"option -1 first", {-1, 0x200}, {}, -22, 0, "invalid I/O region 0xffffffff+0x4"},
        refusal_case{"range held by another driver", {0x200, 0x300, 0x400}, 0x300, -5, 1,
                     "I/O port conflict (0x300,4)"},
        refusal_case{"beyond the port space", {0x200, 0xfffe}, {}, -5, 1, "I/O port conflict (0xfffe,4)"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "option -1"
      // becomes "option__1". Texts must stay distinct after the replacement.
      std::string n = info.param.what;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(dev_8255, a_failed_setup_gives_its_range_back_and_leaves_the_later_bases_alone) {
  place_board({0x200, 0x300, 0x400});
  load({}, {"fail_io_init=2"});
  EXPECT_EQ(attach(config_of({0x200, 0x300, 0x400})), -12);

  ASSERT_EQ(dev->n_subdevices, 3);
  EXPECT_EQ(dev->subdevices[0].type, QUELMO_SUBD_DIO);
  EXPECT_EQ(dev->subdevices[1].type, QUELMO_SUBD_UNUSED);
  EXPECT_EQ(dev->subdevices[2].type, QUELMO_SUBD_UNUSED);
  EXPECT_EQ(dev->subdevices[2].private_data, nullptr);
  EXPECT_EQ(port_reservations(), board_ranges({0x200}));
  EXPECT_EQ(board->chip(0).mode_sets(), 1u);
  EXPECT_EQ(board->chip(1).mode_sets(), 0u);
  EXPECT_EQ(board->chip(2).mode_sets(), 0u);

  detach();
  EXPECT_EQ(port_reservations(), std::vector<port_reservation>{});
  EXPECT_FALSE(host::log_contains("nonexistent"))
      << "detach released a range it did not hold\n" << host::kernel_log_text();
}

TEST_F(dev_8255, digital_io_through_the_framework_reaches_the_chip_pins) {
  place_board({0x200, 0x300});
  load();
  ASSERT_EQ(attach(config_of({0x200, 0x300})), 0);
  auto config = fn<quelmo_dio_config_fn>("quelmo_dio_config");
  auto bits = fn<quelmo_dio_bits_fn>("quelmo_dio_bits");

  // Subdevice 1: port A and the upper half of port C become outputs.
  ASSERT_EQ(config(dev, 1, 3, QUELMO_OUTPUT), 0);
  ASSERT_EQ(config(dev, 1, 22, QUELMO_OUTPUT), 0);
  ppi8255& chip = board->chip(1);
  // Only the mode-set flag and the input bits of port B and lower port C remain, which gives 0x83.
  EXPECT_EQ(chip.control(), 0x80 | 0x02 | 0x01);
  EXPECT_EQ(chip.input_mask(ppi8255::port_a), 0x00);
  EXPECT_EQ(chip.input_mask(ppi8255::port_c), 0x0f);

  chip.drive(ppi8255::port_b, 0x3c);
  chip.drive(ppi8255::port_c, 0x05);
  unsigned state = 0;
  // The mask covers channels 0 to 7 and 20 to 23, just the outputs. Port A gets 0xa5, and port C
  // combines the written 0xa0 with the board's 0x05.
  ASSERT_EQ(bits(dev, 1, 0xf000ff, 0xa000a5, &state), 0);
  EXPECT_EQ(chip.pins(ppi8255::port_a), 0xa5);
  EXPECT_EQ(chip.pins(ppi8255::port_c), 0xa5) << "upper half driven, lower half from the board";
  // The state holds port C in bits 16 to 23, B in 8 to 15 and A in 0 to 7: 0xa5, 0x3c, 0xa5.
  EXPECT_EQ(state, 0xa53ca5u);

  // Only the outputs named by the mask change.
  ASSERT_EQ(bits(dev, 1, 0x0000f0, 0x000000, &state), 0);
  EXPECT_EQ(chip.pins(ppi8255::port_a), 0x05);

  // The other chip kept its inputs and reads what its board drives.
  board->chip(0).drive(ppi8255::port_a, 0x11);
  board->chip(0).drive(ppi8255::port_b, 0x22);
  board->chip(0).drive(ppi8255::port_c, 0x33);
  // An empty mask writes nothing, so this is a pure read.
  ASSERT_EQ(bits(dev, 0, 0, 0, &state), 0);
  EXPECT_EQ(state, 0x332211u);
  EXPECT_EQ(board->chip(0).control(), all_inputs);

  // Unloading the driver while the board is attached detaches it
  // (TearDown checks that no range is left).
  EXPECT_EQ(h.unload("8255"), 0);
  // The device record belongs to the framework, which is still loaded, so it can be read after the
  // driver has gone.
  EXPECT_EQ(dev->driver, nullptr);
  EXPECT_EQ(port_reservations(), std::vector<port_reservation>{});
}

TEST_F(dev_8255, is_refused_without_the_framework_modules) {
  // No module directory to load the dependencies from on demand.
  h.set_module_directory("");

  auto r = h.load_file(module_path("8255"));
  EXPECT_FALSE(r);
  EXPECT_NE(r.message.find("quelmo_8255"), std::string::npos) << r.message;
  EXPECT_EQ(h.find("8255"), nullptr);

  // The core alone is not enough either.
  ASSERT_TRUE(h.load_file(module_path("quelmo")));
  r = h.load_file(module_path("8255"));
  EXPECT_FALSE(r);
  EXPECT_NE(r.message.find("quelmo_8255"), std::string::npos) << r.message;
  EXPECT_EQ(h.find("8255"), nullptr);

  // The same host is used after two refusals, so this also shows that a failed load does not block
  // a later one.
  ASSERT_TRUE(h.load_file(module_path("quelmo_8255")));
  r = h.load_file(module_path("8255"));
  ASSERT_TRUE(r) << r.message;
  EXPECT_EQ(r.module->info("depends"), "quelmo_8255,quelmo");
  EXPECT_EQ(r.module->info("description"), "Quelmo driver for standalone 8255 devices");
  EXPECT_EQ(h.lookup("dev_8255_driver"), nullptr) << "the module exports nothing";
}

// The file binds to nothing but the framework calls and host services the
// driver relies on, publishes no symbol and has nothing to zero at load.
TEST(dev_8255_file, imports_only_what_the_driver_relies_on_and_exports_nothing) {
  auto ko = test::read_bytes(module_path("8255"));
  auto elf_bytes = test::elf_part(ko);
  std::string error;
  auto img = elf::image::open(elf_bytes, error);
  ASSERT_TRUE(img) << error;

  std::set<std::string> undefined, global;
  for (auto& sym : img->symbols()) {
    if (sym.name.empty()) continue;
    // Undefined symbols are tested first because they are normally global too and would otherwise
    // land among the module's own definitions.
    if (sym.undefined()) undefined.emplace(sym.name);
    else if (sym.bind() == STB_GLOBAL) global.emplace(sym.name);
  }
  const std::set<std::string> relied_on = {
      "quelmo_driver_register", "quelmo_driver_unregister", "quelmo_alloc_subdevices",
      "__quelmo_check_request_region", "subdev_8255_io_init", "subdev_8255_regbase",
      "__release_region", "ioport_resource", "_dev_warn", "__fentry__", "__x86_return_thunk"};
  EXPECT_EQ(undefined, relied_on);
  EXPECT_EQ(global, (std::set<std::string>{"__this_module", "init_module", "cleanup_module"}));

  const auto* versions = img->find("__versions");
  ASSERT_NE(versions, nullptr);
  ASSERT_EQ(versions->bytes.size() % sizeof(symbol_version_record), 0u);
  std::vector<std::string> names;
  for (size_t at = 0; at < versions->bytes.size(); at += sizeof(symbol_version_record))
    names.emplace_back(reinterpret_cast<const symbol_version_record*>(versions->bytes.data() + at)->name);
  // One record for each import plus the closing module_layout, 11 + 1 = 12. Together with the set
  // comparison below, this count rules out duplicates.
  ASSERT_EQ(names.size(), relied_on.size() + 1);
  EXPECT_EQ(names.back(), "module_layout");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end() - 1), relied_on);

  for (const char* none : {"__ksymtab", "__param"}) EXPECT_EQ(img->find(none), nullptr) << none;
  for (const char* entry : {".init.text", ".exit.text", ".init.data", ".exit.data"})
    EXPECT_NE(img->find(entry), nullptr) << entry;
  const auto* bss = img->find(".bss");
  ASSERT_NE(bss, nullptr);
  // The section must exist but be empty, so its size is checked rather than its absence.
  EXPECT_EQ(bss->header->sh_size, 0u);
}

}  // namespace
