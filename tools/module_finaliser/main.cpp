// Module finalisation: turns the compiled objects of a module into the pieces
// the module file needs that the compiler cannot make.
//
//   module-finaliser generate --name N --object prelink.o --output N.mod.S
//           [--source FILE]... [--depends NAME=FILE.ko]...
//     writes the version table (one record per undefined symbol plus
//     module_layout, CRCs from the host's exports or the named modules'),
//     the module record, the owner notes, a build-id placeholder and the
//     complete, ordered .modinfo.
//   module-finaliser finalize --input linked.o --output final.o
//     adds the __pfx_ padding symbols and the code-site tables, and fills
//     the build identifier with a digest of the object.
//   module-finaliser append-signature --input final.o --signature sig.der --output N.ko
//     appends the signature block, its trailer and the magic text.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "code_sites.h"
#include "object_editor.h"
#include "tavik/elf_image.h"
#include "tavik/host_export.h"
#include "tavik/module_file.h"

namespace {

using bytes = std::vector<uint8_t>;

// Ends the process through std::exit, so callers need no path for failure, and a call inside a try
// block does not reach its handler.
[[noreturn]] void die(const std::string& msg) {
  std::cerr << "module-finaliser: " << msg << "\n";
  std::exit(1);
}

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) die("cannot write " + path);
}

// Escapes the two characters that would end or alter a quoted assembler string, so a"b becomes
// "a\"b". Other bytes pass through unchanged.
std::string asm_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Hashes the parts as one continuous stream with no mark between them, so "ab" + "c" and "a" +
// "bc" give the same digest. The result has two upper-case digits per digest byte.
std::string digest_hex(const EVP_MD* md, const std::vector<bytes>& parts) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (auto& p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  static const char hex[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned i = 0; i < len; ++i) s += {hex[out[i] >> 4], hex[out[i] & 15]};
  return s;
}

tavik::elf::image open_elf(const bytes& data, const std::string& path) {
  std::string err;
  auto img = tavik::elf::image::open(data, err);
  if (!img) die(path + ": " + err);
  return *img;
}

struct generate_args {
  std::string name, object, output;
  std::vector<std::string> sources;
  std::vector<std::pair<std::string, std::string>> depends;  // name, .ko path
};

// Reads the prelinked object and the dependencies, then builds the whole assembly text in memory
// and writes it at the end. A failed check therefore leaves no partial output.
int generate(const generate_args& a) {
  if (a.name.empty() || a.name.size() >= 56) die("module name must have 1 to 55 characters");
  bytes obj = read_file(a.object);
  auto img = open_elf(obj, a.object);

  // CRCs of everything the module may import: the host's, then the modules
  // it depends on (their __kcrctab, named by the __crc_ symbols).
  std::map<std::string, uint32_t, std::less<>> crcs;
  // Later entries replace earlier ones: a dependency's CRC wins over the host's for the same name,
  // and a later --depends over an earlier one.
  for (const auto& e : tavik::host::host_exports()) crcs[e.name] = e.crc;
  for (auto& [dep_name, path] : a.depends) {
    bytes dep = read_file(path);
    auto file = tavik::module_file::split(dep);
    if (!file) die(path + ": not a signed module file");
    bytes elf_part(file->elf.begin(), file->elf.end());
    auto d = open_elf(elf_part, path);
    for (auto& [n, c] : tavik::module_file::export_crcs(d)) crcs[n] = c;
  }

  std::vector<std::string> imports;
  bool has_init = false, has_exit = false;
  for (auto& s : img.symbols()) {
    if (s.index == 0 || s.name.empty()) continue;
    if (s.undefined()) {
      if (s.bind() != STB_GLOBAL) die("undefined symbol " + std::string(s.name) + " is not global");
      // The assembly written below defines this symbol itself, so it needs no version record.
      if (s.name == "__this_module") continue;
      imports.emplace_back(s.name);
    } else if (s.bind() == STB_WEAK) {
      die("weak symbol " + std::string(s.name));
    } else if (s.bind() == STB_GLOBAL) {
      // Looks at defined global symbols only. A local init_module is not noticed, and its slot in
      // the module record then stays 0.
      has_init |= s.name == "init_module";
      has_exit |= s.name == "cleanup_module";
    }
  }
  // A group's body holds section numbers, and object_editor copies section bodies unchanged while
  // it renumbers the sections.
  for (auto& s : img.sections())
    if (s.header->sh_type == SHT_GROUP) die("COMDAT group " + std::string(s.name));

  // Module information: the module's own texts in key order, then ours.
  static const char* const own_keys[] = {"alias", "description", "parm", "parmtype"};
  std::vector<std::string> info;
  if (auto* mi = img.find(".modinfo")) {
    std::vector<std::string> texts;
    std::string_view all(reinterpret_cast<const char*>(mi->bytes.data()), mi->bytes.size());
    while (!all.empty()) {
      // The section is a run of NUL-terminated texts. Empty ones, such as alignment padding, are
      // dropped: "alias=x", NUL, NUL, "parm=y", NUL yields two texts.
      size_t nul = all.find('\0');
      if (nul == std::string_view::npos) die(".modinfo text without NUL");
      if (nul) texts.emplace_back(all.substr(0, nul));
      all.remove_prefix(nul + 1);
    }
    // The outer loop runs over the keys, which gives key order, and texts with the same key keep
    // their order from the object. The "=" in the comparison stops "parm" from also matching
    // "parmtype=...".
    for (const char* key : own_keys)
      for (auto& t : texts)
        if (t.rfind(std::string(key) + "=", 0) == 0) info.push_back(t);
    // A text with any other key ends the run instead of being dropped silently. This also means
    // the object cannot bring its own "name=" or "depends=" beside the ones added below.
    for (auto& t : texts) {
      bool known = false;
      for (const char* key : own_keys) known |= t.rfind(std::string(key) + "=", 0) == 0;
      if (!known) die("unexpected module information " + t);
    }
  }
  std::vector<bytes> srcs;
  // The order of the --source options matters, since the contents are hashed in sequence.
  for (auto& s : a.sources) srcs.push_back(read_file(s));
  std::string depends;
  for (auto& [n, p] : a.depends) depends += (depends.empty() ? "" : ",") + n;
  // Keeps the first 23 of the 64 hex digits. Without sources this is the digest of empty input,
  // and the line is still written.
  info.push_back("srcversion=" + digest_hex(EVP_sha256(), srcs).substr(0, 23));
  info.push_back("depends=" + depends);
  info.push_back("intree=Y");
  info.push_back("name=" + a.name);
  info.push_back("retpoline=Y");
  info.push_back("vermagic=" + std::string(tavik::module_file::vermagic));

  std::ostringstream s;
  s << "# Generated by module-finaliser for module " << a.name << ".\n";
  // The note is 36 bytes: three 4-byte words, "GNU" with its NUL, then 20 zero bytes at offset 16.
  // finalize() checks that size and fills those 20 bytes, so the two must change together.
  s << "\t.section .note.gnu.build-id,\"a\",@note\n\t.balign 4\n\t.long 4, 20, 3\n\t.asciz \"GNU\"\n\t.zero 20\n";
  // "Tavik" with its NUL is 6 bytes, as the first word of each record says, and is padded to 8
  // before the descriptor. The second record's descriptor is 1 byte, padded to 4.
  s << "\t.section .note.Tavik,\"a\",@note\n\t.balign 4\n"
       "\t.long 6, 4, 0x101\n\t.asciz \"Tavik\"\n\t.balign 4\n\t.long 0\n"
       "\t.long 6, 1, 0x100\n\t.asciz \"Tavik\"\n\t.balign 4\n\t.byte 0\n\t.balign 4\n";
  s << "\t.section .modinfo,\"a\",@progbits\n";
  for (auto& t : info) s << "\t.asciz " << asm_string(t) << "\n";
  s << "\t.section __versions,\"a\",@progbits\n\t.balign 32\n";
  // Goes through the same lookup as the real imports and becomes the last record.
  imports.push_back("module_layout");
  for (auto& n : imports) {
    auto it = crcs.find(n);
    if (it == crcs.end()) die(a.name + ": undefined symbol " + n + " is exported by neither the host nor a dependency");
    if (n.size() >= 56) die("symbol name too long: " + n);
    // Each record is 64 bytes: an 8-byte CRC and a 56-byte name field, which the length check
    // above leaves with at least one NUL. A 6-character name gets 50 zeros. The stream must return
    // to decimal before that count, or 50 would be printed as 32.
    s << "\t.quad 0x" << std::hex << it->second << std::dec << "\n\t.ascii " << asm_string(n) << "\n\t.zero "
      << 56 - n.size() << "\n";
  }
  // The record is 1280 bytes with the name at 24, the init pointer at 304 and the exit pointer at
  // 1168. Each .zero fills the gap to the next field: a 3-character name is followed by 277 zeros,
  // and 312 is the end of the init pointer. Changing one offset means changing the neighbouring
  // fills and the .size.
  s << "\t.section .gnu.linkonce.this_module,\"aw\",@progbits\n\t.balign 64\n"
       "\t.globl __this_module\n\t.type __this_module, @object\n\t.size __this_module, 1280\n"
       "__this_module:\n\t.zero 24\n\t.ascii "
    << asm_string(a.name) << "\n\t.zero " << 304 - 24 - a.name.size() << "\n";
  s << "\t.quad " << (has_init ? "init_module" : "0") << "\n\t.zero " << 1168 - 312 << "\n";
  s << "\t.quad " << (has_exit ? "cleanup_module" : "0") << "\n\t.zero " << 1280 - 1176 << "\n";
  s << "\t.section .note.GNU-stack,\"\",@progbits\n";
  std::string text = s.str();
  write_file(a.output, text.data(), text.size());
  return 0;
}

// Adds the symbols and tables through the editor, then computes the identifier over the finished
// bytes. The identifier must come last, since any later edit would leave it describing a different
// object.
int finalize(const std::string& input, const std::string& output) {
  bytes linked = read_file(input);
  bytes obj;
  try {
    module_finaliser::object_editor editor(open_elf(linked, input));
    module_finaliser::add_padding_symbols(editor);
    module_finaliser::add_site_tables(editor);
    obj = editor.write();
  } catch (const std::exception& e) {
    die(input + ": " + e.what());
  }
  // Opened again because write() lays the file out anew, so offsets from the linked input no
  // longer apply.
  auto img = open_elf(obj, input);
  auto* id = img.find(".note.gnu.build-id");
  if (!id || id->bytes.size() != 36) die(input + ": no build-id note");
  size_t desc = id->header->sh_offset + 16;
  // The digest covers the object with this field zeroed, so it does not depend on what the field
  // held before. The 20 bytes match the length of a SHA-1 digest.
  std::memset(obj.data() + desc, 0, 20);
  std::string sha1 = digest_hex(EVP_sha1(), {obj});
  // Turns each pair of hex digits back into a byte: "0A" gives 10.
  for (int i = 0; i < 20; ++i) obj[desc + i] = static_cast<uint8_t>(std::stoi(sha1.substr(i * 2, 2), nullptr, 16));
  write_file(output, obj.data(), obj.size());
  return 0;
}

int append_signature(const std::string& input, const std::string& sig, const std::string& output) {
  bytes out = read_file(input);
  bytes block = read_file(sig);
  // Called for its check alone: an input that does not open as ELF ends the run before anything is
  // appended.
  open_elf(out, input);
  if (block.empty() || block.size() > 0xffffffffu) die(sig + ": bad signature block");
  tavik::module_file::append_signature(out, block);
  write_file(output, out.data(), out.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: module-finaliser generate|finalize|append-signature ...");
  std::string mode = argv[1];
  std::map<std::string, std::vector<std::string>> opt;
  // Each option takes the next argument as its value, whatever that looks like, and repeated
  // options keep their order. An option at the very end has no value and is refused. Names are not
  // checked here, so an unknown one is stored and never read.
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0 || i + 1 >= argc) die("bad argument " + k);
    opt[k.substr(2)].push_back(argv[++i]);
  }
  auto one = [&](const char* k) {
    // A missing option yields a new empty list, so absence and repetition fail the same test.
    auto& v = opt[k];
    if (v.size() != 1) die(std::string("need exactly one --") + k);
    return v[0];
  };
  if (mode == "generate") {
    generate_args a;
    a.name = one("name");
    a.object = one("object");
    a.output = one("output");
    a.sources = opt["source"];
    for (auto& d : opt["depends"]) {
      // Splits at the first "=", so the path may contain further ones.
      auto eq = d.find('=');
      if (eq == std::string::npos) die("--depends takes NAME=FILE");
      a.depends.emplace_back(d.substr(0, eq), d.substr(eq + 1));
    }
    return generate(a);
  }
  if (mode == "finalize") return finalize(one("input"), one("output"));
  if (mode == "append-signature") return append_signature(one("input"), one("signature"), one("output"));
  die("unknown mode " + mode);
}
