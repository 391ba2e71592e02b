// The process's one diagnostic log, below the library and the tool alike.
//
// Two switches decide whether a line is written, each for its own callers:
// - the tool's packages (`Log`, switched on with -X): lines go to the log stream,
//   the standard error stream once main has set it;
// - the device-link library's trace (`vTrace`, switched by vTandrilDebuggingEnable
//   and the area bits of vTandrilDebuggingLevel): lines go to the standard output,
//   flushed at once. The tool never turns it on.
// Both format into a bounded buffer and write each line with one call, so lines from
// two threads never interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum LogPackage : uint32_t {
    DEBUG_Updater = 0x00000001, // update orchestration, store, option prefixes
    DEBUG_History = 0x00000002,
    DEBUG_Attributes = 0x00000004, // settings files
    DEBUG_BirdFile = 0x00000008,   // BIRD files
    DEBUG_ServerComm = 0x00000020, // HTTP and update-server queries
    DEBUG_Network = 0x00000100,    // discovery by serial number, reconnection, LPC recovery
    DEBUG_Network_SR = 0x00000200,
    DEBUG_Network_FIRM = 0x00000400, // upgrade entity protocol trace
    DEBUG_NXPSerial = 0x00001000,    // LPC serial ISP
    DEBUG_NXPSerial_E = 0x00002000,  // LPC serial ISP echo handling
    DEBUG_NXPSerial_SR = 0x00004000, // LPC serial ISP send and receive
    DEBUG_APP = 0x00010000,          // main and command-level events
    DEBUG_iMXSerial = 0x10000000,    // i.MX serial download protocol
};

// Only static members: constructing a Log does nothing.
class Log {
public:
    // Longest line written; longer results are cut to this many characters.
    static constexpr size_t kMaxLine = 2047;

    // Writes the formatted line (with no added line break) when `package` is 0 or
    // shares a bit with the active mask and an output stream is set.
    static void log(uint32_t package, const char* format, ...)
        __attribute__((format(printf, 2, 3)));

    // Sets the log stream; null silences the log.
    static void SetOutput(FILE* stream);
    static void ActivatePackage(uint32_t bits);
    static void DeactivatePackage(uint32_t bits);

    // Whether a line of `package` would be written (null stream aside).
    static bool IsActive(uint32_t package);

    static uint32_t package_bitmask;
    static FILE* fh;
};

// ---- The device-link library's trace (off by default) ----

extern bool vTandrilDebuggingEnable;
extern uint32_t vTandrilDebuggingLevel;

// Trace areas: bits of vTandrilDebuggingLevel.
constexpr uint32_t vTRACE_LINK = 0x01;              // link life cycle and synchronisation
constexpr uint32_t vTRACE_PACKETS = 0x02;           // link packet traffic
constexpr uint32_t vTRACE_SERVER = 0x04;            // the shared-device server
constexpr uint32_t vTRACE_MULTICAST = 0x08;         // multicast endpoints
constexpr uint32_t vTRACE_DISCOVERY = 0x10;         // module discovery
constexpr uint32_t vTRACE_CLIENT_STREAM = 0x20;     // the server client stream
constexpr uint32_t vTRACE_BEACON_INTERFACE = 0x200; // the beacon interface store
constexpr uint32_t vTRACE_USB = 0x400;              // USB access

// Whether a trace line of `area` would be written; lets a caller skip building one.
bool vTrace_IsActive(uint32_t area);
// Writes the formatted line to the standard output when the switch is on and `area`
// is set in the level. Lines are cut at Log::kMaxLine characters.
void vTrace(uint32_t area, const char* format, ...) __attribute__((format(printf, 2, 3)));
