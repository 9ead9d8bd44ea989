// A machine for the setup program's host build: the fake BIOS with the
// setup segment at 0x1000, a loader's header at 0x1f1 of it, a command line
// at 0x20000 (where QEMU's loader puts it), and a processor that can run
// the 64-bit kernel.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bios/fake_bios.h"
#include "bios/fake_devices.h"
#include "cpu/fake_processor.h"
#include "setup/bios.h"
#include "setup/setup.h"
#include "setup/video.h"

namespace setup_test {

using namespace boot;
using namespace boot::setup;
using boot::host::bios;

constexpr u32 CMDLINE_AT = 0x20000;

// leaf 1 EDX: fpu, msr, pae, cx8, cmov, fxsr, sse, sse2 (and tsc, apic...).
constexpr u32 LEAF1_EDX_X86_64 = 0x078bfbff;
constexpr u32 LONG_MODE = 1u << 29;

inline void processor(const char *vendor, u32 family, u32 model, u32 leaf1_edx, u32 ext_edx) {
  auto &f = host::fake();
  u32 v[3];
  std::memcpy(v, vendor, 12);
  f.set_cpuid(0, 0, {0xd, v[0], v[2], v[1]});
  u32 eax = (family & 0xf) << 8 | (model & 0xf) << 4 | (model >> 4) << 16;
  f.set_cpuid(1, 0, {eax, 0, 0, leaf1_edx});
  f.set_cpuid(0x80000000, 0, {0x80000008, 0, 0, 0});
  f.set_cpuid(0x80000001, 0, {0, 0, 0, ext_edx});
}

class machine : public ::testing::Test {
 protected:
  void SetUp() override {
    host::reset_fake_processor();
    host::reset_fake_bios();
    processor("GenuineIntel", 6, 0x3a, LEAF1_EDX_X86_64, LONG_MODE);
    video = video_state{};
    setup_serial_port = 0;
    setup_heap_next = setup_heap_end = SETUP_END;
    setup_port_io_use_native();
    e820_map_cut = false;
    setup_header &h = header();
    h.setup_sects = 0x27;
    h.vid_mode = VIDEO_CURRENT;
    std::memcpy(&h.header, "HdrS", 4);
    h.version = 0x020f;
    h.type_of_loader = 0xb0;
    h.loadflags = LOADED_HIGH | CAN_USE_HEAP;
    h.setup_move_size = 0x8000;
    h.code32_start = 0x100000;
    h.heap_end_ptr = 0xfe00;
    cmdline("");
    // The block as setup_main leaves it after its copy of the header.
    hdr() = h;
  }

  // The header the loader left in the setup segment.
  setup_header &header() { return *reinterpret_cast<setup_header *>(bios().near(0x1f1)); }

  void cmdline(const std::string &text) {
    std::memcpy(&bios().memory[CMDLINE_AT], text.c_str(), text.size() + 1);
    header().cmd_line_ptr = CMDLINE_AT;
    hdr().cmd_line_ptr = CMDLINE_AT;
  }

  // Runs a step that may stop the machine: "halted", "jumped" or "".
  template <class Step>
  std::string run(Step step) {
    try {
      step();
    } catch (const host::halted &) {
      return "halted";
    } catch (const host::left_real_mode &) {
      return "jumped";
    }
    return "";
  }

  std::string screen() const { return bios().teletype; }
};

}  // namespace setup_test
