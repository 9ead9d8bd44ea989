#include "firmware_records.h"

#include "boot/efi.h"
#include "efistub/smbios.h"
#include "lib/lib.h"
#include "serial.h"

using namespace boot;

namespace testkernel {

bool guid_equal(const efi_guid &a, const efi_guid &b) { return !bytes_differ(a.b, b.b, sizeof a.b); }

const efi_configuration_table *config_table(const boot_params *bp, const efi_guid &guid) {
  const efi_info &ei = bp->efi_info;
  if (ei.efi_loader_signature != EFI64_LOADER_SIGNATURE) return nullptr;
  u64 systab = (u64)ei.efi_systab_hi << 32 | ei.efi_systab;
  if (!readable(systab, sizeof(efi_system_table))) return nullptr;
  const auto *st = (const efi_system_table *)systab;
  u64 count = st->NumberOfTableEntries < 64 ? st->NumberOfTableEntries : 64;
  if (!readable((u64)st->ConfigurationTable, count * sizeof(efi_configuration_table))) return nullptr;
  for (u64 i = 0; i < count; i++)
    if (guid_equal(st->ConfigurationTable[i].VendorGuid, guid)) return &st->ConfigurationTable[i];
  return nullptr;
}

// One line per option-ROM record: its location, IDs, size, the CRC-32 of
// its image, and whether its length field agrees with the image's size; or
// "short" for a record whose length leaves no room for the device's header.
void report_pci_roms(const boot_params *bp) {
  u64 next = bp->hdr.setup_data;
  unsigned n = 0;
  for (int walked = 0; readable(next, sizeof(setup_data)) && walked < 64; walked++) {
    u64 at = next;
    const auto *sd = (const setup_data *)at;
    next = sd->next;
    if (sd->type != SETUP_TYPE_PCI_ROM) continue;
    if (!setup_data_payload(sd, sizeof(setup_pci_rom) - sizeof(setup_data))) {
      put("pci_rom."), put_dec(n++), put("=short\n");
      continue;
    }
    const auto *rec = (const setup_pci_rom *)at;
    if (!readable(at, sizeof *rec)) continue;
    bool fits = rec->pcilen <= (16u << 20) && readable((u64)rec->romdata, rec->pcilen);
    put("pci_rom."), put_dec(n++), put("=");
    put_hex_digits(rec->segment, 4), put(":"), put_hex_digits(rec->bus, 2), put(":"), put_hex_digits(rec->device, 2);
    put("."), put_dec(rec->function), put(","), put_hex_digits(rec->vendor, 4), put(":");
    put_hex_digits(rec->devid, 4), put(","), put_hex(rec->pcilen), put(",");
    put_hex(fits ? crc32(rec->romdata, rec->pcilen) : 0), put(",");
    put(rec->len == rec->pcilen + 0x30 && !rec->reserved && fits ? "ok" : "bad"), put("\n");
  }
  line_dec("pci_roms", n);
}

// The product name of the SMBIOS system-information structure, found by the
// boot image's own walk of the firmware's 32-bit structure table.
void report_smbios(const boot_params *bp) {
  const efi_configuration_table *t = config_table(bp, smbios_table_guid);
  if (!t || !readable((u64)t->VendorTable, 0x20)) return;
  const u8 *end = nullptr;
  const smbios_header *system = smbios_table_record_by_type((u64)t->VendorTable, 1, &end);
  const char *product = system ? smbios_string(system, (const u8 *)system + 5, end) : nullptr;
  line_text("smbios.product", product ? product : "");
}

// The unaccepted-memory bitmap table as the boot image leaves it: its
// geometry and its bitmap's first 64 bytes, two hexadecimal digits each.
void report_unaccepted(const boot_params *bp) {
  const efi_configuration_table *t = config_table(bp, unaccepted_bitmap_table_guid);
  u64 table = t ? (u64)t->VendorTable : 0;
  if (!readable(table, 0x18)) return;
  const u8 *p = (const u8 *)table;
  u64 bitmap_bytes = *(const u64 *)(p + 0x10);
  line_hex("unaccepted.version", *(const u32 *)p);
  line_hex("unaccepted.unit", *(const u32 *)(p + 4));
  line_hex("unaccepted.base", *(const u64 *)(p + 8));
  line_hex("unaccepted.bitmap_bytes", bitmap_bytes);
  u64 shown = bitmap_bytes < 64 ? bitmap_bytes : 64;
  put("unaccepted.bitmap=");
  if (readable(table + 0x18, shown)) put_bytes(p + 0x18, shown);
  put("\n");
}

}  // namespace testkernel
