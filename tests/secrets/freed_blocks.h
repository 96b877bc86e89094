// The program's operator new[] and delete[] (freed_blocks.cpp) keep a copy of every block
// handed to delete[] while a watch is on, as it was at that moment: what a released secret
// left in the heap, seen without reading freed memory.
#pragma once

#include <string>

namespace qv::test {

void WatchFreedBlocks();    // starts a watch, forgetting what an earlier one saw
std::string FreedBlocks();  // ends the watch: the bytes of the blocks freed during it

}  // namespace qv::test
