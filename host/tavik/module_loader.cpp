// Loading and unloading of module files.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "hw/port_trap.h"
#include "tavik/dyndbg.h"
#include "tavik/elf_image.h"
#include "tavik/host_export.h"
#include "tavik/kernel_log.h"
#include "tavik/module.h"
#include "tavik/module_file.h"
#include "tavik/module_host.h"
#include "tavik/relocate.h"
#include "tavik/signature.h"

namespace tavik::host {

namespace {
constexpr int ENOENT_ = 2, ENOEXEC_ = 8, ENOMEM_ = 12, EBUSY_ = 16, EEXIST_ = 17, EINVAL_ = 22,
              ENOKEY_ = 126, EKEYREJECTED_ = 129;
constexpr size_t max_module_size = 64u << 20;
constexpr size_t page = 4096;

// Rounds up by division, so the alignment need not be a power of two: align_up(4097, 4096) is
// 8192. An alignment of 0 or 1 leaves v as it is.
size_t align_up(size_t v, size_t a) { return a > 1 ? (v + a - 1) / a * a : v; }

}  // namespace

file_contents read_regular_file(const std::string& path, size_t limit) {
  // Not blocking: a FIFO given by mistake is refused, not waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {-errno, "cannot open " + path, {}};
  file_contents out;
  struct stat st;
  if (fstat(fd, &st) != 0) out = {-errno, "cannot read " + path, {}};
  else if (S_ISDIR(st.st_mode)) out = {-EISDIR, "cannot read " + path, {}};
  else if (!S_ISREG(st.st_mode)) out = {-EINVAL, "cannot read " + path + " (not a regular file)", {}};
  else if (uint64_t(st.st_size) > limit)
    out = {-EFBIG, "cannot read " + path + " (larger than " + std::to_string(limit >> 20) + " MiB)", {}};
  else {
    out.bytes.resize(size_t(st.st_size));
    // A read may return less than asked, so the loop goes on until the size seen by fstat is
    // filled. If the file shrank meanwhile, read returns 0 early and the result is -EIO instead of
    // a buffer with a zeroed end.
    for (size_t done = 0; done < out.bytes.size();) {
      ssize_t n = ::read(fd, out.bytes.data() + done, out.bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out = {n < 0 ? -errno : -EIO, "cannot read " + path, {}};
        break;
      }
      done += size_t(n);
    }
  }
  ::close(fd);
  return out;
}

std::string_view loaded_module::info(std::string_view key) const {
  // The first text with the key wins. A missing key and a key with an empty value both give an
  // empty view, so callers cannot tell them apart.
  for (auto& [k, v] : modinfo)
    if (k == key) return v;
  return {};
}

module_host& module_host::get() {
  static module_host host;
  return host;
}

// The state of one load; everything it mapped is released unless it commits.
struct load_job {
  module_host& host;
  const load_options& opt;
  std::vector<uint64_t> storage;  // the ELF part, 8-byte aligned
  std::optional<elf::image> img;
  // Owned by the job until run moves it into the host's list. Whether it is still here decides
  // what the destructor does.
  std::unique_ptr<loaded_module> mod = std::make_unique<loaded_module>();
  std::vector<uint64_t> section_addr;  // run-time address of each allocated section, 0 otherwise
  std::vector<uint64_t> symbol_value;
  std::string name_for_messages = "module";

  load_job(module_host& h, const load_options& o) : host(h), opt(o) {}
  ~load_job() {
    // After a commit mod is null and the mapping stays. On a failure after layout, mod still has
    // its base, so the mapping and its share of mapped_ are given back here.
    if (mod && mod->base) {
      munmap(mod->base, mod->size);
      host.mapped_ -= mod->size;
    }
  }

  // err must not be 0, because load_result counts 0 as success. Messages begin with "module" until
  // check_identity has read the real name.
  load_result fail(int err, const std::string& msg) {
    log_append(3, name_for_messages + ": " + msg);
    return {err, msg, nullptr};
  }

  const elf::section* sec(std::string_view n) const { return img->find(n); }
  // Usable only after layout, and only for allocated sections: for others section_addr is 0 and
  // this gives null. That is why the table readers test section_addr first.
  uint8_t* at(const elf::section& s) const { return reinterpret_cast<uint8_t*>(section_addr[s.index]); }

  load_result run(std::span<const uint8_t> file, const std::vector<std::string>& args);
  load_result check_signature(std::span<const uint8_t>& elf_part, std::span<const uint8_t> file);
  load_result check_identity();
  load_result layout();
  load_result bind();
  load_result relocate();
  load_result collect_exports();
  load_result apply_params(const std::vector<std::string>& args);
  load_result collect_debug_sites();
};

load_result load_job::check_signature(std::span<const uint8_t>& elf_part, std::span<const uint8_t> file) {
  std::string why;
  auto split = module_file::split(file, &why);
  if (!opt.verify_signature) {
    // With verification off a signature is still cut away if there is one; otherwise the whole
    // file is taken as the ELF part.
    elf_part = split ? split->elf : file;
    return {};
  }
  if (!split) return fail(-ENOKEY_, "module verification failed: " + why);
  std::string bad = verify_signature(split->elf, split->signature, host.cert_);
  if (!bad.empty()) return fail(-EKEYREJECTED_, "module verification failed: " + bad);
  elf_part = split->elf;
  return {};
}

load_result load_job::check_identity() {
  mod->modinfo.clear();
  for (auto& [k, v] : module_file::modinfo(*img)) mod->modinfo.emplace_back(k, v);
  std::string_view name = mod->info("name");
  if (name.empty()) return fail(-ENOEXEC_, "module has no name");
  name_for_messages = std::string(name);
  mod->name = std::string(name);
  // relocate later treats this section as a module_record in place and run calls through its entry
  // fields, so its size must match the structure exactly and it must be a section that is loaded
  // with contents.
  auto* rec = sec(".gnu.linkonce.this_module");
  if (!rec || rec->header->sh_type != SHT_PROGBITS || rec->bytes.size() != sizeof(module_record) ||
      !(rec->header->sh_flags & SHF_ALLOC))
    return fail(-ENOEXEC_, "No module found in object");
  const char* rec_name = reinterpret_cast<const char*>(rec->bytes.data()) + offsetof(module_record, name);
  size_t rec_len = strnlen(rec_name, sizeof(module_record::name));
  // strnlen returning the full field size means the name has no NUL inside the field, so it is
  // refused before any comparison.
  if (rec_len == sizeof(module_record::name) || std::string_view(rec_name, rec_len) != name)
    return fail(-ENOEXEC_, "module name in the module record disagrees with its module information");
  std::string_view magic = mod->info("vermagic");
  if (magic != module_file::vermagic)
    return fail(-ENOEXEC_, "version magic '" + std::string(magic) + "' should be '" +
                               std::string(module_file::vermagic) + "'");
  if (host.find(name)) return fail(-EEXIST_, "module is already loaded");
  std::string_view deps = mod->info("depends");
  // Dependencies are loaded now because bind can only find exports of modules that are already
  // live. The list is split at commas and empty parts are skipped, so "a,,b" asks for a and b.
  while (!deps.empty()) {
    size_t comma = deps.find(',');
    std::string dep(deps.substr(0, comma));
    deps.remove_prefix(comma == std::string_view::npos ? deps.size() : comma + 1);
    if (dep.empty()) continue;
    // Without a module directory a dependency has to be loaded beforehand. One loaded here goes
    // through a complete load of its own and stays loaded even if this module fails later.
    if (!host.find(dep) && (host.dir_.empty() || host.request_module(dep) != 0))
      return fail(-ENOENT_, "depends on " + dep + ", which is not loaded");
  }
  // bind uses this section without testing it again and divides its size into whole records, so
  // both conditions are settled here.
  auto* versions = sec("__versions");
  if (!versions || versions->bytes.size() % sizeof(symbol_version_record) != 0)
    return fail(-ENOEXEC_, "no symbol version table");
  return {};
}

// Executable sections first (they become read-only and executable), then
// the rest, each at its alignment, in one mapping below 2 GiB so that the
// kernel code model's sign-extended 32-bit addresses reach it.
load_result load_job::layout() {
  section_addr.assign(img->sections().size(), 0);
  std::vector<size_t> offset(img->sections().size(), 0);
  size_t size = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& s : img->sections()) {
      auto f = s.header->sh_flags;
      // Empty sections get a place too: a zero-size object in one still
      // has an address that code refers to.
      if (!(f & SHF_ALLOC)) continue;
      if (bool(f & SHF_EXECINSTR) != (pass == 0)) continue;
      if (s.header->sh_size > max_module_size) return fail(-ENOEXEC_, "section too large");
      // At least 8: the loader reads its records in place.
      size_t align = std::max<size_t>(s.header->sh_addralign, 8);
      if (s.name == ".gnu.linkonce.this_module") align = std::max(align, alignof(module_record));
      size = align_up(size, align);
      offset[s.index] = size;
      size += s.header->sh_size;
      if (size > max_module_size) return fail(-ENOEXEC_, "module too large");
    }
    // Rounding to a page keeps code and data on separate pages, since run changes the protection
    // of exactly text_size bytes. 5000 bytes of code give a text_size of 8192, and the first data
    // section starts there.
    if (pass == 0) {
      size = align_up(size, page);
      mod->text_size = size;
    }
  }
  // mmap refuses a length of 0, so a module without any loaded bytes still gets one page.
  size = align_up(std::max<size_t>(size, 1), page);
  // The memory starts writable because sections are copied and relocated in place. Fresh anonymous
  // pages are zero, which is what SHT_NOBITS sections need, so the copy below leaves those out.
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) return fail(-ENOMEM_, "cannot map module memory below 2 GiB");
  // From here on the job's destructor undoes the mapping, which needs base, size and mapped_ to be
  // updated together with no failing step in between.
  mod->base = static_cast<uint8_t*>(p);
  mod->size = size;
  host.mapped_ += size;
  for (auto& s : img->sections()) {
    if (!(s.header->sh_flags & SHF_ALLOC)) continue;
    section_addr[s.index] = uintptr_t(mod->base) + offset[s.index];
    if (s.header->sh_type != SHT_NOBITS && !s.bytes.empty()) std::memcpy(at(s), s.bytes.data(), s.bytes.size());
  }
  return {};
}

load_result load_job::bind() {
  auto* versions = sec("__versions");
  // Copied out: the file gives the table no alignment guarantee.
  std::vector<symbol_version_record> records(versions->bytes.size() / sizeof(symbol_version_record));
  if (!records.empty()) std::memcpy(records.data(), versions->bytes.data(), versions->bytes.size());
  // Finds the record of a symbol by name. A record whose name fills its field without a NUL is
  // passed over, so the comparison never reads beyond the field.
  auto version_of = [&](std::string_view n) -> const symbol_version_record* {
    for (auto& r : records)
      if (strnlen(r.name, sizeof r.name) < sizeof r.name && n == r.name) return &r;
    return nullptr;
  };
  auto check_crc = [&](std::string_view n, uint32_t crc) -> load_result {
    auto* r = version_of(n);
    if (!r) return fail(-ENOEXEC_, "no symbol version for " + std::string(n));
    if (r->crc != crc) return fail(-EINVAL_, "disagrees about version of symbol " + std::string(n));
    return {};
  };
  // This version is checked even if no symbol of the module imports module_layout, and before any
  // import is looked up, so a mismatch is reported under this name first.
  if (auto* layout_export = find_host_export("module_layout"))
    if (auto r = check_crc("module_layout", layout_export->crc); !r) return r;

  symbol_value.assign(img->symbols().size(), 0);
  for (auto& s : img->symbols()) {
    // Entry 0 of an ELF symbol table is the reserved null symbol; its value stays 0.
    if (s.index == 0) continue;
    uint16_t shndx = s.entry->st_shndx;
    if (shndx == SHN_UNDEF) {
      if (s.bind() != STB_GLOBAL || s.name.empty())
        return fail(-ENOEXEC_, "undefined symbol " + std::string(s.name) + " is not a global import");
      uint32_t crc = 0;
      loaded_module* owner = nullptr;
      // An import resolves to a host export or to one of a live module. The checksum that comes
      // with the address must then equal the one the importing module recorded.
      const void* addr = host.lookup(s.name, &crc, &owner);
      if (!addr) return fail(-ENOENT_, "Unknown symbol " + std::string(s.name) + " (err -2)");
      if (auto r = check_crc(s.name, crc); !r) return r;
      symbol_value[s.index] = uintptr_t(addr);
      // Host exports have no owner. Only this side of the link is set now; run adds the matching
      // users entry once init has succeeded, so a failed load leaves no pointer to itself in
      // another module.
      if (owner) mod->uses.insert(owner);
    } else if (shndx == SHN_ABS) {
      symbol_value[s.index] = s.entry->st_value;
    } else {
      if (s.bind() == STB_WEAK) return fail(-ENOEXEC_, "weak symbol " + std::string(s.name));
      const auto& target = img->sections()[shndx];
      // A value equal to the section size is allowed, as a symbol may mark the end of its section.
      if (s.entry->st_value > target.header->sh_size)
        return fail(-ENOEXEC_, "symbol " + std::string(s.name) + " outside its section");
      // Symbols of sections that are not loaded keep 0; relocations that
      // reach them into loaded sections are refused below.
      if (section_addr[shndx]) symbol_value[s.index] = section_addr[shndx] + s.entry->st_value;
    }
  }
  return {};
}

load_result load_job::relocate() {
  for (auto& rs : img->sections()) {
    if (rs.header->sh_type != SHT_RELA) continue;
    // For a relocation section sh_info is the index of the section to patch. If that one is not
    // loaded there is nothing in memory to patch, so its relocations are skipped.
    const auto& target = img->sections()[rs.header->sh_info];
    if (!(target.header->sh_flags & SHF_ALLOC)) continue;
    if (target.header->sh_type == SHT_NOBITS) return fail(-ENOEXEC_, "relocations against " + std::string(target.name));
    for (const auto& r : img->relocations(rs)) {
      uint32_t type = ELF64_R_TYPE(r.r_info);
      uint32_t symi = ELF64_R_SYM(r.r_info);
      unsigned n = relocation_size(type);
      if (n == 0 && type != R_X86_64_NONE) return fail(-ENOEXEC_, "Unknown rela relocation: " + std::to_string(type));
      if (symi >= img->symbols().size()) return fail(-ENOEXEC_, "relocation names a missing symbol");
      // The offset is tested before the subtraction so that it cannot wrap. In a 16-byte section a
      // 4-byte field fits at offset 12 but not at 13.
      if (r.r_offset > target.header->sh_size || target.header->sh_size - r.r_offset < n)
        return fail(-ENOEXEC_, "relocation outside " + std::string(target.name));
      const auto& sym = img->symbols()[symi];
      // A symbol defined in a section that is not loaded kept the value 0 in bind. Patching with
      // it would quietly produce a wrong address, so the load fails instead. Symbol 0 and absolute
      // symbols have no section to test.
      if (symi != 0 && sym.entry->st_shndx != SHN_UNDEF && sym.entry->st_shndx != SHN_ABS &&
          !section_addr[sym.entry->st_shndx])
        return fail(-ENOEXEC_, "relocation against " +
                                   std::string(sym.name.empty() ? img->sections()[sym.entry->st_shndx].name : sym.name) +
                                   ", which is not loaded");
      // The bytes are patched where they will run, so the place passed here is also the final
      // address that place-relative types need.
      std::string err = apply_relocation(type, at(target) + r.r_offset, symbol_value[symi], r.r_addend);
      if (!err.empty()) return fail(-ENOEXEC_, err);
    }
  }
  // The record is read only after all relocations, because they fill in its pointers. An entry of
  // 0 means the module has none; any other must lie in the executable part, since it will be
  // called.
  mod->record = reinterpret_cast<module_record*>(at(*sec(".gnu.linkonce.this_module")));
  for (auto entry : {uintptr_t(mod->record->init_entry), uintptr_t(mod->record->exit_entry)})
    if (entry && !mod->in_text(entry)) return fail(-ENOEXEC_, "entry point outside the module's code");
  return {};
}

load_result load_job::collect_exports() {
  auto* tab = sec("__ksymtab");
  if (!tab) return {};
  auto* crcs = sec("__kcrctab");
  auto* strings = sec("__ksymtab_strings");
  size_t n = tab->bytes.size() / sizeof(export_entry);
  if (tab->bytes.size() % sizeof(export_entry) || !crcs || crcs->bytes.size() != n * 4 || !strings ||
      !section_addr[tab->index] || !section_addr[strings->index] || !section_addr[crcs->index])
    return fail(-ENOEXEC_, "malformed export tables");
  uintptr_t str_lo = section_addr[strings->index], str_hi = str_lo + strings->header->sh_size;
  auto* entries = reinterpret_cast<const export_entry*>(at(*tab));
  for (size_t i = 0; i < n; ++i) {
    // Each offset counts from the address of its own field: a name field at 0x1000 holding 0x20
    // refers to 0x1020. The signed conversion lets it point backwards too.
    uintptr_t field = uintptr_t(&entries[i].name_offset);
    uintptr_t name = field + static_cast<intptr_t>(entries[i].name_offset);
    // The terminating NUL must come before the end of the string section, because the name is
    // later read as a C string.
    if (name < str_lo || name >= str_hi || !std::memchr(reinterpret_cast<void*>(name), 0, str_hi - name))
      return fail(-ENOEXEC_, "export name outside __ksymtab_strings");
    uintptr_t value = uintptr_t(&entries[i].value_offset) + static_cast<intptr_t>(entries[i].value_offset);
    if (!mod->contains(value, 1)) return fail(-ENOEXEC_, "export outside the module");
    uint32_t crc;
    std::memcpy(&crc, at(*crcs) + 4 * i, 4);
    std::string sym(reinterpret_cast<const char*>(name));
    loaded_module* owner = nullptr;
    // This module is not in the host's list yet, so a hit means somebody else exports the name. A
    // null owner stands for a host export, reported as "kernel".
    if (host.lookup(sym, nullptr, &owner))
      return fail(-ENOEXEC_, "exports duplicate symbol " + sym + " (owned by " + (owner ? owner->name : "kernel") + ")");
    mod->exports.push_back({sym, reinterpret_cast<const void*>(value), crc});
  }
  return {};
}

load_result load_job::apply_params(const std::vector<std::string>& args) {
  auto* ps = sec("__param");
  std::vector<module_param_record*> params;
  if (ps) {
    if (ps->bytes.size() % sizeof(module_param_record) || !section_addr[ps->index])
      return fail(-ENOEXEC_, "malformed parameter table");
    auto* p = reinterpret_cast<module_param_record*>(at(*ps));
    for (size_t i = 0; i < ps->bytes.size() / sizeof(module_param_record); ++i) {
      auto name = uintptr_t(p[i].param_name);
      // The pointers in a record come from the file, so each is checked before use: the name must
      // end inside the mapping, the value must have room for a whole int there, the operations
      // must be the int ones, and the owner must be this module. Later code can then use the
      // records unchecked.
      if (!mod->contains(name, 1) || !std::memchr(p[i].param_name, 0, uintptr_t(mod->base) + mod->size - name) ||
          p[i].param_ops != &param_ops_int || !mod->contains(uintptr_t(p[i].param_value), sizeof(int)) ||
          p[i].owner_module != mod->record)
        return fail(-ENOEXEC_, "malformed parameter record");
      params.push_back(&p[i]);
    }
  }
  mod->params = params;
  for (auto& arg : args) {
    size_t eq = arg.find('=');
    // Without '=' eq is npos and the key is the whole argument.
    std::string key = arg.substr(0, eq);
    auto it = std::find_if(params.begin(), params.end(), [&](auto* p) { return key == p->param_name; });
    if (it == params.end()) {
      // An unknown parameter only leaves a log line; the load goes on with the next argument.
      log_append(4, mod->name + ": unknown parameter '" + key + "' ignored");
      continue;
    }
    std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
    // The setter can tell "key" from "key=": the first passes null, the second an empty string.
    int err = (*it)->param_ops->set(eq == std::string::npos ? nullptr : value.c_str(), *it);
    if (err) return fail(err, "`" + value + "' invalid for parameter `" + key + "'");
  }
  return {};
}

load_result load_job::collect_debug_sites() {
  auto* sites = sec("__dyndbg");
  if (!sites) return {};
  if (sites->bytes.size() % sizeof(debug_site_record) || !section_addr[sites->index])
    return fail(-ENOEXEC_, "malformed debug site table");
  auto* rec = reinterpret_cast<debug_site_record*>(at(*sites));
  size_t n = sites->bytes.size() / sizeof(debug_site_record);
  // The sites are listed first so that the jump table below can be matched against them. Without a
  // jump table they stay, with empty code lists.
  for (size_t i = 0; i < n; ++i) mod->debug_sites.push_back({&rec[i], {}, {}});
  auto* jt = sec("__jump_table");
  if (!jt) return {};
  if (jt->bytes.size() % sizeof(jump_key_site) || !section_addr[jt->index])
    return fail(-ENOEXEC_, "malformed jump table");
  auto* e = reinterpret_cast<const jump_key_site*>(at(*jt));
  for (size_t i = 0; i < jt->bytes.size() / sizeof(jump_key_site); ++i) {
    // The fields are relative to their own addresses, as in the export table. The low two bits of
    // the key are masked off, since only the rest is the address compared with the debug records.
    uintptr_t code = uintptr_t(&e[i].code) + static_cast<intptr_t>(e[i].code);
    uintptr_t target = uintptr_t(&e[i].target) + static_cast<intptr_t>(e[i].target);
    uintptr_t key = (uintptr_t(&e[i].key) + static_cast<uintptr_t>(e[i].key)) & ~uintptr_t(3);
    // The no-op is 5 bytes long, so code + 4 is its last byte and must lie in the text as well.
    if (!mod->in_text(code) || !mod->in_text(code + 4) || !mod->in_text(target))
      return fail(-ENOEXEC_, "jump site outside the module's code");
    static const uint8_t nop5[5] = {0x0f, 0x1f, 0x44, 0x00, 0x00};
    if (std::memcmp(reinterpret_cast<void*>(code), nop5, 5) != 0) return fail(-ENOEXEC_, "jump site is not a no-op");
    // One key may have several jump sites, and each is added with its target at the same index in
    // both lists. A jump site whose key belongs to no debug record has been checked but is not
    // kept.
    for (auto& s : mod->debug_sites)
      if (uintptr_t(s.record->key) == key) {
        s.code.push_back(reinterpret_cast<uint8_t*>(code));
        s.targets.push_back(reinterpret_cast<uint8_t*>(target));
      }
  }
  return {};
}

load_result load_job::run(std::span<const uint8_t> file, const std::vector<std::string>& args) {
  std::span<const uint8_t> elf_part;
  if (auto r = check_signature(elf_part, file); !r) return r;
  if (elf_part.empty()) return fail(-ENOEXEC_, "invalid module file: empty");
  // The caller's bytes may start at any address, so they are copied into 64-bit words. Adding 7
  // rounds up: 13 bytes take 2 words.
  storage.assign((elf_part.size() + 7) / 8, 0);
  std::memcpy(storage.data(), elf_part.data(), elf_part.size());
  std::string why;
  img = elf::image::open({reinterpret_cast<const uint8_t*>(storage.data()), elf_part.size()}, why);
  if (!img) return fail(-ENOEXEC_, "invalid module file: " + why);
  // The order matters: check_identity brings in the modules whose exports bind needs, layout fixes
  // the addresses bind computes with, relocate uses the symbol values from bind, and both collect
  // steps read tables that relocate has filled in. The first failure ends the load.
  for (auto step : {&load_job::check_identity, &load_job::layout, &load_job::bind, &load_job::relocate,
                    &load_job::collect_exports, &load_job::collect_debug_sites})
    if (auto r = (this->*step)(); !r) return r;
  // Parameters are set before init runs, so init already sees their values.
  if (auto r = apply_params(args); !r) return r;
  // The last write to the code by this load is done, so the text now loses write permission and
  // gains execute permission. Data pages stay writable.
  if (mprotect(mod->base, mod->text_size, PROT_READ | PROT_EXEC) != 0) return fail(-ENOMEM_, "cannot protect module code");
  hw::install_port_trap([](uintptr_t pc) { return module_host::get().module_at(pc) != nullptr; });

  loaded_module* m = mod.get();
  // Counting up first makes the first number 1, so the default id of 0 never belongs to a finished
  // load.
  m->id = ++host.loads_;
  // The module joins the list before init so that module_at recognises its code while init runs.
  // Its live flag is still false, which hides its exports from lookup until init has returned.
  host.modules_.push_back(std::move(mod));
  if (opt.call_init && m->record->init_entry) {
    int ret = m->record->init_entry();
    // Only a negative return is a failure; a positive one counts as success.
    if (ret < 0) {
      // Moving the module back gives the job ownership again, and its destructor unmaps the code.
      // No users entry has been made yet, so none has to be removed.
      mod = std::move(host.modules_.back());
      host.modules_.pop_back();
      return fail(ret, "init_module failed (" + std::to_string(ret) + ")");
    }
  }
  for (auto* used : m->uses) used->users.insert(m);
  m->live = true;
  return {0, {}, m};
}

load_result module_host::load(std::span<const uint8_t> file, const std::vector<std::string>& args,
                              const load_options& opt) {
  load_job job(*this, opt);
  return job.run(file, args);
}

load_result module_host::load_file(const std::string& path, const std::vector<std::string>& args,
                                   const load_options& opt) {
  file_contents data = read_regular_file(path, max_module_size);
  if (data.error) {
    log_append(3, data.reason);
    return {data.error, data.reason, nullptr};
  }
  return load(data.bytes, args, opt);
}

loaded_module* module_host::find(std::string_view name) const {
  // Modules that are not live are found too, which also makes a second load of a name fail while
  // the first is still in its init.
  for (auto& m : modules_)
    if (m->name == name) return m.get();
  return nullptr;
}

loaded_module* module_host::find_load(uint64_t id) const {
  for (auto& m : modules_)
    if (m->id == id) return m.get();
  return nullptr;
}

loaded_module* module_host::module_at(uintptr_t pc) const {
  for (auto& m : modules_)
    if (m->in_text(pc)) return m.get();
  return nullptr;
}

const void* module_host::lookup(std::string_view symbol, uint32_t* crc, loaded_module** owner) const {
  // Host exports are searched first and so win over a module's export of the same name. crc and
  // owner are written only on a match, and null may be passed for either.
  if (auto* e = find_host_export(symbol)) {
    if (crc) *crc = e->crc;
    if (owner) *owner = nullptr;
    return e->address;
  }
  for (auto& m : modules_) {
    // Skips modules whose init has not finished or whose exit has begun.
    if (!m->live) continue;
    for (auto& e : m->exports)
      if (e.name == symbol) {
        if (crc) *crc = e.crc;
        if (owner) *owner = m.get();
        return e.address;
      }
  }
  return nullptr;
}

int module_host::unload(std::string_view name, bool call_exit) {
  auto it = std::find_if(modules_.begin(), modules_.end(), [&](auto& m) { return m->name == name; });
  if (it == modules_.end()) return -ENOENT_;
  loaded_module* m = it->get();
  if (!m->users.empty()) {
    std::string who;
    for (auto* u : m->users) who += (who.empty() ? "" : ",") + u->name;
    log_append(3, m->name + ": Module " + m->name + " is in use by: " + who);
    return -EBUSY_;
  }
  // A module with an init entry but no exit entry cannot clean up after itself and stays loaded.
  // One with neither may go, and so may any module when call_exit is false.
  if (call_exit && m->record->init_entry && !m->record->exit_entry) {
    log_append(3, m->name + ": module has no exit entry and cannot be unloaded");
    return -EBUSY_;
  }
  // Cleared before the exit entry runs, so that nothing can bind to the exports of a module on its
  // way out.
  m->live = false;
  if (call_exit && m->record->exit_entry) m->record->exit_entry();
  // The modules this one used must forget it before it is destroyed; a leftover entry would dangle
  // and keep them busy for good.
  for (auto* used : m->uses) used->users.erase(m);
  munmap(m->base, m->size);
  mapped_ -= m->size;
  // This destroys the module. unload_all passes a view of the module's own name, so name must not
  // be read after this point.
  modules_.erase(it);
  return 0;
}

void module_host::unload_all() {
  bool progress = true;
  while (!modules_.empty() && progress) {
    progress = false;
    // Goes from the newest module to the oldest and starts over after each success, because
    // unloading invalidates the iterators. If B uses A, A is passed over until B is gone. A round
    // that unloads nothing ends the loop, so modules that refuse to go remain.
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it)
      if ((*it)->users.empty() && unload((*it)->name) == 0) {
        progress = true;
        break;
      }
  }
}

int module_host::request_module(std::string_view name, const std::vector<std::string>& args) {
  // A module that is already loaded counts as success, and args are not applied to it.
  if (find(name)) return 0;
  for (auto& m : modules_)
    if (m->info("alias") == name) return 0;
  if (dir_.empty()) return -ENOENT_;
  // By file name first, then by the alias texts of the directory's modules.
  // The name comes from a user or a module: one the file system cannot
  // take (too long, say) is refused with the reason, naming it.
  std::string direct = dir_ + "/" + std::string(name) + ".ko";
  std::error_code ec;
  bool there = std::filesystem::exists(direct, ec);
  // A file that merely does not exist sets no error here; that case goes on to the alias search
  // below.
  if (ec) {
    log_append(3, "request_module: " + std::string(name) + ": cannot look for " + direct + ": " + ec.message());
    return -ec.value();
  }
  if (there) return load_file(direct, args).error;
  std::vector<std::string> candidates;
  std::filesystem::directory_iterator entry(dir_, ec), end;
  // An error while reading the directory ends the walk, and the names found so far are still
  // tried.
  for (; !ec && entry != end; entry.increment(ec))
    if (entry->path().extension() == ".ko") candidates.push_back(entry->path().string());
  // Directory order is arbitrary; sorting makes the choice repeatable when several files carry the
  // same alias.
  std::sort(candidates.begin(), candidates.end());
  for (auto& path : candidates) {
    file_contents data = read_regular_file(path, max_module_size);
    // A file that cannot be read or has no well-formed signature part is passed over, so one bad
    // file does not stop the search.
    auto split = data.error ? std::nullopt : module_file::split(data.bytes);
    if (!split) continue;
    // The ELF part starts the vector's storage, so it is aligned for the reader.
    std::string why;
    auto img = elf::image::open(split->elf, why);
    if (!img) continue;
    // All alias texts of the file are compared. The load gets the whole file, not just the ELF
    // part, since it splits off and verifies the signature itself.
    for (auto& [k, v] : module_file::modinfo(*img))
      if (k == "alias" && v == name) return load(data.bytes, args).error;
  }
  log_append(3, "request_module: no module for " + std::string(name));
  return -ENOENT_;
}

}  // namespace tavik::host
