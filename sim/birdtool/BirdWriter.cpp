/*
 * Builds the container image the sim tools read: a word with the block count, then blocks each
 * headed by a type-and-flags byte and a big-endian length, then a CRC-32 of everything before it.
 * packFile prefixes a 4-byte signature and a 2-byte version and deflates the image with zlib.
 * BirdWriter collects blocks through raw, which every typed builder calls. scramble and
 * claimedCount only set state that image() applies when it serializes, so they can be called
 * before or after adding blocks. Helpers for scrambling, repeatable pattern bytes and whole-file
 * reads and writes sit alongside.
 */
#include "birdtool/BirdWriter.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tandril::birdtool {

namespace {

// Every info field takes exactly this many bytes.
constexpr size_t kInfoField = 16;

void appendField(Bytes& out, const std::string& text, const char* what) {
    if (text.size() > kInfoField)
        throw std::invalid_argument(std::string(what) + " \"" + text + "\" is longer than " +
                                    std::to_string(kInfoField) + " characters");
    out.insert(out.end(), text.begin(), text.end());
    // Pads with spaces to the fixed width: "1.2" becomes those 3 bytes followed by 13 spaces.
    out.insert(out.end(), kInfoField - text.size(), ' ');
}

Bytes addressed(uint32_t address, const Bytes& image) {
    Bytes data;
    data.reserve(4 + image.size());
    // The load address comes first, most significant byte first, ahead of the image bytes.
    putWord(data, address);
    data.insert(data.end(), image.begin(), image.end());
    return data;
}

} // namespace

void putWord(Bytes& out, uint32_t value) {
    // Most significant byte first: 0x12345678 appends 12 34 56 78.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

std::string serialText(uint32_t serial) {
    char text[9];
    // Eight upper-case hex digits, zero-padded: 0x1A gives "0000001A".
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

BirdWriter& BirdWriter::raw(uint8_t type, const Bytes& data, uint8_t flags) {
    // Type and flags share one header byte in image(), 5 bits and 3 bits, so larger values would
    // spill into each other.
    if (type > 31)
        throw std::invalid_argument("block type " + std::to_string(type) + " is above 31");
    if (flags > 7)
        throw std::invalid_argument("block flags " + std::to_string(flags) + " are above 7");
    // The data are stored as given; scrambling happens only when image() serializes.
    blocks_.push_back(Block{type, flags, data});
    return *this;
}

BirdWriter& BirdWriter::loader(uint32_t address, const Bytes& image, uint8_t flags) {
    return raw(kLoader, addressed(address, image), flags);
}

BirdWriter& BirdWriter::firmware(uint32_t address, const Bytes& image, uint8_t flags) {
    return raw(kFirmware, addressed(address, image), flags);
}

BirdWriter& BirdWriter::info(const std::string& build, const std::string& version,
                             const std::string& serial, const std::string& model) {
    Bytes data;
    // The four fields go in this order, each padded to 16 bytes, for 64 bytes of data.
    appendField(data, build, "build");
    appendField(data, version, "version");
    appendField(data, serial, "serial number");
    appendField(data, model, "model");
    return raw(kInfo, data);
}

BirdWriter& BirdWriter::serialOffsets(uint32_t serialWord, uint32_t descriptorText) {
    Bytes data;
    putWord(data, serialWord);
    putWord(data, descriptorText);
    return raw(kSerialOffsets, data);
}

BirdWriter& BirdWriter::startAddress(uint32_t address) {
    Bytes data;
    putWord(data, address);
    return raw(kStartAddress, data);
}

BirdWriter& BirdWriter::scramble(const Fingerprint& key) {
    scrambled_ = true;
    key_ = key;
    return *this;
}

BirdWriter& BirdWriter::claimedCount(uint32_t count) {
    countGiven_ = true;
    count_ = count;
    return *this;
}

Bytes BirdWriter::image() const {
    Bytes out;
    // A claimed count, when set, replaces the real number of blocks, so this word can disagree
    // with the blocks that follow.
    putWord(out, countGiven_ ? count_ : static_cast<uint32_t>(blocks_.size()));
    for (const Block& block : blocks_) {
        // Type sits in the low 5 bits and flags in the top 3: type 3 with flags 2 gives 0x43.
        out.push_back(static_cast<uint8_t>(block.type | (block.flags << 5)));
        putWord(out, static_cast<uint32_t>(block.data.size()));
        // Firmware blocks of 4 bytes or fewer hold no image past the address and are written
        // unchanged.
        if (scrambled_ && block.type == kFirmware && block.data.size() > 4) {
            // The address stays readable; only the image bytes after it are scrambled.
            out.insert(out.end(), block.data.begin(), block.data.begin() + 4);
            Bytes scrambled = scrambleImage(Bytes(block.data.begin() + 4, block.data.end()), key_);
            out.insert(out.end(), scrambled.begin(), scrambled.end());
        } else {
            out.insert(out.end(), block.data.begin(), block.data.end());
        }
    }
    // The checksum covers the count word and every header and data byte exactly as written,
    // scrambled bytes included, and is appended big-endian.
    putWord(out, static_cast<uint32_t>(crc32(0L, out.data(), static_cast<uInt>(out.size()))));
    return out;
}

Bytes BirdWriter::file(uint16_t version, int level) const {
    return packFile(image(), version, level);
}

Bytes packFile(const Bytes& image, uint16_t version, int level, const std::string& signature) {
    if (signature.size() != 4)
        throw std::invalid_argument("a signature is 4 bytes");
    Bytes out(signature.begin(), signature.end());
    out.push_back(static_cast<uint8_t>(version >> 8));
    out.push_back(static_cast<uint8_t>(version));
    // compressBound gives the largest output deflate can produce for this input; compress2 then
    // lowers packedSize to the bytes it actually wrote, and only those are copied out.
    uLongf packedSize = compressBound(static_cast<uLong>(image.size()));
    Bytes packed(packedSize);
    int err = compress2(packed.data(), &packedSize, image.data(), static_cast<uLong>(image.size()),
                        level);
    if (err != Z_OK)
        throw std::runtime_error("zlib could not compress the image (" + std::to_string(err) + ")");
    out.insert(out.end(), packed.begin(), packed.begin() + packedSize);
    return out;
}

Bytes scrambleImage(const Bytes& plain, const Fingerprint& key) {
    uint8_t stream[16];
    // Expands key[0] to key[3] into 16 bytes, each word most significant byte first.
    for (size_t i = 0; i < 16; ++i)
        stream[i] = static_cast<uint8_t>(key[i / 4] >> (24 - 8 * (i % 4)));
    Bytes out(plain.size());
    uint8_t prev = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        // Each byte is also mixed with the previous plain byte, zero for the first, so undoing it
        // needs the byte recovered just before; the output has the input's length.
        out[i] = plain[i] ^ stream[i % 16] ^ prev;
        prev = plain[i];
    }
    return out;
}

Bytes patternBytes(size_t count, uint32_t seed) {
    // xorshift32: cheap, repeatable, and poor material for deflate.
    uint32_t state = seed ? seed : 0x9E3779B9u;
    Bytes out(count);
    for (auto& byte : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Only the top byte of each new state is kept.
        byte = static_cast<uint8_t>(state >> 24);
    }
    return out;
}

void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Each step runs only while the stream is still good; the final test catches a failed open,
    // write or close alike.
    if (out)
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    if (out)
        out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    // Reads to the end of the file; an empty file gives an empty vector.
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // bad() signals a read error; reaching the end of the file alone does not set it.
    if (in.bad())
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    return bytes;
}

} // namespace tandril::birdtool
