// The memory the ACPI SRAT calls fixed (not hot-pluggable): the kernel must
// not land where the memory may be unplugged later.
#include "acpi.h"
#include "boot/globals.h"
#include "firmware_tables.h"
#include "lib/cmdline.h"
#include "lib/lib.h"
#include "lib/phys.h"

namespace boot {

mem_range immovable_regions[MAX_IMMOVABLE_REGIONS];
u32 immovable_count;

namespace {

u64 rsdp_address() {
  char value[19];
  u64 rsdp = 0;
  if (boot_option_value("acpi_rsdp", value, sizeof(value)) > 0 && !parse_ulong_strict(value, 16, &rsdp) && rsdp)
    return rsdp;
  return active_boot_params->acpi_rsdp_addr;
}

u64 srat_address(u64 rsdp, bool force_rsdt) {
  u64 root = 0;
  u64 entry_size = 4;
  // The XSDT's address is only there from revision 2: the older RSDP ends
  // before it.
  u64 xsdt = phys_read<u8>(rsdp + RSDP_REVISION) > 1 ? phys_read<u64>(rsdp + RSDP_XSDT_ADDRESS) : 0;
  if (!force_rsdt && xsdt) {
    root = xsdt;
    entry_size = 8;
  } else {
    root = phys_read<u32>(rsdp + RSDP_RSDT_ADDRESS);
  }
  if (!root) return 0;
  u32 length = phys_read<u32>(root + ACPI_TABLE_LENGTH);
  if (length < ACPI_HEADER_SIZE + entry_size) return 0;
  u64 entries = (length - ACPI_HEADER_SIZE) / entry_size;
  for (u64 i = 0; i < entries; i++) {
    u64 at = root + ACPI_HEADER_SIZE + i * entry_size;
    u64 table = entry_size == 8 ? phys_read<u64>(at) : phys_read<u32>(at);
    if (table && phys_read<u32>(table) == 0x54415253) return table;  // "SRAT"
  }
  return 0;
}

}  // namespace

u32 srat_collect_immovable_regions() {
  char acpi[10];
  int acpi_len = boot_option_value("acpi", acpi, sizeof(acpi));
  if (acpi_len == 3 && !strncmp(acpi, "off", 3)) return 0;

  u64 rsdp = rsdp_address();
  if (!rsdp) return 0;
  u64 srat = srat_address(rsdp, acpi_len == 4 && !strncmp(acpi, "rsdt", 4));
  if (!srat) return 0;

  u64 end = srat + phys_read<u32>(srat + ACPI_TABLE_LENGTH);
  u32 count = 0;
  for (u64 sub = srat + SRAT_FIRST_SUBTABLE; sub + 2 < end;) {
    u8 type = phys_read<u8>(sub);
    u8 length = phys_read<u8>(sub + 1);
    if (!length) return 0;
    if (type == SRAT_TYPE_MEMORY_AFFINITY) {
      // A truncated entry would have us read its fields from whatever follows.
      if (length < SRAT_MEM_AFFINITY_SIZE || sub + SRAT_MEM_AFFINITY_SIZE > end) break;
      u64 base = phys_read<u64>(sub + SRAT_MEM_BASE);
      u64 size = phys_read<u64>(sub + SRAT_MEM_LENGTH);
      u32 flags = phys_read<u32>(sub + SRAT_MEM_FLAGS);
      if (!(flags & SRAT_MEM_HOT_PLUGGABLE) && size) immovable_regions[count++] = {base, size};
      // Too many fixed ranges to keep: better to use all memory than a part.
      if (count == MAX_IMMOVABLE_REGIONS) return 0;
    }
    sub += length;
  }
  return count;
}

}  // namespace boot
