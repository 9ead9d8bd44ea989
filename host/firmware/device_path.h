// Device paths as tests and the simulated protocols build them: nodes of
// type, subtype, a little-endian length that counts the 4-byte head, and
// the node's body.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "boot/efi.h"
#include "boot/little_endian.h"

namespace boot::host {

inline std::vector<u8> dp_node(u8 type, u8 subtype, const std::vector<u8> &body) {
  u64 length = body.size() + 4;
  std::vector<u8> node{type, subtype, (u8)length, (u8)(length >> 8)};
  node.insert(node.end(), body.begin(), body.end());
  return node;
}

inline std::vector<u8> dp_end() { return dp_node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}); }

inline std::vector<u8> dp_vendor_media(const efi_guid &guid) {
  return dp_node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, std::vector<u8>(guid.b, guid.b + 16));
}

// A media file-path node: the name in UTF-16 with its terminator.
inline std::vector<u8> dp_file_path(const std::u16string &name) {
  std::vector<u8> body;
  for (char16_t c : name) {
    body.push_back((u8)c);
    body.push_back((u8)(c >> 8));
  }
  body.insert(body.end(), {0, 0});
  return dp_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, body);
}

// Nodes one after another, then the end node.
inline std::vector<u8> dp_path(const std::vector<std::vector<u8>> &nodes) {
  std::vector<u8> path;
  for (const auto &n : nodes) path.insert(path.end(), n.begin(), n.end());
  auto end = dp_end();
  path.insert(path.end(), end.begin(), end.end());
  return path;
}

inline u16 dp_node_length(const void *node) { return load_le<u16>(static_cast<const u8 *>(node) + 2); }

// The bytes of a device path before its end node, or nothing when the path
// is malformed: a node shorter than its head, or no end within 256 nodes.
inline std::optional<u64> dp_bytes_before_end(const void *path) {
  const u8 *p = static_cast<const u8 *>(path);
  u64 at = 0;
  for (unsigned nodes = 0; nodes < 256; nodes++) {
    if ((p[at] & 0x7f) == END_DEVICE_PATH_TYPE && p[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return at;
    if (dp_node_length(p + at) < 4) return std::nullopt;
    at += dp_node_length(p + at);
  }
  return std::nullopt;
}

}  // namespace boot::host
