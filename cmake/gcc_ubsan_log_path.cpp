// Sanitized GCC builds only: makes UndefinedBehaviorSanitizer honour the log_path of
// UBSAN_OPTIONS, so its reports land in build/<preset>/sanitizer/ beside AddressSanitizer's.
// GCC links UBSan as a runtime of its own (libubsan) beside libasan. Each carries its own copy
// of the sanitizers' common code; when libubsan sets its report path at start-up, the call
// binds to libasan's copy, which comes first, and libubsan's own reports stay on stderr, where
// a script that captures a program's stderr in a temporary file would lose them. This sets the
// path in libubsan's own copy, found through the library that defines its handlers.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace {

__attribute__((constructor)) void set_ubsan_report_path() {
    const char* options = std::getenv("UBSAN_OPTIONS");
    if (options == nullptr) return;
    const char* found = std::strstr(options, "log_path=");
    if (found == nullptr) return;
    found += std::strlen("log_path=");
    // The sanitizers separate their options by ':', ',' or white space.
    const std::size_t length = std::strcspn(found, ":, \t\n");
    static char path[4096];
    if (length == 0 || length >= sizeof path) return;
    std::memcpy(path, found, length);
    path[length] = '\0';

    void* handler = dlsym(RTLD_DEFAULT, "__ubsan_handle_add_overflow");
    Dl_info where{};
    if (handler == nullptr || dladdr(handler, &where) == 0 || where.dli_fname == nullptr) return;
    void* ubsan = dlopen(where.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (ubsan == nullptr) return;
    using SetPath = void (*)(const char*);
    if (auto set_path = reinterpret_cast<SetPath>(dlsym(ubsan, "__sanitizer_set_report_path")))
        set_path(path);
    dlclose(ubsan);
}

}  // namespace
