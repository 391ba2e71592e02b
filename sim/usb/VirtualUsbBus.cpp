/*
 * Re-executes the program under umockdev's preload and hands out the per-bus numbers that devices
 * need. Device numbers are reused once released, while port and hidraw numbers only grow. The bus
 * checks that the preload is loaded, owns the umockdev test bed and a timer, and guards its
 * counters with one mutex.
 */
#include "VirtualUsbBus.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include <umockdev.h>

namespace tandril::sim::usb {

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";

} // namespace

bool runUnderPreload() {
    const char* current = getenv("LD_PRELOAD");
    // The preload is already present, as in the re-executed run.
    if (current != nullptr && strstr(current, "libumockdev-preload") != nullptr)
        return true;
    std::string preload = kPreload;
    if (current != nullptr && *current != '\0')
        preload += std::string(":") + current;
    if (setenv("LD_PRELOAD", preload.c_str(), 1) != 0)
        return false;
    std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    if (asan.find("verify_asan_link_order") == std::string::npos) {
        asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
    }
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    // /proc/self/cmdline holds the arguments separated by NULs, so this rebuilds the same argv for
    // the new image.
    for (std::string arg; std::getline(in, arg, '\0');)
        args.push_back(arg);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    // Reached only when execv fails.
    return false;
}

VirtualUsbBus::VirtualUsbBus() {
    // Loaded, not merely named: without it the host would see the machine's real bus.
    void* preload = dlopen(kPreload, RTLD_NOW | RTLD_NOLOAD);
    if (preload == nullptr)
        throw std::runtime_error(
            "the virtual USB bus needs the program to run under libumockdev-preload");
    dlclose(preload);
    testbed_ = umockdev_testbed_new();
    if (testbed_ == nullptr)
        throw std::runtime_error("cannot make the USB test bed");
    timer_ = std::make_unique<Timer>();
}

VirtualUsbBus::~VirtualUsbBus() {
    // The timer stops first so that no delayed task runs against a released test bed.
    timer_.reset();
    g_object_unref(testbed_);
}

std::string VirtualUsbBus::root() const {
    gchar* r = umockdev_testbed_get_root_dir(testbed_);
    std::string result = r;
    g_free(r);
    return result;
}

int VirtualUsbBus::takeDeviceNumber() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbers cycle through 2 to 127, and 126 tries visit each one once. For example, after 127
    // the next candidate is 2.
    for (int tries = 0; tries < 126; ++tries) {
        const int number = nextDevnum_;
        nextDevnum_ = nextDevnum_ == 127 ? 2 : nextDevnum_ + 1;
        if (devnumsInUse_.insert(number).second)
            return number;
    }
    return 0;
}

void VirtualUsbBus::releaseDeviceNumber(int number) {
    std::lock_guard<std::mutex> lock(mutex_);
    devnumsInUse_.erase(number);
}

int VirtualUsbBus::takePort() {
    std::lock_guard<std::mutex> lock(mutex_);
    return nextPort_++;
}

int VirtualUsbBus::takeHidrawNumber() {
    std::lock_guard<std::mutex> lock(mutex_);
    return nextHidraw_++;
}

} // namespace tandril::sim::usb
