// Frames per second through the 8390 core's receive path against as many
// trapped port reads as the path makes. A received frame takes the whole
// road: the chip model stores it in its ring and raises the line, the core's
// handler walks the ring (its port I/O trapped and routed to the model), the
// board copies the frame out by remote DMA and the host takes the buffer.
// Each of the core's port instructions costs a processor fault, a signal
// and its return, so that is the floor here: the reference runs the same
// number of port reads through the same trap to the same chip. The ratio is
// the receive path's cost per frame over the reference's.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boards/sim_ne_board.h"
#include "hw/port_trap.h"
#include "module_bench.h"
#include "ratio_reporter.h"
#include "tavik/kernel_log.h"
#include "tavik/netdev_host.h"
#include "tavik/netdev.h"

// count port reads of the byte port DX, each one trapped like the core's.
extern "C" void trapped_port_reads(unsigned count, uint16_t port);
extern "C" const char trapped_port_reads_end[];
asm(R"(
	.text
	.globl trapped_port_reads, trapped_port_reads_end
trapped_port_reads:
	movl	%esi, %edx
1:	inb	%dx, %al
	decl	%edi
	jnz	1b
	ret
trapped_port_reads_end:
)");

namespace {

using namespace tavik;

boards::sim_ne_board* board = nullptr;
unsigned traps_per_frame = 0;

std::vector<uint8_t> frame_of(size_t size) {
  std::vector<uint8_t> f(size, 0x5a);
  const uint8_t dest[6] = {0x00, 0x00, 0xe8, 0x12, 0x34, 0x56};
  std::memcpy(f.data(), dest, 6);
  f[12] = 0x08;
  f[13] = 0x00;
  return f;
}

// The port trap's handler, and a counter in front of it.
struct sigaction port_trap_action;
unsigned long traps = 0;

void count_trap(int sig, siginfo_t* info, void* context) {
  traps++;
  port_trap_action.sa_sigaction(sig, info, context);
}

// Port instructions the core runs per received frame.
unsigned count_traps_per_frame(const std::vector<uint8_t>& frame) {
  constexpr unsigned frames = 64;
  struct sigaction counting {};
  counting.sa_sigaction = count_trap;
  counting.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&counting.sa_mask);
  sigaction(SIGSEGV, &counting, &port_trap_action);
  traps = 0;
  for (unsigned i = 0; i < frames; i++) board->chip.receive(frame);
  sigaction(SIGSEGV, &port_trap_action, nullptr);
  host::received_frames().clear();
  return static_cast<unsigned>((traps + frames / 2) / frames);
}

void BM_trapped_reads(benchmark::State& state) {
  // The chip's command register: reading it changes nothing.
  const uint16_t port = 0x300;
  for (auto _ : state) trapped_port_reads(traps_per_frame, port);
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
  if (netdev_record* dev = board->dev(); dev->stats.rx_packets == 0 || dev->stats.rx_errors)
    state.SkipWithError("frames were not received cleanly");
  queue.clear();
}

BENCHMARK(BM_trapped_reads)->MinTime(0.2)->Repetitions(25);
BENCHMARK(BM_receive)->Arg(60)->Arg(1514)->MinTime(0.2)->Repetitions(25);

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
  // The reference's reads trap like the core's.
  hw::install_port_trap([](uintptr_t pc) {
    return host::module_host::get().module_at(pc) != nullptr ||
           (pc >= reinterpret_cast<uintptr_t>(trapped_port_reads) &&
            pc < reinterpret_cast<uintptr_t>(trapped_port_reads_end));
  });
  traps_per_frame = count_traps_per_frame(frame_of(60));
  unsigned large = count_traps_per_frame(frame_of(1514));
  std::printf("port instructions per received frame: %u (60 bytes), %u (1514 bytes)\n", traps_per_frame, large);

  bench::ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  const std::string reads = std::to_string(traps_per_frame) + " trapped port reads";
  reporter.ratio("8390 receive, 60-byte frames / " + reads, "BM_receive/60", "BM_trapped_reads");
  reporter.ratio("8390 receive, 1514-byte frames / " + reads, "BM_receive/1514", "BM_trapped_reads");
  card.remove();
  h->unload_all();
  return 0;
}
