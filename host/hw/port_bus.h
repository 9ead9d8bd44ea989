// The port-I/O bus of the host machine: chip models claim port ranges, and
// the accesses that module code makes are routed to the model that owns
// the port. Reads of unclaimed ports return all ones; writes to them are
// dropped (as on a PC's ISA bus).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tavik::hw {

class port_device {
 public:
  virtual ~port_device() = default;
  // `offset` is the port minus the first port of the claimed range;
  // `width` is 1, 2 or 4 bytes.
  virtual uint32_t port_read(uint16_t offset, unsigned width) = 0;
  virtual void port_write(uint16_t offset, unsigned width, uint32_t value) = 0;
  // `count` transfers of `width` bytes at one port, as a string instruction
  // makes them; a device that can move them in one piece says so here.
  virtual void port_read_string(uint16_t offset, unsigned width, uint8_t* data, unsigned count);
  virtual void port_write_string(uint16_t offset, unsigned width, const uint8_t* data, unsigned count);
};

struct port_access {
  bool write;
  uint16_t port;
  unsigned width;
  uint32_t value;
};

class port_bus {
 public:
  static port_bus& get();

  // False when any port of the range is claimed already.
  bool claim(uint16_t first, uint32_t count, port_device* device, std::string name = {});
  void release(port_device* device);
  // Whether any model claims ports.
  bool any_claimed() const { return !ranges_.empty(); }

  // Sends the accesses to a range to `device` whoever claims it: a card's
  // ports reach a chip that lives elsewhere while its driver claims them as
  // usual. False when the range overlaps another route.
  bool route(uint16_t first, uint32_t count, port_device* device, std::string name = {});
  void unroute(port_device* device);

  uint32_t read(uint16_t port, unsigned width);
  void write(uint16_t port, unsigned width, uint32_t value);
  // `count` transfers of `width` bytes at one port (little-endian in `data`).
  void read_string(uint16_t port, unsigned width, uint8_t* data, unsigned count);
  void write_string(uint16_t port, unsigned width, const uint8_t* data, unsigned count);

  // Every access in order, when recording is on (for tests).
  void set_recording(bool on) { recording_ = on; }
  const std::vector<port_access>& accesses() const { return accesses_; }
  void clear_accesses() { accesses_.clear(); }
  // Accesses that no model owned.
  uint64_t unclaimed_accesses() const { return unclaimed_; }

 private:
  struct range {
    uint16_t first;
    uint32_t count;
    port_device* device;
    std::string name;
  };
  const range* owner(uint16_t port) const;
  // Each of a string transfer's `count` values, when recording is on.
  void record_string(bool write, uint16_t port, unsigned width, const uint8_t* data, unsigned count);
  std::vector<range> ranges_;
  std::vector<range> routes_;
  std::vector<port_access> accesses_;
  bool recording_ = false;
  uint64_t unclaimed_ = 0;
};

}  // namespace tavik::hw
