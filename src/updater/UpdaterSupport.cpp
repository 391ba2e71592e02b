/*
 * Helpers for the updater's operations. They create the store and show its failure on the display,
 * read build numbers from setting texts, and poll USB discovery until a module connects. None of
 * them keeps state between calls.
 */
#include "updater/UpdaterSupport.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "Tandril2/common/vTime.h"
#include "Tandril2/objects/Module.h"
#include "base/Log.h"
#include "store/UpdaterStore.h"
#include "updater/UpdaterDisplayInterface.h"

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& storageDirectory,
                                                  const char* operationName) {
    // Only std::runtime_error from the store constructor is caught and shown; the caller gets an
    // empty pointer to test.
    try {
        return std::make_unique<UpdaterStore>(storageDirectory.c_str());
    } catch (const std::runtime_error& e) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Failed to Create UpdaterStore in: %s - Exception: %s", operationName,
                        e.what());
        return nullptr;
    }
}

bool ParseBuildNumber(const std::string& text, uint32_t& build) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
        return false;
    // errno is cleared first, so only an overflow in this strtoull call is seen as ERANGE.
    errno = 0;
    // Reading stops at the first non-digit, so "  1234abc" gives 1234.
    const unsigned long long value = std::strtoull(text.c_str() + i, nullptr, 10);
    if (errno == ERANGE)
        return false;
    // Values above 32 bits are cut, so 4294967297 becomes 1.
    build = static_cast<uint32_t>(value);
    return true;
}

uint32_t BuildNumberOrZero(const std::string& text) {
    uint32_t build = 0;
    if (!ParseBuildNumber(text, build)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
        return 0;
    }
    return build;
}

bool _find_on_usb(Vornic::Tandril::Module& module, uint32_t serial, bool tryUnknownFirst,
                  bool refresh) {
    constexpr int kAttempts = 15;
    constexpr int kRefreshEvery = 3;
    constexpr uint32_t kPauseMs = 1000;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // With refresh, the libusb context is released on attempts 3, 6, 9, 12 and 15.
        if (refresh && attempt % kRefreshEvery == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            vDiscovery_ReleaseUsb();
        }
        // The recovery loader serial is tried first, and the requested serial only when that did
        // not connect.
        if (tryUnknownFirst)
            module.discoverAndConnect(USB, kRecoveryLoaderSerial);
        if (!module.isConnected())
            module.discoverAndConnect(USB, serial);
        if (module.isConnected())
            return true;
        // There is no pause after the final attempt, so 15 failures cost 14 seconds of sleep plus
        // the discovery time.
        if (attempt < kAttempts)
            vTime_MSSleep(kPauseMs);
    }
    return false;
}
