/*
 * Turns command-line boot ROM specs into a plan, supplies the USB help text, and starts every
 * planned module and ROM on one shared virtual bus. UsbSimulation owns the bus and the devices on
 * it. start builds them in plan order, and the destructor tears them down ROMs first and bus last.
 * describe reports where a host finds each device.
 */
#include "UsbSim.h"

#include <cerrno>
#include <cstdlib>

namespace tandril::sim::usb {

bool addUsbImxRom(UsbPlan& plan, const std::string& spec, std::string& error) {
    UsbImxRomOptions options;
    std::string loaderSpec;
    size_t start = 0;
    // Splits at commas; the `<=` lets an empty spec or a trailing comma yield an empty item, which
    // is skipped. For "uid=1A2B,loader=0,k=v" this sets uniqueId to 0x1A2B, turns the loader off
    // and leaves loaderSpec as "k=v".
    while (start <= spec.size()) {
        const size_t comma = spec.find(',', start);
        const std::string item =
            spec.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char* end = nullptr;
        if (item.rfind("uid=", 0) == 0) {
            errno = 0;
            options.rom.uniqueId = std::strtoull(item.c_str() + 4, &end, 16);
            // A size of 4 means nothing follows "uid=". A leftover character, or ERANGE from
            // strtoull, also rejects the item.
            if (item.size() == 4 || *end != '\0' || errno != 0) {
                error = "bad value in \"" + item + "\"";
                return false;
            }
        } else if (item.rfind("drop-gap-ms=", 0) == 0) {
            errno = 0;
            const unsigned long ms = std::strtoul(item.c_str() + 12, &end, 10);
            // Same checks as for uid, but in decimal and with a ceiling of 60000 ms.
            if (item.size() == 12 || *end != '\0' || errno != 0 || ms > 60000) {
                error = "bad value in \"" + item + "\"";
                return false;
            }
            options.rom.dropPartialFrameAfterMs = static_cast<unsigned>(ms);
        } else if (item == "loader=0" || item == "loader=1") {
            options.loaderAppears = item.back() == '1';
        } else if (item == "uart=0" || item == "uart=1") {
            options.uart = item.back() == '1';
        } else if (!item.empty()) {
            loaderSpec += (loaderSpec.empty() ? "" : ",") + item;
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    // The loader is parsed and validated even with loader=0, and the ROM joins the plan only if
    // both steps pass.
    if (!applyModuleSpec(loaderSpec, options.loader, error) ||
        !validateConfig(options.loader, error))
        return false;
    plan.roms.push_back(options);
    return true;
}

const char* usbSpecHelp() {
    return "USB (a virtual USB bus, visible to a COMMAND given after --):\n"
           "  --usb SPEC          a module on USB (module keys below; count=N as for --tcp)\n"
           "  --imx-usb SPEC      an i.MX boot ROM on USB HID 1FC9:0130; uid=HEX sets its unique "
           "ID,\n"
           "                      loader=0 keeps the RAM loader (a module 0xDEADDEAD on USB after\n"
           "                      the jump) away; uart=1 puts the ROM on a pseudo-terminal (its\n"
           "                      module's UART) while the loader still comes on USB; "
           "drop-gap-ms=N\n"
           "                      drops a partial UART command after N ms of silence (the real "
           "ROM's\n"
           "                      behaviour here is not documented; 0, the default, keeps it); "
           "other\n"
           "                      keys describe that loader as a module\n";
}

std::unique_ptr<UsbSimulation> UsbSimulation::start(const UsbPlan& plan, std::string& error) {
    std::unique_ptr<UsbSimulation> sim(new UsbSimulation);
    try {
        sim->bus_ = std::make_unique<VirtualUsbBus>();
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
    for (const auto& config : plan.modules) {
        // Each create sets error on failure; returning then lets the unique_ptr destroy whatever
        // was already plugged.
        auto module = UsbModule::create(*sim->bus_, config, error);
        if (!module)
            return nullptr;
        sim->modules_.push_back(std::move(module));
    }
    for (const auto& options : plan.roms) {
        auto rom = UsbImxRom::create(*sim->bus_, options, error);
        if (!rom)
            return nullptr;
        sim->roms_.push_back(std::move(rom));
    }
    return sim;
}

UsbSimulation::~UsbSimulation() {
    // ROMs go first because their loaders and timer tasks use the bus. The bus goes last because
    // every device holds a reference to it.
    roms_.clear();
    modules_.clear();
    bus_.reset();
}

std::vector<std::string> UsbSimulation::describe() {
    std::vector<std::string> lines;
    char line[96];
    for (auto& m : modules_) {
        snprintf(line, sizeof(line), "usb %s /dev/bus/usb/001/%03d",
                 m->device().spec().serial.c_str(), m->device().deviceNumber());
        lines.push_back(line);
    }
    for (auto& r : roms_) {
        // A UART ROM is listed by its pseudo-terminal path instead of a USB node.
        if (!r->serialPath().empty()) {
            lines.push_back("imx-uart " + r->serialPath());
            continue;
        }
        snprintf(line, sizeof(line), "imx-usb %04X:%04X /dev/bus/usb/001/%03d", kImxRomVendor,
                 kImxRomProduct, r->device().deviceNumber());
        lines.push_back(line);
    }
    return lines;
}

} // namespace tandril::sim::usb
