// The crash hook: turns a crash of the native code into panic.json in the
// diagnostics spool, when monitoring consent is on.
//
// install_panic_hook(runtime) installs, for the whole process, a
// std::terminate handler and handlers for SIGSEGV, SIGABRT, SIGBUS, SIGFPE and
// SIGILL (on an alternate stack for the installing thread). Each writes at
// most one report per process and then chains to what was installed before:
// the previous terminate handler, or the previous signal handler and then the
// signal's default action (so the process still dies with that signal and a
// core dump where enabled). Call it once at start-up, after the Runtime is
// built; a later call only points the hook at the new Runtime.
//
// The report is written with async-signal-safe calls only (open, read, write,
// fsync, rename, unlink, mkdir, clock_gettime, getrandom) from paths formatted
// at install time: the consent file is re-read; without consent, or without a
// valid installation id (never created here), nothing is written. Otherwise
// panic.pending is written (new file, 0600), synced and renamed onto
// panic.json, and removed again when consent went off meanwhile. It takes no
// lock; the commands never write those two names.
#pragma once

#include <memory>

#include "diagnostics/spool.hpp"

namespace vpos {

void install_panic_hook(std::shared_ptr<Runtime> runtime);

// The report writer the handlers run, for code that knows the failing source
// location (a bare "file.cpp:line:column"; anything else is recorded as null)
// and is about to end the process. Async-signal-safe. Writes only when a hook
// is installed and no report was written yet by this process.
void write_panic_report(const char* location);

}  // namespace vpos
