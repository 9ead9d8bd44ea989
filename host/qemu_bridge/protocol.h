// The messages between the module host and the bridge guest, a small program
// that QEMU boots beside its NE2000 model and that executes port I/O for the
// host. They travel over the guest's second serial port, which QEMU connects
// to a Unix stream socket the host listens on. All fields are little-endian.
//
// Host to guest, a request: the header, then for port output the bytes.
//   in   WIDTH PORT COUNT   COUNT reads of WIDTH bytes from PORT (one when
//                           COUNT is 1, the data port's string transfer else)
//   out  WIDTH PORT COUNT   COUNT writes of WIDTH bytes, COUNT * WIDTH bytes follow
//   eoi  0     LINE 0       end of interrupt at the PIC for the card's line
//   sync 0     0    0       nothing; the answer follows the interrupt
//                           message of every edge the card raised before
//                           the request reached the guest
// Guest to host, a message: the header, then LENGTH bytes.
//   answer  0      LENGTH   the request's result (the bytes read, or none)
//   irq     LINE   0        the card's line rose (sent by the guest's own
//                           interrupt handler, unsolicited, between answers)
//   refused REASON 0        the request was refused and did nothing
//   hello   0      8        the guest is ready: `hello` below
// The guest serves one request at a time and answers each exactly once.
#pragma once
#include <stdint.h>

namespace tavik::bridge {

struct request {
  uint8_t op;
  uint8_t width;  // 1, 2 or 4
  uint16_t port;
  uint16_t count;
};
static_assert(sizeof(request) == 6);

inline constexpr uint8_t op_in = 1, op_out = 2, op_eoi = 3, op_sync = 4;

struct message {
  uint8_t kind;
  uint8_t detail;
  uint16_t length;
};
static_assert(sizeof(message) == 4);

inline constexpr uint8_t msg_answer = 0xa1, msg_irq = 0xa2, msg_refused = 0xa3, msg_hello = 0xa4;

// Why a request was refused.
inline constexpr uint8_t refused_op = 1, refused_width = 2, refused_count = 3, refused_port = 4,
                         refused_line = 5;

// The largest transfer one request carries: a full frame with room to spare.
inline constexpr uint32_t max_transfer = 4096;

// The card's ports: the 8390's registers, the data port and the reset port.
inline constexpr uint16_t card_ports = 0x20;

// Interrupt lines the guest can give the card: not the timer, keyboard,
// cascade, either serial port, the clock or the FPU.
constexpr bool usable_line(unsigned line) {
  return line < 16 && line != 0 && line != 1 && line != 2 && line != 3 && line != 4 && line != 8 && line != 13;
}
// Where the card's ports may lie: above the PC's own devices, 32-aligned.
constexpr bool usable_io_base(uint32_t base) { return base >= 0x100 && base + card_ports <= 0x10000 && !(base & 0x1f); }

struct hello {
  uint32_t magic;
  uint16_t io_base;
  uint8_t irq;
  uint8_t version;
};
static_assert(sizeof(hello) == 8);
inline constexpr uint32_t hello_magic = 0x42324e54;  // "TN2B"
inline constexpr uint8_t protocol_version = 1;

}  // namespace tavik::bridge
