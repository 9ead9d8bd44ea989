// get_random_bytes: a 64-bit mixing generator, seeded from the host's
// random device unless a test seeds it to make a run repeatable.
#include <mutex>
#include <random>

#include "tavik/host_export.h"
#include "tavik/link_host.h"
#include "tavik/random.h"

namespace tavik::host {
namespace {

struct generator {
  std::mutex lock;
  uint64_t state;
  generator() : state((uint64_t(std::random_device{}()) << 32) ^ std::random_device{}()) {}
  // splitmix64: every seed gives a full-period, well-mixed sequence.
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

generator& the_generator() {
  static generator g;
  return g;
}

}  // namespace

void seed_random_bytes(uint64_t seed) {
  auto& g = the_generator();
  std::lock_guard guard(g.lock);
  g.state = seed;
}

}  // namespace tavik::host

extern "C" void get_random_bytes(void* buf, size_t len) {
  auto& g = tavik::host::the_generator();
  std::lock_guard guard(g.lock);
  auto* out = static_cast<unsigned char*>(buf);
  while (len) {
    uint64_t word = g.next();
    for (int i = 0; i < 8 && len; ++i, --len, word >>= 8) *out++ = static_cast<unsigned char>(word);
  }
}

TAVIK_EXPORT(get_random_bytes);
