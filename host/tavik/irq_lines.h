// Interrupt lines as devices raise them: edge-triggered, latched while the
// line is disabled, its handler is running or local interrupts are off, and
// delivered when that ends.
#pragma once
#include <functional>
#include <vector>

namespace tavik::host {

struct irq_line_state {
  bool requested;
  int depth;       // outstanding disables
  bool pending;    // an edge waits for delivery
  bool running;    // the handler is executing
  unsigned delivered;
};

// A device's rising edge on `irq`. Runs the handler now on the calling
// thread when the line may deliver; returns whether it did.
bool raise_irq(unsigned irq);
// The interrupt controller's acknowledgement for `irq`, as an edge-triggered
// line asks for it: run each time the line takes an edge for delivery, just
// before the handler, with local interrupts off. Empty removes it.
void set_irq_ack(unsigned irq, std::function<void()> ack);
// Delivers edges latched while local interrupts were off.
void deliver_pending_irqs();
irq_line_state irq_state(unsigned irq);
// The lines that have a handler now, in order.
std::vector<unsigned> requested_irq_lines();
void reset_irq_lines();

}  // namespace tavik::host
