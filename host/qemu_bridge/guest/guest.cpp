// The bridge guest: QEMU boots it beside an NE2000 model, and it executes the
// card's port I/O for the module host, which drives the card from far away.
// Requests arrive on the second serial port (COM2) and are answered there,
// one at a time (host/qemu_bridge/protocol.h). The card's interrupt line is
// unmasked at the PIC; its handler reports each edge as a message and leaves
// the line in service until the host asks for the end of interrupt, so the
// PIC holds any further edge until then, as the host's own line does.
// The first serial port (COM1) carries a short log for whoever debugs a run.
//
// Its command line (QEMU's -append): "iobase=0xNNN irq=N".
#include <stdint.h>

#include "qemu_bridge/protocol.h"

using namespace tavik::bridge;

extern "C" {
[[noreturn]] void guest_main(uint32_t magic, uint32_t info);
void guest_interrupt(uint32_t vector);
extern const char interrupt_vectors[];
}

namespace {

constexpr uint16_t com1 = 0x3f8, com2 = 0x2f8;
constexpr uint8_t com2_line = 3;
constexpr uint16_t pic1 = 0x20, pic2 = 0xa0;
constexpr uint16_t elcr1 = 0x4d0, elcr2 = 0x4d1;  // edge/level control of the PIIX
constexpr uint8_t irq_base = 0x20;                  // vector of line 0
constexpr uint32_t multiboot_magic = 0x2badb002, multiboot_cmdline = 1u << 2;

uint16_t io_base;
uint8_t card_line;

inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
inline uint8_t inb(uint16_t port) {
  uint8_t v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

// ---- Serial ports -------------------------------------------------------------

void log(const char* s) {
  for (; *s; ++s) {
    while (!(inb(com1 + 5) & 0x20)) {
    }
    outb(com1, static_cast<uint8_t>(*s));
  }
}

void log_hex(uint32_t v) {
  char text[11] = "0x";
  for (int i = 0; i < 8; ++i) text[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 0xf];
  text[10] = 0;
  log(text);
}

[[noreturn]] void stop(const char* why) {
  log("bridge: ");
  log(why);
  log("\n");
  for (;;) asm volatile("cli; hlt");
}

void com2_init() {
  outb(com2 + 1, 0x00);  // no interrupts while it is set up
  outb(com2 + 3, 0x80);  // divisor latch
  outb(com2 + 0, 0x01);  // 115200 baud
  outb(com2 + 1, 0x00);
  outb(com2 + 3, 0x03);  // 8 bits, no parity, one stop bit
  outb(com2 + 2, 0x07);  // FIFOs on and cleared, receive interrupt at one byte
  outb(com2 + 4, 0x0b);  // DTR, RTS, OUT2 (which gates the interrupt on a PC)
  outb(com2 + 1, 0x01);  // interrupt when a byte arrives: it wakes the idle loop
}

bool com2_has_byte() { return inb(com2 + 5) & 0x01; }

uint8_t com2_read() {
  while (!com2_has_byte()) {
  }
  return inb(com2);
}

void com2_write(const void* data, uint32_t n) {
  auto* p = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < n; ++i) {
    while (!(inb(com2 + 5) & 0x20)) {
    }
    outb(com2, p[i]);
  }
}

void com2_read_into(void* data, uint32_t n) {
  auto* p = static_cast<uint8_t*>(data);
  for (uint32_t i = 0; i < n; ++i) p[i] = com2_read();
}

void send(uint8_t kind, uint8_t detail, const void* payload = nullptr, uint16_t length = 0) {
  message m{kind, detail, length};
  com2_write(&m, sizeof m);
  if (length) com2_write(payload, length);
}

// ---- Interrupts ---------------------------------------------------------------

struct idt_gate {
  uint16_t offset_low, selector;
  uint8_t zero, type;
  uint16_t offset_high;
} __attribute__((packed));
idt_gate idt[48];

void idt_init() {
  for (uint32_t v = 0; v < 48; ++v) {
    uint32_t at = reinterpret_cast<uint32_t>(interrupt_vectors) + 16 * v;
    idt[v] = {static_cast<uint16_t>(at), 0x08, 0, 0x8e, static_cast<uint16_t>(at >> 16)};
  }
  struct {
    uint16_t limit;
    uint32_t base;
  } __attribute__((packed)) pointer{sizeof idt - 1, reinterpret_cast<uint32_t>(idt)};
  asm volatile("lidt %0" ::"m"(pointer));
}

void eoi(uint8_t line) {
  if (line >= 8) {
    outb(pic2, static_cast<uint8_t>(0x60 | (line - 8)));  // specific end of interrupt
    line = 2;                                             // and the cascade on the master
  }
  outb(pic1, static_cast<uint8_t>(0x60 | line));
}

void pic_init() {
  outb(pic1, 0x11);  // edge-triggered, cascaded, ICW4 follows
  outb(pic2, 0x11);
  outb(pic1 + 1, irq_base);
  outb(pic2 + 1, irq_base + 8);
  outb(pic1 + 1, 0x04);  // slave on line 2
  outb(pic2 + 1, 0x02);
  outb(pic1 + 1, 0x01);
  outb(pic2 + 1, 0x01);
  // The firmware may have made PCI lines level-triggered; an ISA card's is an edge.
  if (card_line >= 8) outb(elcr2, static_cast<uint8_t>(inb(elcr2) & ~(1u << (card_line - 8))));
  else outb(elcr1, static_cast<uint8_t>(inb(elcr1) & ~(1u << card_line)));
  uint8_t mask1 = static_cast<uint8_t>(~(1u << com2_line)), mask2 = 0xff;
  if (card_line >= 8) {
    mask1 &= static_cast<uint8_t>(~(1u << 2));
    mask2 &= static_cast<uint8_t>(~(1u << (card_line - 8)));
  } else {
    mask1 &= static_cast<uint8_t>(~(1u << card_line));
  }
  outb(pic1 + 1, mask1);
  outb(pic2 + 1, mask2);
  // The card's line stays in service until the host's end of interrupt. Line 2
  // made the lowest priority keeps COM2 above a card on the slave, so a
  // request still wakes the idle loop meanwhile.
  outb(pic1, 0xc2);
}

// ---- Requests -----------------------------------------------------------------

uint8_t transfer[max_transfer];

void port_in(uint16_t port, uint8_t width, uint16_t count) {
  void* dst = transfer;
  uint32_t n = count;
  if (width == 1) asm volatile("rep insb" : "+D"(dst), "+c"(n) : "d"(port) : "memory");
  else if (width == 2) asm volatile("rep insw" : "+D"(dst), "+c"(n) : "d"(port) : "memory");
  else asm volatile("rep insl" : "+D"(dst), "+c"(n) : "d"(port) : "memory");
}

void port_out(uint16_t port, uint8_t width, uint16_t count) {
  const void* src = transfer;
  uint32_t n = count;
  if (width == 1) asm volatile("rep outsb" : "+S"(src), "+c"(n) : "d"(port) : "memory");
  else if (width == 2) asm volatile("rep outsw" : "+S"(src), "+c"(n) : "d"(port) : "memory");
  else asm volatile("rep outsl" : "+S"(src), "+c"(n) : "d"(port) : "memory");
}

uint8_t check(const request& r) {
  if (r.op == op_sync) return 0;
  if (r.op == op_eoi) return r.port == card_line ? 0 : refused_line;
  if (r.op != op_in && r.op != op_out) return refused_op;
  if (r.width != 1 && r.width != 2 && r.width != 4) return refused_width;
  if (r.count == 0 || uint32_t{r.count} * r.width > max_transfer) return refused_count;
  // Only the card's own ports: a confused host must not reach the PIC or the
  // serial port this conversation runs on.
  if (r.port < io_base || r.port + r.width > io_base + card_ports) return refused_port;
  return 0;
}

void serve() {
  request r;
  com2_read_into(&r, sizeof r);
  uint8_t refusal = check(r);
  if (r.op == op_out) {
    // The bytes follow even when the request is refused: read them all so
    // the next request starts where the host thinks it does.
    uint32_t n = uint32_t{r.count} * r.width;
    if (refusal) {
      for (uint32_t i = 0; i < n; ++i) com2_read();
    } else {
      com2_read_into(transfer, n);
    }
  }
  if (refusal) return send(msg_refused, refusal);
  switch (r.op) {
    case op_in:
      port_in(r.port, r.width, r.count);
      return send(msg_answer, 0, transfer, static_cast<uint16_t>(r.count * r.width));
    case op_out: port_out(r.port, r.width, r.count); return send(msg_answer, 0);
    case op_eoi: eoi(card_line); return send(msg_answer, 0);
    default: return send(msg_answer, 0);
  }
}

// ---- Command line -------------------------------------------------------------

bool parse_number(const char*& s, uint32_t& out) {
  uint32_t base = 10, v = 0;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  const char* start = s;
  for (;; ++s) {
    uint32_t d;
    if (*s >= '0' && *s <= '9') d = static_cast<uint32_t>(*s - '0');
    else if (base == 16 && *s >= 'a' && *s <= 'f') d = static_cast<uint32_t>(*s - 'a' + 10);
    else if (base == 16 && *s >= 'A' && *s <= 'F') d = static_cast<uint32_t>(*s - 'A' + 10);
    else break;
    v = v * base + d;
    if (v > 0xffff) return false;
  }
  out = v;
  return s != start;
}

bool starts(const char*& s, const char* word) {
  const char* p = s;
  for (; *word; ++word, ++p)
    if (*p != *word) return false;
  s = p;
  return true;
}

void parse_cmdline(const char* s) {
  uint32_t base = 0, line = 0;
  bool have_base = false, have_line = false;
  while (s && *s) {
    if (*s == ' ') ++s;
    else if (starts(s, "iobase=")) have_base = parse_number(s, base);
    else if (starts(s, "irq=")) have_line = parse_number(s, line);
    else
      while (*s && *s != ' ') ++s;
  }
  if (!have_base || !usable_io_base(base)) stop("no usable iobase= given");
  if (!have_line || !usable_line(line)) stop("no usable irq= given");
  io_base = static_cast<uint16_t>(base);
  card_line = static_cast<uint8_t>(line);
}

}  // namespace

void guest_interrupt(uint32_t vector) {
  if (vector < irq_base) {
    log("bridge: exception ");
    log_hex(vector);
    stop("stopped");
  }
  uint8_t line = static_cast<uint8_t>(vector - irq_base);
  if (line == card_line) return send(msg_irq, line);  // in service until the host's eoi
  // COM2 woke the idle loop, which reads the request; anything else is
  // masked and can only be spurious.
  eoi(line);
}

void guest_main(uint32_t magic, uint32_t info) {
  const char* cmdline = nullptr;
  if (magic == multiboot_magic) {
    auto* words = reinterpret_cast<const uint32_t*>(info);
    if (words[0] & multiboot_cmdline) cmdline = reinterpret_cast<const char*>(words[4]);
  }
  parse_cmdline(cmdline);
  idt_init();
  pic_init();
  com2_init();
  hello h{hello_magic, io_base, card_line, protocol_version};
  send(msg_hello, 0, &h, sizeof h);
  log("bridge: ready, card at ");
  log_hex(io_base);
  log(" line ");
  log_hex(card_line);
  log("\n");
  for (;;) {
    asm volatile("cli");
    if (!com2_has_byte()) {
      // Sleep until a byte or the card's interrupt; STI's one-instruction
      // shadow keeps an interrupt from slipping in before HLT.
      asm volatile("sti; hlt");
      continue;
    }
    // Let every edge the card raised so far report itself before this
    // request is served, so that a sync's answer follows them all. COM2's
    // interrupt may come first; the card's follows at its return.
    asm volatile("sti; nop; nop; cli");
    serve();
  }
}
