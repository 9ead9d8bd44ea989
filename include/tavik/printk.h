// Kernel log output.
#pragma once
#include "tavik/types.h"

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"

struct device;

extern "C" {
int _printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void dump_stack(void);
void _dev_info(const struct device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void _dev_err(const struct device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void _dev_warn(const struct device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
}

#define printk(...) _printk(__VA_ARGS__)
#define pr_err(fmt, ...) _printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) _printk(KERN_INFO fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) _dev_info(dev, fmt, ##__VA_ARGS__)
#define dev_err(dev, fmt, ...) _dev_err(dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) _dev_warn(dev, fmt, ##__VA_ARGS__)
