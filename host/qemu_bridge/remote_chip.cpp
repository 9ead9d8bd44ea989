/*
 * Forwards each access on the host's port bus to the machine, then raises the host's line for the
 * edges reported by then. Every path that talks to the guest ends in deliver_edges(), including
 * the acknowledgement, so edges that arrive with the end of interrupt don't wait for another port
 * access.
 */
#include "qemu_bridge/remote_chip.h"

#include "tavik/irq_lines.h"

namespace tavik::bridge {

bool remote_chip::attach() {
  if (attached_) return true;
  const auto& o = machine_.options();
  if (!hw::port_bus::get().route(o.io_base, card_ports, this, "qemu-ne2k")) return false;
  host::set_irq_ack(o.irq, [this] {
    machine_.eoi();
    deliver_edges();
  });
  attached_ = true;
  return true;
}

void remote_chip::detach() {
  if (!attached_) return;
  hw::port_bus::get().unroute(this);
  // The acknowledgement captures this object, so it must not stay set once the object goes.
  host::set_irq_ack(machine_.options().irq, nullptr);
  attached_ = false;
}

// Each edge raises the line once; the host's line latches what it cannot
// deliver yet, as it does for our model's edges.
void remote_chip::deliver_edges() {
  for (unsigned n = machine_.take_edges(); n; --n) host::raise_irq(machine_.options().irq);
}

uint32_t remote_chip::port_read(uint16_t offset, unsigned width) {
  // A transfer narrower than 32 bits leaves the upper bytes untouched, so they must start at zero.
  uint32_t v = 0;
  machine_.in(port(offset), width, &v, 1);
  deliver_edges();
  return v;
}

void remote_chip::port_write(uint16_t offset, unsigned width, uint32_t value) {
  machine_.out(port(offset), width, &value, 1);
  deliver_edges();
}

void remote_chip::port_read_string(uint16_t offset, unsigned width, uint8_t* data, unsigned count) {
  machine_.in(port(offset), width, data, count);
  deliver_edges();
}

void remote_chip::port_write_string(uint16_t offset, unsigned width, const uint8_t* data, unsigned count) {
  machine_.out(port(offset), width, data, count);
  deliver_edges();
}

void remote_chip::settle() {
  machine_.sync();
  deliver_edges();
}

}  // namespace tavik::bridge
