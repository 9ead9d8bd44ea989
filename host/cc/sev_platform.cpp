/*
 * Plays the hypervisor and the SEV hardware for guest code that runs against the fake processor.
 * The constructor publishes status and CPUID values and hooks VMGEXIT, PVALIDATE and RMPADJUST;
 * the destructor unhooks them. A VMGEXIT goes to the MSR protocol or the GHCB page protocol
 * depending on the GHCB MSR, and page state lives in the rmp model that both consult. Requests are
 * logged before they are acted on, and the functions in faults can replace an answer after the
 * model has produced it.
 */
#include "cc/sev_platform.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "cc/ghcb_layout.h"

namespace boot::host::cc {

namespace {

template <class T>
T get(const u8 *page, size_t off) {
  T v;
  std::memcpy(&v, page + off, sizeof v);
  return v;
}
template <class T>
void put(u8 *page, size_t off, T v) {
  std::memcpy(page + off, &v, sizeof v);
}

// One bit stands for eight bytes of the page: RAX at 0x1f8 is field 63, so byte 7, bit 7 of the
// bitmap.
bool valid(const u8 *page, size_t off) { return page[GHCB_VALID_BITMAP + off / 64] >> (off / 8 % 8) & 1; }
void answer(u8 *page, size_t off, u64 v) {
  put(page, off, v);
  page[GHCB_VALID_BITMAP + off / 64] |= 1 << (off / 8 % 8);
}

cpu::cpuid_result cpuid_model(u32 leaf, u32 subleaf) {
  auto it = fake().cpuid_leaves.find({leaf, subleaf});
  // A leaf that was never set answers with a default result instead of failing.
  return it == fake().cpuid_leaves.end() ? cpu::cpuid_result{} : it->second;
}

// XORing with the same pattern a second time restores the word, so one operation both scrambles
// and unscrambles.
constexpr u64 SCRAMBLE = 0x5a5aa5a5c3c33c3cull;

std::string hex(u64 v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

}  // namespace

sev_platform::sev_platform(const sev_config &c) : config(c) {
  auto &f = fake();
  f.msrs[MSR_SEV_STATUS] = sev_status();
  f.set_cpuid(0x80000000, 0, {0x80000021, 0, 0, 0});
  // An SNP configuration yields 0x1a, a plain SEV one 0x2.
  u32 eax = 1u << 1 | (config.es || config.snp ? 1u << 3 : 0) | (config.snp ? 1u << 4 : 0);
  u32 ebx = config.cbit | (config.touch_after_validate ? 0 : 1u << 31);
  f.set_cpuid(0x8000001f, 0, {eax, ebx, 0, 0});
  // The hooks capture this, so the platform must stay at its address while they are installed.
  f.vmgexit = [this](cpu::vmgexit_regs &regs) { vmgexit(regs); };
  // PVALIDATE and RMPADJUST exist only where SEV-SNP does.
  f.pvalidate = [this](u64 va, u32 size, bool validate) {
    if (!config.snp) throw undefined_instruction{"pvalidate"};
    log.push_back({cc_event::pvalidate, va, validate});
    auto r = rmp.pvalidate(va, size, validate, config.vmpl);
    // The model has already changed when the hook runs, so the hook alters what the guest is told,
    // not the page state.
    return faults.pvalidate ? faults.pvalidate(va, r) : r;
  };
  f.rmpadjust = [this](u64 va, u32 size, u64 attributes) {
    if (!config.snp) throw undefined_instruction{"rmpadjust"};
    log.push_back({cc_event::rmpadjust, va, attributes});
    u32 r = rmp.rmpadjust(va, size, attributes, config.vmpl);
    return faults.rmpadjust ? faults.rmpadjust(va, r) : r;
  };
}

sev_platform::~sev_platform() {
  auto &f = fake();
  f.vmgexit = nullptr;
  f.pvalidate = nullptr;
  f.rmpadjust = nullptr;
  f.paging_changed = nullptr;
  // Words still scrambled are restored, so the caller's memory outlives the platform with its
  // content readable.
  for (auto &w : watched_)
    if (w.scrambled) *reinterpret_cast<u64 *>(w.address) ^= SCRAMBLE;
}

void sev_platform::watch_encryption(u64 address) {
  watched_.push_back({address, false});
  fake().paging_changed = [this] { paging_changed(); };
  // The current tables are judged at once, not only at the next paging change. The address must
  // point at eight readable and writable bytes.
  paging_changed();
}

namespace {

// Whether the tables in CR3 map address with the encryption bit; nothing
// when paging is off or the walk meets an absent entry (the processor would
// fault there).
std::optional<bool> encrypted_mapping(u64 address, u64 cbit) {
  auto &f = fake();
  constexpr u64 CR0_PG = 1ull << 31, CR4_LA57 = 1ull << 12, PRESENT = 1, LARGE = 1ull << 7;
  if (!(f.cr0 & CR0_PG)) return std::nullopt;
  // The encryption bit is stripped from CR3 and the entries, since the remaining address is
  // dereferenced directly as a host pointer.
  u64 addr_mask = 0x000ffffffffff000ull & ~cbit;
  u64 table = f.cr3 & addr_mask;
  for (int level = f.cr4 & CR4_LA57 ? 5 : 4; level >= 1; level--) {
    // Each level takes nine address bits: level 4 starts at bit 39, level 1 at bit 12.
    u64 e = reinterpret_cast<const u64 *>(table)[(address >> (12 + 9 * (level - 1))) & 511];
    if (!(e & PRESENT)) return std::nullopt;
    // The walk ends at a 4 KiB entry, or at a large page on level 2 or 3; that last entry alone
    // decides the answer.
    if (level == 1 || (level <= 3 && e & LARGE)) return (e & cbit) != 0;
    table = e & addr_mask;
  }
  return std::nullopt;
}

}  // namespace

void sev_platform::paging_changed() {
  u64 cbit = 1ull << config.cbit;
  for (auto &w : watched_) {
    auto mapped = encrypted_mapping(w.address, cbit);
    // With SEV on, the word reads correctly only through an encrypted mapping; with SEV off, only
    // through an unencrypted one. An address without a mapping counts as unscrambled.
    bool scramble = mapped && *mapped != config.sev;
    // The XOR runs only when the state flips; repeating it on every paging change would undo
    // itself.
    if (scramble != w.scrambled) *reinterpret_cast<u64 *>(w.address) ^= SCRAMBLE;
    w.scrambled = scramble;
  }
}

u64 sev_platform::sev_status() const {
  return (config.sev ? 1 : 0) | (config.es ? 2 : 0) | (config.snp ? 4 : 0) | config.more_status_bits;
}

void sev_platform::use_svsm(u64 caa) {
  svsm.caa = caa;
  fake().msrs[MSR_SVSM_CAA] = caa;
}

std::vector<u64> sev_platform::msr_requests() const {
  std::vector<u64> out;
  for (const auto &e : log)
    if (e.kind == cc_event::msr_request) out.push_back(e.value);
  return out;
}

void sev_platform::terminate(u32 set, u32 code, u64 detail) {
  // Recorded before the throw, so a test can inspect it even when the guest is allowed to go on.
  termination = guest_terminated{set, code, detail};
  if (!faults.ignore_termination) throw *termination;
}

void sev_platform::vmgexit(cpu::vmgexit_regs &regs) {
  u64 msr = fake().msrs[MSR_GHCB];
  // A GHCB address is page aligned, so nonzero low 12 bits can only be a request code. The page
  // protocol answers inside the page and leaves the MSR alone.
  if (msr & 0xfff) {
    u64 a = msr_protocol(msr, regs);
    fake().msrs[MSR_GHCB] = faults.msr_answer ? faults.msr_answer(msr, a) : a;
  } else {
    page_protocol(msr);
  }
}

u64 sev_platform::msr_protocol(u64 request, cpu::vmgexit_regs &regs) {
  log.push_back({cc_event::msr_request, request, 0});
  switch (request & 0xfff) {
    case MSR_SEV_INFO_REQ:
      // Versions 1 to 2 with encryption bit 51 give 0x0002000133000001.
      return MSR_SEV_INFO_RESP | u64(config.max_version) << 48 | u64(config.min_version) << 32 | u64(config.cbit) << 24;
    case MSR_CPUID_REQ: {
      // Bits 31:30 pick one register per request: 0x8000001f40000004 asks for EBX of leaf
      // 0x8000001f. There is no room for a subleaf, so it is taken as 0.
      u64 reg = request >> 30 & 3;
      auto r = cpuid_model(static_cast<u32>(request >> 32), 0);
      u32 value = reg == 0 ? r.eax : reg == 1 ? r.ebx : reg == 2 ? r.ecx : r.edx;
      return MSR_CPUID_RESP | reg << 30 | u64(value) << 32;
    }
    case MSR_REGISTER_REQ:
      registered_ghcb = request & ~0xfffull;
      return MSR_REGISTER_RESP | (request & ~0xfffull);
    case MSR_PSC_REQ: {
      u64 page = request & 0x000ffffffffff000ull;
      // For example, 0x0020000001234014 asks for page 0x1234000 to be made shared.
      u32 op = request >> 52 & 0xf;
      log.push_back({cc_event::psc, page, op});
      // A nonzero upper half reports the error, and the model is not touched.
      if (op != 1 && op != 2) return MSR_PSC_RESP | u64(1) << 32;
      rmp.change(page, op);
      return MSR_PSC_RESP;
    }
    case MSR_RUN_VMPL_REQ:
      // Only a request to run VMPL0 reaches the SVSM; other levels get the same answer without a
      // call.
      if ((request >> 32 & 0xff) == 0) {
        log.push_back({cc_event::svsm_call, regs.rax, regs.rcx});
        svsm.call(regs, rmp);
      }
      return MSR_RUN_VMPL_RESP;
    case MSR_HV_FEATURES_REQ:
      return MSR_HV_FEATURES_RESP | config.hv_features << 12;
    case MSR_TERMINATE_REQ:
      terminate(request >> 12 & 0xf, request >> 16 & 0xff, 0);
      return request;  // a hypervisor that lets the guest go on leaves the MSR as it was
    default:
      throw std::logic_error("unknown GHCB MSR request " + hex(request));
  }
}

void sev_platform::page_protocol(u64 gpa) {
  // Under SNP the page must be the one last registered through the MSR protocol. Using another
  // stops the test, while a page that is merely not shared is recorded and the exchange continues.
  if (config.snp && registered_ghcb != gpa)
    throw std::logic_error("GHCB page " + hex(gpa) + " used without registration");
  if (config.snp && rmp.state(gpa) != page_state::shared)
    rmp.violations.push_back("GHCB page " + hex(gpa) + " is not shared with the hypervisor");
  auto *page = reinterpret_cast<u8 *>(gpa);
  u64 exit_code = get<u64>(page, GHCB_SW_EXITCODE);
  log.push_back({cc_event::page_exit, exit_code, get<u64>(page, GHCB_SW_EXITINFO1)});
  // Every exit names its code and both exit informations, marked valid.
  bool ok = valid(page, GHCB_SW_EXITCODE) && valid(page, GHCB_SW_EXITINFO1) && valid(page, GHCB_SW_EXITINFO2) &&
            get<u32>(page, GHCB_USAGE) == 0 &&
            get<u16>(page, GHCB_PROTOCOL_VERSION) >= config.min_version &&
            get<u16>(page, GHCB_PROTOCOL_VERSION) <= config.max_version;
  if (ok) ok = page_exit(page, exit_code);
  if (!ok) {
    // The reason depends only on whether the exit code was marked valid, so a bad protocol version
    // with a valid code reports BAD_INPUT_EXIT.
    u64 reason = valid(page, GHCB_SW_EXITCODE) ? BAD_INPUT_EXIT : BAD_INPUT_GHCB;
    // Clearing the bitmap first leaves just the two answer fields marked valid.
    std::memset(page + GHCB_VALID_BITMAP, 0, 16);
    answer(page, GHCB_SW_EXITINFO1, ANSWER_BAD_INPUT);
    answer(page, GHCB_SW_EXITINFO2, reason);
  }
  if (faults.page_answer) faults.page_answer(page);
}

// One exit of the page protocol; false for a request it refuses.
bool sev_platform::page_exit(u8 *page, u64 exit_code) {
  // Read up front, because the answers below overwrite both fields.
  u64 info1 = get<u64>(page, GHCB_SW_EXITINFO1), info2 = get<u64>(page, GHCB_SW_EXITINFO2);
  auto given = [&](size_t off) { return valid(page, off); };
  auto &f = fake();
  switch (exit_code) {
    case EXIT_CPUID: {
      if (!given(GHCB_RAX) || !given(GHCB_RCX)) return false;
      auto r = cpuid_model(static_cast<u32>(get<u64>(page, GHCB_RAX)), static_cast<u32>(get<u64>(page, GHCB_RCX)));
      // The inputs are consumed by now; RAX and RCX carry the request as well as the answer, so
      // their old marks must go before new ones are set.
      std::memset(page + GHCB_VALID_BITMAP, 0, 16);
      answer(page, GHCB_RAX, r.eax);
      answer(page, GHCB_RBX, r.ebx);
      answer(page, GHCB_RCX, r.ecx);
      answer(page, GHCB_RDX, r.edx);
      break;
    }
    case EXIT_RDTSC:
    case EXIT_RDTSCP: {
      u64 tsc = f.tsc;
      // Each read moves the clock on, so a guest that polls it sees time pass.
      f.tsc += f.tsc_step;
      std::memset(page + GHCB_VALID_BITMAP, 0, 16);
      answer(page, GHCB_RAX, static_cast<u32>(tsc));
      answer(page, GHCB_RDX, tsc >> 32);
      if (exit_code == EXIT_RDTSCP) answer(page, GHCB_RCX, tsc_aux);
      break;
    }
    case EXIT_IOIO: {
      // An info1 of 0x03f80010 is a one-byte OUT to port 0x3f8: bit 0 is the direction, bit 2
      // string I/O, bits 4 to 6 the width, and the upper half the port.
      bool in = info1 & 1, string = info1 & 4;
      u8 width = info1 & 0x10 ? 1 : info1 & 0x20 ? 2 : info1 & 0x40 ? 4 : 0;
      u16 port = static_cast<u16>(info1 >> 16);
      if (!width) return false;
      u64 mask = width == 4 ? 0xffffffffull : (1ull << 8 * width) - 1;
      if (!string) {
        if (!in && !given(GHCB_RAX)) return false;
        u64 rax = get<u64>(page, GHCB_RAX);
        std::memset(page + GHCB_VALID_BITMAP, 0, 16);
        if (in) answer(page, GHCB_RAX, f.bus_read(port, width) & mask);
        else f.bus_write(port, static_cast<u32>(rax & mask), width);
        break;
      }
      // String I/O goes through the shared buffer, which the scratch field
      // must point at, and the count must fit it.
      u64 scratch = get<u64>(page, GHCB_SW_SCRATCH), buffer = reinterpret_cast<u64>(page) + GHCB_SHARED_BUFFER;
      // The count is in elements, so width 4 allows 508 of them. Dividing the buffer size avoids
      // the overflow that multiplying a huge count could cause.
      if (!given(GHCB_SW_SCRATCH) || scratch != buffer || info2 > GHCB_SHARED_BUFFER_SIZE / width) return false;
      u8 *data = page + GHCB_SHARED_BUFFER;
      for (u64 i = 0; i < info2; i++) {
        // Zeroed for each element, so a one- or two-byte copy leaves no stale upper bytes in the
        // value written to the port.
        u32 v = 0;
        if (in) {
          v = f.bus_read(port, width);
          std::memcpy(data + i * width, &v, width);
        } else {
          std::memcpy(&v, data + i * width, width);
          f.bus_write(port, v, width);
        }
      }
      std::memset(page + GHCB_VALID_BITMAP, 0, 16);
      break;
    }
    case EXIT_TERMINATE:
      terminate(info1 & 0xf, info1 >> 4 & 0xff, info2);
      // Reached only when termination is ignored; the page then keeps the guest's request, with no
      // completion written.
      return true;
    default:
      return false;
  }
  // Comes after the bitmap was cleared in each case above, so these marks survive.
  answer(page, GHCB_SW_EXITINFO1, ANSWER_DONE);
  answer(page, GHCB_SW_EXITINFO2, 0);
  return true;
}

}  // namespace boot::host::cc
