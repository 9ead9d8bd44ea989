// Simulated processors for module code. Every host thread runs as one
// processor (processor 0 unless bound otherwise): its segment base selects
// that processor's copy of the per-processor area, so module code that reads
// `this_cpu_off` through the segment reaches its own processor's data while
// other threads, bound to other processors, run the same code at once.
#pragma once
#include <cstddef>
#include <functional>

namespace tavik::host {

// Processors that per-processor data exists for.
constexpr unsigned possible_cpus = 32;

// The processor the calling thread runs as.
unsigned current_cpu();

// Binds the calling thread to a processor for its lifetime.
class cpu_binding {
 public:
  explicit cpu_binding(unsigned cpu);
  ~cpu_binding();
  cpu_binding(const cpu_binding&) = delete;
  cpu_binding& operator=(const cpu_binding&) = delete;

 private:
  unsigned previous_;
};

// Runs fn(cpu) on `count` threads at once, thread i bound to processor i,
// all released together; returns when all have finished.
void run_on_cpus(unsigned count, const std::function<void(unsigned cpu)>& fn);

// Per-processor blocks come from one area of this size (a copy per
// processor), linked into the host like the kernel's static per-processor
// data: room for some 4000 devices' transmit counters. A request that does
// not fit is refused: null, with "percpu: no room ..." in the kernel log, so
// registering one more device fails with -12 (out of memory).
constexpr size_t percpu_area_bytes = 64 * 1024;

// Per-processor blocks: zeroed on every processor; null when the area is full.
void* alloc_percpu(size_t size, size_t align);
void free_percpu(void* ptr);
// Processor `cpu`'s copy of a per-processor block.
void* per_cpu_ptr(void* ptr, unsigned cpu);
template <class T>
T* per_cpu_ptr(T* ptr, unsigned cpu) {
  return static_cast<T*>(per_cpu_ptr(static_cast<void*>(ptr), cpu));
}
// Bytes of the per-processor area in use (for leak checks).
size_t percpu_bytes_in_use();
// The next `count` per-processor allocations after `after` successful ones fail.
void fail_percpu_allocs(unsigned count, unsigned after = 0);

}  // namespace tavik::host
