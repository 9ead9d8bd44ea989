// The disks' EDD records and MBR signatures, as the edd option asks.
#include "setup_fixture.h"

namespace setup_test {
namespace {

struct edd : machine {
  host::disks drives;
  void SetUp() override {
    machine::SetUp();
    drives = {};
    heap_for_a_loader();
  }
  // As setup_main leaves it: the heap up to 1 KiB below QEMU's stack.
  void heap_for_a_loader() { setup_heap_end = 0xfbf0; }
  void disks(unsigned n) {
    drives.drives.resize(n);
    for (unsigned i = 0; i < n; i++) drives.drives[i].cylinders = static_cast<u16>(100 + i);
    drives.install();
  }
  const edd_record &record(unsigned i) { return reinterpret_cast<const edd_record *>(params().eddbuf)[i]; }
};

TEST_F(edd, on_stores_records_and_signatures_the_boot_flag_counts_the_signatures) {
  cmdline("edd=on");
  disks(3);
  drives.drives[0].sign(0x11111111, false);
  drives.drives[1].sign(0x22222222, true);
  drives.drives[2].sign(0x33333333, false);
  disk_data_query();
  EXPECT_EQ(params().eddbuf_entries, 3);
  EXPECT_EQ(params().edd_mbr_sig_buffer[0], 0x11111111u);
  EXPECT_EQ(params().edd_mbr_sig_buffer[1], 0x22222222u);
  EXPECT_EQ(params().edd_mbr_sig_buffer[2], 0x33333333u);
  EXPECT_EQ(params().edd_mbr_sig_buf_entries, 2);
  EXPECT_EQ(screen(), "Probing EDD (edd=off to disable)... ok\r\n");
  // The sector lands at the heap's start, the first 512-byte boundary at or
  // above offset 0x5a00.
  EXPECT_EQ(drives.read_buffers, (std::vector<u32>{0x15a00, 0x15a00, 0x15a00}));
}

TEST_F(edd, a_record_holds_the_bios_answers) {
  cmdline("edd=skip");
  disks(2);
  drives.drives[1] = {};
  drives.drives[1].edd_version = 0x21;
  drives.drives[1].interface_support = 0x0005;
  drives.drives[1].cylinders = 0x3ff + 1;  // max cylinder 0x3ff: its top bits ride in CL
  drives.drives[1].heads = 255;
  drives.drives[1].sectors = 63;
  drives.drives[1].bytes_per_sector = 4096;
  disk_data_query();
  const edd_record &r = record(1);
  EXPECT_EQ(r.device, 0x81);
  EXPECT_EQ(r.version, 0x21);
  EXPECT_EQ(r.interface_support, 0x0005);
  EXPECT_EQ(r.legacy_max_cylinder, 0x3ff);
  EXPECT_EQ(r.legacy_max_head, 254);
  EXPECT_EQ(r.legacy_sectors_per_track, 63);
  u16 length, sector;
  std::memcpy(&length, r.params, 2);
  std::memcpy(&sector, r.params + EDD_PARAMS_SECTOR_SIZE, 2);
  EXPECT_EQ(length, 74);
  EXPECT_EQ(sector, 4096);
  // Function 08h gets ES:DI = 0:0, which some BIOSes write through.
  ASSERT_EQ(bios().count(0x13, 0x08), 2u);
  for (const auto &call : bios().calls) {
    if (call.interrupt != 0x13 || call.in.ah != 0x08) continue;
    EXPECT_EQ(call.in.es, 0);
    EXPECT_EQ(call.in.di, 0);
  }
}

TEST_F(edd, the_option_decides_what_is_probed) {
  struct {
    const char *line;
    unsigned records, signatures;
    bool probed;
  } cases[] = {
      {"edd=on", 2, 2, true},
      {"edd=skipmbr", 2, 0, true},
      {"edd=skip", 2, 0, true},
      {"edd=off", 0, 0, false},
      {"edd=", 0, 0, false},
      {"edd", 0, 0, false},
      {"", 0, 0, false},
      {"edd=onion", 0, 0, false},
      {"edd=skipmbrs", 0, 0, false},  // longer than the buffer: not cut to skipmbr
      {"edd=on edd=off", 0, 0, false},  // the last one counts
      {"edd=on quiet", 2, 2, true},
  };
  for (const auto &c : cases) {
    SetUp();
    cmdline(c.line);
    disks(2);
    drives.drives[0].sign(0x1234, true);
    drives.drives[1].sign(0x5678, true);
    disk_data_query();
    EXPECT_EQ(params().eddbuf_entries, c.records) << c.line;
    EXPECT_EQ(params().edd_mbr_sig_buf_entries, c.signatures) << c.line;
    EXPECT_EQ(bios().count(0x13, 0x41) > 0, c.probed) << c.line;
    bool quiet = std::string(c.line).find("quiet") != std::string::npos;
    EXPECT_EQ(screen().empty(), !c.probed || quiet) << c.line;
  }
}

TEST_F(edd, six_records_at_most_and_every_disk_keeps_its_signature_slot) {
  cmdline("edd=on");
  disks(8);
  drives.drives[3].edd_version = 0;  // no extensions: no record, still a signature
  for (unsigned i = 0; i < 8; i++) drives.drives[i].sign(0xa0 + i, i == 7);
  disk_data_query();
  EXPECT_EQ(params().eddbuf_entries, 6);
  EXPECT_EQ(record(2).device, 0x82);
  EXPECT_EQ(record(3).device, 0x84);
  for (unsigned i = 0; i < 8; i++) EXPECT_EQ(params().edd_mbr_sig_buffer[i], 0xa0 + i);
  EXPECT_EQ(params().edd_mbr_sig_buf_entries, 8);
  EXPECT_EQ(bios().count(0x13, 0x41), 16u);  // drives 0x80 to 0x8f
}

TEST_F(edd, no_signature_without_a_heap_or_room_for_the_sector) {
  struct {
    u8 loadflags;
    u16 heap_end_ptr;
    u32 heap_end;
    u16 sector;
    unsigned read;
    u32 signature;
  } cases[] = {
      {CAN_USE_HEAP, 0xfe00, 0xfbf0, 512, 1, 0xcafe},
      {0, 0xfe00, 0xfbf0, 512, 0, 0},              // no heap from the loader
      {CAN_USE_HEAP, 0x5bff, 0xfbf0, 512, 0, 0},   // the sector would end past heap_end_ptr
      {CAN_USE_HEAP, 0xfe00, 0x5bff, 512, 0, 0},   // or run into the stack's kilobyte
      {CAN_USE_HEAP, 0xfe00, 0xfbf0, 4096, 1, 0xcafe},  // read at the next 4 KiB boundary
      {CAN_USE_HEAP, 0x6fff, 0xfbf0, 4096, 0, 0},
      // A sector shorter than the signature's offsets: the buffer is still
      // 512 bytes, cleared, so what lies beyond the sector reads as 0.
      {CAN_USE_HEAP, 0xfe00, 0xfbf0, 256, 1, 0},
  };
  for (const auto &c : cases) {
    SetUp();
    cmdline("edd=on");
    hdr().loadflags = c.loadflags;
    hdr().heap_end_ptr = c.heap_end_ptr;
    setup_heap_end = c.heap_end;
    std::memset(&bios().memory[0x15a00], 0xee, 0x1000);  // what the heap held before
    disks(1);
    drives.drives[0].bytes_per_sector = c.sector;
    drives.drives[0].sign(0xcafe, true);
    disk_data_query();
    EXPECT_EQ(params().eddbuf_entries, 1);
    EXPECT_EQ(drives.read_buffers.size(), c.read) << std::hex << c.heap_end_ptr;
    EXPECT_EQ(params().edd_mbr_sig_buffer[0], c.signature) << c.sector;
    EXPECT_EQ(params().edd_mbr_sig_buf_entries, c.signature ? 1 : 0) << c.sector;
    if (c.read && c.sector == 4096) { EXPECT_EQ(drives.read_buffers[0], 0x16000u); }
  }
}

// Carry alone does not tell: a BIOS without the extensions may leave it
// clear, and then only the missing 0xaa55 in BX says so.
TEST_F(edd, a_disk_has_a_record_only_when_the_bios_affirms_its_extensions) {
  struct {
    u8 version;
    bool signature;
    unsigned records;
  } cases[] = {{0x30, true, 1}, {0, true, 0}, {0x30, false, 0}};
  for (const auto &c : cases) {
    SetUp();
    cmdline("edd=skip");
    disks(1);
    drives.drives[0].edd_version = c.version;
    drives.drives[0].extensions_signature = c.signature;
    disk_data_query();
    EXPECT_EQ(params().eddbuf_entries, c.records) << int{c.version} << c.signature;
    EXPECT_EQ(bios().count(0x13, 0x48), c.records) << int{c.version} << c.signature;
  }
}

}  // namespace
}  // namespace setup_test
