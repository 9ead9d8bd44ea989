// Front-end commands over the device files: read and write text files,
// write and verify binary files, the way a user does with cat and echo.
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "tavik/device_files.h"
#include "tavik/host_commands.h"
#include "tavik/module_host.h"
#include "tavik/types.h"  // TAVIK_UNIQUE

namespace tavik::host {
namespace {

// The most bytes an IMAGE may hold: a command must not allocate without bound.
constexpr size_t max_image_bytes = 16u << 20;

// IMAGE: hex:BYTES, pattern:COUNT (a repeatable test pattern) or a file.
// Empty when it is well formed, else what is wrong with it.
std::string image_bytes(const std::string& spec, std::vector<uint8_t>& out) {
  out.clear();
  if (spec.starts_with("hex:")) {
    std::string hex = spec.substr(4);
    if (hex.size() % 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return "hex:BYTES needs pairs of hexadecimal digits";
    for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return {};
  }
  if (spec.starts_with("pattern:")) {
    size_t n;
    if (!parse_number(spec.substr(8), n, 0, max_image_bytes))
      return "pattern:COUNT needs a COUNT of at most " + std::to_string(max_image_bytes) + " bytes";
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(i * 7 + (i >> 8)));
    return {};
  }
  file_contents f = read_regular_file(spec, max_image_bytes);
  if (f.error) return f.reason + ": " + error_text(f.error);
  out = std::move(f.bytes);
  return {};
}

int show(const std::vector<std::string>& a) {
  auto r = file_show(a[0]);
  if (r.result < 0) return std::fprintf(stderr, "file-show %s: %s\n", a[0].c_str(), error_text(r.result).c_str()), 1;
  std::fwrite(r.text.data(), 1, r.text.size(), stdout);
  return 0;
}

int store(const std::vector<std::string>& a) {
  std::string text = joined(a, 1) + "\n";
  long r = file_store(a[0], text);
  if (r < 0) return std::fprintf(stderr, "file-store %s: %s\n", a[0].c_str(), error_text(r).c_str()), 1;
  return 0;
}

int expect_file(const std::vector<std::string>& a) {
  auto r = file_show(a[0]);
  std::string want = joined(a, 1), got = r.text;
  while (!got.empty() && got.back() == '\n') got.pop_back();
  if (r.result >= 0 && got == want) return 0;
  if (r.result < 0)
    std::fprintf(stderr, "expect-file %s: cannot read it: %s; expected \"%s\"\n", a[0].c_str(),
                 error_text(r.result).c_str(), want.c_str());
  else std::fprintf(stderr, "expect-file %s: read \"%s\", expected \"%s\"\n", a[0].c_str(), got.c_str(), want.c_str());
  return 1;
}

// OFFSET and IMAGE of bin-write and bin-verify: 0, 2 after a usage error,
// or 1 when the image would end past the largest file position, which the
// file layer refuses before any module sees the call.
int offset_and_image(const char* command, const std::vector<std::string>& a, int64_t& off,
                     std::vector<uint8_t>& image) {
  if (!number_argument(command, "OFFSET", a[1], off)) return 2;
  if (std::string bad = image_bytes(a[2], image); !bad.empty())
    return usage_error(command, "IMAGE '" + a[2] + "': " + bad);
  if (image.size() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - off))
    return std::fprintf(stderr, "%s %s: %zu bytes at %lld end past the largest offset: %s\n", command, a[0].c_str(),
                        image.size(), static_cast<long long>(off), error_text(-22).c_str()),
           1;
  return 0;
}

// Writes like cat into the file: each write moves what the module takes.
int bin_write(const std::vector<std::string>& a) {
  int64_t off;
  std::vector<uint8_t> image;
  if (int rc = offset_and_image("bin-write", a, off, image)) return rc;
  for (size_t done = 0; done < image.size();) {
    long r = file_write(a[0], off + int64_t(done), std::span(image).subspan(done));
    if (r <= 0)
      return std::fprintf(stderr, "bin-write %s at %zu: %s\n", a[0].c_str(), done,
                          r ? error_text(r).c_str() : "the file took no bytes"),
             1;
    done += size_t(r);
  }
  std::printf("%s: wrote %zu bytes at %lld\n", a[0].c_str(), image.size(), static_cast<long long>(off));
  return 0;
}

int bin_verify(const std::vector<std::string>& a) {
  int64_t off;
  std::vector<uint8_t> image;
  if (int rc = offset_and_image("bin-verify", a, off, image)) return rc;
  std::vector<uint8_t> back;
  while (back.size() < image.size()) {
    auto r = file_read(a[0], off + int64_t(back.size()), image.size() - back.size());
    if (r.result <= 0)
      return std::fprintf(stderr, "bin-verify %s at %zu: %s\n", a[0].c_str(), back.size(),
                          r.result ? error_text(r.result).c_str() : "the file ends there"),
             1;
    back.insert(back.end(), r.bytes.begin(), r.bytes.end());
  }
  for (size_t i = 0; i < image.size(); ++i)
    if (back[i] != image[i])
      return std::fprintf(stderr, "bin-verify %s: byte %zu reads %02x, expected %02x\n", a[0].c_str(), i, back[i],
                          image[i]),
             1;
  std::printf("%s: %zu bytes at %lld verified\n", a[0].c_str(), image.size(), static_cast<long long>(off));
  return 0;
}

}  // namespace

TAVIK_HOST_COMMAND("file-show", "CLASS/DEVICE/FILE: print a device file", show);
TAVIK_HOST_COMMAND("file-store", "CLASS/DEVICE/FILE TEXT...: write TEXT and a newline to a device file", store);
TAVIK_HOST_COMMAND("expect-file", "CLASS/DEVICE/FILE TEXT...: fail unless the file reads TEXT", expect_file);
TAVIK_HOST_COMMAND("bin-write", "CLASS/DEVICE/FILE OFFSET hex:BYTES|pattern:COUNT|PATH: write a binary file", bin_write);
TAVIK_HOST_COMMAND("bin-verify", "CLASS/DEVICE/FILE OFFSET hex:BYTES|pattern:COUNT|PATH: compare a binary file",
                   bin_verify);

}  // namespace tavik::host
