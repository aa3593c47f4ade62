// The process helpers of the shared-bus tests on Linux: posix_spawn beside /proc/self/exe.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tests/sim_wire_spawn.h"

// Starts, watches and signals child processes through plain POSIX calls. Both start functions find
// the peer beside the running executable and store its pid in PeerProcess, which peer_wait and
// peer_kill then act on. peer_wait is what reaps the child and clears the id, so a started peer
// stays a zombie after its end until that call.
extern char** environ;

namespace {

constexpr int max_args = 32;

void sleep_ms(long ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

bool peer_path(char* path, size_t size) {
    // readlink writes no terminator, hence the next step; the 32 bytes held back leave room for
    // the peer's name.
    const ssize_t length = readlink("/proc/self/exe", path, size - 32);
    if (length <= 0) return false;
    path[length] = '\0';
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return false;
    std::strcpy(slash + 1, "sim_wire_peer");
    return true;
}

}  // namespace

bool peer_start(const char* const* args, int count, PeerProcess* out) {
    char path[4096];
    if (!peer_path(path, sizeof path) || count + 2 > max_args) return false;
    // Zero-filled, so the slot after the last argument is the null that ends argv; with the name
    // that leaves room for 30 arguments.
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
    // Counts nominal 2 ms pauses, not measured time. A timeout of 0 still polls once before the
    // kill.
    for (uint32_t waited = 0;; waited += 2) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            peer->id = 0;
            // Death by a signal is reported shell-style: SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (done < 0 || waited >= timeout_ms) break;
        sleep_ms(2);
    }
    kill(pid, SIGKILL);
    // Blocks until the killed child is reaped, so no zombie remains.
    waitpid(pid, nullptr, 0);
    peer->id = 0;
    return -1;
}

// Leaves the id set: a later peer_wait still has to collect the child.
void peer_kill(PeerProcess* peer) {
    kill(static_cast<pid_t>(peer->id), SIGKILL);
}

void set_environment(const char* name, const char* value) {
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

uint32_t this_process_id() {
    return static_cast<uint32_t>(getpid());
}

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

bool signal_process(uint32_t pid, Signal signal) {
    const int number = signal == Signal::kill ? SIGKILL : signal == Signal::stop ? SIGSTOP : SIGCONT;
    // kill with pid 0 would signal the caller's whole process group.
    return pid != 0 && kill(static_cast<pid_t>(pid), number) == 0;
}

bool peer_start_as_other_user(const char* const* args, int count, PeerProcess* out) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) return false;
    char path[4096];
    if (!peer_path(path, sizeof path) || count + 6 > max_args) return false;
    char setpriv[] = "/usr/bin/setpriv";
    char reuid[] = "--reuid=65534";
    char regid[] = "--regid=65534";
    char clear[] = "--clear-groups";
    // setpriv replaces itself with the peer, so the spawned pid becomes the peer's own.
    char* argv[max_args] = {setpriv, reuid, regid, clear, path};
    for (int i = 0; i < count; ++i) argv[i + 5] = const_cast<char*>(args[i]);
    pid_t pid = 0;
    if (posix_spawn(&pid, setpriv, nullptr, nullptr, argv, environ) != 0) return false;
    out->id = pid;
    return true;
}

void raise_open_files() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void hold_other_threads() {}
