// A small canhub host in C: it loads the driver by name, opens ports 0 and 1, sends one frame
// on port 0, receives it on port 1, and closes both ports. It prints each step and exits with
// status 1 when one fails.
//
// A send queues the frame for every other open port of the process at once, so the receive on
// port 1 returns it straight away; a real host runs one receive thread per open port instead,
// because canReceive_driver blocks until a frame or a condition arrives.
//
// Build (Visual Studio, from the unpacked release):  cl /W4 /I include examples\host.c
// Build (MinGW-w64):  x86_64-w64-mingw32-gcc -std=c99 -Wall -I include examples/host.c -o host.exe
// Build (Linux):      cc -std=c99 -Wall -I include examples/host.c -ldl -o host
// Run with canhub.dll beside host.exe and PCAN_USB.dll (the vendor's, or the virtual adapter) on
// PATH; natively with the folders of libcanhub.so and libPCAN_USB.so on LD_LIBRARY_PATH.
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "canhub.h"

#ifdef _WIN32
static const char driver_name[] = "canhub.dll";
#else
static const char driver_name[] = "libcanhub.so";
#endif

// Each entry point comes as canhub_function (the header's type for any function's address) and
// is converted to its own type where it is used.
static void* load_driver(void) {
#ifdef _WIN32
    return (void*)LoadLibraryA(driver_name);
#else
    return dlopen(driver_name, RTLD_NOW);
#endif
}

static void report_load_failure(void) {
#ifdef _WIN32
    // 126 is "module not found": canhub.dll, or the PCAN_USB.dll it needs, was not found.
    fprintf(stderr,
            "host: cannot load %s (error %lu); it belongs beside this program, and\n"
            "      PCAN_USB.dll in a folder on PATH\n",
            driver_name, (unsigned long)GetLastError());
#else
    fprintf(stderr, "host: cannot load %s: %s\n", driver_name, dlerror());
#endif
}

static canhub_function find_entry(void* library, const char* name) {
    canhub_function entry = NULL;
#ifdef _WIN32
    entry = (canhub_function)GetProcAddress((HMODULE)library, name);
#else
    // ISO C has no cast from an object pointer to a function pointer; POSIX guarantees that
    // the address dlsym returns fits one, so it is copied over.
    void* address = dlsym(library, name);
    memcpy(&entry, &address, sizeof entry);
#endif
    if (entry == NULL) fprintf(stderr, "host: %s has no entry point %s\n", driver_name, name);
    return entry;
}

static void unload_driver(void* library) {
#ifdef _WIN32
    FreeLibrary((HMODULE)library);
#else
    dlclose(library);
#endif
}

static void print_frame(const char* what, const char* port, const CanFrame* frame) {
    int i;
    printf("%s %03X#", what, (unsigned)frame->identifier);
    for (i = 0; i < frame->length && i < CANHUB_MAX_DATA_BYTES; ++i) {
        printf("%02X", (unsigned)frame->data[i]);
    }
    printf(" on port %s\n", port);
}

static int same_frame(const CanFrame* a, const CanFrame* b) {
    return a->identifier == b->identifier && a->remote == b->remote && a->length == b->length &&
           memcmp(a->data, b->data, a->length) == 0;
}

int main(void) {
    void* library;
    canOpen_driver_fn open_port;
    canClose_driver_fn close_port;
    canSend_driver_fn send_frame;
    canReceive_driver_fn receive_frame;
    // The descriptors must outlive their ports: the driver keeps their addresses as handles.
    BoardDescriptor port0 = {"0", "500K"};
    BoardDescriptor port1 = {"1", "500K"};
    BoardDescriptor* sender;
    BoardDescriptor* receiver;
    CanFrame sent = {0x123, 0, 4, {0x11, 0x22, 0x33, 0x44}};
    CanFrame received;
    uint8_t result;
    int failed = 0;

    library = load_driver();
    if (library == NULL) {
        report_load_failure();
        return 1;
    }
    open_port = (canOpen_driver_fn)find_entry(library, "canOpen_driver");
    close_port = (canClose_driver_fn)find_entry(library, "canClose_driver");
    send_frame = (canSend_driver_fn)find_entry(library, "canSend_driver");
    receive_frame = (canReceive_driver_fn)find_entry(library, "canReceive_driver");
    if (open_port == NULL || close_port == NULL || send_frame == NULL || receive_frame == NULL) {
        unload_driver(library);
        return 1;
    }
    printf("loaded %s\n", driver_name);

    // The first open initialises the adapter at its bit rate; the second joins it.
    sender = open_port(&port0);
    if (sender == NULL) {
        fprintf(stderr, "host: cannot open port %s at %s\n", port0.port_text, port0.baud_text);
        unload_driver(library);
        return 1;
    }
    receiver = open_port(&port1);
    if (receiver == NULL) {
        fprintf(stderr, "host: cannot open port %s at %s\n", port1.port_text, port1.baud_text);
        close_port(sender);
        unload_driver(library);
        return 1;
    }
    printf("opened ports %s and %s at %s\n", port0.port_text, port1.port_text, port0.baud_text);

    result = send_frame(sender, &sent);
    if (result == CANHUB_OK) {
        print_frame("sent", port0.port_text, &sent);
    } else {
        // The other port still got the frame; errno says what the adapter answered.
        fprintf(stderr, "host: the adapter refused the frame on port %s (result %u)\n", port0.port_text,
                (unsigned)result);
        failed = 1;
    }

    memset(&received, 0, sizeof received);
    result = receive_frame(receiver, &received);
    if (result == CANHUB_OK && same_frame(&received, &sent)) {
        print_frame("received", port1.port_text, &received);
    } else if (result == CANHUB_OK) {
        print_frame("received another frame:", port1.port_text, &received);
        failed = 1;
    } else {
        fprintf(stderr, "host: receive on port %s gave %u instead of a frame\n", port1.port_text,
                (unsigned)result);
        failed = 1;
    }

    // Closing the last port also shuts the adapter down.
    close_port(receiver);
    close_port(sender);
    printf("closed ports %s and %s\n", port0.port_text, port1.port_text);
    unload_driver(library);

    printf(failed ? "host: failed\n" : "host: ok\n");
    return failed;
}
