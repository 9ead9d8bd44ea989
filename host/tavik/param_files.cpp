/*
 * Lists, reads and writes a module's parameters as if they were files, and offers this as the
 * param command. Reads and writes look the parameter up through published, then check the
 * permission bits, and only then call the parameter's own handler. Errors travel back as negative
 * numbers until the command turns them into text and an exit status.
 */
#include "tavik/param_files.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "tavik/host_commands.h"
#include "tavik/module.h"
#include "tavik/module_host.h"

namespace tavik::host {

namespace {

constexpr size_t page_size = 4096;

const module_param_record* published(std::string_view module, std::string_view param) {
  auto* m = module_host::get().find(module);
  if (!m || !m->live) return nullptr;
  // A parameter with permission 0 is treated as if it did not exist, so callers report -2 for it
  // and not -13.
  for (auto* p : m->params)
    if (p->param_perm && param == p->param_name) return p;
  return nullptr;
}

}  // namespace

std::vector<std::string> param_file_names(std::string_view module) {
  std::vector<std::string> out;
  if (auto* m = module_host::get().find(module))
    for (auto* p : m->params)
      if (p->param_perm) out.emplace_back(p->param_name);
  return out;
}

param_read read_param_file(std::string_view module, std::string_view param) {
  auto* p = published(module, param);
  if (!p) return {-2, {}};
  if (!(p->param_perm & 0444) || !p->param_ops->get) return {-13, {}};
  std::string page(page_size, '\0');
  int n = p->param_ops->get(page.data(), p);
  if (n < 0) return {n, {}};
  // The handler's count may exceed the buffer, as with snprintf, so it is capped: a result of 5000
  // yields 4095 characters, and 12 yields 12.
  page.resize(static_cast<size_t>(n) < page_size ? static_cast<size_t>(n) : page_size - 1);
  return {static_cast<long>(page.size()), page};
}

long write_param_file(std::string_view module, std::string_view param, std::string_view text) {
  auto* p = published(module, param);
  if (!p) return -2;
  if (!(p->param_perm & 0222) || !p->param_ops->set) return -13;
  // The copy gives the handler a terminated string. Longer text is cut to 4095 characters, and the
  // size returned is that of the cut copy.
  std::string value(text.substr(0, page_size - 1));
  int err = p->param_ops->set(value.c_str(), p);
  return err < 0 ? err : static_cast<long>(value.size());
}

namespace {

int param_command(const std::vector<std::string>& a) {
  // The loader takes no parameter but an int one.
  int value;
  // The number in value serves only to check the text; write_param_file gets the original string,
  // and the parameter's handler does its own parsing.
  if (a.size() == 3 && !number_argument("param", "VALUE", a[2], value, std::numeric_limits<int>::min())) return 2;
  auto* m = module_host::get().find(a[0]);
  if (!m || !m->live) return std::fprintf(stderr, "param: %s is not loaded\n", a[0].c_str()), 1;
  if (a.size() == 1) {
    for (auto& n : param_file_names(a[0])) std::printf("%s\n", n.c_str());
    return 0;
  }
  if (a.size() == 2) {
    auto r = read_param_file(a[0], a[1]);
    if (r.result < 0)
      return std::fprintf(stderr, "param %s %s: %s\n", a[0].c_str(), a[1].c_str(), error_text(r.result).c_str()), 1;
    std::fputs(r.text.c_str(), stdout);
    return 0;
  }
  if (a.size() == 3) {
    long r = write_param_file(a[0], a[1], a[2]);
    if (r < 0) return std::fprintf(stderr, "param %s %s: %s\n", a[0].c_str(), a[1].c_str(), error_text(r).c_str()), 1;
    return 0;
  }
  return std::fprintf(stderr, "param: MODULE [PARAM [VALUE]]\n"), 2;
}

}  // namespace

TAVIK_HOST_COMMAND("param", "MODULE [PARAM [VALUE]]: list, read or write a module's parameter files", param_command);

}  // namespace tavik::host
