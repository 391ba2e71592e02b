/*
 * Parses a BIRD file, a 6-byte header (BE32 signature, BE16 version) followed by a zlib stream
 * whose inflated image holds a BE32 block count, the blocks (a type/flags byte, a BE32 length,
 * then the data) and a BE32 checksum. Load reads and size-checks the file, then LoadBytes inflates
 * it through DecompressData, indexes it with ScanBlocks, checks each block against MinimumLength
 * and reads the serial offsets. Every BirdBlock's data points into the owned `image`, so the
 * blocks are cleared before the image is replaced. ReplaceSerialNumber and DecodeFirmwareBlocks
 * patch that image in place, and the info accessors read 16-byte fields of the first info block.
 * The static Verify/LoadFailure helpers check a file or a buffer without keeping it.
 */
#include "store/BirdFile.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "Tandril2/common/vByteOrder.h"
#include "Tandril2/common/vError.h"
#include "Tandril2/common/vFile.h"
#include "base/Log.h"

namespace {

// Four signature bytes plus two version bytes; the compressed stream starts right after them.
constexpr unsigned kHeaderSize = 6;
// One byte of type and flags, then the BE32 data length.
constexpr unsigned kBlockHeaderSize = 5;
constexpr unsigned kInfoFieldSize = 16;
// Byte offsets of the four 16-byte text fields of an info block, so MinimumLength(BLOCK_INFO) is
// 64.
constexpr unsigned kInfoBuild = 0, kInfoVersion = 16, kInfoSerial = 32, kInfoModel = 48;
// The serial number is written as eight uppercase hex digits ("%08X").
constexpr unsigned kSerialTextDigits = 8;

// True when `count` bytes at absolute address `at` lie inside the image of a loader or
// firmware block; `index` is then their position in the block's data.
bool locate(const BirdBlock& block, uint32_t at, uint32_t count, uint32_t& index) {
    // Loader and firmware data start with a 4-byte load address; a shorter block has no image to
    // hold anything.
    if (block.length < 4)
        return false;
    uint64_t start = block.address;
    uint64_t end = start + (block.length - 4); // first address past the image
    // 64-bit arithmetic keeps `at + count` from wrapping near the top of the address space.
    if (at < start || uint64_t(at) + count > end)
        return false;
    // The +4 skips the address word. Example: address 0x08000000, length 0x104 gives a 0x100-byte
    // image; at 0x08000010, count 4 yields index 0x14.
    index = at - block.address + 4;
    return true;
}

const char* printable(const char* path) {
    return path ? path : "(null)";
}

// Why `path` cannot be opened for reading: the system's error `err`.
Failure openFailure(const char* path, int err) {
    // A zero errno becomes EIO, so the failure always carries some system error.
    return Failure::System(std::string("cannot open ") + printable(path), err != 0 ? err : EIO);
}

// What stat says against opening `path`: that it is missing or out of reach, or no
// regular file. None when it is a regular file.
Failure statFailure(const char* path) {
    // Runs stat itself, so the reason reflects the path's state now, not the earlier check's.
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0)
        return openFailure(path, path == nullptr ? ENOENT : errno);
    if (!S_ISREG(st.st_mode))
        return Failure(std::string(path) + " is not a regular file");
    return Failure();
}

// Largest file that can hold an image within the limit: a bigger one would only be
// read into memory to be refused.
const uint64_t kMaxFileSize = kHeaderSize + compressBound(BirdFile::kMaxImageSize);

// "bird" followed by two nonzero version bytes.
bool headerIsValid(const unsigned char* header) {
    return vByteOrder_GetBE32(header) == BirdFile::BIRD_FILE_SIGNATURE && header[4] != 0 &&
           header[5] != 0;
}

} // namespace

// Smallest data length each block type's layout needs; unknown types return 0, so any length
// passes for them.
uint32_t BirdFile::MinimumLength(uint8_t type) {
    switch (type) {
    case BLOCK_LOADER:
    case BLOCK_FIRMWARE:
    case BLOCK_START_ADDRESS:
        return 4;
    case BLOCK_SERIAL_OFFSETS:
        return 8;
    case BLOCK_INFO:
        return 4 * kInfoFieldSize;
    default:
        return 0;
    }
}

// A null path is kept as an empty string; any Load failure leaves the object unbuilt by throwing
// with the recorded reason.
BirdFile::BirdFile(const char* filePath) : path(filePath ? filePath : "") {
    if (!Load())
        throw FailureError("Failed to load bird data", failure);
}

BirdFile::BirdFile(BirdFile&& other) noexcept {
    *this = std::move(other);
}

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
    // Self-move would otherwise empty this object through the exchanges below.
    if (this == &other)
        return *this;
    // The image buffer itself changes owner, so the block views stay valid here.
    path = std::exchange(other.path, std::string());
    signature = std::exchange(other.signature, 0);
    version = std::exchange(other.version, 0);
    fileChecksum = std::exchange(other.fileChecksum, 0);
    blockCount = std::exchange(other.blockCount, 0);
    blocks = std::exchange(other.blocks, {});
    hasSerialOffsets = std::exchange(other.hasSerialOffsets, false);
    serialNumberOffset = std::exchange(other.serialNumberOffset, 0);
    descriptorOffset = std::exchange(other.descriptorOffset, 0);
    // Moving the heap buffer keeps its address, so the `data` pointers in the moved `blocks` still
    // aim at valid bytes.
    image = std::move(other.image);
    imageSize = std::exchange(other.imageSize, 0);
    failure = std::exchange(other.failure, Failure());
    return *this;
}

bool BirdFile::Load() {
    const char* name = path.c_str();
    // Cleared first so a reason from an earlier load cannot survive a successful one.
    failure = Failure();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", name);
    if (!vFile_Exists(name)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", name);
        failure = statFailure(name);
        return false;
    }
    // Opening a FIFO or a device would block or read without end.
    if (!IsRegularFile(name)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s is not a regular file\n", name);
        failure = statFailure(name);
        return false;
    }
    // Zeroed so openFailure sees only what vFile_Open set; a still-zero errno is reported as EIO.
    errno = 0;
    vFile file = vFile_Open(name, vFileModeRead);
    if (!file) {
        failure = openFailure(name, errno);
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", name);
        return false;
    }
    uint64_t size = 0;
    vErr err = vFile_GetSize(file, &size);
    if (err != vErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n",
                 static_cast<int>(err), name);
        failure = Failure::Format("cannot read %s: %s", name, vError_GetErrorText(err));
        vFile_Close(&file);
        return false;
    }
    // Checked before allocating, so an oversized file is refused without being read into memory.
    if (size > kMaxFileSize) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s is too large (%llu bytes) for a bird file\n",
                 name, static_cast<unsigned long long>(size));
        failure = Failure::Format("%s is too large for a BIRD file (%llu bytes)", name,
                                  static_cast<unsigned long long>(size));
        vFile_Close(&file);
        return false;
    }

    bool result = false;
    // At least one byte is allocated so an empty file still reaches LoadBytes, which reports it as
    // too short.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size ? size : 1]);
    size_t got = 0;
    if (!buffer) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", static_cast<int>(vErrMemory),
                 name);
        failure = Failure::System(std::string("cannot read ") + name, ENOMEM);
    } else if ((err = vFile_Read(file, buffer.get(), size, &got)) != vErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", static_cast<int>(err), name);
        failure = Failure::Format("cannot read %s: %s", name, vError_GetErrorText(err));
    } else if (got < size) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
                 name, got, static_cast<size_t>(size));
        failure = Failure::Format("cannot read %s: it ended after %zu of %zu bytes", name, got,
                                  static_cast<size_t>(size));
    } else {
        result = LoadBytes(buffer.get(), static_cast<size_t>(size));
        // LoadBytes reasons name no file, so the path is put in front of them here.
        if (!result && failure)
            failure = Failure(std::string(name) + ": " + failure.reason());
    }
    vFile_Close(&file);
    return result;
}

bool BirdFile::LoadBytes(const unsigned char* bytes, size_t size) {
    bool result = false;
    // Signature and version are recorded only, not checked here; a file of exactly kHeaderSize
    // bytes leaves them unset and then fails to inflate zero bytes.
    if (size > kHeaderSize) {
        signature = vByteOrder_GetBE32(bytes);
        version = vByteOrder_GetBE16(bytes + 4);
    }
    if (size < kHeaderSize) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s holds %zu bytes, fewer than a bird header\n",
                 path.c_str(), size);
        failure = Failure::Format("%zu bytes are too few for a BIRD file", size);
    } else if (DecompressData(bytes + kHeaderSize, size - kHeaderSize)) {
        // Blocks are indexed even when ScanBlocks reports a size or count mismatch; the length
        // check below still runs on what it found.
        ScanBlocks(image.get(), imageSize);
        result = true;
        // A block too short for its type's layout would send a truncated image to a
        // module or leave the serial number unwritten: the file is unusable.
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (blocks[i].length < MinimumLength(blocks[i].type)) {
                Log::log(DEBUG_BirdFile,
                         "BIRDFILE: Error - block %zu of type %02X holds %u bytes, fewer "
                         "than the %u of its layout\n",
                         i, blocks[i].type, blocks[i].length, MinimumLength(blocks[i].type));
                // Only the first short block's reason is kept in `failure`; later ones are logged
                // only.
                if (result)
                    failure = Failure::Format(
                        "block %zu of type %02X holds %u bytes, fewer than the %u of its layout", i,
                        blocks[i].type, blocks[i].length, MinimumLength(blocks[i].type));
                result = false;
            }
        }
    }
    // Only a serial-offsets block gives the offsets, so this is the one place to read them.
    if (!FindBlocks(BLOCK_SERIAL_OFFSETS).empty()) {
        hasSerialOffsets = true;
        FindSerialNumberOffsets();
    }
    return result;
}

bool BirdFile::DecompressData(const unsigned char* src, unsigned long len) {
    // Blocks point into the image being replaced.
    blocks.clear();
    blockCount = 0;
    imageSize = 0;
    image.reset();
    // The image grows from a guess as it inflates, so any compression ratio is taken,
    // up to one byte beyond the limit, which tells an image that is too large.
    constexpr uint64_t kCeiling = uint64_t(kMaxImageSize) + 1;
    constexpr uint64_t kFirstGuess = 64 * 1024;
    // Start with eight times the input, at least 64 KiB, never above the ceiling. Example: 20000
    // compressed bytes start with 160000; 1000 bytes start with 65536.
    uint64_t capacity = std::min(kCeiling, std::max(kFirstGuess, uint64_t(8) * len));
    int err = Z_BUF_ERROR;
    z_stream zs{};
    std::unique_ptr<unsigned char[]> buffer;
    // avail_in is a 32-bit uInt, so a longer input could not be handed to zlib in one piece.
    if (src && len <= UINT32_MAX && (err = inflateInit(&zs)) == Z_OK) {
        zs.next_in = const_cast<unsigned char*>(src);
        zs.avail_in = static_cast<uInt>(len);
        buffer.reset(new (std::nothrow) unsigned char[capacity]);
        while (buffer) {
            // Output resumes where the last pass stopped, since total_out counts everything
            // written so far.
            zs.next_out = buffer.get() + zs.total_out;
            zs.avail_out = static_cast<uInt>(capacity - zs.total_out);
            err = inflate(&zs, Z_NO_FLUSH);
            if (err == Z_STREAM_END || (err != Z_OK && err != Z_BUF_ERROR))
                break;
            // Neither an end nor an error, yet room left over: zlib ran out of input, so the
            // stream is truncated.
            if (zs.avail_out != 0) {
                err = Z_BUF_ERROR; // the data ended before the stream did
                break;
            }
            // The buffer already reached limit+1 bytes and the stream has not ended, so the image
            // exceeds kMaxImageSize; err stays as inflate left it.
            if (capacity == kCeiling)
                break; // one byte beyond the limit: too large
            const uint64_t grown = std::min(kCeiling, capacity * 2);
            std::unique_ptr<unsigned char[]> larger(new (std::nothrow) unsigned char[grown]);
            // On a failed allocation `larger` is null; moving it into `buffer` ends the loop and
            // err becomes Z_MEM_ERROR below.
            if (larger)
                std::memcpy(larger.get(), buffer.get(), zs.total_out);
            buffer = std::move(larger);
            capacity = grown;
        }
        if (!buffer)
            err = Z_MEM_ERROR;
        inflateEnd(&zs);
    }
    // A stream that ends exactly at the ceiling is one byte over the limit and falls through to
    // the size error.
    if (err == Z_STREAM_END && zs.total_out <= kMaxImageSize) {
        image = std::move(buffer);
        imageSize = static_cast<uint32_t>(zs.total_out);
        return true;
    }
    // Z_OK means inflation stopped only for lack of room, which at this point means the limit was
    // reached.
    if (err == Z_OK || err == Z_STREAM_END) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - the image is larger than %u bytes\n",
                 kMaxImageSize);
        failure = Failure::Format("the firmware image is larger than the %u MiB limit",
                                  kMaxImageSize >> 20);
    } else {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", err);
        failure = Failure::Format("the firmware image does not decompress (zlib error %d)", err);
    }
    return false;
}

bool BirdFile::ScanBlocks(const unsigned char* img, unsigned int size) {
    blocks.clear();
    blockCount = 0;
    fileChecksum = 0;
    if (!img || size < 4) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(size));
        return false;
    }
    // The claimed count is compared with the blocks actually found only after the walk.
    uint32_t claimed = vByteOrder_GetBE32(img);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(claimed));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    uint32_t pos = 4;
    int64_t remaining = int64_t(size) - 4;
    // The final four bytes belong to the checksum; more than four remaining also guarantees the
    // 5-byte block header can be read.
    while (remaining > 4) {
        BirdBlock block;
        block.type = img[pos] & BIRD_FILE_TYPE_MASK;
        block.flags = (img[pos] & BIRD_FILE_FLAG_MASK) >> 5;
        block.length = vByteOrder_GetBE32(img + pos + 1);
        // The checksum is not reserved here, so a block may swallow it; the remainder then goes
        // negative and the mismatch check below catches it.
        if (kBlockHeaderSize + uint64_t(block.length) > uint64_t(remaining)) {
            Log::log(DEBUG_BirdFile,
                     "BIRDFILE: Block at offset %u claims %u bytes, past the end of the image\n",
                     pos, block.length);
            break;
        }
        block.data = const_cast<unsigned char*>(img) + pos + kBlockHeaderSize;
        // Only loader and firmware blocks carry a load address; locate relies on it.
        if ((block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) && block.length >= 4)
            block.address = vByteOrder_GetBE32(block.data);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
                 static_cast<int>(block.length));
        // Fields are not NUL-terminated, hence the %16.16s width and precision when logging.
        if (block.type == BLOCK_INFO && block.length >= MinimumLength(BLOCK_INFO)) {
            for (unsigned field = 0; field < 4; ++field)
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                         reinterpret_cast<const char*>(block.data + field * kInfoFieldSize));
        }
        blocks.push_back(block);
        ++blockCount;
        pos += kBlockHeaderSize + block.length;
        remaining -= kBlockHeaderSize + int64_t(block.length);
    }

    // The checksum is read and stored, not compared with the content here.
    if (remaining >= 4) {
        fileChecksum = vByteOrder_GetBE32(img + pos);
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", fileChecksum);
    }
    // Counted even when missing, so an image without its checksum is a mismatch too.
    remaining -= 4;

    bool result = true;
    // Example: a 23-byte image with one 10-byte block leaves 19, then 4 after the block, then 0
    // after the checksum; any other total gives a nonzero rest.
    if (remaining != 0) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(remaining));
        result = false;
    }
    if (blockCount != claimed) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 static_cast<int>(blockCount), static_cast<int>(claimed));
        return false;
    }
    return result;
}

// Returns copies of the block records, but their `data` pointers still write into this object's
// image.
std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
    std::vector<BirdBlock> found;
    for (const BirdBlock& block : blocks)
        if (block.type == type)
            found.push_back(block);
    return found;
}

// Only the first serial-offsets block counts; a short one returns false and leaves both offsets as
// they were.
bool BirdFile::FindSerialNumberOffsets() {
    if (blockCount == 0)
        return false;
    for (const BirdBlock& block : blocks) {
        if (block.type != BLOCK_SERIAL_OFFSETS)
            continue;
        if (!block.data || block.length < MinimumLength(BLOCK_SERIAL_OFFSETS))
            return false;
        // The serial word's address comes first in the block, the descriptor text's address
        // second, both big-endian.
        serialNumberOffset = vByteOrder_GetBE32(block.data);
        descriptorOffset = vByteOrder_GetBE32(block.data + 4);
        Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
                 static_cast<int>(serialNumberOffset), static_cast<int>(descriptorOffset));
        return true;
    }
    return false;
}

// Every firmware block whose image covers a location is patched, so an address present in two
// blocks is written twice.
bool BirdFile::ReplaceSerialNumber(unsigned int serial) {
    char digits[kSerialTextDigits + 1];
    std::snprintf(digits, sizeof digits, "%08X", serial);
    bool wordWritten = false;
    bool textWritten = false;
    for (BirdBlock& block : blocks) {
        if (block.type != BLOCK_FIRMWARE)
            continue;
        uint32_t index = 0;
        // A zero offset means the file gives no such location; the word is stored little-endian in
        // the image.
        if (serialNumberOffset != 0 && locate(block, serialNumberOffset, 4, index)) {
            Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                     vByteOrder_GetLE32(block.data + index), serial);
            vByteOrder_PutLE32(block.data + index, serial);
            wordWritten = true;
        }
        // The USB string descriptor text is UTF-16LE: only the low bytes carry digits.
        if (descriptorOffset != 0 &&
            locate(block, descriptorOffset, 2 * kSerialTextDigits, index)) {
            // Example: serial 0x1A2B gives "00001A2B"; bytes index, index+2, ..., index+14 get
            // '0','0','0','0','1','A','2','B' and the bytes in between stay unchanged.
            for (unsigned i = 0; i < kSerialTextDigits; ++i)
                block.data[index + 2 * i] = static_cast<unsigned char>(digits[i]);
            textWritten = true;
        }
    }
    // A location outside every image would leave the module with a stranger's serial
    // number: that is a failure, not a success.
    bool complete =
        (serialNumberOffset == 0 || wordWritten) && (descriptorOffset == 0 || textWritten);
    if (!complete)
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Error - serial number location %08X / descriptor %08X lies outside "
                 "every firmware image\n",
                 serialNumberOffset, descriptorOffset);
    // With both offsets zero nothing is written, and that counts as failure too.
    return complete && (wordWritten || textWritten);
}

// Decodes in place, so a second call scrambles the image again instead of restoring it.
bool BirdFile::DecodeFirmwareBlocks(const unsigned int* key) {
    if (!key)
        return false;
    unsigned char stream[16];
    for (unsigned i = 0; i < 16; ++i)
        stream[i] = static_cast<unsigned char>(key[i / 4] >> (24 - 8 * (i % 4)));
    for (BirdBlock& block : blocks) {
        if (block.type != BLOCK_FIRMWARE || block.length < 4)
            continue;
        unsigned char prev = 0;
        // The 4-byte load address is left as is; only the image after it is decoded.
        unsigned char* bytes = block.data + 4;
        for (uint32_t i = 0; i < block.length - 4; ++i) {
            // Each byte is XORed with the stream byte at its position mod 16 and with the previous
            // decoded byte; byte 17 uses stream[1], and the chain restarts at 0 in each block.
            unsigned char plain = bytes[i] ^ stream[i % 16] ^ prev;
            bytes[i] = plain;
            prev = plain;
        }
    }
    return true;
}

// Only the first info block is consulted: if it is short, nullptr comes back even when a later
// info block would be complete.
const unsigned char* BirdFile::InfoField(unsigned offset) const {
    for (const BirdBlock& block : blocks)
        if (block.type == BLOCK_INFO)
            return block.data && block.length >= MinimumLength(BLOCK_INFO) ? block.data + offset
                                                                           : nullptr;
    return nullptr;
}

bool BirdFile::ValidateModel(const char* model) const {
    const unsigned char* field = InfoField(kInfoModel);
    if (!field || !model)
        return false;
    char name[kInfoFieldSize + 1] = {};
    std::memcpy(name, field, kInfoFieldSize);
    // Trailing spaces are padding; they are cut so they do not take part in the comparison.
    for (int i = kInfoFieldSize - 1; i >= 0 && name[i] == ' '; --i)
        name[i] = '\0';
    // Only the length of `model` is compared, and strncmp stops at the field's end.
    if (std::strncmp(name, model, std::strlen(model)) != 0)
        return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", name, model);
    return true;
}

unsigned int BirdFile::GetSerialNumber() const {
    const unsigned char* field = InfoField(kInfoSerial);
    if (!field)
        return 0;
    char text[kSerialTextDigits + 1] = {};
    // Only the first eight characters are read; strtoul stops at the first non-hex one, and text
    // with no hex digit at the start gives 0.
    std::memcpy(text, field, kSerialTextDigits);
    return static_cast<unsigned int>(std::strtoul(text, nullptr, 16));
}

bool BirdFile::ValidateSerialNumber(unsigned int serial) const {
    return serial == GetSerialNumber();
}

uint32_t BirdFile::GetBuild() const {
    const unsigned char* field = InfoField(kInfoBuild);
    if (!field)
        return 0;
    char text[kInfoFieldSize + 1] = {};
    std::memcpy(text, field, kInfoFieldSize);
    // A field that does not begin with a digit yields 0, the same value as a missing info block.
    if (text[0] < '0' || text[0] > '9')
        return 0;
    const unsigned long value = std::strtoul(text, nullptr, 10);
    // Decimal text up to 16 characters is read; a value above UINT32_MAX yields 0 rather than a
    // truncated number.
    return value > UINT32_MAX ? 0 : static_cast<uint32_t>(value);
}

std::string BirdFile::GetModel() const {
    const unsigned char* field = InfoField(kInfoModel);
    if (!field)
        return std::string();
    std::string name(reinterpret_cast<const char*>(field), kInfoFieldSize);
    // The field is cut at its first NUL, then its trailing spaces are removed.
    name.resize(std::strlen(name.c_str()));
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    return name;
}

std::string BirdFile::GetVersion() const {
    const unsigned char* field = InfoField(kInfoVersion);
    if (!field)
        return std::string();
    char text[kInfoFieldSize];
    std::memcpy(text, field, kInfoFieldSize);
    // Only the first 15 bytes are used, and every space ends the text: "1.2 beta" gives "1.2".
    text[kInfoFieldSize - 1] = '\0';
    for (char& c : text)
        if (c == ' ')
            c = '\0';
    return std::string(text);
}

// Checks the header alone; the compressed content is not read, so a file that passes can still
// fail to load.
bool BirdFile::VerifyFile(const char* filePath, Failure* why) {
    struct stat st;
    // A FIFO or device is refused before opening, since opening it could block.
    if (filePath && stat(filePath, &st) == 0 && !S_ISREG(st.st_mode)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s is not a regular file\n", filePath);
        return statFailure(filePath).into(why);
    }
    errno = 0;
    vFile file = vFile_Open(filePath, vFileModeRead);
    if (!file) {
        const int err = errno;
        // stat explains a missing or unreachable file; when stat finds a regular file, the error
        // from opening is reported.
        Failure cannot = statFailure(filePath);
        if (!cannot)
            cannot = openFailure(filePath, err);
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n",
                 printable(filePath));
        return cannot.into(why);
    }
    unsigned char header[kHeaderSize];
    size_t got = 0;
    bool ok = vFile_Read(file, header, sizeof header, &got) == vErrNone && got == sizeof header &&
              headerIsValid(header);
    vFile_Close(&file);
    if (!ok)
        return Failure(std::string(filePath) + " is not a BIRD file").into(why);
    return true;
}

bool BirdFile::VerifyBytes(const unsigned char* bytes, size_t size) {
    // The cheap header check comes first; only a plausible header pays for the full trial load.
    if (!bytes || size < kHeaderSize || !headerIsValid(bytes)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %zu bytes without a bird header\n", size);
        return false;
    }
    return !LoadFailure(bytes, size);
}

Failure BirdFile::LoadFailure(const unsigned char* bytes, size_t size) {
    // A throwaway object loads the bytes, so the caller's BirdFile and its image are never
    // touched.
    BirdFile candidate;
    if (candidate.LoadBytes(bytes, size))
        return Failure();
    // Falls back to a generic reason so a failed load never returns an empty Failure, which means
    // success.
    return candidate.failure ? candidate.failure : Failure("the file does not load");
}

bool BirdFile::IsRegularFile(const char* filePath) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts as one.
    return stat(filePath, &st) == 0 && S_ISREG(st.st_mode);
}
