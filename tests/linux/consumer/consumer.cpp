// The public header seen from C++: plain C functions, the types host programs expect.
#include <quillmere.h>

#include <cstdio>
#include <type_traits>

static_assert(std::is_same<decltype(&IssueDeviceReset), void (*)()>::value, "IssueDeviceReset()");
static_assert(std::is_same<decltype(&PerformFirmwareUpdate), bool (*)(const char*)>::value,
              "PerformFirmwareUpdate(const char*)");

int main() {
    void (*volatile reset)() = IssueDeviceReset;
#ifdef QM_CONSUMER_HAS_UPDATE
    bool (*volatile update)(const char*) = PerformFirmwareUpdate;
    if (!update) return 1;
#endif
    if (!reset) return 1;
    std::printf("linked\n");
    return 0;
}
