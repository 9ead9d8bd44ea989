// Small-integer ID allocation: per allocator, a sorted map from ID to
// pointer, created at first use; the lowest free ID at or above the start
// is given out.
#include <climits>
#include <map>
#include <mutex>

#include "tavik/host_export.h"
#include "tavik/idr.h"
#include "tavik/idr_host.h"

namespace {
struct idr_table {
  std::map<long, void*> ids;
};
std::mutex idr_mutex;
int alloc_fault = 0;
size_t ids_given_out = 0;
}  // namespace

void tavik::host::fail_next_idr_alloc(int error) {
  std::lock_guard lock(idr_mutex);
  alloc_fault = error;
}

size_t tavik::host::allocated_ids() {
  std::lock_guard lock(idr_mutex);
  return ids_given_out;
}

// Atomic: the count is one word shared by every thread that stands for a processor.
extern "C" void idr_preload(alloc_flags) { __atomic_add_fetch(&__preempt_count, 1, __ATOMIC_RELAXED); }

extern "C" int idr_alloc(struct idr* idr, void* ptr, int start, int end, alloc_flags) {
  std::lock_guard lock(idr_mutex);
  if (start < 0) return -22;
  if (int e = alloc_fault) {
    alloc_fault = 0;
    return e;
  }
  long limit = end > 0 ? end : long(INT_MAX) + 1;
  if (!idr->host_table) idr->host_table = new idr_table;
  auto& ids = static_cast<idr_table*>(idr->host_table)->ids;
  long id = start;
  for (auto it = ids.lower_bound(start); it != ids.end() && it->first == id; ++it) ++id;
  if (id >= limit) return -28;
  ids[id] = ptr;
  ++ids_given_out;
  return static_cast<int>(id);
}

extern "C" void* idr_remove(struct idr* idr, unsigned long id) {
  std::lock_guard lock(idr_mutex);
  if (!idr->host_table) return nullptr;
  auto& ids = static_cast<idr_table*>(idr->host_table)->ids;
  auto it = ids.find(static_cast<long>(id));
  if (it == ids.end()) return nullptr;
  void* ptr = it->second;
  ids.erase(it);
  --ids_given_out;
  // A module's allocator lives in its own data and has no destructor: the
  // table goes with its last ID, so an unloaded module leaves nothing behind.
  if (ids.empty()) {
    delete static_cast<idr_table*>(idr->host_table);
    idr->host_table = nullptr;
  }
  return ptr;
}

TAVIK_EXPORT(idr_preload);
TAVIK_EXPORT(idr_alloc);
TAVIK_EXPORT(idr_remove);
