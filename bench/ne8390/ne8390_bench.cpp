// Frames per second through the 8390 core's receive path against a plain
// copy of the same bytes. A received frame takes the whole road: the chip
// model stores it in its ring and raises the line, the core's handler walks
// the ring (its port I/O trapped and routed to the model), the board copies
// the frame out by remote DMA and the host takes the buffer. The reference
// copies the frame's bytes once. The ratio is the receive path's cost per
// frame over the copy's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "boards/sim_ne_board.h"
#include "tavik/kernel_log.h"
#include "module_bench.h"
#include "rate_reporter.h"
#include "tavik/netdev_host.h"
#include "tavik/netdevice.h"

namespace {

using namespace tavik;

boards::sim_ne_board* board = nullptr;

std::vector<uint8_t> frame_of(size_t size) {
  std::vector<uint8_t> f(size, 0x5a);
  const uint8_t dest[6] = {0x00, 0x00, 0xe8, 0x12, 0x34, 0x56};
  std::memcpy(f.data(), dest, 6);
  f[12] = 0x08;
  f[13] = 0x00;
  return f;
}

void BM_copy(benchmark::State& state) {
  auto f = frame_of(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> dst(f.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), f.data(), f.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_receive(benchmark::State& state) {
  auto f = frame_of(static_cast<size_t>(state.range(0)));
  auto& queue = host::received_frames();
  for (auto _ : state) {
    board->chip.receive(f);
    if (queue.size() >= 64) queue.clear();
  }
  state.SetItemsProcessed(state.iterations());
  if (net_device* dev = board->dev(); dev->stats.rx_packets == 0 || dev->stats.rx_errors)
    state.SkipWithError("frames were not received cleanly");
  queue.clear();
}

BENCHMARK(BM_copy)->Arg(60)->Arg(1514);
BENCHMARK(BM_receive)->Arg(60)->Arg(1514);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto* h = bench::load_module("8390");
  if (!h) return 1;
  boards::sim_ne_board card;
  card.chip.tracing = false;
  if (card.probe({}) != 0 || host::dev_open(card.dev()) != 0) {
    std::fprintf(stderr, "cannot bring the card up\n%s", host::kernel_log_text().c_str());
    return 1;
  }
  board = &card;

  bench::rate_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nreceive path / plain copy, cost per frame (same process):\n");
  for (const char* size : {"60", "1514"}) {
    double copy = reporter.rate["BM_copy/" + std::string(size)];
    double rx = reporter.rate["BM_receive/" + std::string(size)];
    if (copy > 0 && rx > 0) std::printf("  %4s-byte frames: %.0f\n", size, copy / rx);
  }
  card.remove();
  h->unload_all();
  return 0;
}
