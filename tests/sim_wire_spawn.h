// Process helpers for the shared-bus tests, one implementation per system
// (sim_wire_spawn_linux.cpp, sim_wire_spawn_win32.cpp): starting the peer program that sits
// beside the test program, waiting for it with a bound, the environment, and what the system
// can tell about this process's threads and the bus's named objects.
#pragma once

#include <cstdint>

#include "sim/wire.h"

struct PeerProcess {
    int64_t id;  // the process id natively, the process handle on Windows; 0 for none
};

// Starts sim_wire_peer from the test program's folder with these arguments (without the program
// name). False when it could not be started.
bool peer_start(const char* const* args, int count, PeerProcess* out);
// Waits at most timeout_ms for the peer to end and returns its exit code; -1 when it did not end
// in time, in which case it is killed.
int peer_wait(PeerProcess* peer, uint32_t timeout_ms);
// Sets (value non-null) or removes an environment variable of this process, which processes it
// starts inherit.
void set_environment(const char* name, const char* value);
uint32_t this_process_id();
// Threads of this process, or -1 where the system cannot say cheaply.
int thread_count();
// Whether the named objects of the bus still exist (the shared memory object natively, the file
// mapping on Windows).
bool wire_objects_exist(const char* bus);

// The system's name of the bus's shared object as this user's processes name it, computed here
// independently of the virtual adapter: "/canhub-bus-<uid>-<bus>" natively,
// "Local\\canhub-bus-<SID>-<bus>" on Windows.
void wire_object_name(const char* bus, char* out, int size);
// Makes the bus's object as another process of this user might have left it: natively with this
// mode and size, on Windows (where a mode other than 0600 stands for a null access list, open to
// everyone) as a file mapping of this size. With garbage, its first bytes are overwritten. False
// when it could not be made.
bool squat_object(const char* bus, unsigned mode, int64_t size, bool garbage);
// Removes what squat_object made (natively; on Windows the objects go with the handles).
void unsquat_object(const char* bus);
// On Windows: makes the wake-up event the attachment with this token would make, as a process
// on its way out of an earlier segment of this name might still hold it; unsquat_object closes
// it. False where the system names no wake-up objects (natively they are words in the segment).
bool squat_wake_name(const char* bus, uint64_t token);
// Maps the live segment of the bus for reading and writing its fields directly, as a broken
// process of the same user could; nullptr when it cannot.
sim::WireSegment* segment_map(const char* bus);
void segment_unmap(sim::WireSegment* segment);
// Truncates the bus's live object to size bytes, as a process of the same user could natively;
// false where that cannot be done (on Windows a section never shrinks).
bool truncate_object(const char* bus, int64_t size);
// Takes the wire lock of a mapped segment as a process of the bus would (for the peer that
// holds it while stopped); false when it could not.
bool segment_lock(const char* bus, sim::WireSegment* segment);
void segment_unlock(sim::WireSegment* segment);
// Waits at most timeout_ms until the peer holds the wire lock and has stopped itself, natively in
// a process group of its own (on Windows: until the wire lock is held); false when it did not.
bool peer_wait_stopped(PeerProcess* peer, const char* bus, uint32_t timeout_ms);
// Lets a stopped peer go on (on Windows it goes on by itself); kills a peer at once, with no
// cleanup of its own.
void peer_continue(PeerProcess* peer);
void peer_kill(PeerProcess* peer);
// Natively as root: starts sim_wire_peer as another user (uid and gid 65534, no groups) through
// setpriv. False where that cannot be done (not root, no setpriv, Windows).
bool peer_start_as_other_user(const char* const* args, int count, PeerProcess* out);
// For the peer: natively moves this process to a process group of its own and stops it (SIGSTOP)
// until it is continued; on Windows, where no peer is stopped from outside, sleeps for ms instead.
void stop_self(uint32_t ms);
// For the peer run as another user: makes the named shared memory object with mode 0666 and the
// bus segment's size, or opens it for writing; false when the system refused.
bool squat_named_object(const char* name);
bool open_named_object(const char* name);
