#include "ModuleJob.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "Plan.h"
#include "Tandril2/common/vDefs.h"
#include "Tandril2/objects/Module.h"
#include "Tandril2/objects/SystemClass.h"
#include "server_client/UpdateServerRequest.h"
#include "store/BirdFile.h"
#include "updater/Updater.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/UpdaterSupport.h"

using Vornic::Tandril::Module;
using Vornic::Tandril::SystemClass;

namespace tandril::fleet {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Module address every directly attached module answers on before it is asked its own.
constexpr uint8_t kDirectAddress = 2;
// After a reboot the module is asked again this often, at the place it was found, until
// it answers as it should. A module that is away refuses at once, so a poll is cheap.
constexpr auto kVerifyPoll = std::chrono::milliseconds(150);
// A module behind a router may still answer from its old firmware for a moment after
// the reboot request; a wrong build counts only once it has lasted this long.
constexpr auto kWrongBuildSettle = std::chrono::seconds(3);
// A module still unanswered this long after its reboot is searched for by serial number
// on every transport (in case it came back on another one than it left), and again
// this often: a TCP/IP search for a module that is away lasts its full discovery round
// (2 s), which would hold up the verify of a module that is merely still rebooting.
constexpr auto kSearchAfter = std::chrono::seconds(6);

// The library's messages and progress, turned into the fleet's events; the last error
// line is kept as the reason of a failure.
class JobDisplay final : public UpdaterDisplayInterface {
public:
    JobDisplay(const FleetModule& module, JobListener& listener)
        : module_(module), listener_(listener) {}

    // The firmware blocks begin; their lengths turn each block's fraction into bytes.
    void startFirmware(const BirdFile& bird) {
        lengths_.clear();
        for (const BirdBlock& block : bird.FindBlocks(BirdFile::BLOCK_FIRMWARE))
            lengths_.push_back(block.length);
        total_ = 0;
        for (uint32_t length : lengths_)
            total_ += length;
        inFirmware_ = true;
    }
    uint64_t firmwareBytes() const { return total_; }
    std::string lastError() const { return lastError_; }

    void display_progress(bool show) override {
        // Each firmware block starts its own progress; a block that reached its end was
        // sent, so the next start is the next block (a retry starts the same one again).
        if (!show || !inFirmware_)
            return;
        if (fraction_ >= 1.0 && block_ + 1 < lengths_.size()) {
            before_ += lengths_[block_];
            ++block_;
        }
        fraction_ = 0.0;
    }
    void update_progress(double fraction, const char*) override {
        if (!inFirmware_ || lengths_.empty())
            return;
        fraction_ = std::clamp(fraction, 0.0, 1.0);
        const uint64_t done = std::min<uint64_t>(
            total_, before_ + static_cast<uint64_t>(fraction_ * lengths_[block_]));
        if (done <= reported_)
            return;
        reported_ = done;
        listener_.progress(module_, Phase::Firmware, done, total_);
    }
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char* text) override { lastError_ = text; }

private:
    const FleetModule& module_;
    JobListener& listener_;
    std::vector<uint32_t> lengths_;
    uint64_t total_ = 0;
    bool inFirmware_ = false;
    size_t block_ = 0;
    uint64_t before_ = 0;
    double fraction_ = 0.0;
    uint64_t reported_ = 0;
    std::string lastError_;
};

// What the module says about itself on a link.
struct ReadBack {
    uint32_t serial = 0;
    uint8_t model = 0;
    uint32_t build = 0;
    uint32_t version = 0;
};

// Connects to the module the way the listing reached it (directly, or through its
// router's link); with `search`, a direct module is also looked for by serial number
// on USB and on TCP/IP.
vErr connectModule(const FleetModule& module, std::unique_ptr<Module>& target,
                   UpdaterDisplayInterface& display, bool search) {
    if (!module.behindRouter()) {
        target = std::make_unique<Module>(kDirectAddress, 0);
        vErr err = _disableEther(*target, display);
        if (err == vErrNone)
            err = target->connectFromSpec(&module.spec);
        for (uint32_t type : {uint32_t(USB), uint32_t(TCPIP)}) {
            if (err == vErrNone || !search)
                break;
            target = std::make_unique<Module>(kDirectAddress, 0);
            err = _disableEther(*target, display);
            if (err == vErrNone)
                err = target->connect(type, module.serial);
        }
        return err;
    }
    target = std::make_unique<Module>(module.networkAddress, false, 0);
    Module router(kDirectAddress, 0);
    vErr err = _disableEther(*target, display);
    if (err == vErrNone)
        err = _disableEther(router, display);
    if (err == vErrNone)
        err = router.connectFromSpec(&module.spec);
    // The target keeps the router's link open for as long as it uses it.
    if (err == vErrNone)
        err = target->connectThroughLinkModule(&router);
    return err;
}

vErr readModule(Module& module, ReadBack& read) {
    SystemClass system;
    system.init(&module, 0);
    vErr err = system.getSerialNumber(&read.serial);
    if (err == vErrNone)
        err = system.getModel(&read.model);
    if (err == vErrNone)
        err = module.getBuild(&read.build);
    if (err == vErrNone)
        err = system.getVersion(&read.version);
    return err;
}

// Why `bird` has nothing a module could be updated with, or null: the loader would
// start, nothing would be sent and the module would reboot as if updated.
const char* nothingToTransfer(const BirdFile& bird) {
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    if (blocks.empty())
        return "the file holds no firmware block";
    for (const BirdBlock& block : blocks)
        if (block.length <= 4) // a firmware block's data begins with its load address
            return "the file holds an empty firmware image";
    return nullptr;
}

// Waits (bounded) until the module answers again after its reboot and reads what it
// runs. Returns as soon as it runs the file's build and version; one that keeps
// answering with another build is given kWrongBuildSettle to change its mind.
Comeback awaitComeback(const FleetModule& module, uint32_t fileBuild,
                       const std::string& fileVersion, unsigned seconds,
                       UpdaterDisplayInterface& display, JobListener& listener) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
    Comeback last;
    std::optional<SteadyClock::time_point> firstWrong;
    auto nextSearch = SteadyClock::now() + kSearchAfter;
    while (SteadyClock::now() < deadline) {
        std::unique_ptr<Module> target;
        ReadBack read;
        const bool search = SteadyClock::now() >= nextSearch;
        if (connectModule(module, target, display, search) == vErrNone &&
            readModule(*target, read) == vErrNone && read.serial == module.serial) {
            if (!last.answered)
                listener.phase(module, Phase::Verify, 0);
            nextSearch = SteadyClock::time_point::max(); // found where it was
            last = {true, read.build, versionText(read.version)};
            if (verifyProblem(last, fileBuild, fileVersion, module.build, seconds).empty())
                return last;
            const auto now = SteadyClock::now();
            if (!firstWrong)
                firstWrong = now;
            else if (now - *firstWrong >= kWrongBuildSettle)
                return last;
        }
        target.reset();
        if (search)
            nextSearch = SteadyClock::now() + kSearchAfter;
        std::this_thread::sleep_for(kVerifyPoll);
    }
    return last;
}

// One download slot, held for a scope.
class SlotHold {
public:
    explicit SlotHold(std::counting_semaphore<>& slots) : slots_(slots) { slots_.acquire(); }
    ~SlotHold() { slots_.release(); }
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;

private:
    std::counting_semaphore<>& slots_;
};

std::string withDetail(std::string reason, const std::string& detail) {
    if (!detail.empty())
        reason += " (" + detail + ")";
    return reason;
}

} // namespace

Outcome updateModule(const FleetModule& listed, const JobSettings& settings,
                     JobListener& listener) {
    const auto started = SteadyClock::now();
    Outcome out;
    out.module = listed;
    const FleetModule& module = out.module;
    auto end = [&](Result result, std::string reason, int code = 0) {
        out.result = result;
        out.reason = std::move(reason);
        out.code = code;
        out.seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
        return out;
    };
    auto fail = [&](std::string reason, int code = 0) {
        return end(Result::Failed, std::move(reason), code);
    };

    JobDisplay display(module, listener);
    Updater updater(settings.serverUrl.c_str(), settings.storeRoot.c_str(), display);
    // As `updater` does by default: firmware goes as UEI byte transfers (pooled where the
    // module takes that) when the module offers them, a few large requests instead of
    // thousands of packets; a module without them gets plain packets.
    updater.Set_UEIBytes_Load(true);

    // The build the module must run afterwards.
    uint32_t target = settings.build;
    BirdFile bird;
    if (!settings.file.empty()) {
        try {
            bird = updater.load_bird("Updating", settings.file, module.serial, 0, false);
        } catch (const std::exception& e) {
            return fail(withDetail("file " + settings.file + ": " + e.what(), display.lastError()));
        }
        target = bird.GetBuild();
        if (target == 0)
            return fail("file " + settings.file + " names no build number");
    } else if (target == 0) {
        std::string buildText, firmwareName;
        if (!UpdateServerRequest::QueryBuild(module.serial, buildText, firmwareName,
                                             settings.serverUrl.c_str()) ||
            !ParseBuildNumber(buildText, target) || target == 0)
            return fail("update server: no build listed for this module");
    }
    out.targetBuild = target;
    switch (decide(module.build, target, settings.allowDowngrade)) {
    case Decision::UpToDate:
        out.buildAfter = module.build;
        out.versionAfter = module.version;
        return end(Result::UpToDate, "up to date");
    case Decision::Downgrade:
        return fail("downgrade refused: runs build " + std::to_string(module.build) + ", target " +
                    std::to_string(target) + " (--allow-downgrade)");
    case Decision::Update:
        break;
    }

    if (settings.file.empty()) {
        try {
            bird = updater.load_bird("Updating", "", module.serial, target, false);
        } catch (const std::exception&) {
            // Not in the store yet: fetched (a few at a time) and read again below.
            listener.phase(module, Phase::Download, 0);
            uint32_t stored = 0;
            {
                SlotHold slot(*settings.downloadSlots);
                stored =
                    updater.Download_Firmware(module.serial, std::to_string(target), false, false);
            }
            if (stored != target)
                return fail(withDetail("download of build " + std::to_string(target) + " failed",
                                       display.lastError()));
            try {
                bird = updater.load_bird("Updating", "", module.serial, target, false);
            } catch (const std::exception& e) {
                return fail("stored build " + std::to_string(target) + ": " + e.what());
            }
        }
    }
    if (const char* reason = nothingToTransfer(bird))
        return fail(reason);
    const bool generic = bird.hasSerialOffsets;
    if (generic && !bird.ReplaceSerialNumber(module.serial))
        return fail("the serial number cannot be written into the file's image");
    const uint32_t fileBuild = bird.GetBuild() != 0 ? bird.GetBuild() : target;
    const std::string fileVersion = bird.GetVersion();

    listener.phase(module, Phase::Connect, 0);
    std::unique_ptr<Module> link;
    vErr err = connectModule(module, link, display, false);
    if (err != vErrNone)
        return fail(std::string("connect: ") + vError_GetErrorText(err), err);
    // Identity, read on the link that will carry the update, right before the loader.
    ReadBack read;
    err = readModule(*link, read);
    if (err != vErrNone)
        return fail(std::string("identity could not be read: ") + vError_GetErrorText(err), err);
    const std::string readModel = vDefs_GetModelName(read.model);
    Identity identity;
    identity.expectedSerial = module.serial;
    identity.expectedModel = module.modelName;
    identity.fileGeneric = generic;
    identity.fileSerial = bird.GetSerialNumber();
    identity.fileModelMatches = bird.ValidateModel(readModel.c_str());
    identity.readSerial = read.serial;
    identity.readModel = readModel;
    if (std::string problem = identityProblem(identity); !problem.empty())
        return fail(problem);
    // What it runs now, read fresh: another run may have updated it since the listing.
    out.module.build = read.build;
    out.module.version = versionText(read.version);
    switch (decide(read.build, target, settings.allowDowngrade)) {
    case Decision::UpToDate:
        out.buildAfter = read.build;
        out.versionAfter = out.module.version;
        return end(Result::UpToDate, "up to date");
    case Decision::Downgrade:
        return fail("downgrade refused: runs build " + std::to_string(read.build) + ", target " +
                    std::to_string(target) + " (--allow-downgrade)");
    case Decision::Update:
        break;
    }

    err = updater.Transfer_Connected(
        *link, bird, module.serial, module.behindRouter(), [&](Updater::TransferStep step) {
            if (step == Updater::TransferStep::Loader) {
                listener.phase(module, Phase::Loader, 0);
            } else {
                display.startFirmware(bird);
                listener.phase(module, Phase::Firmware, display.firmwareBytes());
            }
        });
    link.reset();
    if (err != vErrNone)
        return fail(
            withDetail(std::string("transfer: ") + vError_GetErrorText(err), display.lastError()),
            err);

    listener.phase(module, Phase::Reboot, 0);
    const Comeback back =
        awaitComeback(module, fileBuild, fileVersion, settings.verifySeconds, display, listener);
    out.buildAfter = back.build;
    out.versionAfter = back.version;
    if (std::string problem =
            verifyProblem(back, fileBuild, fileVersion, module.build, settings.verifySeconds);
        !problem.empty())
        return fail(problem);
    return end(Result::Updated, "");
}

} // namespace tandril::fleet
