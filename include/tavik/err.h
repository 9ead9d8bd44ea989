// Error pointers: a negative error number in the top 4095 values of the
// address space, where no object lives.
#pragma once
#include "tavik/types.h"

#define MAX_ERRNO 4095

static inline void* ERR_PTR(long error) { return (void*)error; }
static inline long PTR_ERR(const void* ptr) { return (long)ptr; }
static inline bool IS_ERR(const void* ptr) { return (unsigned long)ptr >= (unsigned long)-MAX_ERRNO; }
static inline bool IS_ERR_OR_NULL(const void* ptr) { return !ptr || IS_ERR(ptr); }
