// The C2 port core as board drivers see it: a board registers the clock and
// data lines wired to a microcontroller's C2 interface, and the core drives
// the protocol over them and publishes the port's attribute files.
#pragma once
#include "tavik/device.h"
#include "tavik/spinlock.h"
#include "tavik/types.h"

struct c2port_port;

// The board's record; the port keeps a pointer to it, so it must outlive the
// port. Every callback gets the port; none may sleep (the clock callback
// runs with local interrupts off).
struct c2port_line_ops {
  u16 flash_block_bytes;
  u16 flash_block_count;
  void (*claim_lines)(struct c2port_port* port, int on);   // 1: lines to the C2 port
  void (*data_line_dir)(struct c2port_port* port, int dir);  // 0: port drives, 1: input
  int (*data_line_get)(struct c2port_port* port);            // non-zero: line high
  void (*data_line_set)(struct c2port_port* port, int level);
  void (*clock_line_set)(struct c2port_port* port, int level);
};

#define C2PORT_ACCESS 0x01        // the lines belong to the C2 port
#define C2PORT_FLASH_ACCESS 0x02  // flash programming requested since the last reset

struct c2port_port {
  u8 flags;
  int port_id;
  char port_name[32];
  struct c2port_line_ops* line_ops;
  struct mutex bus_mutex;
  struct device* class_dev;
};

extern "C" {
// The new port, or an error pointer: -22 (no record or a callback missing),
// -12 (no memory), or the error of the ID allocation or the device creation.
struct c2port_port* c2port_device_register(const char* name, struct c2port_line_ops* ops);
void c2port_device_unregister(struct c2port_port* port);
}
