/* The zstd decoder context's size in this build. Plain C: the decoder's own
 * build checks it (boot/image/zstd_workspace_check.c). */
#pragma once
#define ZSTD_WORKSPACE_SIZE 0x176d8
