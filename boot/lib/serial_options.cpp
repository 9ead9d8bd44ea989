// The earlyprintk and console values, turned into a port and a rate.
#include "lib/serial_options.h"

#include "lib/lib.h"

namespace boot {

namespace {

constexpr u16 ttys0_port = 0x3f8;
constexpr u16 ttys1_port = 0x2f8;
// earlyprintk's rate when its value names none.
constexpr int earlyprintk_default_baud = 9600;

}  // namespace

bool earlyprintk_request(const char *arg, serial_request *request) {
  // Indexes below step at most 8 bytes past a short value's terminator;
  // callers hand a buffer zeroed to its end.
  u64 port = 0;
  int i = 0;
  bool port_given = false;
  if (starts_with(arg, "serial")) {
    port = ttys0_port;
    i = 6;
    if (arg[i] == ',') {
      i = 7;
      if (starts_with(arg + i, "0x")) {
        char *end;
        u64 number = parse_uint_prefix(arg + i, &end, 16);
        if (number && end > arg + i) {
          port = number;
          i = static_cast<int>(end - arg);
        }
        port_given = true;
      }
    }
  } else {
    i = arg[0] == ',' ? 1 : 0;
  }
  if (!port_given && starts_with(arg + i, "ttyS")) {
    port = arg[i + 4] == '1' ? ttys1_port : ttys0_port;
    i += 5;
  }
  if (arg[i] == ',') i++;

  // Narrowed before the test for 0, so that no parsed value can reach the
  // divisor as 0.
  char *end;
  int baud = static_cast<int>(parse_uint_prefix(arg + i, &end, 0));
  if (!baud || end == arg + i) baud = earlyprintk_default_baud;
  *request = {static_cast<u16>(port), baud, false};
  return request->port != 0;
}

bool console_request(const char *arg, serial_request *request) {
  const char *p;
  if (starts_with(arg, "uart8250,io,"))
    p = arg + 12;
  else if (starts_with(arg, "uart,io,"))
    p = arg + 8;
  else
    return false;

  char *end;
  u16 port = static_cast<u16>(parse_uint_prefix(p, &end, 0));
  if (!port) return false;
  if (*end == ',')
    *request = {port, static_cast<int>(parse_uint_prefix(end + 1, nullptr, 0)), false};
  else
    *request = {port, 0, true};
  return true;
}

}  // namespace boot
