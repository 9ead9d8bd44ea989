// The simulated firmware's memory: the map, page and pool allocation, and
// leaving boot services. Allocation retypes pages of conventional memory in
// the map, top-down as firmware does, and maps them at their address.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "firmware/services.h"

namespace boot::host {

namespace {

using u128 = unsigned __int128;

u128 end_of(const memory_region &r) { return (u128)r.start + (u128)r.pages * EFI_PAGE_SIZE; }

// Types an image may allocate: the UEFI types an OS loader uses and the
// ranges reserved for OEMs and OS vendors.
bool allocatable_type(u32 type) {
  if (type >= 0x70000000) return true;
  return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory &&
         type != EfiUnacceptedMemoryType;
}

constexpr u8 fresh_pattern = 0xaf;   // what newly allocated memory holds
constexpr u8 canary_pattern = 0xcd;  // bytes just past a pool allocation
constexpr u64 canary_bytes = 64;
// UEFI promises pool memory eight-byte alignment and no more: each pool
// allocation starts 8 bytes past a 16-byte boundary, so code that needs
// more than it was promised is caught here rather than on a machine.
constexpr u64 pool_offset = 0x18;
u64 pool_pages(u64 bytes) { return (pool_offset + bytes + canary_bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }
constexpr u64 poison_limit = 1 << 20;  // larger allocations keep the kernel's zero pages

// Pages just allocated or given back hold the fresh pattern, when they are
// no more than the poison limit and `backed` (the host maps all of them).
void fill_fresh(u64 address, u64 bytes, bool backed) {
  if (bytes <= poison_limit && backed) std::memset((void *)address, fresh_pattern, bytes);
}

// User space ends here; above it a region can be described but never backed.
constexpr u64 user_space_end = 0x7fff00000000;

}  // namespace

// Maps whatever part of [start, start + bytes) is not mapped yet. Memory the
// host cannot map (the first MiB, addresses beyond user space) stays
// described but unbacked; anything else that cannot be mapped is a test set
// up against the host's own mappings.
void fake_firmware::back(u64 start, u64 bytes) {
  u64 end = start + bytes;
  u64 at = start;
  auto map_gap = [&](u64 from, u64 to) {
    if (from >= to) return;
    void *p = mmap((void *)from, to - from, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    if (p == (void *)from) {
      backed_[from] = to;
      return;
    }
    if (p != MAP_FAILED) munmap(p, to - from);
    if (from >= 0x100000 && to <= user_space_end)
      throw std::runtime_error("cannot map simulated firmware memory at " + hex(from));
  };
  while (at < end) {
    auto next = backed_.upper_bound(at);
    if (next != backed_.begin() && std::prev(next)->second > at) {
      at = std::prev(next)->second;
      continue;
    }
    u64 gap_end = next == backed_.end() ? end : std::min(end, next->first);
    map_gap(at, gap_end);
    at = gap_end;
  }
}

bool fake_firmware::is_backed(u64 start, u64 bytes) const {
  u64 at = start, end = start + bytes;
  while (at < end) {
    auto it = backed_.upper_bound(at);
    if (it == backed_.begin()) return false;
    --it;
    if (it->second <= at) return false;
    at = it->second;
  }
  return true;
}

void fake_firmware::paint(u32 type, u64 start, u64 pages, u64 attribute) {
  u128 end = (u128)start + (u128)pages * EFI_PAGE_SIZE;
  std::vector<memory_region> out;
  for (const memory_region &r : regions_) {
    u128 r_end = end_of(r);
    if (r_end <= start || r.start >= end) {
      out.push_back(r);
      continue;
    }
    if (r.start < start) out.push_back({r.type, r.start, (start - r.start) / EFI_PAGE_SIZE, r.attribute});
    if (r_end > end) out.push_back({r.type, (u64)end, (u64)((r_end - end) / EFI_PAGE_SIZE), r.attribute});
  }
  if (pages) out.push_back({type, start, pages, attribute});
  std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.start < b.start; });
  regions_.clear();
  for (const memory_region &r : out) {
    if (!regions_.empty()) {
      memory_region &last = regions_.back();
      if (last.type == r.type && last.attribute == r.attribute && end_of(last) == r.start) {
        last.pages += r.pages;
        continue;
      }
    }
    regions_.push_back(r);
  }
  map_key_++;
}

void fake_firmware::set_memory(u32 type, u64 start, u64 bytes, u64 attribute) {
  u64 pages = (bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
  start &= ~(EFI_PAGE_SIZE - 1);
  u128 end = (u128)start + (u128)pages * EFI_PAGE_SIZE;
  if (end > boot_arena && start < runtime_arena + arena_bytes)
    throw std::invalid_argument("the simulated firmware's arenas cannot be repainted");
  paint(type, start, pages, attribute);
}

void fake_firmware::clear_memory_map() {
  std::erase_if(regions_, [](const memory_region &r) {
    return r.start != boot_arena && r.start != runtime_arena;
  });
  map_key_++;
}

void fake_firmware::firmware_allocates_page() {
  const memory_region *largest = nullptr;
  for (const memory_region &r : regions_)
    if (r.type == EfiConventionalMemory && r.pages >= 3 && (!largest || r.pages > largest->pages)) largest = &r;
  if (!largest) throw std::runtime_error("no conventional memory left for the firmware's own allocation");
  paint(EfiBootServicesData, largest->start + largest->pages / 2 * EFI_PAGE_SIZE, 1, largest->attribute);
}

bool fake_firmware::is_free(u64 start, u64 pages) const {
  u128 at = start, end = (u128)start + (u128)pages * EFI_PAGE_SIZE;
  if (p32_ && end > (u128)1 << 32) return false;  // 32-bit firmware allocates nothing above 4 GiB
  for (const memory_region &r : regions_) {
    if (end_of(r) <= at) continue;
    if (r.start > at || r.type != EfiConventionalMemory) return false;
    at = end_of(r);
    if (at >= end) return true;
  }
  return false;
}

// Top-down: the highest free range of the size whose last byte is at or
// below max_address and whose first is at or above min_address; with
// low_first, below 4 GiB before anything higher (as firmware serves pool and
// AllocateAnyPages).
std::optional<u64> fake_firmware::find_free(u64 pages, u64 max_address, u64 min_address, bool low_first) const {
  u128 bytes = (u128)pages * EFI_PAGE_SIZE;
  if (p32_ && max_address > 0xffffffff) max_address = 0xffffffff;
  std::vector<u64> ceilings;
  if (low_first && max_address > 0xffffffff) ceilings.push_back(0xffffffff);
  ceilings.push_back(max_address);
  for (u64 ceiling : ceilings) {
    u128 limit = ((u128)ceiling + 1) & ~(u128)(EFI_PAGE_SIZE - 1);
    for (auto it = regions_.rbegin(); it != regions_.rend(); ++it) {
      if (it->type != EfiConventionalMemory) continue;
      u128 top = std::min(end_of(*it), limit);
      if (top >= bytes && top - bytes >= std::max(it->start, min_address)) return (u64)(top - bytes);
    }
  }
  return std::nullopt;
}

void fake_firmware::record_free(allocation::kind_t kind, u64 address, const std::string &what) {
  bool was_freed = std::any_of(freed_.begin(), freed_.end(),
                               [&](const allocation &a) { return a.kind == kind && a.address == address; });
  problem(std::string(was_freed ? "double free: " : "free of memory the firmware never handed out: ") + what +
          " " + hex(address));
}

void fake_firmware::check_canary(const allocation &a) {
  u64 end = a.address + a.bytes + canary_bytes;
  for (u64 p = a.address + a.bytes; p < end; p++)
    if (*(const u8 *)p != canary_pattern) {
      problem("pool overrun: " + hex(a.address) + " (" + std::to_string(a.bytes) + " bytes) written at " + hex(p));
      std::memset((void *)(a.address + a.bytes), canary_pattern, end - a.address - a.bytes);
      return;
    }
}

std::vector<allocation> fake_firmware::live_allocations() const {
  std::vector<allocation> out;
  for (const auto &[address, a] : live_) out.push_back(a);
  return out;
}

const std::vector<std::string> &fake_firmware::problems() {
  for (const auto &[address, a] : live_)
    if (a.kind == allocation::pool) check_canary(a);
  return problems_;
}

// ---- the services

EFI_ABI efi_status firmware_services::allocate_pages(u32 how, u32 type, u64 pages, efi_physical_address *memory) {
  fake_firmware &f = fw();
  if (auto s = f.enter("AllocatePages")) return *s;
  if (how > AllocateAddress || !allocatable_type(type) || !memory || !pages) return EFI_INVALID_PARAMETER;
  if ((u128)pages * EFI_PAGE_SIZE > ((u128)1 << 64)) return EFI_OUT_OF_RESOURCES;
  std::optional<u64> at;
  if (how == AllocateAddress) {
    if (*memory & (EFI_PAGE_SIZE - 1)) return EFI_INVALID_PARAMETER;
    if (!f.is_free(*memory, pages)) return EFI_NOT_FOUND;
    at = *memory;
  } else {
    at = how == AllocateMaxAddress ? f.find_free(pages, *memory, 0, false) : f.find_free(pages, ~0ull, 0, true);
    if (!at) return EFI_OUT_OF_RESOURCES;
  }
  u64 attribute = EFI_MEMORY_WB;
  for (const memory_region &r : f.regions_)
    if (r.start <= *at && end_of(r) > *at) attribute = r.attribute;
  f.paint(type, *at, pages, attribute);
  allocation a{allocation::pages, *at, pages * EFI_PAGE_SIZE, type};
  f.back(a.address, a.bytes);
  fill_fresh(a.address, a.bytes, f.is_backed(a.address, a.bytes));
  f.live_[a.address] = a;
  f.allocation_log_.push_back(a);
  *memory = *at;
  return EFI_SUCCESS;
}

EFI_ABI efi_status firmware_services::free_pages(efi_physical_address memory, u64 pages) {
  fake_firmware &f = fw();
  if (auto s = f.enter("FreePages")) return *s;
  if (memory & (EFI_PAGE_SIZE - 1) || !pages) return EFI_INVALID_PARAMETER;
  u128 end = (u128)memory + (u128)pages * EFI_PAGE_SIZE;
  // Any page range inside one allocation of pages may be returned.
  auto it = f.live_.upper_bound(memory);
  if (it != f.live_.begin()) --it;
  if (it == f.live_.end() || it->second.kind != allocation::pages || it->first > memory ||
      (u128)it->first + it->second.bytes < end) {
    f.record_free(allocation::pages, memory, "FreePages of " + std::to_string(pages) + " pages at");
    return EFI_NOT_FOUND;
  }
  allocation whole = it->second;
  f.live_.erase(it);
  u64 bytes = pages * EFI_PAGE_SIZE;
  f.freed_.push_back({allocation::pages, memory, bytes, whole.memory_type});
  // As freed pool is: what the image reads there after giving it back is
  // no longer what it wrote.
  fill_fresh(memory, bytes, f.is_backed(memory, bytes));
  if (whole.address < memory) f.live_[whole.address] = {allocation::pages, whole.address, memory - whole.address,
                                                        whole.memory_type};
  if ((u128)whole.address + whole.bytes > end)
    f.live_[(u64)end] = {allocation::pages, (u64)end, (u64)((u128)whole.address + whole.bytes - end),
                         whole.memory_type};
  f.paint(EfiConventionalMemory, memory, pages, EFI_MEMORY_WB);
  return EFI_SUCCESS;
}

// Pool memory has pages of its own, so an overrun of the canary bytes after
// it is seen, and the map shows each allocation's type.
void *fake_firmware::pool_alloc(u32 type, u64 size) {
  if (size > (1ull << 48)) return nullptr;
  u64 pages = pool_pages(size);
  std::optional<u64> at = pool_range ? find_free(pages, pool_range->second - 1, pool_range->first, false)
                                     : find_free(pages, ~0ull, 0, true);
  if (!at) return nullptr;
  paint(type, *at, pages, EFI_MEMORY_WB);
  back(*at, pages * EFI_PAGE_SIZE);
  if (!is_backed(*at, pages * EFI_PAGE_SIZE))
    throw std::runtime_error("pool at " + hex(*at) + ", where the host cannot map memory");
  allocation a{allocation::pool, *at + pool_offset, size, type};
  std::memset((void *)a.address, fresh_pattern, std::min(size, poison_limit));
  std::memset((void *)(a.address + size), canary_pattern, canary_bytes);
  live_[a.address] = a;
  allocation_log_.push_back(a);
  return (void *)a.address;
}

EFI_ABI efi_status firmware_services::allocate_pool(u32 type, u64 size, void **buffer) {
  fake_firmware &f = fw();
  if (auto s = f.enter("AllocatePool")) return *s;
  if (!allocatable_type(type) || !buffer) return EFI_INVALID_PARAMETER;
  *buffer = f.pool_alloc(type, size);
  return *buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_ABI efi_status firmware_services::free_pool(void *buffer) {
  fake_firmware &f = fw();
  if (auto s = f.enter("FreePool")) return *s;
  auto it = f.live_.find((u64)buffer);
  if (!buffer || it == f.live_.end() || it->second.kind != allocation::pool) {
    f.record_free(allocation::pool, (u64)buffer, "FreePool of");
    return EFI_INVALID_PARAMETER;
  }
  allocation a = it->second;
  f.check_canary(a);
  f.live_.erase(it);
  f.freed_.push_back(a);
  std::memset((void *)a.address, fresh_pattern, std::min(a.bytes, poison_limit));
  f.paint(EfiConventionalMemory, a.address - pool_offset, pool_pages(a.bytes), EFI_MEMORY_WB);
  return EFI_SUCCESS;
}

EFI_ABI efi_status firmware_services::get_memory_map(u64 *map_size, efi_memory_descriptor *map, u64 *map_key,
                                                      u64 *descriptor_size, u32 *descriptor_version) {
  fake_firmware &f = fw();
  if (auto s = f.enter("GetMemoryMap")) return *s;
  if (!map_size) return EFI_INVALID_PARAMETER;
  u64 stride = f.descriptor_size;
  u64 needed = f.raw_map ? f.raw_map->size() : f.regions_.size() * stride;
  if (descriptor_size) *descriptor_size = stride;
  if (descriptor_version) *descriptor_version = f.descriptor_version;
  if (*map_size < needed) {
    *map_size = needed;
    for (unsigned i = 0; i < f.grow_after_size_query; i++) f.firmware_allocates_page();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!map || !map_key || !descriptor_size || !descriptor_version) return EFI_INVALID_PARAMETER;
  u8 *out = reinterpret_cast<u8 *>(map);
  if (f.raw_map && !f.raw_map->empty()) std::memcpy(out, f.raw_map->data(), f.raw_map->size());
  for (const memory_region &r : f.raw_map ? std::vector<memory_region>{} : f.regions_) {
    efi_memory_descriptor d{r.type, 0, r.start, f.reported_virtual_start, r.pages, r.attribute};
    std::memset(out, 0, stride);
    std::memcpy(out, &d, std::min<u64>(stride, sizeof d));
    out += stride;
  }
  *map_size = needed + f.overreported_map_bytes;
  *map_key = f.map_key_;
  return EFI_SUCCESS;
}

EFI_ABI efi_status firmware_services::exit_boot_services(efi_handle image, u64 map_key) {
  fake_firmware &f = fw();
  std::optional<efi_status> scripted = f.enter("ExitBootServices");
  f.ebs_calls_++;
  if (scripted) return *scripted;
  if (image != f.image_handle_ || map_key != f.map_key_) return EFI_INVALID_PARAMETER;
  f.exited_ = true;
  return EFI_SUCCESS;
}

void firmware_services::fill_memory(efi_boot_services *bs) {
  bs->AllocatePages = allocate_pages;
  bs->FreePages = free_pages;
  bs->GetMemoryMap = get_memory_map;
  bs->AllocatePool = allocate_pool;
  bs->FreePool = free_pool;
  bs->ExitBootServices = exit_boot_services;
}

}  // namespace boot::host
