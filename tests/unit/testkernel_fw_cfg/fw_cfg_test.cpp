// The test kernel's fw_cfg reader against a device of the test's making: its
// items are byte strings, and a read past the selected item's end is a
// failure of the reader (a real device hands out zeros there, for ever).
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fw_cfg.h"

using namespace boot;
using testkernel::fw_cfg_ports;
using testkernel::fw_cfg_read_file;
using testkernel::FW_CFG_FILES_MAX;

namespace {

constexpr u16 SIGNATURE = 0x0000, DIRECTORY = 0x0019;

// The selected item and the position in it are the device's whole read state; selects keeps the
// history so a test can tell which items were touched.
struct device {
  std::map<u16, std::vector<u8>> items;
  u16 selected = 0;
  size_t at = 0;
  std::vector<u16> selects;
};
// Global because select and next_byte take no context argument through which a device could be
// passed.
device dev;

// Selecting restarts the item at its first byte, even when it was selected already.
void select(u16 item) {
  dev.selected = item;
  dev.at = 0;
  dev.selects.push_back(item);
}

u8 next_byte() {
  // The map lookup creates an empty item for an unknown selector, so the first read of one throws
  // as well.
  const std::vector<u8> &item = dev.items[dev.selected];
  if (dev.at >= item.size()) throw std::out_of_range("read past item " + std::to_string(dev.selected));
  return item[dev.at++];
}

const fw_cfg_ports fake_ports = {select, next_byte};

// Appends the low bytes of value, highest first: 0x20 in two bytes becomes 00 20.
void put_be(std::vector<u8> &out, u32 value, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<u8>(value >> (8 * i)));
}

struct file {
  std::string name, contents;
};

// The count the directory claims, then the entries it lists.
std::vector<u8> directory(u32 count, const std::vector<file> &files) {
  // After the four-byte count, each entry takes 4 + 2 + 2 + 56 = 64 bytes: size, selector, a zero
  // field and the name. The count is written as given and may disagree with the number of entries.
  std::vector<u8> out;
  put_be(out, count, 4);
  // Selectors run upwards from 0x20 in list order. install() numbers the contents the same way,
  // and the two must stay in step.
  u16 item = 0x20;
  for (const file &f : files) {
    put_be(out, static_cast<u32>(f.contents.size()), 4);
    put_be(out, item++, 2);
    put_be(out, 0, 2);
    std::string name = f.name;
    // Pads the name with NULs to its fixed width; a longer name would be cut and lose its
    // terminator.
    name.resize(56, '\0');
    out.insert(out.end(), name.begin(), name.end());
  }
  return out;
}

void install(const std::string &signature, u32 count, const std::vector<file> &files) {
  // A fresh device also clears the position and the selection history of the case before.
  dev = device{};
  dev.items[SIGNATURE] = std::vector<u8>(signature.begin(), signature.end());
  dev.items[DIRECTORY] = directory(count, files);
  u16 item = 0x20;
  for (const file &f : files) dev.items[item++] = std::vector<u8>(f.contents.begin(), f.contents.end());
}

// Puts the given file behind n - 1 fillers, so finding it takes a walk through the whole
// directory.
std::vector<file> many_files(u32 n, const file &last) {
  std::vector<file> files;
  for (u32 i = 0; i + 1 < n; i++) files.push_back({"etc/file" + std::to_string(i), "x"});
  files.push_back(last);
  return files;
}

TEST(FwCfg, ReadsANamedFileAndRefusesADirectoryPastTheCap) {
  const file wanted{"opt/tavik/initrd_size", "1f000"};
  // The wanted name sits between an unrelated file and one that merely extends it by a character,
  // so a comparison by prefix would show up in the cases without the wanted file.
  const std::vector<file> normal = {{"etc/boot-fail-wait", "abcd"}, wanted, {"opt/tavik/initrd_size2", "no"}};
  struct read_case {
    const char *name;
    std::string signature;
    u32 count;
    std::vector<file> files;
    bool found;
  };
  const read_case cases[] = {
      {"a normal directory", "QEMU", 3, normal, true},
      {"a directory of as many files as selectors", "QEMU", FW_CFG_FILES_MAX, many_files(FW_CFG_FILES_MAX, wanted),
       true},
      // Refused on the count: not one entry is read.
      {"one file more than selectors", "QEMU", FW_CFG_FILES_MAX + 1, normal, false},
      {"the largest count", "QEMU", 0xffffffff, {normal[0], normal[2]}, false},
      {"no such file", "QEMU", 2, {normal[0], normal[2]}, false},
      {"an empty directory", "QEMU", 0, {}, false},
      // Not the device: its directory is never selected.
      {"a wrong signature", "QEMV", 3, normal, false},
  };
  for (const read_case &c : cases) {
    SCOPED_TRACE(c.name);
    install(c.signature, c.count, c.files);
    char buffer[24];
    bool found = false;
    // An exception here means the reader went past the end of an item.
    ASSERT_NO_THROW(found = fw_cfg_read_file(fake_ports, wanted.name.c_str(), buffer, sizeof buffer));
    EXPECT_EQ(found, c.found);
    if (found) {
      // The stored contents have no terminator, so this also checks that the reader adds one.
      EXPECT_STREQ(buffer, wanted.contents.c_str());
    }
    if (c.count > FW_CFG_FILES_MAX) {
      EXPECT_EQ(dev.selected, DIRECTORY);
      // Position 4 is just behind the count.
      EXPECT_EQ(dev.at, 4u) << "entries read past a refused count";
    }
    if (c.signature != "QEMU") {
      EXPECT_EQ(dev.selects, std::vector<u16>{SIGNATURE});
    }
  }
}

}  // namespace
