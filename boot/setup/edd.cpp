// The BIOS hard disks' enhanced-disk-drive data and MBR signatures, as the
// edd option asks: on (both), skip or skipmbr (data only), else nothing.
#include "lib/lib.h"
#include "setup/bios.h"
#include "setup/setup.h"

namespace boot::setup {

namespace {

constexpr u8 FIRST_DISK = 0x80;
constexpr unsigned DISKS = 16;
constexpr u32 EDD_PARAMS_LENGTH = 74;
constexpr u32 MBR_SIGNATURE = 0x1b8;
constexpr u32 BOOT_FLAG = 0x1fe;

// The record of disk d in buffers().edd; false when the BIOS has no
// extensions for it.
bool edd_record_read(u8 d) {
  edd_record &rec = buffers().edd;
  memset(&rec, 0, sizeof rec);
  bios_regs r;
  bios_regs_init(&r);
  r.ah = 0x41;  // extensions present?
  r.bx = 0x55aa;
  r.dl = d;
  bios_call(0x13, &r, &r);
  if (r.carry() || r.bx != 0xaa55) return false;
  rec.device = d;
  rec.version = r.ah;
  rec.interface_support = r.cx;

  const u16 length = EDD_PARAMS_LENGTH;
  memcpy(rec.params, &length, sizeof length);
  bios_regs_init(&r);
  r.ah = 0x48;  // drive parameters
  r.dl = d;
  r.esi = near_offset(rec.params);
  bios_call(0x13, &r, nullptr);

  bios_regs_init(&r);
  r.ah = 0x08;  // legacy geometry; ES:DI 0:0 for BIOSes that write through it
  r.dl = d;
  r.es = 0;
  bios_call(0x13, &r, &r);
  if (!r.carry()) {
    rec.legacy_max_cylinder = static_cast<u16>(r.ch + ((r.cl & 0xc0) << 2));
    rec.legacy_max_head = r.dh;
    rec.legacy_sectors_per_track = r.cl & 0x3f;
  }
  return true;
}

// The disk's MBR signature into slot d, read into the heap's first sector
// (borrowed, not allocated: nothing else uses the heap yet).
void mbr_signature_read(u8 d) {
  boot_params &bp = params();
  if (!(bp.hdr.loadflags & CAN_USE_HEAP)) return;
  u16 reported;
  memcpy(&reported, buffers().edd.params + EDD_PARAMS_SECTOR_SIZE, sizeof reported);
  // Below 512 the signature's offsets would lie outside the sector.
  u32 sector = reported < 512 ? 512 : reported;
  u32 base = u32{data_segment()} * 16;
  u32 offset = (base + SETUP_END + sector - 1) / sector * sector - base;
  if (offset + sector > bp.hdr.heap_end_ptr || static_cast<s32>(offset + sector) > static_cast<s32>(setup_heap_end))
    return;

  u8 *buffer = near_ptr<u8>(offset);
  memset(buffer, 0, sector);
  bios_regs r;
  bios_regs_init(&r);
  r.ax = 0x0201;  // read one sector: cylinder 0, head 0, sector 1
  r.cx = 1;
  r.dl = d;
  r.ebx = offset;
  bios_call(0x13, &r, &r);
  if (r.carry()) return;
  memcpy(&bp.edd_mbr_sig_buffer[d - FIRST_DISK], buffer + MBR_SIGNATURE, sizeof(u32));
  u16 flag;
  memcpy(&flag, buffer + BOOT_FLAG, sizeof flag);
  if (flag == 0xaa55) bp.edd_mbr_sig_buf_entries = static_cast<u8>(d - FIRST_DISK + 1);
}

}  // namespace

void disk_data_query() {
  char value[8];
  int len = setup_cmdline_value("edd", value, sizeof value);
  // The whole value must match: a longer one is cut to fit the buffer.
  if (len <= 0 || len >= static_cast<int>(sizeof value)) return;
  bool signatures;
  if (!strcmp(value, "on"))
    signatures = true;
  else if (!strcmp(value, "skip") || !strcmp(value, "skipmbr"))
    signatures = false;
  else
    return;

  bool quiet = setup_cmdline_flag("quiet");
  if (!quiet) setup_puts("Probing EDD (edd=off to disable)... ");
  boot_params &bp = params();
  for (unsigned i = 0; i < DISKS; i++) {
    u8 d = static_cast<u8>(FIRST_DISK + i);
    if (edd_record_read(d) && bp.eddbuf_entries < EDD_MAX_RECORDS) {
      memcpy(bp.eddbuf + bp.eddbuf_entries * sizeof(edd_record), &buffers().edd, sizeof(edd_record));
      bp.eddbuf_entries++;
    }
    if (signatures) mbr_signature_read(d);
  }
  if (!quiet) setup_puts("ok\n");
}

}  // namespace boot::setup
