// Resolves the driver's five entry points by name, the way any host application does.
#include "host/host_api.h"

#include <cstdio>

#include "host/dynlib.h"

template <typename Fn>
static bool resolve(void* library, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(dynlib_symbol(library, name));
    if (out == nullptr) std::fprintf(stderr, "canhub: %s has no entry point %s\n", dynlib_driver_name, name);
    return out != nullptr;
}

bool host_api_load(HostApi& api) {
    api = HostApi{};
    api.library = dynlib_open(dynlib_driver_name);
    if (api.library == nullptr) {
        std::fprintf(stderr, "canhub: cannot load %s: %s\n", dynlib_driver_name, dynlib_error());
        return false;
    }
    const bool ok = resolve(api.library, "canOpen_driver", api.open) &&
                    resolve(api.library, "canClose_driver", api.close) &&
                    resolve(api.library, "canSend_driver", api.send) &&
                    resolve(api.library, "canReceive_driver", api.receive) &&
                    resolve(api.library, "canChangeBaudRate_driver", api.change_baud_rate);
    if (!ok) host_api_unload(api);
    return ok;
}

void host_api_unload(HostApi& api) {
    if (api.library != nullptr) dynlib_close(api.library);
    api = HostApi{};
}
