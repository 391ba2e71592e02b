/*
 * Copies a link's packet debug entries into a text file, one line each, on a thread of its own.
 * Create opens the file for appending but starts nothing. Enable starts the thread, which takes
 * entries through vLink_PacketDebug_Read and sleeps kIdleSleepMs whenever none is waiting. Disable
 * clears run, and Destroy also closes the file.
 */
#include "Tandril2/common/vLogger.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <new>

#include "Tandril2/common/vLink.h"
#include "Tandril2/common/vPacketDebug.h"
#include "Tandril2/common/vThread.h"
#include "Tandril2/common/vTime.h"

namespace {
constexpr uint16_t kLoggerCheck = 0xDEED;
constexpr uint32_t kIdleSleepMs = 5;
} // namespace

struct vLogger {
    uint16_t check = kLoggerCheck;
    int32_t linkId = 0;
    FILE* file = nullptr;
    std::atomic<bool> run{false};
    vThread thread = nullptr;
    // Stored by the thread itself so that Disable can tell when it runs on the logger thread,
    // where it only clears run and leaves the thread in place.
    std::atomic<pthread_t> threadId{};
};

static bool sValid(const vLogger* logger) {
    return logger != nullptr && logger->check == kLoggerCheck;
}

// Writes one entry; false when the log is empty (or gone with its link).
static bool sWriteEntry(vLogger* logger) {
    // An entry's length is one byte, so this buffer takes any entry.
    uint8_t type = 0, length = UINT8_MAX, bytes[UINT8_MAX];
    if (vLink_PacketDebug_Read(logger->linkId, &type, &length, bytes) != vErrNone)
        return false;
    // Each line starts with the length and ">" for sent entries, "<" for received and text ones; a
    // sent entry holding the bytes 1 and 255 becomes "2 > 0x1 0xFF " and then the line end.
    fprintf(logger->file, "%d %s ", length, type == vPacketLogSent ? ">" : "<");
    for (uint8_t i = 0; i < length; i++) {
        // Text entries are written as characters with zero bytes skipped; every other type is
        // written as hex bytes.
        if (type == vPacketLogText) {
            if (bytes[i] != 0)
                fputc(bytes[i], logger->file);
        } else {
            fprintf(logger->file, "0x%X ", bytes[i]);
        }
    }
    fputs("\r\n", logger->file);
    return true;
}

static void* sLoggerProcess(void* argument) {
    auto* logger = static_cast<vLogger*>(argument);
    logger->threadId.store(pthread_self());
    while (logger->run.load()) {
        if (!sWriteEntry(logger))
            vTime_MSSleep(kIdleSleepMs);
    }
    // Once run is cleared, this loop drains what is still logged, so entries put before Disable
    // still reach the file.
    while (sWriteEntry(logger)) {
    }
    return nullptr;
}

vLogger* vLogger_Create(int32_t linkId, const char* path) {
    if (path == nullptr)
        return nullptr;
    FILE* file = fopen(path, "a");
    if (file == nullptr)
        return nullptr;
    // Unbuffered, so each entry is in the file as soon as it is written.
    setvbuf(file, nullptr, _IONBF, 0);
    auto* logger = new (std::nothrow) vLogger;
    if (logger == nullptr) {
        fclose(file);
        return nullptr;
    }
    logger->linkId = linkId;
    logger->file = file;
    return logger;
}

vErr vLogger_Enable(vLogger* logger) {
    if (!sValid(logger))
        return vErrParam;
    // A second Enable while the thread exists changes nothing.
    if (logger->thread != nullptr)
        return vErrNone;
    logger->run.store(true);
    logger->thread = vThread_Create(sLoggerProcess, logger);
    if (logger->thread == nullptr) {
        logger->run.store(false);
        return vErrResource;
    }
    return vErrNone;
}

vErr vLogger_Disable(vLogger* logger) {
    if (!sValid(logger))
        return vErrParam;
    logger->run.store(false);
    if (logger->thread != nullptr && !pthread_equal(logger->threadId.load(), pthread_self()))
        vThread_Destroy(&logger->thread);
    return vErrNone;
}

vErr vLogger_Destroy(vLogger** logger) {
    if (logger == nullptr || !sValid(*logger))
        return vErrParam;
    vLogger_Disable(*logger);
    fclose((*logger)->file);
    (*logger)->check = 0;
    delete *logger;
    *logger = nullptr;
    return vErrNone;
}
