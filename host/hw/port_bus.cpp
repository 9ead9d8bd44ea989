/*
 * Keeps two lists of port ranges, claims and routes, and passes each access to the device whose
 * range holds the port, with the port turned into an offset. Routes are searched first, so they
 * override claims. Accesses without an owner are counted, and with recording on every transfer is
 * logged, string transfers one element at a time. The lists hold plain device pointers, so a
 * device must be released and unrouted before it is destroyed.
 */
#include "hw/port_bus.h"

#include <algorithm>
#include <cstring>

namespace tavik::hw {

// The fallback repeats single transfers at the same offset and packs the low bytes of each value
// into the buffer, which relies on a little-endian host.
void port_device::port_read_string(uint16_t offset, unsigned width, uint8_t* data, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    uint32_t v = port_read(offset, width);
    std::memcpy(data + size_t{i} * width, &v, width);
  }
}

void port_device::port_write_string(uint16_t offset, unsigned width, const uint8_t* data, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    uint32_t v = 0;
    std::memcpy(&v, data + size_t{i} * width, width);
    port_write(offset, width, v);
  }
}

port_bus& port_bus::get() {
  static port_bus bus;
  return bus;
}

namespace {

template <class Range>
bool add_range(std::vector<Range>& list, Range r) {
  // A range may end exactly at the top of the port space: 0xfff0 with count 0x10 passes, 0x11 is
  // refused.
  if (r.count == 0 || r.first + r.count > 0x10000u || !r.device) return false;
  // Ends are exclusive, so 0x300 to 0x31f and a range starting at 0x320 can stand side by side.
  for (auto& other : list)
    if (r.first < other.first + other.count && other.first < r.first + r.count) return false;
  list.push_back(std::move(r));
  return true;
}

// Drops every range of the device in this list, not just one.
template <class Range>
void remove_ranges(std::vector<Range>& list, const port_device* device) {
  std::erase_if(list, [&](const Range& r) { return r.device == device; });
}

}  // namespace

bool port_bus::claim(uint16_t first, uint32_t count, port_device* device, std::string name) {
  return add_range(ranges_, range{first, count, device, std::move(name)});
}

void port_bus::release(port_device* device) { remove_ranges(ranges_, device); }

bool port_bus::route(uint16_t first, uint32_t count, port_device* device, std::string name) {
  // Checked against other routes only, so a route may cover claimed ports.
  return add_range(routes_, range{first, count, device, std::move(name)});
}

void port_bus::unroute(port_device* device) { remove_ranges(routes_, device); }

// The result points into a vector and goes stale when that list changes.
const port_bus::range* port_bus::owner(uint16_t port) const {
  for (auto* list : {&routes_, &ranges_})
    for (auto& r : *list)
      if (port >= r.first && port < r.first + r.count) return &r;
  return nullptr;
}

uint32_t port_bus::read(uint16_t port, unsigned width) {
  // Width 4 is handled apart because shifting a 32-bit value by 32 is undefined; width 2 gives
  // 0xffff.
  const uint32_t mask = width >= 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
  uint32_t v = mask;
  if (auto* r = owner(port)) v = r->device->port_read(static_cast<uint16_t>(port - r->first), width) & mask;
  else ++unclaimed_;
  if (recording_) accesses_.push_back({false, port, width, v});
  return v;
}

void port_bus::write(uint16_t port, unsigned width, uint32_t value) {
  const uint32_t mask = width >= 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
  // Logged before the device runs, so accesses it makes in turn appear after this one.
  if (recording_) accesses_.push_back({true, port, width, value & mask});
  if (auto* r = owner(port)) r->device->port_write(static_cast<uint16_t>(port - r->first), width, value & mask);
  else ++unclaimed_;
}

void port_bus::record_string(bool write, uint16_t port, unsigned width, const uint8_t* data, unsigned count) {
  if (!recording_) return;
  for (unsigned i = 0; i < count; ++i) {
    uint32_t v = 0;  // `width` bytes of it: no mask needed
    std::memcpy(&v, data + size_t{i} * width, width);
    accesses_.push_back({write, port, width, v});
  }
}

void port_bus::read_string(uint16_t port, unsigned width, uint8_t* data, unsigned count) {
  if (auto* r = owner(port)) {
    r->device->port_read_string(static_cast<uint16_t>(port - r->first), width, data, count);
  } else {
    std::memset(data, 0xff, size_t{width} * count);
    unclaimed_ += count;
  }
  // Recorded last, once the buffer holds the data.
  record_string(false, port, width, data, count);
}

void port_bus::write_string(uint16_t port, unsigned width, const uint8_t* data, unsigned count) {
  record_string(true, port, width, data, count);
  if (auto* r = owner(port)) r->device->port_write_string(static_cast<uint16_t>(port - r->first), width, data, count);
  else unclaimed_ += count;
}

}  // namespace tavik::hw
