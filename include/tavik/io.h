// Port I/O. The instructions are executed as they stand; in the module host
// they trap and reach the chip model that owns the port.
#pragma once
#include "tavik/types.h"

static inline u8 inb(u16 port) {
  u8 v;
  asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
  return v;
}
static inline u16 inw(u16 port) {
  u16 v;
  asm volatile("inw %w1, %w0" : "=a"(v) : "Nd"(port));
  return v;
}
static inline u32 inl(u16 port) {
  u32 v;
  asm volatile("inl %w1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
static inline void outb(u8 v, u16 port) { asm volatile("outb %b0, %w1" : : "a"(v), "Nd"(port)); }
static inline void outw(u16 v, u16 port) { asm volatile("outw %w0, %w1" : : "a"(v), "Nd"(port)); }
static inline void outl(u32 v, u16 port) { asm volatile("outl %0, %w1" : : "a"(v), "Nd"(port)); }
// The pausing forms add a write to the unused diagnostic port 0x80.
static inline void io_delay(void) { asm volatile("outb %al, $0x80"); }
static inline u8 inb_p(u16 port) {
  u8 v = inb(port);
  io_delay();
  return v;
}
static inline void outb_p(u8 v, u16 port) {
  outb(v, port);
  io_delay();
}
static inline void insb(u16 port, void* dst, unsigned long count) {
  asm volatile("rep insb" : "+D"(dst), "+c"(count) : "d"(port) : "memory");
}
static inline void outsb(u16 port, const void* src, unsigned long count) {
  asm volatile("rep outsb" : "+S"(src), "+c"(count) : "d"(port) : "memory");
}
static inline void insw(u16 port, void* dst, unsigned long count) {
  asm volatile("rep insw" : "+D"(dst), "+c"(count) : "d"(port) : "memory");
}
static inline void outsw(u16 port, const void* src, unsigned long count) {
  asm volatile("rep outsw" : "+S"(src), "+c"(count) : "d"(port) : "memory");
}
