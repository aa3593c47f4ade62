// Natively, the end of the virtual adapter's library: the bus's receiving thread must not outlive
// the code it runs. A destructor of the library runs at process exit and at dlclose alike (an
// atexit handler would not do: some run-time wrappers, as ThreadSanitizer's, run it after the
// library was unloaded). On Windows link_at_exit arranges the same.
#include "sim/wire.h"

namespace {

__attribute__((destructor)) void unload_bus() {
    sim::wire_exit();
}

}  // namespace
