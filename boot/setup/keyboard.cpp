// The keyboard: its shift state for the kernel, the fastest repeat rate,
// and the key and clock reads of the video menu.
#include "setup/bios.h"
#include "setup/setup.h"
#include "setup/video.h"

namespace boot::setup {

void keyboard_query() {
  bios_regs r;
  bios_regs_init(&r);
  r.ah = 0x02;  // shift flags
  bios_call(0x16, &r, &r);
  params().kbd_status = r.al;

  bios_regs_init(&r);
  r.ax = 0x0305;  // typematic rate: fastest repeat, shortest delay (BX = 0)
  bios_call(0x16, &r, nullptr);
}

bool key_waiting() {
  bios_regs r;
  bios_regs_init(&r);
  r.ah = 0x01;
  bios_call(0x16, &r, &r);
  return !r.zero();
}

char key_read() {
  bios_regs r;
  bios_regs_init(&r);
  bios_call(0x16, &r, &r);  // AH = 0: wait for a key
  return static_cast<char>(r.al);
}

void keys_drain() {
  while (key_waiting()) key_read();
}

u8 rtc_second() {
  bios_regs r;
  bios_regs_init(&r);
  r.ah = 0x02;  // real-time clock time, BCD
  bios_call(0x1a, &r, &r);
  return r.dh;
}

char key_read_timed() {
  constexpr int timeout_seconds = 30;
  u8 second = rtc_second();
  int left = timeout_seconds;
  for (;;) {
    if (key_waiting()) return key_read();
    u8 now = rtc_second();
    if (now != second) {
      if (--left == 0) return 0;
      second = now;
    }
  }
}

}  // namespace boot::setup
