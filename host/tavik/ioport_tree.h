// Host-side view of the I/O port resource tree, for tests and the front end.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tavik::host {

struct port_reservation {
  uint64_t start, end;  // inclusive
  std::string name;
  bool operator==(const port_reservation&) const = default;
};

// For test failure messages.
inline std::ostream& operator<<(std::ostream& os, const port_reservation& r) {
  return os << std::hex << "<0x" << r.start << "-0x" << r.end << std::dec << " " << r.name << ">";
}

// The ranges reserved in ioport_resource, by start.
std::vector<port_reservation> port_reservations();
// Drops every range (between tests).
void reset_port_reservations();

}  // namespace tavik::host
