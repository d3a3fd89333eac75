// A register's discovery in a child process, for the tests that put
// registers in network namespaces of their own: the child runs the real
// embedded responder and reports what it hears on standard output.
#pragma once

namespace vpos::testing {

// argv: <program> --mdns-child <data dir> <address/prefix> <interface>.
// Protocol: the child prints "READY" once in its own namespace, waits for
// "go" (its interface has been moved in), then prints one line per event:
//   RESOLVED <fullname>\t<ipv4>\t<port>\t<k=v|k=v...>
//   REMOVED <fullname>
//   WAKE                      (a LAN sync round was requested)
// and on "quit" (or end of input) shuts its responder down and exits.
int mdns_child_main(int argc, char** argv);

}  // namespace vpos::testing
