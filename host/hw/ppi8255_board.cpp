/*
 * Claims one `slot` per base on the port bus and passes accesses to that slot's own chip, one byte
 * at a time.
 */
#include "hw/ppi8255_board.h"

#include <stdexcept>
#include <string>

namespace tavik::hw {

ppi8255_board::ppi8255_board(const std::vector<uint16_t>& bases) {
  for (uint16_t base : bases) {
    auto s = std::make_unique<slot>();
    s->base = base;
    if (!port_bus::get().claim(base, ppi8255::port_count, s.get(), "8255")) {
      // The destructor does not run when a constructor throws, so the slots claimed so far are
      // released here.
      for (auto& c : chips_) port_bus::get().release(c.get());
      throw std::runtime_error("8255 board: ports at " + std::to_string(base) + " are taken");
    }
    chips_.push_back(std::move(s));
  }
}

ppi8255_board::~ppi8255_board() {
  for (auto& c : chips_) port_bus::get().release(c.get());
}

uint32_t ppi8255_board::slot::port_read(uint16_t offset, unsigned width) {
  uint32_t v = 0;
  // The lowest port fills the lowest byte: width 2 at offset 1 gives port 1 | port 2 << 8.
  for (unsigned i = 0; i < width; ++i) v |= uint32_t(chip.read(static_cast<uint16_t>(offset + i))) << (8 * i);
  return v;
}

void ppi8255_board::slot::port_write(uint16_t offset, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width; ++i) chip.write(static_cast<uint16_t>(offset + i), static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace tavik::hw
