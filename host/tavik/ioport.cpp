// The I/O port resource tree: ioport_resource with the reserved ranges as
// its children, a list of disjoint ranges sorted by start.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tavik/host_export.h"
#include "tavik/ioport.h"
#include "tavik/ioport_tree.h"
#include "tavik/kernel_log.h"

extern "C" {
resource ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, nullptr, nullptr, nullptr};
}

namespace {

// A requested range and its own copy of the name, which must outlive the
// requester's text (a module may be unloaded while its range is held).
struct region {
  resource r{};
  std::string name;
};

// Guards the tree's links and `regions`. insert and drop take no lock themselves, so their callers
// must hold it.
std::mutex tree_lock;
// Owns the regions, keyed by the address of the resource inside each, so a bare pointer from the
// tree leads back to its owner.
std::map<const resource*, std::unique_ptr<region>> regions;

// With inclusive ends, 0x60-0x6f and 0x70-0x77 are disjoint, while ranges sharing a single port
// overlap.
bool overlaps(const resource* r, uint64_t start, uint64_t end) { return r->start <= end && start <= r->end; }

resource* insert(resource* parent, uint64_t start, uint64_t end, const char* name, unsigned long flags) {
  auto owned = std::make_unique<region>();
  owned->name = name ? name : "";
  resource* r = &owned->r;
  *r = {start, end, owned->name.c_str(), flags, parent, nullptr, nullptr};
  resource** link = &parent->child;
  while (*link && (*link)->start < start) link = &(*link)->sibling;
  r->sibling = *link;
  *link = r;
  // Moving the owner leaves the region where it is on the heap, so r and its name pointer stay
  // valid.
  regions.emplace(r, std::move(owned));
  return r;
}

void drop(resource* r) {
  resource** link = &r->parent->child;
  while (*link != r) link = &(*link)->sibling;
  *link = r->sibling;
  // Frees r and its name, so it must come after the unlinking.
  regions.erase(r);
}

}  // namespace

extern "C" resource* __request_region(resource* parent, resource_size_t start, resource_size_t n, const char* name,
                                      int flags) {
  // Comparing against n - 1 rejects wraparound yet allows a range that ends at the highest
  // address.
  if (!parent || n == 0 || start > ~resource_size_t(0) - (n - 1)) return nullptr;
  const uint64_t end = start + (n - 1);
  if (start < parent->start || end > parent->end) return nullptr;
  // Held from the overlap search through the insertion, so two threads cannot both claim the same
  // free range.
  std::lock_guard guard(tree_lock);
  for (resource* c = parent->child; c; c = c->sibling)
    if (overlaps(c, start, end)) return nullptr;
  return insert(parent, start, end, name, (parent->flags & ~IORESOURCE_BUSY) | unsigned(flags) | IORESOURCE_BUSY);
}

extern "C" void __release_region(resource* parent, resource_size_t start, resource_size_t n) {
  const uint64_t end = start + (n - 1);
  if (parent && n != 0) {
    std::lock_guard guard(tree_lock);
    // Only an exact match is released: with 0x60-0x6f held, freeing 8 ports at 0x60 removes
    // nothing and logs the warning.
    for (resource* c = parent->child; c; c = c->sibling)
      if (c->start == start && c->end == end) {
        drop(c);
        return;
      }
  }
  char text[80];
  std::snprintf(text, sizeof text, "Trying to free nonexistent resource <%#llx-%#llx>",
                static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
  tavik::host::log_append(4, text);
}

TAVIK_EXPORT(ioport_resource);
TAVIK_EXPORT(__request_region);
TAVIK_EXPORT(__release_region);

namespace tavik::host {

std::vector<port_reservation> port_reservations() {
  std::lock_guard guard(tree_lock);
  std::vector<port_reservation> out;
  // The name is copied, so the result stays usable after a range is dropped.
  for (const resource* c = ioport_resource.child; c; c = c->sibling) out.push_back({c->start, c->end, c->name});
  return out;
}

void reset_port_reservations() {
  std::lock_guard guard(tree_lock);
  while (ioport_resource.child) drop(ioport_resource.child);
}

}  // namespace tavik::host
