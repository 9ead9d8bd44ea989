// The assembly step under crafted links of the protected-mode image, and the
// tool's command line under inputs and outputs that must not be used: each
// refusal names the file, the place and the rule, and writes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "assemble.h"
#include "command_output.h"
#include "kernel_payload.h"

using namespace tools;
using fixture::file_bytes;

namespace {

using bytes = std::vector<uint8_t>;

Elf64_Ehdr &ehdr(bytes &f) { return *reinterpret_cast<Elf64_Ehdr *>(f.data()); }
Elf64_Shdr &shdr(bytes &f, size_t i) { return reinterpret_cast<Elf64_Shdr *>(f.data() + ehdr(f).e_shoff)[i]; }

size_t section_index(bytes &f, const char *name) {
  const Elf64_Shdr &names = shdr(f, ehdr(f).e_shstrndx);
  for (size_t i = 0; i < ehdr(f).e_shnum; i++)
    if (!strcmp((const char *)f.data() + names.sh_offset + shdr(f, i).sh_name, name)) return i;
  ADD_FAILURE() << "no section " << name;
  return 0;
}

Elf64_Sym &symbol(bytes &f, const char *name) {
  Elf64_Shdr &symtab = shdr(f, section_index(f, ".symtab"));
  Elf64_Shdr &strtab = shdr(f, symtab.sh_link);
  auto *syms = reinterpret_cast<Elf64_Sym *>(f.data() + symtab.sh_offset);
  for (size_t i = 0; i < symtab.sh_size / sizeof(Elf64_Sym); i++)
    if (!strcmp((const char *)f.data() + strtab.sh_offset + syms[i].st_name, name)) return syms[i];
  ADD_FAILURE() << "no symbol " << name;
  return syms[0];
}

// The file bytes of the image's constant `name`.
uint8_t *constant(bytes &f, const char *name) {
  uint64_t address = symbol(f, name).st_value;
  const Elf64_Shdr &s = shdr(f, section_index(f, ".rodata"));
  return f.data() + s.sh_offset + (address - s.sh_addr);
}

struct temp_dir {
  std::string path;
  temp_dir() {
    char tmpl[] = "/tmp/image-tool-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~temp_dir() { std::filesystem::remove_all(path); }
  std::string put(const std::string &name, const bytes &b) const {
    std::ofstream(path + "/" + name, std::ios::binary).write((const char *)b.data(), (std::streamsize)b.size());
    return path + "/" + name;
  }
};

struct LinkCase {
  const char *name;
  void (*patch)(bytes &);
  const char *message;  // where and rule
};

class ImageLinkRefusal : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ImageLinkRefusal, NamesTheFileThePlaceAndTheRule) {
  temp_dir dir;
  bytes link = file_bytes(IMAGE_ELF);
  GetParam().patch(link);
  std::string path = dir.put("bootimage.elf", link);
  std::string error;
  try {
    elf_file image(path);
    image_facts facts = read_image(image);
    assemble_image(image, facts, file_bytes(SETUP_BIN), "release");
  } catch (const build_error &e) {
    error = e.what();
  }
  EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageLinkRefusal,
    ::testing::Values(
        LinkCase{"section_names_in_a_zero_filled_section",
                 [](bytes &f) {
                   shdr(f, section_index(f, ".bss")).sh_offset = 0x7fff00000000;
                   ehdr(f).e_shstrndx = (uint16_t)section_index(f, ".bss");
                 },
                 "is not a string table"},
        LinkCase{"symbol_names_from_a_code_section",
                 [](bytes &f) { shdr(f, section_index(f, ".symtab")).sh_link = 1; },
                 "(.symtab): sh_link 1 is not a string table"},
        LinkCase{"data_without_file_contents", [](bytes &f) { shdr(f, section_index(f, ".data")).sh_type = SHT_NOBITS; },
                 "(.data): has no file contents"},
        LinkCase{"extent_past_4g", [](bytes &f) { symbol(f, "image_extent").st_value = 0x100000000; },
                 "symbol image_extent (0x100000000) is no page-aligned size below 4 GiB"},
        LinkCase{"entry_outside_the_image", [](bytes &f) { symbol(f, "stub_pe_entry").st_value = 0x100000000; },
                 "symbol stub_pe_entry (0x100000000) lies outside the image"},
        LinkCase{"entry_just_past_the_extent",
                 [](bytes &f) { symbol(f, "stub_pe_entry").st_value = symbol(f, "image_extent").st_value + 0x1000; },
                 "symbol stub_pe_entry"},
        LinkCase{"handover_entries_not_0x200_apart",
                 [](bytes &f) { symbol(f, "stub_handover_jump64").st_value += 0x10; },
                 "the 64-bit handover entry must lie 0x200 after the 32-bit one"},
        LinkCase{"constant_in_a_zero_filled_section",
                 [](bytes &f) { symbol(f, "payload_compressed_size").st_value = symbol(f, "image_copy_bytes").st_value; },
                 "symbol payload_compressed_size: no file bytes at"},
        LinkCase{"footprint_past_4g",
                 [](bytes &f) { store_le<uint64_t>(constant(f, "kernel_footprint"), ~uint64_t{0}); },
                 "kernel_footprint 0xffffffffffffffff does not fit a 32-bit init_size"},
        LinkCase{"section_past_the_file_part",
                 [](bytes &f) {
                   shdr(f, section_index(f, ".text")).sh_addr = symbol(f, "image_copy_bytes").st_value - 0x10;
                 },
                 "(.text): lies past the image's file part"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(KernelRelease, IsRefusedWhenMissingOrEmpty) {
  temp_dir dir;
  bytes kernel = file_bytes(TESTKERNEL_FILE);
  EXPECT_EQ(kernel_release(elf_file(dir.put("k.elf", kernel))).rfind("0.1.0-test", 0), 0u);
  auto error_of = [&](const bytes &b) -> std::string {
    std::string path = dir.put("k.elf", b);
    try {
      kernel_release(elf_file(path));
    } catch (const build_error &e) {
      return e.what();
    }
    return "";
  };
  bytes missing = kernel;
  missing[symbol(missing, "tavik_release").st_name + shdr(missing, section_index(missing, ".strtab")).sh_offset] = 'x';
  EXPECT_EQ(error_of(missing), dir.path + "/k.elf: no release text (symbol tavik_release)");
  bytes empty = kernel;
  symbol(empty, "tavik_release").st_size = 0;
  EXPECT_EQ(error_of(empty), dir.path + "/k.elf: no release text (symbol tavik_release)");
}

// The command line: each case runs mkbootimage in a directory that holds
// copies of the inputs ({d} stands for it) and expects a refusal that
// leaves every file as it was and writes no new one.
struct CommandCase {
  const char *name;
  const char *args;
  const char *message;
};

class CommandRefusal : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandRefusal, FailsWithAMessageAndWritesNothing) {
  temp_dir dir;
  bytes setup = file_bytes(SETUP_BIN), unsigned_setup = setup;
  ASSERT_GE(setup.size(), 0x4678u - 0x200 + 4) << SETUP_BIN;
  store_le<uint32_t>(unsigned_setup.data() + 0x4678 - 0x200, 0);
  dir.put("kernel.elf", file_bytes(TESTKERNEL_FILE));
  dir.put("image.elf", file_bytes(IMAGE_ELF));
  dir.put("setup.bin", setup);
  dir.put("unsigned_setup.bin", unsigned_setup);
  std::filesystem::create_directory(dir.path + "/adir");
  std::filesystem::create_symlink(dir.path + "/kernel.elf", dir.path + "/link.elf");
  ASSERT_EQ(mkfifo((dir.path + "/fifo").c_str(), 0600), 0);
  std::map<std::string, bytes> before;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir.path))
    if (e.is_regular_file()) before[e.path()] = file_bytes(e.path());

  auto in_dir = [&](std::string text) {
    for (size_t at; (at = text.find("{d}")) != std::string::npos;) text.replace(at, 3, dir.path);
    return text;
  };
  fixture::command_run r = fixture::run_command(std::string(MKBOOTIMAGE) + " " + in_dir(GetParam().args));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(in_dir(GetParam().message)), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line

  std::map<std::string, bytes> after;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir.path))
    if (e.is_regular_file()) after[e.path()] = file_bytes(e.path());
  EXPECT_TRUE(before == after) << "a file was written";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandRefusal,
    ::testing::Values(
        CommandCase{"payload_over_the_kernel", "payload {d}/kernel.elf {d}/kernel.elf {d}/p.S",
                    "{d}/kernel.elf: output names the input"},
        CommandCase{"payload_assembly_over_the_kernel_through_a_link", "payload {d}/kernel.elf {d}/p.bin {d}/link.elf",
                    "output names the input"},
        CommandCase{"payload_and_assembly_in_one_file", "payload {d}/kernel.elf {d}/p.bin {d}/./p.bin",
                    "named for two outputs"},
        CommandCase{"image_over_its_link", "assemble {d}/image.elf {d}/setup.bin {d}/kernel.elf {d}/adir/../image.elf",
                    "output names the input"},
        CommandCase{"image_over_the_setup_program", "assemble {d}/image.elf {d}/setup.bin {d}/kernel.elf {d}/setup.bin",
                    "output names the input"},
        CommandCase{"kernel_is_a_directory", "payload {d}/adir {d}/p.bin {d}/p.S", "{d}/adir: is a directory"},
        CommandCase{"missing_kernel", "payload {d}/none.elf {d}/p.bin {d}/p.S",
                    "{d}/none.elf: cannot open: No such file or directory"},
        // A device would be read without end, and a FIFO with no writer would block.
        CommandCase{"kernel_is_a_device", "payload /dev/null {d}/p.bin {d}/p.S", "/dev/null: is not a regular file"},
        CommandCase{"kernel_is_a_fifo", "payload {d}/fifo {d}/p.bin {d}/p.S", "{d}/fifo: is not a regular file"},
        CommandCase{"setup_program_is_a_fifo", "assemble {d}/image.elf {d}/fifo {d}/kernel.elf {d}/out",
                    "{d}/fifo: is not a regular file"},
        CommandCase{"setup_without_its_signature",
                    "assemble {d}/image.elf {d}/unsigned_setup.bin {d}/kernel.elf {d}/out",
                    "{d}/unsigned_setup.bin: the setup program lacks its 32-bit signature 0x5a5aaa55 at file offset "
                    "0x4678"},
        CommandCase{"kernel_without_its_release_text",
                    "assemble {d}/image.elf {d}/setup.bin {d}/image.elf {d}/out",
                    "{d}/image.elf: no release text (symbol tavik_release)"}),
    [](const auto &info) { return std::string(info.param.name); });

// The payload's file is named inside an assembler string: a quote or a
// backslash in its path must not end or change that string.
TEST(PayloadAssembly, IncludesAPathWithAQuoteAndABackslash) {
  temp_dir dir;
  std::string payload = dir.put("q\"uo\\te.bin", bytes{1, 2, 3, 4});
  std::string text = payload_assembly(payload, 4, 4, kernel_layout{});
  std::string source = dir.put("payload.S", bytes(text.begin(), text.end()));
  fixture::command_run r = fixture::run_command(std::string(ASSEMBLER) + " -c " + source + " -o " + dir.path + "/p.o");
  EXPECT_EQ(r.status, 0) << r.err << text;
}

}  // namespace
