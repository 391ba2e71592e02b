/*
 * Drives the LPC17xx serial ISP boot loader as a half-duplex text dialogue: every command goes out
 * through SendCommand or Send, and its answer is read back one byte at a time through readByte by
 * Response, GetLine or GetEcho. The echo_ flag is shared state that decides whether each write
 * must first consume its own echo, and where GetErrorIndex looks for the return code. Sync must
 * run first on a fresh port; the flash commands follow the part's order of Unlock, Prepare, then
 * Erase or CopyToFlash, with Write filling RAM before a copy. Data moves as UU-encoded lines, with
 * a byte-sum checksum after every block of up to twenty lines.
 */
#include "recovery/NXPSerial.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Tandril2/common/vTime.h"
#include "Tandril2/unix/unix_streamserial.h"
#include "base/Log.h"

namespace {

// The LPC17xx flash map (512 KiB): sixteen 4 KiB sectors, then fourteen 32 KiB ones.
struct SectorRange {
    // Start address of the run, size of one sector in bytes, number of its first sector and how
    // many sectors it holds.
    uint32_t start, size;
    int first, count;
};
constexpr SectorRange NXP_LPC17XX_sectors[] = {{0x00000, 0x1000, 0, 16}, {0x10000, 0x8000, 16, 14}};
// Sector number returned for any address past the last flash sector (29).
constexpr int kSectorBeyondFlash = 30;

// Worst cases from the part's data sheet: the ROM answers an erase or a copy only
// when the flash is done, so the reply wait has to cover them.
constexpr int kEraseWorstMsPerSector = 105;
// Each budget unit is one silent read followed by a 1 ms sleep, so these budgets are roughly
// milliseconds of silence.
constexpr int kProgramWorstMsPer256 = 2;
constexpr int kReplyBudget = 100;
constexpr int kChecksumBudget = 2000;
constexpr int kMissLimit = 100;

// The only byte counts CopyToFlash accepts, in ascending order so that CopyLength can round up to
// the first that fits.
constexpr uint32_t kCopySizes[] = {256, 512, 1024, 4096};

// Time for n bytes plus two more, at 9000 per byte divided by the rate, plus 1. At 9600 baud, 14
// bytes gives (126000 + 18000) / 9600 + 1 = 16 ms; a zero rate gives 1 instead of dividing by
// zero.
uint32_t waitTimeMs(size_t n, uint32_t rate) {
    if (rate == 0)
        return 1;
    return static_cast<uint32_t>((n * 9000 + 18000) / rate + 1);
}

// "hex] [text" for a dump: line ends as \r and \n, unprintable bytes as blanks.
std::string dump(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    std::string hex, text;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        // Bytes are separated by single blanks, with no trailing blank; the caller's own brackets
        // complete the "[hex] [text]" form.
        if (i)
            hex += ' ';
        hex += b;
        if (p[i] == '\r')
            text += "\\r";
        else if (p[i] == '\n')
            text += "\\n";
        else
            text += std::isprint(p[i]) ? static_cast<char>(p[i]) : ' ';
    }
    return hex + "] [" + text;
}

// True only for one or more digits followed by exactly "\r\n": "0\r\n" and "19\r\n" pass, while
// "\r\n", "OK\r\n" and "?\r\n" do not.
bool isReturnCodeLine(const char* line) {
    size_t i = 0;
    while (std::isdigit(static_cast<unsigned char>(line[i])))
        ++i;
    return i > 0 && std::strcmp(line + i, "\r\n") == 0;
}

} // namespace

// Indexed by the loader's numeric return code 0..19; entry MAX_ERROR is the fallback for any other
// value.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

NXPSerialClass::~NXPSerialClass() {
    Disconnect();
}

void NXPSerialClass::Disconnect() {
    if (stream_)
        vStream_Destroy(&stream_);
}

vErr NXPSerialClass::Connect(const std::string& portName, uint32_t baudRate) {
    Disconnect();
    int index = -1;
    // Takes the first listed rate at or above the request, so 10000 would select the next listed
    // rate above it. When none qualifies, the 9600 entry is used, and baudRate_ records the rate
    // actually chosen rather than the one asked for.
    for (uint32_t i = 0; i < kSerialSpeedCount; ++i) {
        if (kSerialBaudRates[i] >= baudRate) {
            index = static_cast<int>(i);
            break;
        }
    }
    if (index < 0)
        index = vSerial_SpeedIndex(9600);
    baudRate_ = kSerialBaudRates[index];
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n",
             portName.c_str(), index, static_cast<int>(baudRate_));
    vErr err =
        vStream_CreateSerial(portName.c_str(), static_cast<uint32_t>(index), 0, 0, 0, &stream_);
    if (err != vErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", portName.c_str(),
                 vError_GetErrorText(err));
        // Leaves the object disconnected, so readByte and Send return vErrParam until a later
        // Connect succeeds.
        stream_ = nullptr;
        return err;
    }
    if (portName != portName_)
        portName_ = portName.substr(0, 2047);
    return vErrNone;
}

vErr NXPSerialClass::readByte(uint8_t* byte) {
    if (!stream_)
        return vErrParam;
    return vStream_Read(stream_, byte, 1);
}

vErr NXPSerialClass::Send(const char* text, bool readEcho) {
    if (!stream_)
        return vErrParam;
    size_t n = std::strlen(text);
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s]\n", dump(text, n).c_str());
    vErr err = vStream_Write(stream_, reinterpret_cast<const uint8_t*>(text), n);
    if (err != vErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", vError_GetErrorText(err));
        return err;
    }
    // The final byte, usually '\n', is left unread. The next GetEcho drops it as a mismatch, or
    // the next GetLine skips it as a leading '\n'.
    if (readEcho && n > 1) {
        size_t got = 0;
        GetEcho(text, n - 1, &got);
    }
    return err;
}

vErr NXPSerialClass::SendCommand(const char* text, uint32_t waitMs) {
    if (!stream_)
        return vErrParam;
    size_t n = std::strlen(text);
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", dump(text, n).c_str(), text);
    vErr err = vStream_Write(stream_, reinterpret_cast<const uint8_t*>(text), n);
    // The sleep happens before the write's result is checked, so a failed write still costs
    // waitMs.
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial, "SendCommand() wait for command completion [%d ms]\n",
                 static_cast<int>(waitMs));
        vTime_MSSleep(waitMs);
    }
    if (err != vErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", vError_GetErrorText(err));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", vError_GetErrorText(err));
        return err;
    }
    // A short echo is only logged: the command still counts as sent, and any bytes not taken
    // remain for the next reader.
    if (echo_ && n > 1) {
        size_t got = 0;
        GetEcho(text, n - 1, &got);
        if (got != n - 1)
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n",
                     static_cast<int>(got), static_cast<int>(n - 1));
    }
    return err;
}

vErr NXPSerialClass::Response(char* buffer, size_t size, size_t* count, const char* expected,
                              size_t expectedLength) {
    *count = 0;
    if (size == 0)
        return vErrParam;
    // Without an expected text, the read runs until "\r\n" or a full buffer, one byte being kept
    // for the terminator. The wait still uses expectedLength, so pass the length even then.
    size_t take = expected ? expectedLength : size - 1;
    if (take > size - 1)
        take = size - 1;
    uint32_t wait = waitTimeMs(expectedLength, baudRate_) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
             static_cast<int>(take), static_cast<int>(baudRate_), static_cast<int>(wait));
    vTime_MSSleep(wait);

    vErr err = vErrNone;
    int misses = 0, term = 0;
    // Stops at take bytes, after "\r\n", after kMissLimit silent reads (err left as vErrNotReady),
    // or on a stream failure.
    while (*count < take && term < 2) {
        uint8_t c = 0;
        err = readByte(&c);
        if (err == vErrNotReady) {
            if (++misses >= kMissLimit)
                break;
            vTime_MSSleep(1);
            Log::log(DEBUG_NXPSerial_E, ".");
            continue;
        }
        if (err != vErrNone)
            break;
        // Leading line ends are skipped without counting, which absorbs a '\n' left over from an
        // earlier echo or a reply cut at its '\r'.
        if (*count == 0 && (c == '\n' || c == '\r')) {
            Log::log(DEBUG_NXPSerial_E, c == '\n' ? "Response ignoring leading \\n\n"
                                                  : "Response ignoring leading \\r\n");
            continue;
        }
        // A zero byte in any of the first three positions is dropped, not only at the very start.
        if (*count < 3 && c == 0) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            continue;
        }
        // A byte that differs from the expected text is logged but still stored; callers compare
        // the buffer themselves if they care.
        if (expected && *count < expectedLength && static_cast<uint8_t>(expected[*count]) != c)
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != "
                     "%c [%02X]]\n",
                     static_cast<int>(*count), c, std::isprint(c) ? c : ' ', expected[*count],
                     static_cast<uint8_t>(expected[*count]));
        buffer[(*count)++] = static_cast<char>(c);
        // term becomes 1 after '\r' and 2 only when '\n' follows at once. A '\n' without a
        // preceding '\r' resets it, so only "\r\n" ends the read.
        term = (c == '\r') ? 1 : (term == 1 && c == '\n') ? 2 : 0;
    }
    buffer[*count] = '\0';
    Log::log(DEBUG_NXPSerial_SR, "Response: [%s]\n", dump(buffer, *count).c_str());
    return err;
}

vErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t* count, int budget) {
    *count = 0;
    if (size == 0)
        return vErrParam;
    vErr err = vErrNone;
    int term = 0;
    // Unlike Response, this has no fixed miss limit: the caller's budget covers both silent reads
    // and skipped leading '\n' bytes, so a long erase can be given a large budget.
    while (*count < size - 1 && term < 2 && budget > 0) {
        uint8_t c = 0;
        err = readByte(&c);
        if (err == vErrNotReady) {
            --budget;
            vTime_MSSleep(1);
            Log::log(DEBUG_NXPSerial_E, ".");
            continue;
        }
        if (err != vErrNone)
            break;
        // Only '\n' is skipped at the start; a leading '\r' is kept, so a bare "\r\n" comes back
        // as a two-byte line.
        if (*count == 0 && c == '\n') {
            --budget;
            vTime_MSSleep(1);
            Log::log(DEBUG_NXPSerial_E, ",");
            continue;
        }
        buffer[(*count)++] = static_cast<char>(c);
        term = (c == '\r') ? 1 : (term == 1 && c == '\n') ? 2 : 0;
    }
    buffer[*count] = '\0';
    Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] %d %s [%s]\n",
             dump(buffer, *count).c_str(), static_cast<int>(*count),
             term == 2 ? "term" : "non-term", vError_GetErrorText(err));
    return err;
}

vErr NXPSerialClass::GetEcho(const char* expected, size_t length, size_t* count) {
    *count = 0;
    vErr err = vErrNone;
    int misses = 0;
    // count advances only on a match, so a stray byte (such as the unread tail of the previous
    // echo) is dropped without losing place. The loop ends after length matches or kMissLimit
    // silent reads.
    while (*count < length && misses < kMissLimit) {
        uint8_t c = 0;
        err = readByte(&c);
        if (err == vErrNotReady) {
            ++misses;
            vTime_MSSleep(1);
            continue;
        }
        if (err != vErrNone)
            break;
        if (c == static_cast<uint8_t>(expected[*count])) {
            Log::log(DEBUG_NXPSerial_E, " %02X", c);
            ++*count;
        } else {
            Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", c, static_cast<uint8_t>(expected[*count]));
        }
    }
    return err;
}

size_t NXPSerialClass::GetErrorIndex(size_t lineLength) const {
    // With echo on, the code is taken as the character just before the closing "\r\n", so "0\r\n"
    // (length 3) is checked at index 0; with echo off, or a line shorter than three bytes, index 0
    // is used.
    return (echo_ && lineLength > 2) ? lineLength - 3 : 0;
}

// Sends a command and judges the return-code line that answers it.
vErr NXPSerialClass::judged(const char* command, const char* failureFormat, int budget) {
    vErr err = SendCommand(command, 0);
    if (err != vErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", command,
                 vError_GetErrorText(err));
        return err;
    }
    char line[64];
    size_t n = 0;
    GetLine(line, sizeof line, &n, budget);
    // An empty line means the budget ran out with no answer, and is treated like a non-zero return
    // code.
    if (n == 0 || line[GetErrorIndex(n)] != '0') {
        Log::log(DEBUG_NXPSerial, failureFormat, GetErrorText(line));
        return vErrParam;
    }
    return vErrNone;
}

// A part synchronised by an earlier connection takes "?" as the start of a command
// line: it echoes it (when its echo is on) and says nothing else. End the line; a
// return code proves the loader is there, and the echo tells its echo setting.
bool NXPSerialClass::recogniseSynchronised(bool sawEcho) {
    // The bare line end makes the part answer with a return code, because "?" alone is not a valid
    // command.
    if (Send("\r\n", false) != vErrNone)
        return false;
    char line[64];
    // Up to three lines are read: an echo of "?" or of the line end can come before the return
    // code, and either one proves that echo is on.
    for (int i = 0; i < 3; ++i) {
        size_t n = 0;
        GetLine(line, sizeof line, &n, kReplyBudget);
        if (n == 0)
            return false;
        if (isReturnCodeLine(line)) {
            echo_ = sawEcho;
            Log::log(DEBUG_NXPSerial, "Boot loader already synchronised (echo %s)\n",
                     echo_ ? "on" : "off");
            return true;
        }
        if (line[0] == '?' || std::strcmp(line, "\r\n") == 0)
            sawEcho = true;
    }
    return false;
}

vErr NXPSerialClass::Sync() {
    char reply[64];
    size_t n = 0;
    Send("?", false);
    // Reads up to 14 bytes or up to "\r\n", after the wire time that 14 bytes need.
    vErr err = Response(reply, sizeof reply, &n, "Synchronized\r\n", 14);
    if (err != vErrNone) {
        // A silent part, or one that only echoed the "?": it may be synchronised already.
        bool echoed = n > 0 && reply[0] == '?';
        if ((n == 0 || echoed) && recogniseSynchronised(echoed))
            return vErrNone;
        Log::log(DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 vError_GetErrorText(err), reply);
        return err;
    }
    // A mismatched text is only logged; the handshake carries on, and the "OK" check below decides
    // the outcome.
    if (std::strncmp(reply, "Synchronized\r\n", 14) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", reply);

    Send("Synchronized\r\n", false);
    // Reads back the part's echo of "Synchronized\r\n". It stops at "\r\n" whatever the length
    // given.
    Response(reply, sizeof reply, &n, "Synchronized\r\n", 13);
    Response(reply, sizeof reply, &n, "OK\r\n", 4);
    bool ok = std::strncmp(reply, "OK", 2) == 0;
    if (!ok)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply,
                 "OK\r\n");

    char crystal[32];
    // The crystal is sent in kHz, rounded: 14.7456 MHz becomes 14746, so "14746\r\n" is written.
    std::snprintf(crystal, sizeof crystal, "%d\r\n",
                  static_cast<int>(CRYSTAL_DEFAULT * 1000 + 0.5f));
    Send(crystal, false);
    // A length of 6 stops the echo read at "14746\r". The '\n' left behind is skipped by the next
    // Response as a leading line end.
    Response(reply, sizeof reply, &n, crystal, 6);
    err = Response(reply, sizeof reply, &n, "OK\r\n", 4);
    // A missing "OK" after "Synchronized" fails the handshake with vErrIO even when the crystal
    // step answered.
    return ok ? err : vErrIO;
}

vErr NXPSerialClass::GetPartNumber(int64_t* number) {
    vErr err = SendCommand("J\r\n", 0);
    if (err != vErrNone)
        return err;
    char line[64];
    size_t n = 0;
    // The first line is the return code and is discarded; the second line holds the number, parsed
    // with base prefixes (0x for hex).
    GetLine(line, sizeof line, &n, kReplyBudget);
    GetLine(line, sizeof line, &n, kReplyBudget);
    *number = std::strtoll(line, nullptr, 0);
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n",
             static_cast<long long>(*number));
    return vErrNone;
}

vErr NXPSerialClass::GetBootLoaderVersion(int* first, int* second) {
    vErr err = SendCommand("K\r\n", 0);
    if (err != vErrNone)
        return err;
    char line[64];
    size_t n = 0;
    // The answer comes as three lines: the return code (discarded), then the major and minor
    // numbers.
    GetLine(line, sizeof line, &n, kReplyBudget);
    GetLine(line, sizeof line, &n, kReplyBudget);
    *first = static_cast<int>(std::strtol(line, nullptr, 0));
    GetLine(line, sizeof line, &n, kReplyBudget);
    *second = static_cast<int>(std::strtol(line, nullptr, 0));
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", *first, *second);
    return vErrNone;
}

vErr NXPSerialClass::GetDeviceID() {
    vErr err = SendCommand("N\r\n", 0);
    if (err != vErrNone)
        return err;
    char line[64];
    size_t n = 0;
    GetLine(line, sizeof line, &n, kReplyBudget);
    // Reads the return code line, then one line per word of deviceId_; an empty line, meaning the
    // budget ran out, stores 0.
    for (uint32_t& word : deviceId_) {
        GetLine(line, sizeof line, &n, kReplyBudget);
        word = n ? static_cast<uint32_t>(std::strtoul(line, nullptr, 0)) : 0;
    }
    return vErrNone;
}

vErr NXPSerialClass::SetEcho(bool on) {
    vErr err = judged(on ? "A 1\r\n" : "A 0\r\n");
    // echo_ changes only after the part accepts the command, so a refused change keeps the current
    // echo handling.
    if (err == vErrNone)
        echo_ = on;
    return err;
}

vErr NXPSerialClass::SetBaudRate(uint32_t rate) {
    char cmd[48];
    // Only the part's rate changes here; the local port and baudRate_ keep their old rate.
    std::snprintf(cmd, sizeof cmd, "B %u %d\r\n", rate, 1);
    return judged(cmd);
}

vErr NXPSerialClass::Unlock() {
    // The numeric code is sent as it stands.
    return judged("U 23130\r\n");
}

vErr NXPSerialClass::Prepare(int firstSector, int lastSector) {
    // A reversed range is refused before anything is sent.
    if (lastSector < firstSector)
        return vErrParam;
    char cmd[48];
    std::snprintf(cmd, sizeof cmd, "P %d %d\r\n", firstSector, lastSector);
    return judged(cmd);
}

vErr NXPSerialClass::Erase(int firstSector, int lastSector) {
    if (lastSector < firstSector)
        return vErrParam;
    char cmd[48];
    std::snprintf(cmd, sizeof cmd, "E %d %d\r\n", firstSector, lastSector);
    // The budget grows with the sector count: erasing sectors 0..15 allows 100 + 105 × 16 = 1780
    // units of silence before giving up.
    return judged(cmd, "Error response ==>[%s]\n",
                  kReplyBudget + kEraseWorstMsPerSector * (lastSector - firstSector + 1));
}

vErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data) {
    // Counts must be a positive multiple of 4, or nothing is sent.
    if (count == 0 || count % 4)
        return vErrParam;
    char cmd[48];
    std::snprintf(cmd, sizeof cmd, "W %u %u\r\n", address, count);
    vErr err = SendCommand(cmd, 0);
    if (err != vErrNone) {
        Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", cmd,
                 vError_GetErrorText(err));
        return err;
    }
    char line[128];
    size_t n = 0;
    GetLine(line, sizeof line, &n, kReplyBudget);
    if (n == 0 || line[GetErrorIndex(n)] != '0') {
        Log::log(DEBUG_NXPSerial_SR, "Write() Error response ==>[%s]\n", GetErrorText(line));
        return vErrParam;
    }

    // position is how far lines have been sent; confirmed is the end of the last block the part
    // acknowledged. A RESEND rewinds position to confirmed.
    uint32_t position = 0, confirmed = 0;
    int lines = 0, retries = MAX_READ_RETRY;
    while (position < count) {
        // Lines carry up to 45 bytes each, so 1024 bytes are sent as 20 lines (900 bytes), a
        // checksum, then 3 lines (45, 45, 34) and a final checksum.
        uint32_t take =
            count - position < MAX_BYTES_PER_LINE ? count - position : MAX_BYTES_PER_LINE;
        // 45 bytes encode to one length character plus 60 characters, plus the terminator: 62 of
        // the 128 bytes.
        char uu[128];
        uuencode(uu, data + position, take);
        // With echo on, each Send leaves its last echoed byte unread. The next Send's GetEcho
        // drops it as a mismatch, and GetLine skips the '\n' that comes before "OK".
        if ((err = Send(uu, echo_)) != vErrNone || (err = Send("\r\n", echo_)) != vErrNone)
            return err;
        position += take;
        if (++lines < LINES_PER_CHECKSUM && position < count)
            continue;

        // The checksum is the 32-bit wrapping byte sum of this block only, from confirmed to
        // position, and is sent in decimal.
        uint32_t check = sum(data + confirmed, position - confirmed);
        Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%d)\n", check, static_cast<int>(check));
        char text[32];
        std::snprintf(text, sizeof text, "%u\r\n", check);
        if ((err = Send(text, echo_)) != vErrNone)
            return err;
        uint64_t started = vTime_GetMSTicks();
        // The part may take a while to store and check the block, so this read gets the longer
        // checksum budget.
        GetLine(line, sizeof line, &n, kChecksumBudget);
        Log::log(DEBUG_NXPSerial, "Write() waited for checksum %d ms\n",
                 static_cast<int>(vTime_GetMSTicks() - started));
        lines = 0;
        if (std::strcmp(line, "OK\r\n") == 0) {
            confirmed = position;
            Log::log(DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(position), static_cast<int>(count), 100.0 * position / count);
        } else if (std::strcmp(line, "RESEND\r\n") == 0) {
            // retries is not reset on OK, so three RESENDs anywhere in the transfer end it with
            // vErrTimeout.
            if (--retries == 0) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return vErrTimeout;
            }
            position = confirmed;
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", line);
            return vErrIO;
        }
    }
    return vErrNone;
}

vErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* data) {
    if (count == 0 || count % 4)
        return vErrParam;
    char cmd[48];
    std::snprintf(cmd, sizeof cmd, "R %u %u\r\n", address, count);
    vErr err = judged(cmd);
    if (err != vErrNone)
        return err;

    uint32_t position = 0, confirmed = 0;
    int lines = 0, retries = MAX_READ_RETRY;
    char line[128];
    size_t n = 0;
    while (position < count) {
        // An empty line means the part went silent mid-transfer, and the read fails with
        // vErrNotReady.
        GetLine(line, sizeof line, &n, kReplyBudget);
        if (n == 0)
            return vErrNotReady;
        // Each line decodes straight into the caller's buffer. The capacity left keeps a line that
        // claims more bytes than remain from being stored at all.
        position += static_cast<uint32_t>(uudecode(data + position, count - position, line));
        if (++lines < LINES_PER_CHECKSUM && position < count)
            continue;

        // After twenty lines, or at the end of the data, the part sends its decimal checksum of
        // the block.
        GetLine(line, sizeof line, &n, kReplyBudget);
        uint32_t theirs = static_cast<uint32_t>(std::strtoul(line, nullptr, 10));
        lines = 0;
        if (theirs == sum(data + confirmed, position - confirmed)) {
            Send("OK\r\n", false);
            // A loader without echo goes straight on with the next lines.
            if (echo_) {
                char echo[8];
                // With more data to come, only "OK\r" of the echo is taken, and the next GetLine
                // skips the leftover '\n'; after the final block, all four bytes are taken.
                Response(echo, sizeof echo, &n, "OK\r\n", position < count ? 3 : 4);
            }
            confirmed = position;
            Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n",
                     static_cast<int>(position), static_cast<int>(count), 100.0 * position / count);
        } else {
            // As in Write, the three retries cover the whole read, not each block.
            if (--retries == 0)
                return vErrTimeout;
            if ((err = Send("RESEND\r\n", echo_)) != vErrNone)
                return err;
            // The part resends the whole block, so decoding restarts at the last confirmed byte.
            position = confirmed;
        }
    }
    return vErrNone;
}

vErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
    bool sizeOk = false;
    // The count must be exactly one of the listed sizes; CopyLength rounds a size up to one of
    // them.
    for (uint32_t s : kCopySizes)
        sizeOk = sizeOk || s == count;
    if (flashAddress % 256 || !sizeOk)
        return vErrParam;
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "C %u %u %u\r\n", flashAddress, ramAddress, count);
    // Allows 2 units per 256 bytes on top of the reply budget: a 4096-byte copy waits up to 100 +
    // 2 × 16 = 132 units.
    return judged(cmd, "Error response ==>[%s]\n",
                  kReplyBudget + kProgramWorstMsPer256 * static_cast<int>(count / 256));
}

vErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    char cmd[48];
    std::snprintf(cmd, sizeof cmd, "G %u T\r\n", address);
    // Nothing is read back; the part may leave the loader at once, so no return code is awaited.
    return SendCommand(cmd, 0);
}

const char* NXPSerialClass::GetErrorText(const char* reply) {
    // Parses the leading number of a return code line, so "7\r\n" maps to INVALID_SECTOR; a
    // negative, too large or non-numeric reply maps to the fallback text (non-numeric gives 0,
    // CMD_SUCCESS).
    long code = std::strtol(reply, nullptr, 0);
    if (code < 0 || code > MAX_ERROR)
        return ERROR_TEXT[MAX_ERROR];
    return ERROR_TEXT[code];
}

uint32_t NXPSerialClass::CopyLength(uint32_t n) {
    // Rounds up to the smallest allowed copy size: 300 gives 512, and 4096 stays 4096.
    for (uint32_t s : kCopySizes)
        if (n <= s)
            return s;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(n));
    // Above 4096 the length comes back unchanged, a size CopyToFlash will refuse.
    return n;
}

int NXPSerialClass::SectorFromAddress(uint32_t address) {
    // Example: 0x0FFFF falls in the 4 KiB run as sector 15, and 0x7FFFF is 16 + 0x6FFFF / 0x8000 =
    // 29. Anything from 0x80000 up gives kSectorBeyondFlash.
    for (const auto& r : NXP_LPC17XX_sectors)
        if (address >= r.start && address < r.start + r.size * static_cast<uint32_t>(r.count))
            return r.first + static_cast<int>((address - r.start) / r.size);
    return kSectorBeyondFlash;
}

uint32_t NXPSerialClass::sum(const uint8_t* data, size_t n) {
    // The sum wraps modulo 2^32, which is the width both ends compare.
    uint32_t total = 0;
    for (size_t i = 0; i < n; ++i)
        total += data[i];
    return total;
}

char NXPSerialClass::uuchar(uint32_t v) {
    // A zero six-bit value becomes 0x60 rather than a blank, so encoded lines carry no spaces.
    return v == 0 ? 0x60 : static_cast<char>(0x20 + (v & 0x3F));
}

// out needs room for 1 + 4 × ceil(n / 3) + 1 characters; n must stay below 64 for the length
// character to hold it, and the 45-byte lines give 'M'.
void NXPSerialClass::uuencode(char* out, const uint8_t* data, size_t n) {
    *out++ = uuchar(static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; i += 3) {
        // A short final group is padded with zero bytes, so every group still yields four
        // characters; the decoder stops at the length character's count.
        uint32_t v = static_cast<uint32_t>(data[i]) << 16 | (i + 1 < n ? data[i + 1] : 0) << 8 |
                     (i + 2 < n ? data[i + 2] : 0);
        for (int shift = 18; shift >= 0; shift -= 6)
            *out++ = uuchar((v >> shift) & 0x3F);
    }
    *out = '\0';
}

size_t NXPSerialClass::uudecode(uint8_t* out, size_t capacity, const char* line) {
    if (!line[0])
        return 0;
    // The length comes from the first character, so the 0x60 that uuchar writes for zero decodes
    // as 0 and an empty line stores nothing.
    size_t n = (static_cast<uint8_t>(line[0]) - 0x20) & 0x3F;
    if (n > capacity)
        return 0;
    size_t stored = 0;
    for (const char* p = line + 1; stored < n; p += 4) {
        // A group cut off by the string's end stops decoding instead of reading past the
        // terminator.
        if (!p[0] || !p[1] || !p[2] || !p[3]) {
            Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
            break;
        }
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k)
            v = (v << 6) | ((static_cast<uint8_t>(p[k]) - 0x20) & 0x3F);
        // Each four-character group gives up to three bytes, high byte first; the last group stops
        // once n bytes are stored.
        for (int shift = 16; shift >= 0 && stored < n; shift -= 8)
            out[stored++] = static_cast<uint8_t>(v >> shift);
    }
    return n;
}
