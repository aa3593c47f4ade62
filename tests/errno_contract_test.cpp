// The status a send leaves in errno, as a host sees it: the driver is loaded by name like any
// host loads it, and errno is read from the C runtime the loaded library imports (on Windows
// its _errno import, msvcrt.dll or the Universal C Runtime as the build chose). This program is
// built against the same runtime, so its own errno must be that very one: that is what a host
// of the same runtime reads, and what a host of another runtime never sees.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "sim/sim_control.h"
#include "tests/crt_errno.h"
#include "host/host_api.h"

namespace {

// What the build links: "msvcrt" or "ucrt" on Windows, "libc" natively.
const char* const c_runtime = CANHUB_TEST_C_RUNTIME;

std::string lower(const char* text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

class ErrnoContract : public ::testing::Test {
   protected:
    void SetUp() override {
        sim_reset();
        ASSERT_TRUE(host_api_load(api));
        ASSERT_TRUE(crt_errno_of(api.library, crt)) << "the driver imports no errno";
        a = api.open(&ports[0]);
        b = api.open(&ports[1]);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
    }
    void TearDown() override {
        if (api.library == nullptr) return;
        if (a != nullptr) api.close(a);
        if (b != nullptr) api.close(b);
        host_api_unload(api);
        sim_reset();
    }

    // Sends one frame on port 0; the result, and errno as the driver's runtime holds it right
    // after the call, before anything else of this thread can touch it.
    uint8_t send(int& driver_errno, int& own_errno) {
        const CanFrame frame{0x123, 0, 2, {0xC0, 0xFF, 0, 0, 0, 0, 0, 0}};
        const uint8_t result = api.send(a, &frame);
        driver_errno = *crt.location();
        own_errno = errno;
        return result;
    }

    HostApi api{};
    CrtErrno crt{};
    BoardDescriptor ports[2] = {{"0", "500K"}, {"1", "500K"}};
    BoardDescriptor* a = nullptr;
    BoardDescriptor* b = nullptr;
};

TEST_F(ErrnoContract, TheDriverImportsErrnoFromTheRuntimeOfThisBuild) {
    const std::string runtime = lower(crt.runtime);
    if (std::strcmp(c_runtime, "ucrt") == 0) {
        EXPECT_TRUE(runtime.rfind("api-ms-win-crt-", 0) == 0 || runtime == "ucrtbase.dll") << runtime;
    } else if (std::strcmp(c_runtime, "msvcrt") == 0) {
        EXPECT_EQ(runtime, "msvcrt.dll");
    }
    // A host built against the same runtime reads the same errno object.
    EXPECT_EQ(crt.location(), &errno)
        << "the driver's errno (from " << crt.runtime << ") is not this program's";
}

struct StatusCase {
    const char* what;
    AdapterStatus status;  // scripted answer of the adapter's writes
    int32_t times;         // how many writes answer it (-1: all of them)
    uint8_t result;
    int expected_errno;
};

// Names the cases in test listings.
void PrintTo(const StatusCase& c, std::ostream* out) {
    *out << c.what;
}

class ErrnoStatus : public ErrnoContract, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ErrnoStatus, ArrivesInTheErrnoOfTheDriversRuntime) {
    const StatusCase& c = GetParam();
    if (c.times != 0) sim_script(sim_op_write, c.status, c.times);
    *crt.location() = 99;
    int driver_errno = 0;
    int own_errno = 0;
    EXPECT_EQ(send(driver_errno, own_errno), c.result) << c.what;
    EXPECT_EQ(driver_errno, c.expected_errno) << c.what << ", errno of " << crt.runtime;
    EXPECT_EQ(own_errno, c.expected_errno) << c.what << ", this program's errno";
    // The sibling port has the frame whatever the adapter did with it.
    CanFrame out{};
    EXPECT_EQ(api.receive(b, &out), 0) << c.what;
    EXPECT_EQ(out.identifier, 0x123) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, ErrnoStatus,
                         ::testing::Values(StatusCase{"accepted at once", 0, 0, 0, 0},
                                           StatusCase{"accepted after two heavy-error answers", 0x0008, 2, 0,
                                                      0},
                                           StatusCase{"light errors on every attempt", 0x0004, -1, 1, 0x0004},
                                           StatusCase{"a status beyond the low byte on every attempt",
                                                      0x00012000, -1, 1, 0x00012000}));

TEST_F(ErrnoContract, EachThreadReadsTheStatusOfItsOwnSend) {
    sim_script(sim_op_write, 0x0004, -1);
    *crt.location() = 77;
    int driver_errno = 0;
    int own_errno = 0;
    std::thread sender([&] { send(driver_errno, own_errno); });
    sender.join();
    EXPECT_EQ(driver_errno, 0x0004);
    EXPECT_EQ(own_errno, 0x0004);
    EXPECT_EQ(*crt.location(), 77) << "a send on another thread changed this thread's errno";
}

TEST_F(ErrnoContract, ARefusedSendLeavesErrnoAlone) {
    BoardDescriptor stranger{"2", "500K"};  // never opened: it holds no slot
    const CanFrame frame{0x100, 0, 1, {1, 0, 0, 0, 0, 0, 0, 0}};
    *crt.location() = 55;
    EXPECT_EQ(api.send(&stranger, &frame), 1);
    EXPECT_EQ(*crt.location(), 55);
}

}  // namespace
