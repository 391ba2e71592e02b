/*
 * Holds the shared log state and both writers. Log::log checks the package mask and writes to the
 * stream set by SetOutput; vTrace checks the library's switch and level and writes to stdout,
 * flushed at once. Both go through sWrite. Until ActivatePackage is called, only package-0 lines
 * pass, and nothing is written until SetOutput gives a stream.
 */
#include "base/Log.h"

#include <cstdarg>

uint32_t Log::package_bitmask = 0;
FILE* Log::fh = nullptr;

bool vTandrilDebuggingEnable = false;
uint32_t vTandrilDebuggingLevel = 0;

namespace {

// The one writer behind both switches: formats into a bounded buffer and hands the
// line to the stream in a single call, whose lock keeps the line whole.
void sWrite(FILE* out, bool flush, const char* format, va_list args) {
    if (out == nullptr)
        return;
    char line[Log::kMaxLine + 1];
    int n = std::vsnprintf(line, sizeof line, format, args);
    if (n < 0)
        return;
    // vsnprintf returns the full length it wanted to write, so it is capped: n = 3000 writes 2047
    // bytes, never reading past the buffer.
    size_t length = static_cast<size_t>(n) < Log::kMaxLine ? static_cast<size_t>(n) : Log::kMaxLine;
    if (length > 0)
        std::fwrite(line, 1, length, out);
    if (flush)
        std::fflush(out);
}

} // namespace

void Log::log(uint32_t package, const char* format, ...) {
    if (!IsActive(package))
        return;
    va_list args;
    va_start(args, format);
    sWrite(fh, false, format, args);
    va_end(args);
}

void Log::SetOutput(FILE* stream) {
    fh = stream;
}

void Log::ActivatePackage(uint32_t bits) {
    package_bitmask |= bits;
}

void Log::DeactivatePackage(uint32_t bits) {
    package_bitmask &= ~bits;
}

bool Log::IsActive(uint32_t package) {
    // Package 0 is written whatever the mask.
    return package == 0 || (package & package_bitmask) != 0;
}

bool vTrace_IsActive(uint32_t area) {
    return vTandrilDebuggingEnable && (vTandrilDebuggingLevel & area) != 0;
}

void vTrace(uint32_t area, const char* format, ...) {
    if (!vTrace_IsActive(area))
        return;
    va_list args;
    va_start(args, format);
    sWrite(stdout, true, format, args);
    va_end(args);
}
