// The process helpers of the shared-bus tests natively: posix_spawn beside /proc/self/exe.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tests/sim_bus_spawn.h"

extern char** environ;

namespace {

constexpr int max_args = 32;

void sleep_ms(long ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

}  // namespace

bool peer_start(const char* const* args, int count, PeerProcess* out) {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 32);
    if (length <= 0 || count + 2 > max_args) return false;
    path[length] = '\0';
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return false;
    std::strcpy(slash + 1, "sim_bus_peer");
    char* argv[max_args] = {};
    argv[0] = path;
    for (int i = 0; i < count; ++i) argv[i + 1] = const_cast<char*>(args[i]);
    pid_t pid = 0;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return false;
    out->id = pid;
    return true;
}

int peer_wait(PeerProcess* peer, uint32_t timeout_ms) {
    // Polled with short pauses: bounded, and only test code waits here.
    const auto pid = static_cast<pid_t>(peer->id);
    for (uint32_t waited = 0;; waited += 2) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            peer->id = 0;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (done < 0 || waited >= timeout_ms) break;
        sleep_ms(2);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    peer->id = 0;
    return -1;
}

void set_environment(const char* name, const char* value) {
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

uint32_t this_process_id() { return static_cast<uint32_t>(getpid()); }

int thread_count() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
    return count;
}

bool bus_objects_exist(const char* bus) {
    char name[96];
    std::snprintf(name, sizeof name, "/canhub-bus-%u-%s", static_cast<unsigned>(geteuid()), bus);
    const int fd = shm_open(name, O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}
