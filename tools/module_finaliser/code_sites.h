// The code-site tables and function-padding symbols of a module, found from
// the relocations of its code.
#pragma once
#include "object_editor.h"

namespace module_finaliser {

// Adds a local __pfx_NAME symbol for the 16 bytes of padding before each
// function.
void add_padding_symbols(object_editor& obj);

// Adds .retpoline_sites (indirect-call thunk sites), .return_sites (return
// thunk jumps), .call_sites (direct calls) and .static_call_sites (calls of
// static-call trampolines), each entry a 32-bit offset to the site made by a
// PC-relative relocation. Empty tables are left out.
void add_site_tables(object_editor& obj);

}  // namespace module_finaliser
