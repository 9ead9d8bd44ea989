// Forced into every boot translation unit: the image is one self-contained
// position-independent program, so every symbol, declared or defined, binds
// locally and calls between objects need no global offset table.
#pragma GCC visibility push(hidden)
