#include "hw/port_bus.h"

#include <algorithm>

namespace tavik::hw {

port_bus& port_bus::get() {
  static port_bus bus;
  return bus;
}

bool port_bus::claim(uint16_t first, uint32_t count, port_device* device, std::string name) {
  if (count == 0 || first + count > 0x10000u || !device) return false;
  for (auto& r : ranges_)
    if (first < r.first + r.count && r.first < first + count) return false;
  ranges_.push_back({first, count, device, std::move(name)});
  return true;
}

void port_bus::release(port_device* device) {
  std::erase_if(ranges_, [&](const range& r) { return r.device == device; });
}

const port_bus::range* port_bus::owner(uint16_t port) const {
  for (auto& r : ranges_)
    if (port >= r.first && port < r.first + r.count) return &r;
  return nullptr;
}

uint32_t port_bus::read(uint16_t port, unsigned width) {
  const uint32_t mask = width >= 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
  uint32_t v = mask;
  if (auto* r = owner(port)) v = r->device->port_read(static_cast<uint16_t>(port - r->first), width) & mask;
  else ++unclaimed_;
  if (recording_) accesses_.push_back({false, port, width, v});
  return v;
}

void port_bus::write(uint16_t port, unsigned width, uint32_t value) {
  const uint32_t mask = width >= 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
  if (recording_) accesses_.push_back({true, port, width, value & mask});
  if (auto* r = owner(port)) r->device->port_write(static_cast<uint16_t>(port - r->first), width, value & mask);
  else ++unclaimed_;
}

}  // namespace tavik::hw
