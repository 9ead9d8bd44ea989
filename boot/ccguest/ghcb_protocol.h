// The SEV guest's page-state changes around a change of a page's encryption bit.
#pragma once
#include "boot/types.h"

namespace boot {

void snp_make_page_shared(u64 page);
void snp_make_page_private(u64 page);

}  // namespace boot
