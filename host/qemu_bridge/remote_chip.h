// The card's ports on the host's port bus, routed to QEMU's NE2000 through
// the bridge instead of to our own chip model: a board driver claims them as
// usual and never knows. The card's interrupt edges, reported by the guest,
// raise the host's interrupt line, so the 8390 core's handler runs as it
// does with our model, and the host's line acknowledges each edge it takes
// at the guest's PIC.
//
// Edges reach the host's line at the end of the port access that brought
// them in. QEMU's card acts at once where a real one takes time (a
// transmission completes as it starts), so an edge waits in the bridge
// until the host next talks to the card: `settle()` brings in every edge
// raised so far.
#pragma once
#include "hw/port_bus.h"
#include "qemu_bridge/qemu_machine.h"

namespace tavik::bridge {

class remote_chip : public hw::port_device {
 public:
  explicit remote_chip(qemu_machine& machine) : machine_(machine) {}
  ~remote_chip() override { detach(); }

  // Routes the card's ports here and sets the acknowledgement on its line.
  // False when another route has the range.
  bool attach();
  void detach();

  uint32_t port_read(uint16_t offset, unsigned width) override;
  void port_write(uint16_t offset, unsigned width, uint32_t value) override;
  void port_read_string(uint16_t offset, unsigned width, uint8_t* data, unsigned count) override;
  void port_write_string(uint16_t offset, unsigned width, const uint8_t* data, unsigned count) override;

  void settle();

  qemu_machine& machine() { return machine_; }

 private:
  void deliver_edges();
  uint16_t port(uint16_t offset) const { return static_cast<uint16_t>(machine_.options().io_base + offset); }

  qemu_machine& machine_;
  bool attached_ = false;
};

}  // namespace tavik::bridge
