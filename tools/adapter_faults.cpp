// Reaching the virtual adapter's fault calls by name; see tools/adapter_faults.h.
#include "tools/adapter_faults.h"

#include <cstdio>

#include "host/dynlib.h"
#include "tools/text/fault_syntax.h"

bool adapter_faults_open(AdapterFaults& faults) {
    faults = AdapterFaults{};
    // The driver has loaded its adapter library, so the name resolves to that very module.
    void* library = dynlib_open(dynlib_virtual_adapter_name);
    if (library == nullptr) return false;
    faults.post =
        reinterpret_cast<int32_t (*)(const char*, const SimFault*)>(dynlib_symbol(library, "sim_fault_post"));
    faults.clear = reinterpret_cast<int32_t (*)(const char*)>(dynlib_symbol(library, "sim_fault_clear"));
    faults.list = reinterpret_cast<int32_t (*)(const char*, SimFaultInForce*, int32_t)>(
        dynlib_symbol(library, "sim_fault_list"));
    faults.note = reinterpret_cast<int32_t (*)(SimFaultNote*)>(dynlib_symbol(library, "sim_fault_note"));
    faults.bus_name = reinterpret_cast<int32_t (*)(char*, int32_t)>(dynlib_symbol(library, "sim_bus_name"));
    if (faults.post == nullptr || faults.clear == nullptr || faults.list == nullptr ||
        faults.note == nullptr || faults.bus_name == nullptr) {
        dynlib_close(library);
        faults = AdapterFaults{};
        return false;
    }
    faults.library = library;
    return true;
}

void adapter_faults_close(AdapterFaults& faults) {
    if (faults.library != nullptr) dynlib_close(faults.library);
    faults = AdapterFaults{};
}

const char* adapter_fault_result_text(int32_t result) {
    switch (result) {
        case 0: return "done";
        case 1: return "the virtual adapter refused the fault's arguments";
        case 2: return "the bus is private or cannot be used (see the virtual adapter's line above)";
        case 3: return "the bus's fault table is full (canhub fault clear ends every fault)";
        case 4: return "this process is on another bus";
        case 5: return "not a bus name";
        default: return "unknown result";
    }
}

bool adapter_fault_next_note(const AdapterFaults& faults, char* out, size_t size) {
    if (faults.note == nullptr) return false;
    SimFaultNote note{};
    if (faults.note(&note) != 1) return false;
    char words[96];
    SimFault shown = note.fault;
    shown.for_ms = 0;
    format_fault(shown, words, sizeof words);
    if (note.started != 0) {
        std::snprintf(out, size, "fault #%llu %s: applied from now, for at most %lld ms",
                      static_cast<unsigned long long>(note.id), words,
                      static_cast<long long>((note.end_ns - note.at_ns + 999999) / 1000000));
    } else {
        std::snprintf(out, size, "fault #%llu %s: ended", static_cast<unsigned long long>(note.id), words);
    }
    return true;
}
