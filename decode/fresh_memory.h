// Fresh memory made ready before the decoder's rows go into it. A large
// block from the C allocator is new pages of the kernel's: each page
// faults on its first touch, and a page that a paint reads before a row is
// written into it maps the shared zero page and faults again, copy on
// write, when the row comes. Touching the block's pages once, writable, at
// allocation time takes those faults out of the rows' path (the kernel
// fills them in one call) and lets the kernel back the block with huge
// pages where it can.
#pragma once

#include <cstddef>

// Maps every page of [area, area + size) writable, asking for huge pages
// first; what the block holds stays as it is (where the kernel cannot
// populate it in one call, a byte of each page is written with its own
// value). Costs nothing for pages that are present already; blocks under
// 256 KiB are left alone.
void MakePagesPresent(void* area, std::size_t size);
