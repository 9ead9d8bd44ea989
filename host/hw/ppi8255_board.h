// A board of 8255 chips on the port bus, each at its own base: what the
// standalone 8255 driver serves. The chips stay reachable for the test or the
// front end to drive their inputs and look at their outputs.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "hw/port_bus.h"
#include "hw/ppi8255.h"

namespace tavik::hw {

class ppi8255_board {
 public:
  // Claims four ports at each base; throws std::runtime_error when one is taken.
  explicit ppi8255_board(const std::vector<uint16_t>& bases);
  ~ppi8255_board();
  ppi8255_board(const ppi8255_board&) = delete;
  ppi8255_board& operator=(const ppi8255_board&) = delete;

  size_t size() const { return chips_.size(); }
  ppi8255& chip(size_t i) { return chips_.at(i)->chip; }
  uint16_t base(size_t i) const { return chips_.at(i)->base; }

 private:
  struct slot : port_device {
    uint16_t base = 0;
    ppi8255 chip;
    // Byte accesses only; a wider access reaches consecutive ports.
    uint32_t port_read(uint16_t offset, unsigned width) override;
    void port_write(uint16_t offset, unsigned width, uint32_t value) override;
  };
  std::vector<std::unique_ptr<slot>> chips_;
};

}  // namespace tavik::hw
