// How long the engine's allocator keeps memory that the engines freed.
//
// Every command runs in a fresh engine that allocates some tens of MiB and
// frees them all when it is dropped. JavaScriptCore's allocator hands freed
// pages back to the system once they have lain unused for a fraction of a
// second, so at a shop's pace (a command every few hundred milliseconds)
// each new engine faulted its pages in afresh: hundreds of page faults, a
// third of a command's time. Holding freed memory for a minute lets one
// engine reuse the pages the last one left; the peak is still that of the
// engines alive at once, and an idle store gives the memory back after the
// minute.
//
// The setting is the allocator's own exported variable, looked up at run
// time; a library without it leaves the default in place, nothing else.
#pragma once

#include <chrono>

namespace vpos {

// Sets the delay for the whole process. Call before the first engine runs.
void keep_freed_engine_memory(std::chrono::seconds delay);

}  // namespace vpos
