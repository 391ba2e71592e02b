#include "Tandril2/share/zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/Log.h"

namespace {

std::mutex gLock;
char gSaved[128] = "";

// A dotted IPv4 address, "" (CZMQ's first usable interface) or "*" (every interface).
bool sAcceptable(const char* text) {
    if (text == nullptr)
        return false;
    if (text[0] == '\0' || std::strcmp(text, "*") == 0)
        return true;
    in_addr address{};
    return inet_pton(AF_INET, text, &address) == 1;
}

// Takes the lock and sets the interface, keeping the one set before when asked to. A
// text that names no acceptable interface is refused and the lock is not taken.
bool sSetAndLock(const char* interfaceText, bool keepPrevious) {
    if (!sAcceptable(interfaceText)) {
        vTrace(vTRACE_BEACON_INTERFACE, "zBeaconInterface: refused interface \"%s\"\n",
               interfaceText ? interfaceText : "(null)");
        return false;
    }
    gLock.lock();
    if (keepPrevious)
        std::snprintf(gSaved, sizeof(gSaved), "%s", zsys_interface());
    zsys_set_interface(interfaceText);
    return true;
}

} // namespace

bool zBeaconInterface_setAndLock(const char* interfaceText) {
    return sSetAndLock(interfaceText, false);
}

void zBeaconInterface_unlock() {
    gLock.unlock();
}

bool zBeaconInterface_backupSetAndLock(const char* interfaceText) {
    return sSetAndLock(interfaceText, true);
}

void zBeaconInterface_restoreAndUnlock() {
    zsys_set_interface(gSaved);
    gLock.unlock();
}

const char* zBeaconInterface_get() {
    return zsys_interface();
}

const char* zBeaconInterface_getAndLock() {
    gLock.lock();
    return zsys_interface();
}

const char* zBeaconInterface_getBackup() {
    return gSaved;
}

const char* zBeaconInterface_getBackupAndLock() {
    gLock.lock();
    return gSaved;
}
