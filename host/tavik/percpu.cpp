// Per-processor areas. Processor 0 uses the area as linked into the host
// (the `tavik_percpu` section: `this_cpu_off`, the stack-protector guard and
// the block arena); every other processor gets a copy of it at a fixed
// distance, which is that processor's offset. A thread bound to processor n
// has its GS base set to the offset, so a module's GS-relative read of any
// per-processor variable lands in processor n's copy.
#include "tavik/percpu_host.h"

#include <asm/prctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <latch>
#include <map>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "tavik/host_export.h"
#include "tavik/irq_state.h"
#include "tavik/kernel_log.h"
#include "tavik/percpu.h"

#define TAVIK_PERCPU __attribute__((section("tavik_percpu"), used, retain))

extern "C" {
TAVIK_PERCPU unsigned long this_cpu_off = 0;
extern char __start_tavik_percpu[];
extern char __stop_tavik_percpu[];
}

namespace tavik::host {
namespace {

alignas(64) TAVIK_PERCPU unsigned char arena[percpu_area_bytes];

struct areas {
  uintptr_t offset[possible_cpus] = {};  // processor 0: 0
  std::mutex lock;
  std::map<size_t, size_t> used;  // arena offset -> size
  unsigned fail_after = 0, fail_count = 0;

  areas() {
    size_t template_size = size_t(__stop_tavik_percpu - __start_tavik_percpu);
    size_t unit = (template_size + 4095) & ~size_t(4095);
    void* copies = mmap(nullptr, unit * (possible_cpus - 1), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copies == MAP_FAILED) lock_bug("no memory for the per-processor areas:", nullptr);
    for (unsigned cpu = 1; cpu < possible_cpus; ++cpu) {
      auto* copy = static_cast<char*>(copies) + unit * (cpu - 1);
      // A segment base must be a user address: the copies lie above the
      // host's image, so every offset is positive.
      if (copy <= __start_tavik_percpu) lock_bug("per-processor copy below the template:", copy);
      std::memcpy(copy, __start_tavik_percpu, template_size);
      offset[cpu] = uintptr_t(copy) - uintptr_t(__start_tavik_percpu);
      *reinterpret_cast<unsigned long*>(uintptr_t(&this_cpu_off) + offset[cpu]) = offset[cpu];
    }
  }
};

areas& the_areas() {
  static areas a;
  return a;
}

thread_local unsigned bound_cpu = 0;

void set_segment_base(unsigned cpu) {
  if (syscall(SYS_arch_prctl, ARCH_SET_GS, the_areas().offset[cpu]) != 0)
    lock_bug("cannot set the segment base of processor", reinterpret_cast<void*>(uintptr_t(cpu)));
}

}  // namespace

unsigned current_cpu() { return bound_cpu; }

cpu_binding::cpu_binding(unsigned cpu) : previous_(bound_cpu) {
  if (cpu >= possible_cpus) lock_bug("binding to a processor that does not exist:", reinterpret_cast<void*>(uintptr_t(cpu)));
  set_segment_base(cpu);
  bound_cpu = cpu;
}

cpu_binding::~cpu_binding() {
  set_segment_base(previous_);
  bound_cpu = previous_;
}

void run_on_cpus(unsigned count, const std::function<void(unsigned cpu)>& fn) {
  if (count > possible_cpus) count = possible_cpus;
  std::latch start(count);
  std::vector<std::thread> threads;
  for (unsigned cpu = 0; cpu < count; ++cpu)
    threads.emplace_back([&, cpu] {
      cpu_binding bind(cpu);
      start.arrive_and_wait();
      fn(cpu);
    });
  for (auto& t : threads) t.join();
}

void* alloc_percpu(size_t size, size_t align) {
  areas& a = the_areas();
  std::lock_guard guard(a.lock);
  if (a.fail_count && a.fail_after-- == 0) {
    a.fail_after = 0;
    --a.fail_count;
    return nullptr;
  }
  if (size == 0 || align == 0 || (align & (align - 1))) return nullptr;
  size_t at = 0;
  for (auto& [start, length] : a.used) {
    if (start >= at + size) break;
    at = (start + length + align - 1) & ~(align - 1);
  }
  if (size > percpu_area_bytes || at > percpu_area_bytes - size) {
    log_append(3, "percpu: no room for " + std::to_string(size) + " bytes: the " + std::to_string(percpu_area_bytes) +
                      "-byte per-processor area is full");
    return nullptr;
  }
  a.used[at] = size;
  for (unsigned cpu = 0; cpu < possible_cpus; ++cpu) std::memset(arena + at + a.offset[cpu], 0, size);
  return arena + at;
}

void free_percpu(void* ptr) {
  if (!ptr) return;
  areas& a = the_areas();
  std::lock_guard guard(a.lock);
  if (a.used.erase(size_t(static_cast<unsigned char*>(ptr) - arena)) != 1)
    lock_bug("freeing a per-processor block that was not allocated:", ptr);
}

void* per_cpu_ptr(void* ptr, unsigned cpu) {
  return reinterpret_cast<void*>(uintptr_t(ptr) + the_areas().offset[cpu]);
}

size_t percpu_bytes_in_use() {
  areas& a = the_areas();
  std::lock_guard guard(a.lock);
  size_t n = 0;
  for (auto& [start, length] : a.used) n += length;
  return n;
}

void fail_percpu_allocs(unsigned count, unsigned after) {
  areas& a = the_areas();
  std::lock_guard guard(a.lock);
  a.fail_count = count;
  a.fail_after = after;
}

}  // namespace tavik::host

TAVIK_EXPORT(this_cpu_off);
