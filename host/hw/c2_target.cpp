/*
 * Turns the line levels a host sets into C2 frames, and those frames into register and flash
 * operations. set_clock drives everything: a fall lets the target choose its output bit, and a
 * rise after a short enough low phase moves phase_ one step on. Data frames end in register_write
 * or register_read at the address in ar_, and FPDAT accesses feed a second state machine, engine_,
 * which runs erase, block read and block write. Answers carry a ready time that status() compares
 * with the clock source, so the host has to poll. Host mistakes are collected in violations_
 * instead of being thrown.
 */
#include "hw/c2_target.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tavik::hw {

namespace {
constexpr std::array<uint8_t, 3> erase_confirmation = {0xde, 0xad, 0xa5};
}

c2_target::c2_target(uint32_t flash_bytes, uint8_t device_id, uint8_t revision_id, clock_source now)
    : flash(flash_bytes, 0xff), now_(std::move(now)), device_id_(device_id), revision_id_(revision_id) {}

void c2_target::set_data_driven(bool host_drives) { host_drives_ = host_drives; }
void c2_target::set_data_level(bool level) { host_level_ = level; }

// When both sides drive, the target's level wins; rising_edge reports that case before it samples.
bool c2_target::data_line() const {
  if (target_drives_) return target_level_;
  if (host_drives_) return host_level_;
  return true;
}

void c2_target::set_clock(bool level) {
  // Only changes of level count, so setting the same level again neither adds a strobe nor
  // restarts the low-time measurement.
  if (level == clock_) return;
  clock_ = level;
  if (!level) {
    fell_at_ = now_();
    falling_edge();
    return;
  }
  uint64_t low = now_() - fell_at_;
  shortest_low_ = std::min(shortest_low_, low);
  // A low of 3,000 ns is a strobe and one of 25,000 ns a reset. One of 12,000 ns is reported but
  // still handled as a strobe, so the frame goes on.
  if (low >= reset_min_low_ns) {
    reset();
    return;
  }
  if (low > strobe_max_low_ns) violation("clock low for " + std::to_string(low) + " ns: neither strobe nor reset");
  longest_strobe_low_ = std::max(longest_strobe_low_, low);
  rising_edge(low);
}

void c2_target::violation(std::string what) { violations_.push_back(std::move(what)); }

// The target puts its bit on the line while the clock is low, so that the
// host finds it there after the rising edge.
void c2_target::falling_edge() {
  // The target holds its bit through the high phase and lets go only at the next fall, which
  // leaves the host time to read it.
  target_drives_ = false;
  if (phase_ == phase::target_bits) {
    target_drives_ = true;
    // Bytes go out in order, lowest bit first: bit 10 is bit 2 of shifted_[1].
    target_level_ = (shifted_[bit_ / 8] >> (bit_ % 8)) & 1;
  } else if (phase_ == phase::wait) {
    ++wait_count_;
    target_drives_ = true;
    // Counting on the falling edge means that with wait_strobes at 1 the very first WAIT strobe
    // already reads high.
    target_level_ = !faults.wait_never_ready && wait_count_ >= times.wait_strobes;
  }
}

void c2_target::start_frame(frame_kind kind) {
  kind_ = kind;
  // ar_ is still the old address here, even for the frame that is about to replace it.
  frames_.push_back(frame{kind, ar_, {}, 0, false});
}

void c2_target::rising_edge(uint64_t) {
  ++strobes_;
  if (host_drives_ && target_drives_) violation("data line driven by host and target at once");
  bool sample = data_line();
  auto need_host = [&] {
    if (!host_drives_) violation("host bit expected but the data line was released");
  };
  switch (phase_) {
    case phase::idle:
      if (host_drives_) violation("START with the data line driven");
      // The START strobe carries no data; the next two strobes give the frame kind, lowest bit
      // first.
      phase_ = phase::ins;
      bit_ = 0;
      shift_ = 0;
      break;
    case phase::ins:
      need_host();
      shift_ |= sample << bit_;
      if (++bit_ < 2) break;
      bit_ = 0;
      shifted_.clear();
      switch (shift_) {
        case 3:
          start_frame(frame_kind::address_write);
          phase_ = phase::host_bits;
          bits_needed_ = 8;
          break;
        case 2: {
          start_frame(frame_kind::address_read);
          // The status is fixed at this moment and not refreshed while its bits go out. The two
          // seen flags are taken from the same byte, so they match what the host will read.
          uint8_t s = status();
          if (!(s & status_in_busy)) in_busy_seen_clear_ = true;
          if (s & status_out_ready) out_ready_seen_ = true;
          shifted_.push_back(s);
          phase_ = phase::target_bits;
          bits_needed_ = 8;
          break;
        }
        case 1:
          start_frame(frame_kind::data_write);
          phase_ = phase::length;
          break;
        default:
          start_frame(frame_kind::data_read);
          phase_ = phase::length;
          break;
      }
      shift_ = 0;
      break;
    case phase::length:
      need_host();
      shift_ |= sample << bit_;
      if (++bit_ < 2) break;
      // The two length bits hold the count minus one, so 0 to 3 stand for 1 to 4 bytes.
      byte_count_ = shift_ + 1u;
      bit_ = 0;
      shift_ = 0;
      wait_count_ = 0;
      // A write sends its bytes before WAIT, a read gets them after it.
      if (kind_ == frame_kind::data_write) {
        phase_ = phase::host_bits;
        bits_needed_ = 8 * byte_count_;
      } else {
        phase_ = phase::wait;
      }
      break;
    case phase::host_bits:
      need_host();
      shift_ |= sample << (bit_ % 8);
      if (++bit_ % 8 == 0) {
        shifted_.push_back(shift_);
        shift_ = 0;
      }
      if (bit_ < bits_needed_) break;
      frames_.back().bytes = shifted_;
      if (kind_ == frame_kind::address_write) {
        // An address write has no WAIT phase; the new address counts from its eighth bit, before
        // STOP.
        ar_ = shifted_[0];
        phase_ = phase::stop;
      } else {
        phase_ = phase::wait;
        wait_count_ = 0;
      }
      break;
    case phase::wait:
      if (host_drives_) violation("host drives the data line during WAIT");
      ++frames_.back().wait_strobes;
      // falling_edge set this level for the present strobe; low means not ready, and the phase
      // stays.
      if (!target_level_) break;
      bit_ = 0;
      if (kind_ == frame_kind::data_write) {
        // The bytes take effect only once WAIT is answered, so a target stuck in WAIT changes no
        // register. ar_ does not advance: all bytes go to the same register.
        for (uint8_t b : shifted_) register_write(b);
        phase_ = phase::stop;
      } else {
        shifted_.clear();
        // All reads happen here, before the first bit goes out, with their side effects on the
        // FPDAT engine.
        for (unsigned i = 0; i < byte_count_; ++i) shifted_.push_back(register_read());
        frames_.back().bytes = shifted_;
        phase_ = phase::target_bits;
        bits_needed_ = 8 * byte_count_;
      }
      break;
    case phase::target_bits:
      if (++bit_ < bits_needed_) break;
      if (kind_ == frame_kind::address_read) frames_.back().bytes = shifted_;
      phase_ = phase::stop;
      break;
    case phase::stop:
      if (host_drives_) violation("STOP with the data line driven");
      frames_.back().stopped = true;
      phase_ = phase::idle;
      break;
  }
}

// Abandons the frame and any flash command, and the host must enable programming again. Flash
// contents, recorded frames, FPDAT writes and violations survive. Zeroing busy_until_ also ends a
// stuck InBusy.
void c2_target::reset() {
  ++resets_;
  phase_ = phase::idle;
  target_drives_ = false;
  ar_ = 0;
  programming_ = fpctl_armed_ = false;
  engine_ = engine::idle;
  out_pending_ = false;
  busy_until_ = 0;
  in_busy_seen_clear_ = true;
  out_ready_seen_ = false;
}

bool c2_target::out_ready() const { return !faults.out_never_ready && out_pending_ && now_() >= out_ready_at_; }

uint8_t c2_target::status() const {
  uint8_t s = out_ready() ? status_out_ready : 0;
  if (now_() < busy_until_) s |= status_in_busy;
  return s;
}

// Replaces any answer still pending and clears out_ready_seen_, so a status read made earlier does
// not count for this byte.
void c2_target::answer(uint8_t byte, uint64_t after_ns) {
  out_byte_ = byte;
  out_pending_ = true;
  out_ready_at_ = now_() + after_ns;
  out_ready_seen_ = false;
}

bool c2_target::programming_ready() const {
  return programming_ && now_() - programming_at_ >= programming_delay_ns;
}

void c2_target::register_write(uint8_t value) {
  switch (ar_) {
    case reg_fpctl:
      // Programming needs 0x02 and then 0x01. Any other value, or 0x01 without the 0x02 before it,
      // switches it off. Repeating the pair restarts the delay checked by programming_ready.
      if (value == 0x02) {
        fpctl_armed_ = true;
      } else if (value == 0x01 && fpctl_armed_) {
        fpctl_armed_ = false;
        programming_ = true;
        programming_at_ = now_();
      } else {
        fpctl_armed_ = programming_ = false;
      }
      break;
    case reg_fpdat:
      fpdat_write(value);
      break;
    default:
      break;  // the identifiers are read-only
  }
}

uint8_t c2_target::register_read() {
  switch (ar_) {
    case reg_device_id:
      return device_id_;
    case reg_revision_id:
      return revision_id_;
    case reg_fpctl:
      return programming_ ? 1 : 0;
    case reg_fpdat:
      return fpdat_read();
    default:
      return 0;
  }
}

void c2_target::fpdat_write(uint8_t value) {
  fpdat_writes_.push_back(value);
  // A byte sent while busy is recorded above but does not reach the engine, which stays in its
  // state.
  if (status() & status_in_busy) {
    violation("FPDAT written while InBusy is set: byte lost");
    return;
  }
  if (!in_busy_seen_clear_) violation("FPDAT written without InBusy seen clear after the previous write");
  in_busy_seen_clear_ = false;
  busy_until_ = faults.stuck_busy ? UINT64_MAX : now_() + times.in_busy_ns;
  switch (engine_) {
    case engine::idle:
      if (out_pending_ && !out_ready_seen_) violation("new command before the previous one was seen done");
      command_ = value;
      status_read_ = false;
      out_pending_ = false;  // a new command drops an unread answer
      // The engine stays idle on this path, so even a status_ok given as bad_status starts no
      // command. The same holds for a refusal below: the next byte is taken as a new command.
      if (faults.bad_status) {
        answer(*faults.bad_status, times.command_ns);
      } else if ((value == cmd_device_erase || value == cmd_block_read || value == cmd_block_write) &&
                 programming_ready()) {
        answer(status_ok, times.command_ns);
        confirm_index_ = 0;
        engine_ = value == cmd_device_erase ? engine::erase_confirm : engine::address_high;
      } else {
        answer(status_refused, times.command_ns);
      }
      break;
    case engine::erase_confirm:
      if (!status_read_) violation("erase confirmation before the command's status was read");
      // A wrong byte drops the erase with the flash unchanged and posts no answer, so a host
      // waiting for one sees OutReady stay clear.
      if (value != erase_confirmation[confirm_index_]) {
        violation("wrong erase confirmation byte");
        engine_ = engine::idle;
        break;
      }
      if (++confirm_index_ < erase_confirmation.size()) break;
      // The array is erased at once; only the answer waits for erase_ns.
      std::fill(flash.begin(), flash.end(), 0xff);
      answer(status_ok, times.erase_ns);
      engine_ = engine::idle;
      break;
    case engine::address_high:
      if (!status_read_) violation("block address before the command's status was read");
      // High byte first: 0x12 and then 0x34 give 0x1234.
      block_address_ = uint32_t(value) << 8;
      engine_ = engine::address_low;
      break;
    case engine::address_low:
      block_address_ |= value;
      engine_ = engine::length;
      break;
    case engine::length:
      block_length_ = value ? value : 256;  // a length byte of 0 means 256
      block_done_ = 0;
      status_read_ = false;
      // The block may end exactly at the end of flash: with 8192 bytes, address 0x1f00 and length
      // 256 pass, while 0x1f01 is refused.
      if (block_address_ + block_length_ > flash.size()) {
        answer(status_refused, times.command_ns);
        engine_ = engine::idle;
      } else {
        answer(status_ok, times.command_ns);
        engine_ = command_ == cmd_block_read ? engine::reading : engine::writing;
      }
      break;
    case engine::writing:
      if (!status_read_) violation("flash data before the block's status was read");
      // Writing 0x3c over 0xf0 leaves 0x30; only an erase sets bits again.
      flash[block_address_ + block_done_] &= value;  // programming only clears bits
      // Only the last byte posts an answer. Between the earlier ones the host has InBusy alone to
      // go by.
      if (++block_done_ == block_length_) {
        answer(status_ok, times.byte_ns);
        engine_ = engine::idle;
      }
      break;
    case engine::reading:
      violation("FPDAT written during a block read");
      engine_ = engine::idle;
      break;
  }
}

uint8_t c2_target::fpdat_read() {
  // Reading too early returns 0 and leaves the pending answer in place for a later read.
  if (!out_ready()) {
    violation("FPDAT read while OutReady is clear");
    return 0;
  }
  if (!out_ready_seen_) violation("FPDAT read without OutReady seen set");
  // The byte must be saved first, because answer below overwrites out_byte_ with the next one.
  uint8_t byte = out_byte_;
  out_pending_ = false;
  out_ready_seen_ = false;
  if (engine_ != engine::reading) {
    status_read_ = true;
    return byte;
  }
  // In a block read the first read takes the status and posts byte 0; each later one takes a data
  // byte and posts its successor. For length 2 the host reads status, byte 0 and byte 1, and the
  // third read brings block_done_ to 2 and ends the command.
  if (!status_read_)
    status_read_ = true;
  else
    ++block_done_;
  if (block_done_ < block_length_)
    answer(flash[block_address_ + block_done_], times.byte_ns);
  else
    engine_ = engine::idle;
  return byte;
}

}  // namespace tavik::hw
