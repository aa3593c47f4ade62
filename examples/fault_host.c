// A host in C that tries its recovery on the virtual adapter: it loads the driver by name,
// reaches the virtual adapter's control API (sim_control.h) in the adapter library that the
// driver loaded, posts a fault that makes every write answer 0x0040, and checks that a send
// is refused with that status in errno. It exits with status 1 when a step fails. docs/c-host.md
// explains each step.
//
// Build (MinGW-w64, from the unpacked release):
//   x86_64-w64-mingw32-gcc -std=c99 -Wall -Wextra -I include -I virtual examples/fault_host.c -o
//   fault_host.exe
// Build (Linux, from the source tree):
//   cc -std=c99 -Wall -Wextra -I include -I sim -I . examples/fault_host.c -ldl -o fault_host
// Run it as examples/host.c, with the virtual adapter as PCAN_USB.dll (libPCAN_USB.so).
#include <errno.h>
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "canhub.h"
#include "sim_control.h"

#ifdef _WIN32
static const char driver_name[] = "canhub.dll";
static const char adapter_name[] = "PCAN_USB.dll";
#else
static const char driver_name[] = "libcanhub.so";
static const char adapter_name[] = "libPCAN_USB.so";
#endif

typedef int32_t (*sim_fault_post_fn)(const char* bus, const SimFault* fault);
typedef int32_t (*sim_fault_clear_fn)(const char* bus);
typedef int32_t (*sim_bus_select_fn)(const char* name);

static void* load_driver(void) {
#ifdef _WIN32
    return (void*)LoadLibraryA(driver_name);
#else
    return dlopen(driver_name, RTLD_NOW);
#endif
}

// The adapter library the driver loaded with itself, without loading another: the module of
// that name already in the process. NULL when the driver runs on another adapter library.
static void* loaded_adapter(void) {
#ifdef _WIN32
    return (void*)GetModuleHandleA(adapter_name);
#else
    return dlopen(adapter_name, RTLD_NOW | RTLD_NOLOAD);
#endif
}

static long process_id(void) {
#ifdef _WIN32
    return (long)GetCurrentProcessId();
#else
    return (long)getpid();
#endif
}

static void unload(void* driver, void* adapter) {
#ifdef _WIN32
    (void)adapter;  // GetModuleHandleA took no reference
    FreeLibrary((HMODULE)driver);
#else
    if (adapter != NULL) dlclose(adapter);
    dlclose(driver);
#endif
}

static canhub_function find(void* library, const char* name) {
    canhub_function entry = NULL;
#ifdef _WIN32
    entry = (canhub_function)GetProcAddress((HMODULE)library, name);
#else
    void* address = dlsym(library, name);
    memcpy(&entry, &address, sizeof entry);
#endif
    if (entry == NULL) fprintf(stderr, "fault_host: no entry point %s\n", name);
    return entry;
}

int main(void) {
    // The descriptor outlives its port: the driver keeps its address as the handle.
    BoardDescriptor port0 = {"0", "500K"};
    CanFrame frame = {0x123, 0, 2, {0x11, 0x22, 0, 0, 0, 0, 0, 0}};
    char bus[32];
    void* driver = load_driver();
    void* adapter;
    canOpen_driver_fn open_port;
    canClose_driver_fn close_port;
    canSend_driver_fn send_frame;
    sim_bus_select_fn bus_select;
    sim_fault_post_fn fault_post;
    sim_fault_clear_fn fault_clear;
    BoardDescriptor* port;
    uint8_t result;
    int status;
    int failed = 0;

    if (driver == NULL) {
        fprintf(stderr, "fault_host: cannot load %s (the virtual adapter beside it, on the library path)\n",
                driver_name);
        return 1;
    }
    open_port = (canOpen_driver_fn)find(driver, "canOpen_driver");
    close_port = (canClose_driver_fn)find(driver, "canClose_driver");
    send_frame = (canSend_driver_fn)find(driver, "canSend_driver");
    // Loading the driver loaded its adapter library too: the control API is in that module.
    adapter = loaded_adapter();
    if (adapter == NULL) {
        fprintf(stderr, "fault_host: the driver did not load the virtual adapter as %s\n", adapter_name);
        unload(driver, NULL);
        return 1;
    }
    bus_select = (sim_bus_select_fn)find(adapter, "sim_bus_select");
    fault_post = (sim_fault_post_fn)find(adapter, "sim_fault_post");
    fault_clear = (sim_fault_clear_fn)find(adapter, "sim_fault_clear");
    if (open_port == NULL || close_port == NULL || send_frame == NULL || bus_select == NULL ||
        fault_post == NULL || fault_clear == NULL) {
        unload(driver, adapter);
        return 1;
    }

    // A shared bus of this process's own, so that no other process sees the fault.
    snprintf(bus, sizeof bus, "fault-host-%ld", process_id());
    if (bus_select(bus) != 0) {
        fprintf(stderr, "fault_host: cannot select the bus %s\n", bus);
        unload(driver, adapter);
        return 1;
    }
    port = open_port(&port0);
    if (port == NULL) {
        fprintf(stderr, "fault_host: cannot open port 0\n");
        unload(driver, adapter);
        return 1;
    }

    {
        // kind, value, op, for_ms, count, as_message: 500 writes answer 0x0040.
        SimFault fail = {sim_fault_write_fail, CANHUB_STATUS_BUS_BUSY, 0, 0, 500, 0};
        status = fault_post(NULL, &fail);  // NULL: this process's bus
    }
    if (status != 0) {
        fprintf(stderr, "fault_host: the fault was not posted (%d)\n", (int)status);
        failed = 1;
    } else {
        result = send_frame(port, &frame);
        if (result != CANHUB_SEND_REFUSED || errno != CANHUB_STATUS_BUS_BUSY) {
            fprintf(stderr, "fault_host: the send gave %u with errno 0x%04X, not 1 with 0x0040\n",
                    (unsigned)result, (unsigned)errno);
            failed = 1;
        } else {
            printf("the send was refused with adapter status 0x%04X, as the fault said\n", (unsigned)errno);
        }
        fault_clear(NULL);
        result = send_frame(port, &frame);
        if (result != CANHUB_OK) {
            fprintf(stderr, "fault_host: after the fault ended, the send gave %u\n", (unsigned)result);
            failed = 1;
        } else {
            printf("after the fault ended, the send went out\n");
        }
    }
    close_port(port);
    unload(driver, adapter);
    return failed;
}
