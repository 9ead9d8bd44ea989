// param_ops_int: the handler of int module parameters.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "tavik/host_export.h"
#include "tavik/module.h"

namespace {

// Decimal, 0x hexadecimal or 0 octal, optional sign, one trailing newline;
// anything else or a value outside int is refused.
int param_set_int(const char* value, const module_param_record* param) {
  if (!value || !*value || std::isspace(static_cast<unsigned char>(*value))) return -22;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(value, &end, 0);
  if (end == value) return -22;
  if (*end == '\n') ++end;
  if (*end != '\0') return -22;
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return -34;
  *static_cast<int*>(param->param_value) = static_cast<int>(v);
  return 0;
}

int param_get_int(char* buffer, const module_param_record* param) {
  return std::snprintf(buffer, 4096, "%d\n", *static_cast<const int*>(param->param_value));
}

}  // namespace

extern "C" {
const param_ops_record param_ops_int = {0, param_set_int, param_get_int, nullptr};
}

TAVIK_EXPORT(param_ops_int);
