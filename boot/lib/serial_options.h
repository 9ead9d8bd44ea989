// The serial console the command line asks for, read from the values of its
// earlyprintk and console options. The decompressor and the 16-bit setup
// program read the options each their own way and share these rules.
#pragma once
#include "boot/types.h"

namespace boot {

struct serial_request {
  u16 port;
  int baud;        // 0 or below, or above 115200: the UART's fastest rate
  bool keep_rate;  // no rate given: the UART keeps the one it runs at
};

// earlyprintk=serial[,0xPORT|,ttySn][,baud] or =ttySn[,baud]; false when the
// value names no serial port.
bool earlyprintk_request(const char *value, serial_request *request);

// console=uart8250,io,PORT[,baud] or uart,io,PORT[,baud]; false when the
// value names no I/O port (port 0 included).
bool console_request(const char *value, serial_request *request);

// earlyprintk first, else console, each read with read_option(name, buffer,
// size) -> length of the value.
template <class ReadOption>
bool serial_console_request(ReadOption read_option, serial_request *request) {
  // Zeroed, so that an index stepping past a short value reads terminators.
  char earlyprintk[32] = {};
  if (read_option("earlyprintk", earlyprintk, sizeof earlyprintk) > 0 && earlyprintk_request(earlyprintk, request))
    return true;
  char console[64] = {};
  return read_option("console", console, sizeof console) > 0 && console_request(console, request);
}

}  // namespace boot
