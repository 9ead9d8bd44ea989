// The simulated firmware as 32-bit UEFI firmware presents itself to an image
// running in long mode: its system table, boot and runtime services,
// configuration tables and protocols in their 32-bit layouts inside the
// arenas (below 4 GiB), and what answers the host's stand-in for the
// mixed-mode thunk (cpu/mixed_mode_seam.h) while it lives.
//
// The services behind it are the 64-bit ones of this folder. Each member
// function of a 32-bit table holds a token; a call through the thunk
// (mixed_mode_call) arrives here with eight 32-bit argument slots, which the
// member's signature turns into the 64-bit service's arguments, and the
// results go back as 32-bit firmware writes them: four bytes through every
// UINTN or pointer out-argument, interfaces in their 32-bit form, the status
// narrowed to 32 bits. A slot that carries more than 32 bits, an interface
// the firmware never handed out, a value it cannot hold in four bytes are
// problems.
//
// On the host the image's own data (its stack, its constants) lies above
// 4 GiB, so a slot that carries a pointer to it is taken whole; firmware
// never sees such a pointer by value anywhere else.
#pragma once
#include <map>
#include <vector>

#include "firmware/fake_firmware.h"

namespace boot::host {

// One member of a table or protocol, in the order of its layout.
struct member32 {
  enum kind_t : u8 {
    header,    // the 24-byte table header, alike in both layouts
    function,  // a member function: 8 bytes, 4 on 32-bit firmware
    pointer,   // a pointer or UINTN field: 8 bytes, 4 on 32-bit firmware
    wide,      // a 64-bit field: 8 bytes in both, 8-byte aligned
    word,      // a 32-bit field
    table,     // a pointer to a structure with a 32-bit layout of its own
  } kind;
  const char *name;
  // function: what it returns ('s' a status, 'p' a UINTN or pointer, 'v'
  // nothing), a colon, then one letter per argument:
  //   n  a 32-bit value (UINT32, UINTN, BOOLEAN, a handle or event)
  //   q  a 64-bit value, in two slots, low half first
  //   p  a pointer to data alike in both layouts
  //   g  a pointer to a GUID (p, and names the protocol an I hands out)
  //   s  the interface itself, in its 32-bit form
  //   U  a UINTN in/out: four bytes read, four written
  //   P  a pointer or handle out, four bytes written
  //   I  an interface out (the protocol g named), written in its 32-bit form
  //   F  a file protocol out, written in its 32-bit form
  //   H  a pool array of handles out (count from the U before it), narrowed
  //      to four bytes each in place
  //   A  an array of events in (count from the n before it), four bytes each
  //   D  a GCD memory-space descriptor out, in its 32-bit layout
  //   d  a device path in/out: the pointer in it advanced, four bytes written
  // Null: the simulation has no 32-bit form of this member.
  const char *signature = nullptr;
  const struct layout32 *nested = nullptr;  // table: what it points at
};

struct layout32 {
  const char *name;
  std::vector<member32> members;
};

// The 32-bit layout of a protocol or configuration table by its GUID, or
// null. Protocols added beside the simulation add their layouts to the
// tables in firmware32.cpp.
const layout32 *protocol_layout32(const efi_guid &guid);
const layout32 *table_layout32(const efi_guid &guid);

class presentation32 {
 public:
  explicit presentation32(fake_firmware &fw);
  ~presentation32();
  presentation32(const presentation32 &) = delete;
  presentation32 &operator=(const presentation32 &) = delete;

  efi_system_table_32 *system_table() { return st32_; }
  // The 32-bit form of a 64-bit interface, built on first use and brought
  // up to date with the 64-bit one's data fields on every use.
  u32 present(const layout32 &layout, const void *interface);
  // An interface or table as the image gets it: its 32-bit form when its
  // GUID has a layout, else itself.
  void *handed(const efi_guid &guid, void *interface);
  void config_changed();
  // The seam: a call through the thunk.
  u32 call(u32 function, const u64 (&slots)[8]);

 private:
  struct token {
    const layout32 *layout;
    const member32 *member;
    u64 interface;  // the 64-bit table or interface
    u64 offset;     // the member's offset there
  };
  struct twin {
    const layout32 *layout;
    u64 address;
  };

  u32 narrow(u64 value, const std::string &what);

  fake_firmware &fw_;
  efi_system_table_32 *st32_ = nullptr;
  std::map<u64, twin> twins_;       // by the 64-bit interface
  std::map<u64, u64> interfaces_;   // the 64-bit interface by its 32-bit form
  std::map<u32, token> tokens_;
  efi_configuration_table_32 *config_ = nullptr;
  u64 config_capacity_ = 0;
};

}  // namespace boot::host
