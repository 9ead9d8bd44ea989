// The hypervisor's view of the GHCB protocols, from the published GHCB
// specification: MSR numbers, request and answer codes, the GHCB page's
// offsets. Kept apart from the guest's own definitions on purpose, so that a
// wrong offset on either side shows up as a failed exchange.
#pragma once
#include <cstddef>

#include "boot/types.h"

namespace boot::host::cc {

constexpr u32 MSR_GHCB = 0xc0010130;
constexpr u32 MSR_SEV_STATUS = 0xc0010131;
constexpr u32 MSR_SVSM_CAA = 0xc001f000;
constexpr u32 MSR_XSS = 0xda0;

// GHCB MSR protocol: request codes in bits 11:0, answers likewise.
constexpr u64 MSR_SEV_INFO_REQ = 0x002, MSR_SEV_INFO_RESP = 0x001;
constexpr u64 MSR_CPUID_REQ = 0x004, MSR_CPUID_RESP = 0x005;
constexpr u64 MSR_REGISTER_REQ = 0x012, MSR_REGISTER_RESP = 0x013;
constexpr u64 MSR_PSC_REQ = 0x014, MSR_PSC_RESP = 0x015;
constexpr u64 MSR_RUN_VMPL_REQ = 0x016, MSR_RUN_VMPL_RESP = 0x017;
constexpr u64 MSR_HV_FEATURES_REQ = 0x080, MSR_HV_FEATURES_RESP = 0x081;
constexpr u64 MSR_TERMINATE_REQ = 0x100;

// GHCB page offsets; a field's valid-bitmap bit is its offset / 8.
constexpr size_t GHCB_XSS = 0x140;
constexpr size_t GHCB_RAX = 0x1f8;
constexpr size_t GHCB_RCX = 0x308;
constexpr size_t GHCB_RDX = 0x310;
constexpr size_t GHCB_RBX = 0x318;
constexpr size_t GHCB_SW_EXITCODE = 0x390;
constexpr size_t GHCB_SW_EXITINFO1 = 0x398;
constexpr size_t GHCB_SW_EXITINFO2 = 0x3a0;
constexpr size_t GHCB_SW_SCRATCH = 0x3a8;
constexpr size_t GHCB_XCR0 = 0x3e8;
constexpr size_t GHCB_VALID_BITMAP = 0x3f0;
constexpr size_t GHCB_SHARED_BUFFER = 0x800;
constexpr size_t GHCB_SHARED_BUFFER_SIZE = 0x7f0;
constexpr size_t GHCB_PROTOCOL_VERSION = 0xffa;
constexpr size_t GHCB_USAGE = 0xffc;

// Exit codes of the page protocol.
constexpr u64 EXIT_RDTSC = 0x6e, EXIT_CPUID = 0x72, EXIT_IOIO = 0x7b, EXIT_RDTSCP = 0x87;
constexpr u64 EXIT_TERMINATE = 0x8000fffe;

// SW_EXITINFO1 of an answer: 0 done, 1 an exception to inject (SW_EXITINFO2
// in the event-injection format), 2 malformed input (reason in SW_EXITINFO2).
constexpr u64 ANSWER_DONE = 0, ANSWER_EXCEPTION = 1, ANSWER_BAD_INPUT = 2;
constexpr u64 BAD_INPUT_GHCB = 1, BAD_INPUT_EXIT = 2;

}  // namespace boot::host::cc
