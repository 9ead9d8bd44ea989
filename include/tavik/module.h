// The records of a loadable module file and the macros a module uses to emit
// them: module information texts, parameters, load and unload entry points,
// the owner notes.
#pragma once
#include "tavik/crc.h"
#include "tavik/types.h"

// __this_module. The build fills the name and the two entry fields; the
// rest is the host's and zero in the file.
struct module_record {
  u8 host_state[24];
  char name[56];  // bytes 24-79
  u8 host_a[304 - 80];
  int (*init_entry)(void);  // bytes 304-311
  u8 host_b[1168 - 312];
  void (*exit_entry)(void);  // bytes 1168-1175
  u8 host_c[1280 - 1176];
} __attribute__((aligned(64)));
static_assert(sizeof(module_record) == 1280, "module_record layout");
static_assert(offsetof(module_record, name) == 24, "module_record layout");
static_assert(offsetof(module_record, init_entry) == 304, "module_record layout");
static_assert(offsetof(module_record, exit_entry) == 1168, "module_record layout");

struct module_param_record;

struct param_ops_record {
  u32 flags;
  int (*set)(const char* value, const struct module_param_record* param);
  int (*get)(char* buffer, const struct module_param_record* param);
  void (*free)(void* arg);
};

struct module_param_record {
  const char* param_name;
  struct module_record* owner_module;
  const struct param_ops_record* param_ops;
  u16 param_perm;
  s8 level;  // -1
  u8 flags;  // 0
  u32 reserved;
  void* param_value;
};
static_assert(sizeof(module_param_record) == 40, "module_param_record layout");

// __versions: one per import, the last for module_layout.
struct symbol_version_record {
  u64 crc;
  char name[56];
};
static_assert(sizeof(symbol_version_record) == 64, "symbol_version_record layout");

// __ksymtab: offsets relative to each field's own address.
struct export_entry {
  s32 value_offset;
  s32 name_offset;
  s32 namespace_offset;
};
static_assert(sizeof(export_entry) == 12, "export_entry layout");

extern "C" {
extern struct module_record __this_module;
extern const struct param_ops_record param_ops_int;
void module_layout(void);
}

// Load and unload entry points are local functions in .init.text/.exit.text
// with a second, global name init_module/cleanup_module; .init.data and
// .exit.data keep a pointer to each.
#define TAVIK_INIT_TEXT __attribute__((section(".init.text")))
#define TAVIK_EXIT_TEXT __attribute__((section(".exit.text")))

#define TAVIK_LOAD_ENTRY(fn)                                                                \
  extern "C" int init_module(void) __attribute__((alias(#fn), copy(fn)));                   \
  extern "C" {                                                                              \
  __attribute__((section(".init.data"), used)) static int (*__load_entry_##fn)(void)       \
      asm("__load_entry_" #fn) = fn;                                                        \
  }
#define TAVIK_UNLOAD_ENTRY(fn)                                                              \
  extern "C" void cleanup_module(void) __attribute__((alias(#fn), copy(fn)));               \
  extern "C" {                                                                              \
  __attribute__((section(".exit.data"), used)) static void (*__unload_entry_##fn)(void)     \
      asm("__unload_entry_" #fn) = fn;                                                      \
  }

// .modinfo texts. The build tool puts them in their final order and adds the
// keys it generates (srcversion, depends, intree, name, retpoline, vermagic).
#define TAVIK_MODINFO(key, value) \
  asm(".pushsection .modinfo,\"a\",@progbits\n\t.asciz \"" #key "=" value "\"\n\t.popsection")
#define TAVIK_DESCRIPTION(text) TAVIK_MODINFO(description, text)
#define TAVIK_ALIAS(text) TAVIK_MODINFO(alias, text)

// An int parameter set from the load arguments through the host's
// param_ops_int before init_module runs.
#define TAVIK_PARAM_INT(var, perm, desc)                                                     \
  extern "C" {                                                                               \
  static const char __param_name_##var[] asm("__param_name_" #var) = #var;                  \
  __attribute__((section("__param"), used, aligned(8))) static const struct module_param_record \
      __param_record_##var asm("__param_record_" #var) = {                                  \
          __param_name_##var, &__this_module, &param_ops_int, (perm), -1, 0, 0, &(var)};         \
  }                                                                                          \
  TAVIK_MODINFO(parm, #var ":" desc);                                                        \
  TAVIK_MODINFO(parmtype, #var ":int")
