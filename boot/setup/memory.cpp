// How much memory there is, in the BIOS's three ways of saying it.
#include "setup/bios.h"
#include "setup/setup.h"

namespace boot::setup {

bool e820_map_cut;

namespace {

constexpr u32 SMAP = 0x534d4150;  // "SMAP", the E820 interface's signature
constexpr u16 E801_BELOW_16M_MAX = 0x3c00;  // KiB between 1 MiB and 16 MiB

void e820_query() {
  boot_params &bp = params();
  bios_regs in, out;
  bios_regs_init(&in);
  in.eax = 0xe820;
  in.ecx = sizeof(boot_e820_entry);
  in.edx = SMAP;
  in.edi = near_offset(&buffers().e820_answer);
  u32 count = 0;
  do {
    bios_call(0x15, &in, &out);
    in.ebx = out.ebx;  // where the BIOS goes on
    if (out.carry()) break;
    // A BIOS that does not answer with the signature does not speak E820:
    // nothing it said counts.
    if (out.eax != SMAP) {
      count = 0;
      break;
    }
    bp.e820_table[count++] = buffers().e820_answer;
  } while (out.ebx && count < E820_MAX_ENTRIES);
  bp.e820_entries = static_cast<u8>(count);
  // The table is full and the BIOS said more follow: those are not kept.
  e820_map_cut = count == E820_MAX_ENTRIES && out.ebx;
}

void e801_query() {
  bios_regs r;
  bios_regs_init(&r);
  r.ax = 0xe801;
  bios_call(0x15, &r, &r);
  if (r.carry()) return;
  // Some BIOSes answer in CX and DX, some in AX and BX.
  u16 below_16m = r.ax, above_16m = r.bx;
  if (r.cx || r.dx) below_16m = r.cx, above_16m = r.dx;
  if (below_16m > E801_BELOW_16M_MAX) return;
  params().alt_mem_k = below_16m == E801_BELOW_16M_MAX ? u32{above_16m} * 64 + E801_BELOW_16M_MAX : below_16m;
}

void extended_memory_query() {
  bios_regs r;
  bios_regs_init(&r);
  r.ah = 0x88;
  bios_call(0x15, &r, &r);
  params().screen_info.ext_mem_k = r.ax;
}

}  // namespace

void memory_map_query() {
  e820_query();
  e801_query();
  extended_memory_query();
}

}  // namespace boot::setup
