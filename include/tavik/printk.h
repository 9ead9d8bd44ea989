// Kernel log output.
#pragma once
#include "tavik/types.h"

// Level marks: the level pair that starts a format.
#define TAVIK_LOG_MARK "\001"
// The digit after the mark ranks severity, falling from 0, the most urgent, to 7.
#define TAVIK_LOG_EMERGENCY TAVIK_LOG_MARK "0"
#define TAVIK_LOG_ALERT TAVIK_LOG_MARK "1"
#define TAVIK_LOG_CRITICAL TAVIK_LOG_MARK "2"
#define TAVIK_LOG_ERROR TAVIK_LOG_MARK "3"
#define TAVIK_LOG_WARNING TAVIK_LOG_MARK "4"
#define TAVIK_LOG_NOTICE TAVIK_LOG_MARK "5"
#define TAVIK_LOG_INFO TAVIK_LOG_MARK "6"
#define TAVIK_LOG_DEBUG TAVIK_LOG_MARK "7"

struct device;

extern "C" {
int _printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void dump_stack(void);
// The device goes first here, so the compiler checks fmt as argument 2 against the values from
// argument 3 on.
void _dev_info(const struct device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void _dev_err(const struct device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void _dev_warn(const struct device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
}

// The level is joined to fmt by literal concatenation, so fmt must be a string literal:
// print_error("x") passes the byte 1, then "3x". The ## drops the comma when no values follow.
#define print_error(fmt, ...) _printk(TAVIK_LOG_ERROR fmt, ##__VA_ARGS__)
#define print_info(fmt, ...) _printk(TAVIK_LOG_INFO fmt, ##__VA_ARGS__)
// No mark is pasted in here; the function called sets the level.
#define print_device_info(dev, fmt, ...) _dev_info(dev, fmt, ##__VA_ARGS__)
#define print_device_error(dev, fmt, ...) _dev_err(dev, fmt, ##__VA_ARGS__)
#define print_device_warning(dev, fmt, ...) _dev_warn(dev, fmt, ##__VA_ARGS__)
