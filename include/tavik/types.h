// Fixed-width types of the module interface, the same for modules and host.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef unsigned int alloc_flags;

#define TAVIK_CONCAT_(a, b) a##b
#define TAVIK_CONCAT(a, b) TAVIK_CONCAT_(a, b)
#define TAVIK_UNIQUE(prefix) TAVIK_CONCAT(prefix, __COUNTER__)
#define TAVIK_STR_(x) #x
#define TAVIK_STR(x) TAVIK_STR_(x)
