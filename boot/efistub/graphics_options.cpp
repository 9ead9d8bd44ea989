// The words of `video=efifb:`: a mode by number, a resolution with an
// optional pixel format or depth, the automatic choice, or the mode list.
#include "efistub/graphics.h"
#include "lib/lib.h"

namespace boot {

efifb_request graphics_request;

namespace {

// A word ends exactly at a comma or at the end of the text; the comma is
// consumed.
bool word_ends(const char **p) {
  if (**p == ',') {
    ++*p;
    return true;
  }
  return !**p;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool parse_mode_number(const char **p) {
  // "mode=" without a number asks for nothing.
  if (!starts_with(*p, "mode=") || !is_digit((*p)[5])) return false;
  char *end;
  u64 mode = parse_uint_prefix(*p + 5, &end, 0);
  const char *q = end;
  if (!word_ends(&q)) return false;
  graphics_request.kind = efifb_request::by_number;
  graphics_request.mode = (u32)mode;
  *p = q;
  return true;
}

bool parse_resolution(const char **p) {
  char *end;
  u64 width = parse_uint_prefix(*p, &end, 10);
  if (*end != 'x' || !is_digit(end[1])) return false;
  u64 height = parse_uint_prefix(end + 1, &end, 10);
  const char *q = end;
  s32 format = -1;
  u64 depth = 0;
  if (*q == '-') {
    q++;
    if (starts_with(q, "rgb")) {
      format = PixelRedGreenBlueReserved8BitPerColor;
      q += 3;
    } else if (starts_with(q, "bgr")) {
      format = PixelBlueGreenRedReserved8BitPerColor;
      q += 3;
    } else if (is_digit(*q)) {
      depth = parse_uint_prefix(q, &end, 10);
      q = end;
    } else {
      return false;
    }
  }
  if (!word_ends(&q)) return false;
  graphics_request.kind = efifb_request::by_resolution;
  graphics_request.mode = (u32)width;
  graphics_request.height = (u32)height;
  graphics_request.format = format;
  graphics_request.depth = (u8)depth;
  *p = q;
  return true;
}

bool parse_keyword(const char **p, const char *word, u32 kind) {
  if (!starts_with(*p, word)) return false;
  const char *q = *p + strlen(word);
  if (!word_ends(&q)) return false;
  graphics_request.kind = kind;
  *p = q;
  return true;
}

}  // namespace

void parse_efifb_options(const char *words) {
  for (const char *p = words; *p;) {
    if (parse_mode_number(&p)) continue;
    if (is_digit(*p) && parse_resolution(&p)) continue;
    if (parse_keyword(&p, "auto", efifb_request::automatic)) continue;
    if (parse_keyword(&p, "list", efifb_request::list)) continue;
    const char *comma = strchr(p, ',');
    p = comma ? comma + 1 : p + strlen(p);
  }
}

}  // namespace boot
