/*
 * Simulates a PC's keyboard, disks and display on the fake BIOS, with behaviour set through the
 * devices' fields. Each install registers interrupt handlers that capture the device, so it must
 * come after the BIOS reset, and the device must outlive the handlers. Handlers answer in the
 * caller's registers, in buffers the caller points at and, for the display, in the BIOS data area;
 * some also log the request for tests to check. The display claims the VGA ports as well and
 * passes other ports to the handlers installed earlier.
 */
#include "bios/fake_devices.h"

#include <stdexcept>

#include "cpu/fake_processor.h"

namespace boot::host {

namespace {

// The dispatcher clears carry before a handler runs, so success needs no counterpart to this.
void fail(bios_regs &r, u8 code) {
  r.eflags |= bios_regs::CF;
  r.ah = code;
}

// Holds for values below 100: 59 becomes 0x59.
u8 bcd(unsigned v) { return static_cast<u8>((v / 10) << 4 | (v % 10)); }

// The BIOS data area's last-row byte for a text screen of `rows` rows.
void rows_set(unsigned rows) { bios().memory[0x484] = static_cast<u8>(rows - 1); }

// A mode set's clear of the text memory at `text`: blanks, grey on black.
void text_clear(u32 text) {
  // Covers 16 KiB of two-byte cells: the low byte 0x20 is the space, the high byte 0x07 its
  // attribute.
  for (u32 i = 0; i < 0x4000; i += 2) bios().write<u16>(text + i, 0x0720);
}

// Chains port handlers: ports the device does not claim go to what was
// installed before it.
void chain_ports(std::function<bool(u16, u32 &)> in, std::function<bool(u16, u32)> out) {
  // A callback returns true to claim a port; the read callback must have set its value by then,
  // because that value is returned as it stands.
  auto &f = fake();
  auto previous_in = f.port_in;
  auto previous_out = f.port_out;
  f.port_in = [in, previous_in](u16 port, u8 width) -> u32 {
    u32 v;
    if (in(port, v)) return v;
    return previous_in ? previous_in(port, width) : 0xffffffff;
  };
  f.port_out = [out, previous_out](u16 port, u32 value, u8 width) {
    if (!out(port, value) && previous_out) previous_out(port, value, width);
  };
}

}  // namespace

void keyboard::install() {
  auto &b = bios();
  b.on(0x16, 0x00, [this](bios_regs &r) {
    // A real BIOS would block here; throwing makes the test fail instead of hang.
    if (buffer.empty()) throw std::runtime_error("the setup program waits for a key the test did not queue");
    r.al = static_cast<u8>(buffer.front());
    r.ah = 0;
    buffer.pop_front();
  });
  // Only peeks: the key stays queued until AH = 00h removes it, and ZF set means there is none.
  b.on(0x16, 0x01, [this](bios_regs &r) {
    if (buffer.empty()) {
      r.eflags |= bios_regs::ZF;
    } else {
      r.eflags &= ~bios_regs::ZF;
      r.al = static_cast<u8>(buffer.front());
    }
  });
  b.on(0x16, 0x02, [this](bios_regs &r) { r.al = shift_flags; });
  b.on_ax(0x16, 0x0305, [this](bios_regs &r) { typematic = r.bx; });
  b.on(0x1a, 0x02, [this](bios_regs &r) {
    // Keys in typed reach the buffer at a clock read, so a test can have them arrive while the
    // program is already timing its wait.
    buffer.insert(buffer.end(), typed.begin(), typed.end());
    typed.clear();
    // Time advances by reads, not by the host's clock: at 2 reads per second, the first two reads
    // give second 0 and the next two second 1. The divisor must not be zero.
    unsigned seconds = clock_reads++ / reads_per_second;
    r.dh = bcd(seconds % 60);
    // At 75 seconds DH is 0x15 and CL is 0x01.
    r.cl = bcd(seconds / 60 % 60);
  });
}

// Writes up to offset 0x1ff, so first_sector must already hold at least 512 bytes.
void disk::sign(u32 mbr_signature, bool boot_flag) {
  memcpy(&first_sector[0x1b8], &mbr_signature, 4);
  first_sector[0x1fe] = boot_flag ? 0x55 : 0;
  first_sector[0x1ff] = boot_flag ? 0xaa : 0;
}

void disks::install() {
  auto &b = bios();
  // DL 0x80 is the first entry of drives; a lower number or one past the end gives null, which the
  // handlers turn into a failure.
  auto drive = [this](const bios_regs &r) -> disk * {
    unsigned d = r.dl - 0x80u;
    return r.dl >= 0x80 && d < drives.size() ? &drives[d] : nullptr;
  };
  b.on(0x13, 0x41, [drive](bios_regs &r) {
    disk *d = drive(r);
    if (!d || r.bx != 0x55aa) return fail(r, 0x01);
    // Returns with carry clear but BX still 0x55aa, so a caller that checks carry alone is misled.
    if (!d->extensions_signature) return;
    if (!d->edd_version) return fail(r, 0x01);
    r.bx = 0xaa55;
    r.ah = d->edd_version;
    r.cx = d->interface_support;
  });
  b.on(0x13, 0x48, [drive](bios_regs &r) {
    disk *d = drive(r);
    if (!d || !d->edd_version) return fail(r, 0x01);
    u32 at = bios().linear(r.ds, r.si);
    u16 length = bios().read<u16>(at);
    // The caller states its buffer size in the first word; 0x1a bytes is just enough for the last
    // field, two bytes at 0x18.
    if (length < 0x1a) return fail(r, 0x01);
    bios().write<u16>(at + 2, 0x0002);  // geometry valid
    bios().write<u32>(at + 4, d->cylinders);
    bios().write<u32>(at + 8, d->heads);
    bios().write<u32>(at + 0xc, d->sectors);
    // Widening the first factor makes the whole product 64-bit, so a large disk does not overflow.
    bios().write<u64>(at + 0x10, u64{d->cylinders} * d->heads * d->sectors);
    bios().write<u16>(at + 0x18, d->bytes_per_sector);
    r.ah = 0;
  });
  b.on(0x13, 0x08, [this, drive](bios_regs &r) {
    disk *d = drive(r);
    if (!d || !d->geometry) return fail(r, 0x01);
    // The highest cylinder is split: its low 8 bits go to CH, bits 8 and 9 to bits 6 and 7 of CL.
    // With 1024 cylinders and 63 sectors, 1023 gives CH = 0xff and CL = 0xff.
    unsigned max_cylinder = d->cylinders - 1u;
    r.ch = static_cast<u8>(max_cylinder);
    r.cl = static_cast<u8>((d->sectors & 0x3f) | ((max_cylinder >> 2) & 0xc0));
    r.dh = static_cast<u8>(d->heads - 1);
    r.dl = static_cast<u8>(drives.size());
    r.ah = 0;
  });
  b.on(0x13, 0x02, [this, drive](bios_regs &r) {
    disk *d = drive(r);
    // Serves a single request: one sector at cylinder 0, head 0, sector 1.
    if (!d || !d->readable || r.al != 1 || r.cx != 1 || r.dh != 0) return fail(r, 0x01);
    u32 at = bios().linear(r.es, r.bx);
    read_buffers.push_back(at);
    std::vector<u8> sector = d->first_sector;
    // Pads with zeros or cuts, so that exactly one sector of the drive's size reaches the buffer.
    sector.resize(d->bytes_per_sector);
    memcpy(&bios().memory[at], sector.data(), sector.size());
    r.ah = 0;
  });
}

// A mode missing from modes takes its column count from mode 3.
void display::bda_update() {
  auto &b = bios();
  const bios_text_mode &m = modes.count(mode) ? modes[mode] : modes[3];
  b.memory[0x449] = mode;
  b.write<u16>(0x44a, m.columns);
  b.write<u16>(0x485, char_height);
}

void display::install() {
  auto &b = bios();
  // Fills the data area now, so it is valid before the program sets a mode.
  bda_update();
  rows_set(modes[mode].rows);

  b.on(0x10, 0x00, [this](bios_regs &r) {
    // Logged before the check, so tests also see requests for modes that are not there, which
    // change nothing else.
    mode_sets.push_back(r.al);
    u8 m = r.al & 0x7f;
    if (!modes.count(m)) return;
    mode = m;
    kept_screen = r.al & 0x80;
    // The scan-line choice made through AH = 12h takes effect here, at the next mode set. With 400
    // lines, 25 rows give a character height of 16.
    mode_scan_lines = scan_lines;
    // 0 rows stands for the 256 a last-row byte of 255 says.
    char_height = static_cast<u8>(mode_scan_lines / (modes[m].rows ? modes[m].rows : 256));
    bda_update();
    rows_set(modes[m].rows);
    // Bit 7 keeps the screen's contents.
    if (mode_set_clears && !(r.al & 0x80) && !modes[m].graphics) text_clear(m == 7 ? 0xb0000 : 0xb8000);
  });
  b.on(0x10, 0x0f, [this](bios_regs &r) {
    // Bit 7 reports whether the last mode set asked to keep the screen.
    r.al = static_cast<u8>(mode | (kept_screen ? 0x80 : 0));
    r.ah = modes.count(mode) ? modes[mode].columns : 80;
    r.bh = 0;
  });
  b.on(0x10, 0x03, [this](bios_regs &r) {
    r.dl = cursor_x;
    r.dh = cursor_y;
    r.ch = cursor_start;
    r.cl = cursor_end;
  });
  b.on(0x10, 0x02, [this](bios_regs &r) {
    cursor_x = r.dl;
    cursor_y = r.dh;
  });
  b.on(0x10, 0x01, [this](bios_regs &r) {
    cursor_start = r.ch;
    cursor_end = r.cl;
  });
  b.on(0x10, 0x11, [this](bios_regs &r) {
    font_calls.push_back(r.ax);
    if (adapter == cga) return;
    if (r.al == 0x12) char_height = 8;
    if (r.al == 0x11) char_height = 14;
    bios().write<u16>(0x485, char_height);
    // The row count follows from the font: 400 scan lines give 50 rows at height 8 and 28 at
    // height 14.
    rows_set(mode_scan_lines / char_height);
  });
  b.on(0x10, 0x12, [this](bios_regs &r) {
    if (adapter == cga) return;  // BL comes back 0x10: no EGA
    if (r.bl == 0x10) {
      r.bh = 0;
      r.bl = 3;
      r.cx = 0x0009;
    } else if (r.bl == 0x30) {
      // Only stored; the current mode keeps its scan lines until it is set again.
      scan_lines = r.al == 0 ? 200 : r.al == 1 ? 350 : 400;
      r.al = 0x12;
    } else {
      r.al = 0x12;
    }
  });
  b.on_ax(0x10, 0x1a00, [this](bios_regs &r) {
    // AL stays 0 on other adapters, and its not being 0x1a tells the caller there is no VGA
    // answer.
    if (adapter != vga) return;
    r.al = 0x1a;
    r.bl = 0x08;
  });
  b.on(0x10, 0x4f, [this](bios_regs &r) {
    // AX keeps its 0x4f in the high byte, so it does not read as the success value 0x004f.
    if (!vbe) return;
    auto find = [this](u16 number) -> const vbe_mode_description * {
      for (const auto &m : vbe_modes)
        if (m.number == (number & 0x1ff)) return &m;
      return nullptr;
    };
    auto &bb = bios();
    u32 at = bb.linear(r.es, r.di);
    switch (r.al) {
      case 0x00: {
        memcpy(&bb.memory[at], "VESA", 4);
        bb.write<u16>(at + 4, vbe_version);
        bb.write<u32>(at + 0x0a, vbe_capabilities);
        bb.write<u16>(at + 0x0e, MODE_LIST_OFFSET);
        bb.write<u16>(at + 0x10, MODE_LIST_SEGMENT);
        bb.write<u16>(at + 0x12, vbe_memory);
        u32 list = bb.linear(MODE_LIST_SEGMENT, MODE_LIST_OFFSET);
        for (const auto &m : vbe_modes)
          if (m.listed) bb.write<u16>(list, m.number), list += 2;
        // When the list is left unterminated, the rest of its segment is filled with 0x0200, so no
        // 0xffff written here stops a reader.
        u32 segment_end = bb.linear(MODE_LIST_SEGMENT, 0) + 0x10000;
        if (vbe_list_ends)
          bb.write<u16>(list, 0xffff);
        else
          for (; list < segment_end; list += 2) bb.write<u16>(list, 0x0200);
        r.ax = 0x004f;
        return;
      }
      case 0x01: {
        const vbe_mode_description *m = find(r.cx);
        // The range check is needed beside find, whose mask would turn 0x200 into mode 0.
        if (!m || r.cx > 0x1ff) return void(r.ax = 0x014f);
        bb.write<u16>(at, m->attributes);
        bb.write<u16>(at + 0x10, m->bytes_per_line);
        bb.write<u16>(at + 0x12, m->width);
        bb.write<u16>(at + 0x14, m->height);
        bb.memory[at + 0x18] = m->planes;
        bb.memory[at + 0x19] = m->bpp;
        bb.memory[at + 0x1b] = m->memory_model;
        bb.memory[at + 0x1d] = 3;  // image pages
        memcpy(&bb.memory[at + 0x1f], m->colour_fields, 8);
        bb.write<u32>(at + 0x28, m->frame_buffer);
        // The block is filled in whatever this status says, so a mode can be scripted to report
        // failure with its data present.
        r.ax = m->info_status;
        return;
      }
      case 0x02: {
        const vbe_mode_description *m = find(r.bx);
        if (!m) return void(r.ax = 0x014f);
        r.ax = m->set_status;
        // A scripted failure is neither logged in vbe_sets nor allowed to touch the screen.
        if (r.ax != 0x004f) return;
        vbe_sets.push_back(r.bx);
        // Bit 4 marks a graphics mode, which leaves the text fields of the data area alone.
        if (m->attributes & 0x10) return;
        // A text mode: the BIOS data area describes it, and bit 15 keeps
        // the screen's contents.
        bb.write<u16>(0x44a, m->width);
        rows_set(m->height);
        if (mode_set_clears && !(r.bx & 0x8000)) text_clear(0xb8000);
        return;
      }
      case 0x08:
        if (!(vbe_capabilities & 1)) return void(r.ax = 0x034f);
        r.ax = 0x004f;
        return;
      case 0x0a:
        r.es = vesapm_segment;
        r.di = vesapm_offset;
        r.ax = 0x004f;
        return;
      case 0x15:
        // Without edid_capability only the BL = 0 query fails; a read with BL = 1 still succeeds.
        if (!edid || (r.bl == 0 && !edid_capability)) return void(r.ax = 0x014f);
        if (r.bl == 1) {
          memcpy(&bb.memory[at], edid_block.data(), edid_block.size());
          edid_read = true;
        }
        r.ax = 0x004f;
        return;
    }
    r.ax = 0x014f;
  });

  // The VGA registers.
  struct registers {
    u8 crtc_index = 0, attribute_index = 0, graphics_index = 0;
    bool attribute_flip = false;  // false: the next write to 0x3c0 is an index
  };
  // Shared by the read and write callbacks, because a status read must reset the flip-flop that
  // attribute writes use.
  auto regs = std::make_shared<registers>();
  // Evaluated at each port read, so the answers follow later mode sets.
  auto graphics = [this] { return modes.count(mode) && modes[mode].graphics; };
  chain_ports(
      [this, regs, graphics](u16 port, u32 &v) {
        switch (port) {
          case 0x3cc: v = misc_output; return true;
          case 0x3da:
          // After this read the next write to 0x3c0 is taken as an index.
          case 0x3ba: regs->attribute_flip = false, v = 0; return true;
          case 0x3c1: v = regs->attribute_index == 0x10 && graphics() ? 1 : 0; return true;
          case 0x3cf: v = regs->graphics_index == 0x06 && graphics() ? 1 : 0; return true;
          case 0x3d5:
          case 0x3b5: v = crtc[regs->crtc_index]; return true;
        }
        return false;
      },
      [this, regs](u16 port, u32 value) {
        switch (port) {
          case 0x3d4:
          case 0x3b4:
            regs->crtc_index = static_cast<u8>(value);
            // A value above 0xff carries data in its high byte: 0x110c stores 0x11 in register
            // 0x0c.
            if (value > 0xff) crtc[regs->crtc_index] = static_cast<u8>(value >> 8);
            return true;
          case 0x3d5:
          case 0x3b5: crtc[regs->crtc_index] = static_cast<u8>(value); return true;
          case 0x3c0:
            // Writes alternate between index and data; the data byte is dropped, and only the low
            // five bits of the index are kept.
            if (!regs->attribute_flip) regs->attribute_index = value & 0x1f;
            regs->attribute_flip = !regs->attribute_flip;
            return true;
          case 0x3ce: regs->graphics_index = static_cast<u8>(value); return true;
          // Leaves the switch instead of returning, so the write is logged too, while 0x3cc reads
          // the value back.
          case 0x3c2: misc_output = static_cast<u8>(value); break;
          default:
            // Other ports from 0x3c0 to 0x3df are claimed and logged; anything outside goes on to
            // the earlier handler.
            if (port < 0x3c0 || port > 0x3df) return false;
        }
        vga_writes.push_back({port, static_cast<u8>(value)});
        return true;
      });
}

}  // namespace boot::host
