// I/O port resources: the host's tree of port ranges. A driver reserves the
// ports of its board before it touches them and releases them when it lets
// the board go; a range that overlaps a reserved one is refused.
#pragma once
#include "tavik/types.h"

typedef u64 resource_size_t;

#define IORESOURCE_IO 0x00000100ul
#define IORESOURCE_BUSY 0x80000000ul

struct resource {
  resource_size_t start;
  resource_size_t end;  // inclusive
  const char* name;
  unsigned long flags;
  struct resource* parent;
  struct resource* sibling;
  struct resource* child;
};

extern "C" {
// Every I/O port of the machine, 0 to 0xffff.
extern struct resource ioport_resource;
// Reserves [start, start + n) inside `parent`; null when the range is empty,
// leaves `parent` or overlaps a reservation.
struct resource* __request_region(struct resource* parent, resource_size_t start, resource_size_t n,
                                  const char* name, int flags);
// Releases exactly the range that a __request_region call reserved.
void __release_region(struct resource* parent, resource_size_t start, resource_size_t n);
}

#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
