// The command-line options that narrow where the kernel may go: memmap
// ranges and limits, mem, and 1 GiB huge-page reservations.
#include "bump_heap.h"
#include "kaslr.h"
#include "lib/cmdline.h"
#include "lib/console.h"
#include "lib/lib.h"

namespace boot {

namespace {

void lower_ceiling(u64 limit) {
  if (limit && limit < kaslr.address_ceiling) kaslr.address_ceiling = limit;
}

void record_memmap_range(u64 start, u64 size) {
  u64 end = range_end(start, size);
  kaslr.avoid_regions[AVOID_MEMMAP_FIRST + kaslr.memmap_range_count++] = {start, end - start};
}

// One item of a memmap list. With four ranges already held (full), the item
// changes nothing, except that a range in it sets memmap_overflow. Returns
// false when the rest of the list is not to be read.
bool memmap_item(const char *item, bool full) {
  if (!strncmp(item, "exactmap", 8)) return false;
  char *end;
  u64 size = parse_size_suffixed(item, &end);
  if (end == item) return false;
  switch (*end) {
    case '#':
    case '$':
    case '!': {
      u64 start = parse_size_suffixed(end + 1, nullptr);
      if (!start) {
        if (!full) lower_ceiling(size);
      } else if (full) {
        // A range that cannot be recorded would be memory the kernel might
        // be put on; rather than drop it, give up the physical choice.
        kaslr.memmap_overflow = 1;
        return false;
      } else {
        record_memmap_range(start, size);
      }
      break;
    }
    case '@':
      break;  // memory the kernel may use: nothing to avoid
    default:
      if (!full) lower_ceiling(size);
  }
  return true;
}

void memmap_option(char *value) {
  // With four ranges held, a further option is ignored but for its ranges.
  bool full = kaslr.memmap_range_count == MAX_MEMMAP_RANGES;
  for (char *item = value; item;) {
    char *next = strchr(item, ',');
    if (next) *next++ = 0;
    if (!memmap_item(item, full) || !next) return;
    if (!full && kaslr.memmap_range_count == MAX_MEMMAP_RANGES) {
      kaslr.memmap_overflow = 1;
      return;
    }
    item = next;
  }
}

void hugepages_option(const char *param, const char *value) {
  if (!strcmp(param, "hugepagesz")) {
    if (parse_size_suffixed(value, nullptr) == SZ_1G) {
      if (kaslr.gb_page_size_selected) boot_warn("Repeatedly set hugeTLB page size of 1G!\n");
      kaslr.gb_page_size_selected = 1;
    } else {
      kaslr.gb_page_size_selected = 0;
    }
  } else if (!strcmp(param, "hugepages")) {
    if (kaslr.gb_page_size_selected) kaslr.reserved_1g_pages = parse_uint_prefix(value, nullptr, 0);
  }
}

// Returns false when the option ends the scan.
bool mem_option(const char *value) {
  if (!strcmp(value, "nopentium")) return true;
  u64 limit = parse_size_suffixed(value, nullptr);
  if (!limit) return false;
  lower_ceiling(limit);
  return true;
}

void scan_options(char *args) {
  args = skip_whitespace(args);
  while (*args) {
    char *param, *value;
    args = split_next_param(args, &param, &value);
    if (!value) {
      if (!strcmp(param, "--")) return;
      continue;
    }
    if (!strcmp(param, "memmap")) {
      memmap_option(value);
    } else if (strstr(param, "hugepages")) {
      hugepages_option(param, value);
    } else if (!strcmp(param, "mem")) {
      if (!mem_option(value)) return;
    }
  }
}

}  // namespace

void kaslr_read_options(u64 cmdline) {
  const char *line = (const char *)cmdline;
  size_t len = strnlen(line, KASLR_CMDLINE_MAX);
  char *tmp_cmdline = (char *)bump_heap_alloc((s32)(len + 1));
  if (!tmp_cmdline) boot_fatal("Failed to allocate space for tmp_cmdline");
  memcpy(tmp_cmdline, line, len);
  tmp_cmdline[len] = 0;
  scan_options(tmp_cmdline);
  bump_heap_release(tmp_cmdline);
}

}  // namespace boot
