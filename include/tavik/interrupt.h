// Interrupt lines. Disabling nests: a line delivers again only when every
// disable has been matched by an enable. disable_irq also waits until a
// handler already running on the line has returned; disable_irq_nosync does not.
#pragma once
#include "tavik/types.h"

typedef int irq_result;
#define IRQ_RESULT_NONE 0
#define IRQ_RESULT_HANDLED 1

typedef irq_result (*irq_handler_fn)(int irq, void* dev_id);

extern "C" {
int request_irq(unsigned int irq, irq_handler_fn handler, unsigned long flags, const char* name, void* dev_id);
const void* free_irq(unsigned int irq, void* dev_id);
void disable_irq(unsigned int irq);
void disable_irq_nosync(unsigned int irq);
void enable_irq(unsigned int irq);
}
