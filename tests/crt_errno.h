// The errno of the C runtime that the loaded driver library itself imports, reached through the
// library's own import rather than through this program's: that errno is the one canSend_driver
// writes, and a host sees the send status only when it reads the same one.
#pragma once

struct CrtErrno {
    int* (*location)();  // the calling thread's errno of that runtime
    char runtime[64];    // the library the driver imports it from
};

// Finds the errno the library imports; false when it imports none.
bool crt_errno_of(void* library, CrtErrno& out);
