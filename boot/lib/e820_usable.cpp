/*
 * Wraps an entry array in the callable that the header's range check runs once per pass.
 */
#include "lib/e820_usable.h"

namespace boot {

bool e820_range_usable(const boot_e820_entry *table, unsigned count, u64 start, u64 size, bool complete) {
  auto each = [&](auto visit) {
    for (unsigned i = 0; i < count; i++) visit(table[i]);
  };
  return e820_range_usable(each, start, size, complete);
}

}  // namespace boot
