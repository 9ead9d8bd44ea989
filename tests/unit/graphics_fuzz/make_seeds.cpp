// Writes the seed inputs of the graphics fuzz target into the folder named
// on the command line: the outputs and requests the screen description's
// tests use, for the fuzzer to start from.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "boot/efi.h"
#include "fuzz_input.h"
#include "graphics_input.h"

using namespace boot;
using namespace boot::test;
using namespace boot::test::graphics;

namespace {

// The masks are red, green, blue and reserved, and count only for PixelBitMask.
struct mode {
  u16 width, height;
  u8 format;
  u32 masks[4];
  u64 frame_buffer = 0x80000000;
};
// The field current is an index into modes. Only the EDID's size is stored, because the target
// makes up its bytes.
struct output {
  u8 flags = console_out, current = 0, beyond = 0;
  u16 edid_bytes = 0;
  std::vector<mode> modes;
};
// The reader adds 1 to nth, so 0 fails the first call. The status is an index into the target's
// list, where 0 is EFI_DEVICE_ERROR and 1 is EFI_UNSUPPORTED.
struct fault {
  u8 service, mode = 0xff, nth = 0, onwards = 0, status = 0;
};
struct seed {
  u8 flags = 0;
  std::string words;
  std::vector<output> outputs;
  u32 key_at = 0;
  std::vector<fault> faults;

  // The target reads at most 4 outputs, 12 modes each and 6 faults. Anything above that would be
  // left in the input and taken for the fields that follow.
  std::vector<u8> bytes() const {
    fuzz_writer w;
    w.put(flags).put((u16)words.size()).text(words).put((u8)outputs.size());
    for (const output &o : outputs) {
      w.put(o.flags).put(o.current).put(o.beyond).put(o.edid_bytes).put((u8)o.modes.size());
      for (const mode &m : o.modes) {
        w.put(m.width).put(m.height).put(m.format);
        for (u32 mask : m.masks) w.put(mask);
        // Zero pixels per scan line makes the target use the width for the size of a line.
        w.put((u16)0).put(m.frame_buffer);
      }
    }
    w.put(key_at).put((u8)faults.size());
    for (const fault &f : faults) w.put(f.service).put(f.mode).put(f.nth).put(f.onwards).put(f.status);
    return w.out;
  }
};

// Seeds store the index, so reordering fault_services changes what existing seeds mean. An unknown
// name ends the program before a wrong index can be written.
u8 service(const std::string &name) {
  for (unsigned i = 0; i < fault_service_count; i++)
    if (name == fault_services[i]) return (u8)i;
  fprintf(stderr, "no service %s\n", name.c_str());
  std::exit(1);
}

void write(const std::string &dir, const std::string &name, const seed &s) { write_seed(dir, name, s.bytes()); }

const mode vga{640, 480, PixelBlueGreenRedReserved8BitPerColor, {}};
const mode xga_565{1024, 768, PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}};
// This frame buffer starts at 4 GiB, so its address needs the upper half, ext_lfb_base, as well.
const mode hd_rgb{1920, 1080, PixelRedGreenBlueReserved8BitPerColor, {}, 0x100000000};
const mode hd_888{1920, 1080, PixelBitMask, {0xff0000, 0x00ff00, 0x0000ff, 0}};
const mode blt{800, 600, PixelBltOnly, {}};

}  // namespace

int main(int argc, char **argv) {
  std::string dir = seed_folder(argc, argv);

  seed best;
  best.words = "auto";
  best.outputs = {{console_out, 0, 0, 128, {vga, hd_888, xga_565, hd_rgb}}};
  write(dir, "auto", best);

  seed resolution;
  resolution.words = "1024x768-bgr,800x600-16";
  // The first output is no console and shows its blt mode. The second claims 3 + 2 = 5 modes but
  // lists only three.
  resolution.outputs = {{0, 1, 0, 0, {vga, blt}}, {console_out | edid_active, 0, 2, 256, {vga, xga_565, blt}}};
  write(dir, "resolution", resolution);

  seed by_number;
  by_number.flags = through_command_line;
  by_number.words = "mode=2 quiet";
  by_number.outputs = {{console_out | edid_discovered, 0, 1, 127, {vga, xga_565, hd_rgb}}};
  // The fault hits the first query of mode 2, the very mode the words ask for.
  by_number.faults = {{service("Gop.QueryMode"), 2, 0, 0, 0}};
  write(dir, "mode_query_fails", by_number);

  seed listed;
  listed.flags = firmware_32bit | key_arrives;
  listed.words = "list";
  // In units of 100 ns this is 3 seconds.
  listed.key_at = 30'000'000;
  listed.outputs = {{console_out, 1, 0, 0, {vga, xga_565, hd_888, blt}}};
  write(dir, "list_32bit", listed);

  seed switch_fails;
  // Mode 0x10 is not among the four listed, yet it lies below the MaxMode of 0xffffffff.
  switch_fails.words = "mode=0x10,junk,1920x1080-rgb";
  switch_fails.outputs = {{console_out | max_mode_all_ones, 3, 0, 0, {vga, xga_565, hd_rgb, blt}}};
  // SetMode fails from its first call onwards, WaitForEvent only once.
  switch_fails.faults = {{service("Gop.SetMode"), 0xff, 0, 1, 1}, {service("WaitForEvent"), 0xff, 0, 0, 0}};
  write(dir, "switch_fails", switch_fails);
  return 0;
}
