// Any bytes, either mode: the decoder answers 0, -61 or -22, never measures
// more than 15 bytes, and reads only the buffer (AddressSanitizer watches the
// exact-size copy).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ccguest/insn.h"
#include "ccguest/insn_attr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool bound = (boot::insn_tables_bind(), true);
  (void)bound;
  if (size < 1) return 0;
  int mode = data[0] & 3;
  size_t n = size - 1;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
  std::memcpy(copy.get(), data + 1, n);

  boot::insn_state s;
  int r = boot::insn_decode_buffer(&s, copy.get(), static_cast<int>(n), mode);
  if (r != 0 && r != -61 && r != -22) std::abort();
  if (s.next < s.start || s.next > s.end || s.end - s.start > boot::INSN_MAX_LENGTH) std::abort();
  if (r == 0 && (s.length == 0 || s.length > boot::INSN_MAX_LENGTH || s.length > n)) std::abort();

  // The stages one by one give the same answer.
  boot::insn_state t;
  boot::insn_begin(&t, copy.get(), static_cast<int>(n), mode == 1 || mode == 2);
  int rt = boot::insn_measure_length(&t);
  if (rt != r) std::abort();
  boot::insn_rep_prefix_present(&t);
  boot::insn_is_rip_relative(&t);
  return 0;
}
