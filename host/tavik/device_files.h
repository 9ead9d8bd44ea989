// The host's device classes and their attribute files, as tests and the
// front end use them: files are named "class/device/file" and handled the
// way the kernel's file layer hands them to the module's callbacks.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::host {

inline constexpr size_t attribute_page_size = 4096;

struct show_result {
  long result;       // characters written or a negative error
  std::string text;  // what the show wrote
};

struct bin_read_result {
  long result;  // bytes moved or a negative error
  std::vector<uint8_t> bytes;
};

// The registered classes, by name, in creation order.
std::vector<std::string> device_classes();
// Devices of a class, by name, in creation order.
std::vector<std::string> class_devices(std::string_view cls);
// The files of a device, attribute files first, in group order.
std::vector<std::string> device_file_names(std::string_view device_path);
std::optional<uint16_t> file_mode(std::string_view path);

// Text files. The show gets a zeroed page; the store a page holding the text
// (cut to a page less one byte) and a NUL, and the text's length.
// Results: the callback's, or -2 (no such file), -13 (mode forbids),
// -5 (no routine), -19 (device going away).
show_result file_show(std::string_view path);
long file_store(std::string_view path, std::string_view text);

// Binary files: offset and count go to the module as given.
bin_read_result file_read(std::string_view path, int64_t offset, size_t count);
long file_write(std::string_view path, int64_t offset, std::span<const uint8_t> bytes);
// The size the file reports (the group's size routine, else its static size).
std::optional<uint64_t> file_size(std::string_view path);

// Fault injection: the next creation fails with `error` (negative).
void fail_next_class_create(int error);
void fail_next_device_create(int error);

}  // namespace tavik::host
