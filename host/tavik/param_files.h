// Parameter files: a module parameter with a non-zero permission is
// published as the file "NAME/parameters/PARAM" of its module, read and
// written through the parameter's handler as the permission allows.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tavik::host {

struct param_read {
  long result;  // characters read, or -2 (no such file), -13 (not readable)
  std::string text;
};

// The published parameter names of a loaded module (-2 when not loaded: empty).
std::vector<std::string> param_file_names(std::string_view module);
param_read read_param_file(std::string_view module, std::string_view param);
// The text's length, or -2, -13 (not writable) or the handler's error.
long write_param_file(std::string_view module, std::string_view param, std::string_view text);

}  // namespace tavik::host
