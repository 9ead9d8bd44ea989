// Interrupt lines. Each line has one handler; disables nest; an edge that
// cannot be delivered (line disabled, handler running, local interrupts off)
// is latched and delivered once when the obstacle goes. disable_irq waits for
// a handler running on another thread, which is what lets a caller touch the
// device afterwards without racing the handler.
#include "tavik/irq_lines.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "tavik/host_export.h"
#include "tavik/interrupt.h"
#include "tavik/irq_state.h"
#include "tavik/kernel_log.h"

namespace tavik::host {
namespace {

constexpr unsigned line_count = 256;

struct line {
  irq_handler_fn handler = nullptr;
  void* dev_id = nullptr;
  const char* name = nullptr;
  int depth = 0;
  bool pending = false;
  bool running = false;
  std::thread::id runner;
  unsigned delivered = 0;
};

std::mutex lock;
std::condition_variable handler_done;
std::map<unsigned, line> lines;
std::map<unsigned, std::function<void()>> acks;  // kept across request_irq and free_irq, as a controller is
std::atomic<bool> latched{false};  // some edge may wait for local interrupts

void warn(const char* fmt, unsigned irq) {
  char text[96];
  std::snprintf(text, sizeof text, fmt, irq);
  log_append(4, text);
}

// Runs the handler while the line may deliver and an edge waits; called
// with the lock held, returns with it held.
bool deliver(std::unique_lock<std::mutex>& held, unsigned irq) {
  bool ran = false;
  for (;;) {
    line& l = lines[irq];
    if (!l.handler || !l.pending || l.depth > 0 || l.running || !irqs_enabled()) return ran;
    l.pending = false;
    l.running = true;
    l.runner = std::this_thread::get_id();
    irq_handler_fn handler = l.handler;
    void* dev_id = l.dev_id;
    auto ack = acks.find(irq);
    std::function<void()> acknowledge = ack == acks.end() ? nullptr : ack->second;
    held.unlock();
    // As through an interrupt gate: the handler runs with local interrupts
    // off, and edges latched meanwhile follow when they come back on.
    set_irqs_enabled(false);
    if (acknowledge) acknowledge();
    handler(static_cast<int>(irq), dev_id);
    set_irqs_enabled(true);
    held.lock();
    line& after = lines[irq];
    after.running = false;
    after.delivered++;
    handler_done.notify_all();
    ran = true;
  }
}

}  // namespace

bool raise_irq(unsigned irq) {
  std::unique_lock<std::mutex> held(lock);
  lines[irq].pending = true;
  bool ran = deliver(held, irq);
  if (lines[irq].pending) latched = true;
  return ran;
}

namespace {
[[maybe_unused]] const bool hooked = (deliver_latched_irqs = deliver_pending_irqs, true);
}

void deliver_pending_irqs() {
  if (!latched.exchange(false)) return;
  std::unique_lock<std::mutex> held(lock);
  for (unsigned irq = 0; irq < line_count; ++irq)
    if (lines.count(irq)) deliver(held, irq);
}

irq_line_state irq_state(unsigned irq) {
  std::lock_guard<std::mutex> held(lock);
  auto it = lines.find(irq);
  if (it == lines.end()) return {false, 0, false, false, 0};
  const line& l = it->second;
  return {l.handler != nullptr, l.depth, l.pending, l.running, l.delivered};
}

std::vector<unsigned> requested_irq_lines() {
  std::lock_guard<std::mutex> held(lock);
  std::vector<unsigned> out;
  for (auto& [irq, l] : lines)
    if (l.handler) out.push_back(irq);
  return out;
}

void set_irq_ack(unsigned irq, std::function<void()> ack) {
  std::lock_guard<std::mutex> held(lock);
  if (ack) acks[irq] = std::move(ack);
  else acks.erase(irq);
}

void reset_irq_lines() {
  std::lock_guard<std::mutex> held(lock);
  lines.clear();
  acks.clear();
}

}  // namespace tavik::host

using namespace tavik::host;

extern "C" int request_irq(unsigned int irq, irq_handler_fn handler, unsigned long flags, const char* name,
                           void* dev_id) {
  (void)flags;
  if (irq >= line_count || !handler) return -22;
  std::lock_guard<std::mutex> held(lock);
  line& l = lines[irq];
  if (l.handler) return -16;
  l = line{};
  l.handler = handler;
  l.dev_id = dev_id;
  l.name = name;
  return 0;
}

extern "C" const void* free_irq(unsigned int irq, void* dev_id) {
  std::unique_lock<std::mutex> held(lock);
  auto it = lines.find(irq);
  if (it == lines.end() || !it->second.handler || it->second.dev_id != dev_id) {
    held.unlock();
    warn("Trying to free already-free IRQ %u", irq);
    return nullptr;
  }
  handler_done.wait(held, [&] { return !lines[irq].running || lines[irq].runner == std::this_thread::get_id(); });
  const char* name = lines[irq].name;
  lines.erase(irq);
  return name;
}

extern "C" void disable_irq_nosync(unsigned int irq) {
  std::lock_guard<std::mutex> held(lock);
  lines[irq].depth++;
}

extern "C" void disable_irq(unsigned int irq) {
  std::unique_lock<std::mutex> held(lock);
  lines[irq].depth++;
  if (lines[irq].running && lines[irq].runner == std::this_thread::get_id()) {
    held.unlock();
    warn("disable_irq(%u) from the line's own handler would wait forever", irq);
    return;
  }
  handler_done.wait(held, [&] { return !lines[irq].running; });
}

extern "C" void enable_irq(unsigned int irq) {
  std::unique_lock<std::mutex> held(lock);
  line& l = lines[irq];
  if (l.depth == 0) {
    held.unlock();
    warn("Unbalanced enable for IRQ %u", irq);
    return;
  }
  if (--l.depth == 0) deliver(held, irq);
}

TAVIK_EXPORT(request_irq);
TAVIK_EXPORT(free_irq);
TAVIK_EXPORT(disable_irq);
TAVIK_EXPORT(disable_irq_nosync);
TAVIK_EXPORT(enable_irq);
