/*
 * Checks at run time that boot_params occupies exactly 4096 bytes.
 */
#include <gtest/gtest.h>
#include "boot/boot_params.h"
TEST(boot_params, block_is_one_page) { EXPECT_EQ(sizeof(boot::boot_params), 4096u); }
