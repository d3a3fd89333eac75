// Two functions JavaScriptCore exports without a public header: the
// execution time limit of a context group and the heap statistics of a
// context. Declared here, in one place, as the library exports them.
//
// JSContextGroupSetExecutionTimeLimit(group, seconds, callback, data): once the
// group's script has run for about `seconds`, the engine calls `callback`;
// true terminates the running script with an exception no catch clause sees,
// false lets it go on. The limit is spent by that call: to be asked again the
// callback sets it anew.
//
// JSGetMemoryUsageStatistics(ctx): an object with the numbers heapSize,
// heapCapacity, extraMemorySize and objectCount, among others; the capacity
// counts the memory held outside the heap's cells too (array buffers, long
// strings).
#pragma once

#include <JavaScriptCore/JavaScript.h>

extern "C" {
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);
JS_EXPORT void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                                   JSShouldTerminateCallback callback, void* context);
JS_EXPORT JSObjectRef JSGetMemoryUsageStatistics(JSContextRef ctx);
}
