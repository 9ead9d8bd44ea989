// Writes the seed inputs of the placement fuzz target into the folder named
// on the command line: machines as loaders describe them (BIOS maps, EFI
// maps of both strides, SRAT nodes), with the options, RAM disks and records
// the placement must keep clear of.
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "boot/efi.h"
#include "fuzz_input.h"
#include "placement_input.h"

using namespace boot;
using namespace boot::test;
using namespace boot::test::placement;

namespace {

constexpr u32 K4 = 1, M = 256, G = 256 * 1024;  // in 4 KiB pages

struct entry {
  u8 type;
  u32 start, pages;
  u8 attributes = 0;
};
struct record {
  record_kind kind;
  u16 len;
  u32 start = 0, pages = 0;
};
struct srat_range {
  u32 base, pages;
  u8 hot = 0;
};
struct seed {
  u8 flags = 0, stride = 0;
  std::string cmdline;
  u8 output_step = 0;
  u16 init_extra = 0x200;
  u8 input_back = 4;
  u64 physical = 0x9e3779b97f4a7c15, virt = 0x2545f4914f6cdd1d;
  u32 initrd = 0, initrd_pages = 0;
  std::vector<entry> map;
  std::vector<record> records;
  std::vector<srat_range> srat;

  std::vector<u8> bytes() const {
    fuzz_writer w;
    w.put(flags).put(stride).put((u16)cmdline.size()).text(cmdline);
    w.put(output_step).put(init_extra).put(input_back).put(physical).put(virt).put(initrd).put(initrd_pages);
    w.put((u8)map.size()).put((u8)map.size());
    for (const entry &e : map) w.put(e.type).put(e.start).put(e.pages).put(e.attributes);
    w.put((u8)records.size());
    for (const record &r : records) w.put((u8)r.kind).put(r.len).put(r.start).put(r.pages);
    w.put((u8)srat.size());
    for (const srat_range &s : srat) w.put(s.base).put(s.pages).put(s.hot);
    return w.out;
  }
};

void write(const std::string &dir, const std::string &name, const seed &s) { write_seed(dir, name, s.bytes()); }

u8 loader(u8 kind) { return (u8)(kind << loader_shift); }

}  // namespace

int main(int argc, char **argv) {
  std::string dir = seed_folder(argc, argv);

  // A BIOS map of a PC with 8 GiB: the hole below 4 GiB, a RAM disk and two
  // records in the free memory; the block and the records lie at 1 GiB.
  seed bios;
  bios.cmdline = "console=ttyS0,115200 quiet";
  bios.map = {{E820_TYPE_RAM, 0, 640 / 4 * K4},
              {E820_TYPE_RESERVED, 0xf0000 / 0x1000, 16 * K4},
              {E820_TYPE_RAM, M, 3 * G - M},
              {E820_TYPE_ACPI, 3 * G, 64 * M},
              {E820_TYPE_RAM, 4 * G, 4 * G}};
  bios.initrd = 256 * M;
  bios.initrd_pages = 32 * M;
  bios.records = {{direct, 100}, {indirect, 24, 2 * G, 16 * M}};
  write(dir, "bios_8g", bios);

  // An EFI map with more-reliable and specific-purpose memory, memmap and
  // mem options, records (one indirect too short for its type), two nodes.
  seed efi;
  efi.flags = loader(1) | with_srat;
  efi.cmdline = "memmap=64M$0x20000000,16M#0x50000000 mem=6G nosoftreserve";
  efi.map = {{EfiConventionalMemory, 0, 160 * K4},
             {EfiBootServicesData, M, 15 * M},
             {EfiConventionalMemory, 16 * M, G - 16 * M},
             {EfiConventionalMemory, G, G, more_reliable},
             {EfiReservedMemoryType, 2 * G, 2 * G},
             {EfiUnacceptedMemoryType, 4 * G, 2 * G, more_reliable},
             {EfiConventionalMemory, 6 * G, G, specific_purpose}};
  efi.records = {{direct, 3000}, {indirect, 24, 512 * M, 8 * M}, {indirect, 8, 0, 0}, {indirect_to_indirect, 24, 0, G}};
  efi.srat = {{0, 4 * G}, {4 * G, 2 * G}, {6 * G, G, 1}};
  write(dir, "efi_reliable_srat", efi);

  // A 32-bit loader's map of 40-byte descriptors, with 1 GiB huge pages
  // reserved and 5-level paging.
  seed efi32;
  efi32.flags = loader(3) | five_level;
  efi32.stride = 40;
  efi32.cmdline = "hugepagesz=1G hugepages=2 hugepagesz=2M";
  efi32.output_step = 100;
  efi32.map = {{EfiConventionalMemory, 16 * M, 8 * G}, {EfiLoaderData, 8 * G + 16 * M, 4 * M}};
  efi32.initrd = 8 * G + 16 * M;
  efi32.initrd_pages = 4 * M;
  write(dir, "efi32_hugepages", efi32);

  // Little memory: no slot, and the kernel stays at the address the entry
  // code computed, where a loader put the RAM disk.
  seed small;
  small.cmdline = "nokaslr";
  small.map = {{E820_TYPE_RAM, 0, 640 / 4 * K4}, {E820_TYPE_RAM, M, 127 * M}};
  small.initrd = 40 * M;
  small.initrd_pages = 8 * M;
  write(dir, "small_initrd_in_output", small);
  return 0;
}
