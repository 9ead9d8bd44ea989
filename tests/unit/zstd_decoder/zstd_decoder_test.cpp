// zstd's decoder as the image builds it, against Debian's libzstd, on frames
// made by the image build's own compressor (128 MiB window, checksum, no
// content size).
//
// The image's build gives the decoder's literal scratch buffer 8 bytes less
// than zstd's default so that the context keeps its reserved size. Near the
// output's end a literal section of 65529 to 65536 bytes then no longer fits
// that buffer and is split between it and the output, where the default
// keeps it whole. Each case says which literal section its frame's last
// blocks must hold, so the table keeps reaching those paths whatever the
// compressor does; every frame decodes into an output of exactly its size,
// as the unpacker gives it, and in place behind zstd's margin, as the legacy
// roads lay the image out.
#define ZSTD_STATIC_LINKING_ONLY
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "case_name.h"
#include "decompressor/zstd_workspace.h"
#include "kernel_payload.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t block = 128 << 10;
// Literal sections that fit zstd's default scratch buffer and not this one.
constexpr size_t band_low = 65529, band_high = 65536;
constexpr size_t wildcopy_overlength = 32;  // zstd's read-ahead on literals

bytes file_bytes(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), {});
}

// ---- What the frames hold.

enum class kind { random, unrepeated_noise, high_half, zeros, text, copy, machine_code, test_kernel };

struct part {
  kind what;
  size_t size = 0;
  size_t distance = 0;  // copy: how far back the copied bytes lie
};

part R(size_t n) { return {kind::random, n}; }
part H(size_t n) { return {kind::high_half, n}; }
part N(size_t n) { return {kind::unrepeated_noise, n}; }
part Z(size_t n) { return {kind::zeros, n}; }
part T(size_t n) { return {kind::text, n}; }
part C(size_t n, size_t distance) { return {kind::copy, n, distance}; }
part M(size_t n) { return {kind::machine_code, n}; }
part K() { return {kind::test_kernel}; }

bytes contents(const std::vector<part> &parts) {
  static const bytes program = file_bytes("/proc/self/exe");
  std::mt19937 rng(23);
  std::vector<std::string> words(400);
  for (auto &w : words)
    for (size_t i = 0, n = 2 + rng() % 8; i < n; i++) w += static_cast<char>('a' + rng() % 26);
  bytes out;
  for (const part &p : parts) {
    switch (p.what) {
      case kind::random:  // incompressible: raw literals, raw blocks
        for (size_t i = 0; i < p.size; i++) out.push_back(static_cast<uint8_t>(rng()));
        break;
      case kind::high_half:
      case kind::unrepeated_noise:
        // Literals that no match can shorten: no three bytes in a row repeat
        // within the part, and the high-half bytes (seven bits a byte, so
        // Huffman codes them) repeat nothing in the text.
        {
          std::vector<bool> seen(1 << 24);
          for (size_t i = 0; i < p.size; i++) {
            uint32_t next, triple;
            do {
              next = p.what == kind::high_half ? 0x80 | (rng() & 0x7f) : rng() & 0xff;
              triple = i < 2 ? 0 : (uint32_t)out[out.size() - 2] << 16 | (uint32_t)out.back() << 8 | next;
            } while (i >= 2 && seen[triple]);
            if (i >= 2) seen[triple] = true;
            out.push_back(static_cast<uint8_t>(next));
          }
        }
        break;
      case kind::zeros:
        out.insert(out.end(), p.size, 0);
        break;
      case kind::text: {  // many sequences, short literal runs
        size_t start = out.size();
        while (out.size() - start < p.size) {
          const std::string &w = words[rng() % (rng() % words.size() + 1)];
          for (char ch : w) out.push_back(static_cast<uint8_t>(ch));
          out.push_back(rng() % 8 ? ' ' : '\n');
        }
        out.resize(start + p.size);
        break;
      }
      case kind::copy:  // one match
        for (size_t i = 0; i < p.size; i++) out.push_back(out[out.size() - p.distance]);
        break;
      case kind::machine_code:
        for (size_t i = 0; i < p.size; i++) out.push_back(program[(0x1000 + i) % program.size()]);
        break;
      case kind::test_kernel: {
        bytes k = file_bytes(TESTKERNEL_ELF);
        out.insert(out.end(), k.begin(), k.end());
        break;
      }
    }
  }
  return out;
}

// ---- What the compressor made of them: the blocks' literal sections.

enum class literals { none, raw_referenced, raw_copied, rle, huffman };

const char *literals_name(literals l) {
  switch (l) {
    case literals::none: return "none";
    case literals::raw_referenced: return "raw, read in place";
    case literals::raw_copied: return "raw, copied to the literal buffer";
    case literals::rle: return "one repeated byte";
    case literals::huffman: return "Huffman-coded";
  }
  return "?";
}

struct block_view {
  literals kind = literals::none;  // none: a raw or RLE block
  size_t literal_bytes = 0;
};

uint32_t le(const uint8_t *p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

std::vector<block_view> blocks_of(const uint8_t *f, size_t n) {
  std::vector<block_view> blocks;
  size_t at = 4;
  uint8_t descriptor = f[at++];
  unsigned size_flag = descriptor >> 6, single_segment = descriptor >> 5 & 1;
  const size_t dictionary_id_bytes[] = {0, 1, 2, 4};
  at += !single_segment + dictionary_id_bytes[descriptor & 3];
  at += size_flag ? 1u << size_flag : single_segment;
  for (bool last = false; !last && at + 3 <= n;) {
    uint32_t header = le(f + at, 3);
    last = header & 1;
    unsigned type = header >> 1 & 3;
    size_t size = header >> 3;
    block_view b;
    if (type == 2) {
      const uint8_t *l = f + at + 3;
      unsigned literal_type = l[0] & 3, format = l[0] >> 2 & 3;
      size_t header_bytes;
      if (literal_type < 2) {
        header_bytes = format == 3 ? 3 : format == 1 ? 2 : 1;
        b.literal_bytes = header_bytes == 1 ? l[0] >> 3 : le(l, static_cast<int>(header_bytes)) >> 4;
        if (literal_type == 1)
          b.kind = literals::rle;
        else
          b.kind = header_bytes + b.literal_bytes + wildcopy_overlength > size ? literals::raw_copied
                                                                                 : literals::raw_referenced;
      } else {
        header_bytes = format < 2 ? 3 : format + 2;
        const uint32_t mask[] = {0x3ff, 0x3ff, 0x3fff, 0x3ffff};
        b.literal_bytes = le(l, 4) >> 4 & mask[format];
        b.kind = literals::huffman;
      }
    }
    blocks.push_back(b);
    at += 3 + (type == 1 ? 1 : size);
  }
  return blocks;
}

// ---- The decoders.

struct decoder {
  std::string name;
  size_t (*estimate)();
  ZSTD_DCtx *(*init_static)(void *, size_t);
  size_t (*frame_size)(const void *, size_t);
  size_t (*decompress)(ZSTD_DCtx *, void *, size_t, const void *, size_t);
  unsigned long *overlap_reports = nullptr;  // the boot library's memcpy, where it is linked
};

template <typename F>
void bind(void *handle, F &f, const char *symbol) {
  f = reinterpret_cast<F>(dlsym(handle, symbol));
}

decoder opened(const char *name, const char *path) {
  decoder d{name, nullptr, nullptr, nullptr, nullptr};
  void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) return d;
  bind(h, d.estimate, "ZSTD_estimateDCtxSize");
  bind(h, d.init_static, "ZSTD_initStaticDCtx");
  bind(h, d.frame_size, "ZSTD_findFrameCompressedSize");
  bind(h, d.decompress, "ZSTD_decompressDCtx");
  bind(h, d.overlap_reports, "bootflags_overlap_reports");
  return d;
}

// This program links the host build of the image's decoder; Debian's and the
// boot-flag build are opened beside it.
const decoder &host_build() {
  static const decoder d{"the image's decoder, host build", ZSTD_estimateDCtxSize, ZSTD_initStaticDCtx,
                         ZSTD_findFrameCompressedSize, ZSTD_decompressDCtx};
  return d;
}
const decoder &boot_flags() {
  static const decoder d = opened("the image's decoder, boot flags", BOOTFLAGS_DECODER);
  return d;
}
const decoder &debian() {
  static const decoder d = opened("Debian's libzstd", "libzstd.so.1");
  return d;
}

constexpr size_t decode_failed = ~size_t{0};

// The unpacker's three calls: a context placed in a workspace of exactly the
// size the image reserves (zstd's own estimate for Debian's), the frame's
// size, one decode into the given capacity.
size_t decode(const decoder &d, uint8_t *out, size_t capacity, const uint8_t *frame, size_t frame_bytes) {
  size_t workspace = d.estimate == debian().estimate ? d.estimate() : ZSTD_WORKSPACE_SIZE;
  std::vector<uint64_t> space((workspace + 7) / 8);
  ZSTD_DCtx *context = d.init_static(space.data(), workspace);
  if (!context || d.frame_size(frame, frame_bytes) != frame_bytes) return decode_failed;
  return d.decompress(context, out, capacity, frame, frame_bytes);
}

// Decodes the frame with each decoder into an output of exactly `size`
// bytes, and in place with the frame ending zstd's margin past the output's
// end; each result must be `expected`, and the boot library's memcpy must
// never have had to report an overlapping copy.
void expect_every_decoder_gives(const bytes &frame, const bytes &expected) {
  size_t size = expected.size();
  size_t margin = ZSTD_decompressionMargin(frame.data(), frame.size());
  ASSERT_FALSE(ZSTD_isError(margin));
  for (const decoder *d : {&debian(), &host_build(), &boot_flags()}) {
    ASSERT_TRUE(d->estimate && d->init_static && d->frame_size && d->decompress) << d->name << " did not open";
    unsigned long reports = d->overlap_reports ? *d->overlap_reports : 0;

    // Both buffers exactly as long as their bytes, so that a write past the
    // output or a read past the frame shows under the sanitizer.
    bytes out(size);
    EXPECT_EQ(decode(*d, out.data(), size, frame.data(), frame.size()), size) << d->name;
    EXPECT_TRUE(out == expected) << d->name << ": the output differs";

    bytes place(size + margin);
    uint8_t *in_place = place.data() + place.size() - frame.size();
    memcpy(in_place, frame.data(), frame.size());
    EXPECT_EQ(decode(*d, place.data(), size, in_place, frame.size()), size) << d->name << ", in place";
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), place.begin()))
        << d->name << ", in place: the output differs";

    if (d->overlap_reports) {
      EXPECT_EQ(*d->overlap_reports, reports) << d->name << ": overlapping memcpy";
    }
  }
}

TEST(zstd_decoder, the_image_s_builds_have_the_reserved_context_and_debian_s_another) {
  ASSERT_TRUE(boot_flags().estimate) << BOOTFLAGS_DECODER << ": " << dlerror();
  ASSERT_TRUE(debian().estimate) << "libzstd.so.1: " << dlerror();
  EXPECT_EQ(host_build().estimate(), size_t{ZSTD_WORKSPACE_SIZE});
  EXPECT_EQ(boot_flags().estimate(), size_t{ZSTD_WORKSPACE_SIZE});
  // Another size shows another build: the comparison is not of one decoder with itself.
  EXPECT_NE(debian().estimate(), size_t{ZSTD_WORKSPACE_SIZE});
  EXPECT_NE(boot_flags().overlap_reports, nullptr);
}

struct frame_case {
  const char *name;
  std::vector<part> parts;
  int level;
  literals last_literals = literals::none;  // none: no block's literals are asked for
  size_t low = 0, high = 0;                 // their size, both ends included
};

void PrintTo(const frame_case &c, std::ostream *os) { *os << c.name << ", level " << c.level; }

struct zstd_frames : ::testing::TestWithParam<frame_case> {};

TEST_P(zstd_frames, decode_as_debian_s_libzstd_decodes_them) {
  const frame_case &c = GetParam();
  bytes data = contents(c.parts);
  bytes payload = tools::compress_payload(data, c.level);
  bytes frame(payload.begin(), payload.end() - 4);  // less the size word, as the unpacker passes it

  if (c.last_literals != literals::none) {
    // One of the last two blocks: where the output's end is near enough that
    // literals are kept in the scratch buffer or split with it.
    auto blocks = blocks_of(frame.data(), frame.size());
    bool found = false;
    std::string seen;
    for (size_t i = blocks.size() >= 2 ? blocks.size() - 2 : 0; i < blocks.size(); i++) {
      const block_view &b = blocks[i];
      found |= b.kind == c.last_literals && b.literal_bytes >= c.low && b.literal_bytes <= c.high;
      seen += std::string(" [") + literals_name(b.kind) + ", " + std::to_string(b.literal_bytes) + " bytes]";
    }
    ASSERT_TRUE(found) << "the frame's last blocks no longer hold " << literals_name(c.last_literals)
                       << " literals of " << c.low << " to " << c.high << " bytes; they hold" << seen;
  }
  expect_every_decoder_gives(frame, data);
}

INSTANTIATE_TEST_SUITE_P(
    cases, zstd_frames,
    ::testing::Values(
        frame_case{"empty", {}, 19},
        frame_case{"one byte", {R(1)}, 19},
        frame_case{"noise of a block and a byte", {R(block + 1)}, 19},
        frame_case{"zeros of a MiB and a tail", {Z((1 << 20) + 17)}, 19},
        frame_case{"text a byte short of a block", {T(block - 1)}, 3},
        frame_case{"text of one block", {T(block)}, 19},
        frame_case{"text of a block and a byte", {T(block + 1)}, 3},
        frame_case{"text of two blocks and a wildcopy", {T(2 * block + 32)}, 19},
        frame_case{"text of three blocks less a wildcopy and a byte, fast", {T(3 * block - 33)}, -5},
        frame_case{"Huffman literals a byte below the band", {T(block), H(band_low - 1)}, 19, literals::huffman,
                   band_low - 1, band_low - 1},
        frame_case{"Huffman literals at the band s low end", {T(block), H(band_low)}, 19, literals::huffman,
                   band_low, band_low},
        frame_case{"Huffman literals at the band s low end, level 3", {T(block), H(band_low)}, 3, literals::huffman,
                   band_low, band_low},
        frame_case{"Huffman literals at the band s high end", {T(block), H(band_high)}, 19, literals::huffman,
                   band_high, band_high},
        frame_case{"Huffman literals at the band s high end, level 3", {T(block), H(band_high)}, 3,
                   literals::huffman, band_high, band_high},
        frame_case{"Huffman literals a byte above the band", {T(block), H(band_high + 1)}, 19, literals::huffman,
                   band_high + 1, band_high + 1},
        frame_case{"Huffman literals filling a block", {T(block), H(block)}, 19, literals::huffman, block, block},
        frame_case{"Huffman literals in the band, then a long match", {T(block), H(65533), C(40000, 65533)}, 19,
                   literals::huffman, 65533, 65533},
        frame_case{"a long match, then Huffman literals in the band", {T(block), C(40000, block), H(65531)}, 19,
                   literals::huffman, 65531, 65531},
        frame_case{"Huffman literals in the band, the block before a short last one",
                   {T(block), H(65530), C(block - 65530, 65530), T(100)}, 19, literals::huffman, band_low, band_high},
        frame_case{"raw literals in the band, copied before a short sequence section",
                   {T(block), N(65530), C(2000, 2000)}, 19, literals::raw_copied, 65530, 65530},
        // A fast level probes ever more sparsely along a long literal run:
        // it finds a run of one byte only at its next probe, some 256 bytes
        // in, and takes the bytes before as literals.
        frame_case{"raw literals in the band, copied, level 3", {T(block), N(65274), C(3000, 1)}, 3,
                   literals::raw_copied, band_low, band_high},
        frame_case{"raw literals just above the band, copied", {T(block), N(band_high + 7), C(2000, 2000)}, 19,
                   literals::raw_copied, band_high + 7, band_high + 7},
        frame_case{"literals in the band at a negative level", {T(block), H(65532), C(5000, 5000)}, -5},
        frame_case{"machine code of 2 MiB", {M(2 << 20)}, 19},
        frame_case{"a kernel s mix of code, zero fill, text and noise",
                   {M(1 << 20), Z(300000), T(200000), R(100000), M(block + 7)}, 19},
        frame_case{"the test kernel", {K()}, 19},
        frame_case{"the test kernel, level 3", {K()}, 3},
        frame_case{"the test kernel, fast", {K()}, -5}),
    boot::test::case_name<frame_case>);

TEST(zstd_decoder, the_image_s_own_payload_decodes_as_debian_s_libzstd_decodes_it) {
  bytes payload = file_bytes(PAYLOAD_BIN);
  ASSERT_GT(payload.size(), 4u);
  bytes frame(payload.begin(), payload.end() - 4);
  uint32_t size = le(payload.data() + frame.size(), 4);
  bytes reference(size);
  ASSERT_EQ(decode(debian(), reference.data(), size, frame.data(), frame.size()), size);
  expect_every_decoder_gives(frame, reference);
}

}  // namespace
