// Error pointers: a negative error number in the top 4095 values of the
// address space, where no object lives.
#pragma once
#include "tavik/types.h"

#define ERROR_NUMBER_MAX 4095

static inline void* error_pointer(long error) { return (void*)error; }
static inline long pointer_error(const void* ptr) { return (long)ptr; }
static inline bool is_error_pointer(const void* ptr) { return (unsigned long)ptr >= (unsigned long)-ERROR_NUMBER_MAX; }
static inline bool is_null_or_error_pointer(const void* ptr) { return !ptr || is_error_pointer(ptr); }
