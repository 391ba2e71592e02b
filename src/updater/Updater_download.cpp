// Firmware from the update server into the store, and the build listings.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "Tandril2/common/vError.h"
#include "base/Log.h"
#include "server_client/UpdateServerRequest.h"
#include "store/BirdFile.h"
#include "store/UpdaterStore.h"
#include "updater/Updater.h"
#include "updater/UpdaterSupport.h"

namespace {

using Level = UpdaterDisplayInterface::Level;
constexpr Level kInfo = UpdaterDisplayInterface::LEVEL_INFO;
constexpr Level kError = UpdaterDisplayInterface::LEVEL_ERROR;

// The spinner turns once per slice while the request runs.
constexpr auto kSpinnerSlice = std::chrono::milliseconds(100);

// Whether the server answers at all; tells the user when it does not.
bool ServerAnswers(UpdaterDisplayInterface& display, const std::string& url) {
    // The ping fills why when it fails, so the user sees the one-line message first and then the
    // reason the request gave.
    Failure why;
    if (UpdateServerRequest::ping(url.c_str(), &why))
        return true;
    display.message(kError, "Server request failed for %s", url.c_str());
    display.reason(why);
    return false;
}

// Paired with a unique_ptr in Download_Firmware so the buffer from base64_decode is released with
// std::free on every return path.
struct FreeDeleter {
    void operator()(unsigned char* bytes) const { std::free(bytes); }
};

// Runs GetBuild on a worker thread and turns the spinner, with the bytes received so
// far, on the calling thread until it answers. The worker has its own copies of every
// input.
bool FetchBuild(UpdaterDisplayInterface& display, unsigned int serial, std::string firmwareName,
                std::string buildText, std::string serverUrl, bool noCal, std::string& payload,
                Failure* why) {
    // The worker fulfils this promise with GetBuild's result; the calling thread only polls the
    // future, so it keeps turning the spinner.
    std::promise<bool> done;
    std::future<bool> result = done.get_future();
    std::string data;
    Failure failure;
    HTTPRequest::Progress progress;
    // data, failure and progress are captured by reference and live in this frame; that holds
    // because the worker is joined before the function returns. The promise is moved in, and the
    // lambda is mutable so set_value can be called on it.
    std::thread worker([&data, &failure, &progress, done = std::move(done), serial,
                        firmwareName = std::move(firmwareName), buildText = std::move(buildText),
                        serverUrl = std::move(serverUrl), noCal]() mutable {
        done.set_value(UpdateServerRequest::GetBuild(serial, firmwareName.c_str(),
                                                     buildText.c_str(), data, serverUrl.c_str(),
                                                     noCal, &failure, &progress));
    });
    // Reads the progress counters through load() while the worker may still be writing them, and
    // shows bytes received against the size announced so far.
    auto turn = [&] {
        display.progress_counts("Downloading", progress.received.load(), progress.announced.load());
        display.update_spinner(true, "Downloading");
    };
    // One turn before the first wait, so the spinner appears even when the answer comes within the
    // first 100 ms slice.
    turn();
    while (result.wait_for(kSpinnerSlice) != std::future_status::ready)
        turn();
    display.update_spinner(false, "Downloading");
    // The future is ready here, so get() does not block. The join must still follow, because
    // destroying a joinable std::thread calls std::terminate.
    const bool ok = result.get();
    worker.join();
    // The payload is handed back even on failure; the caller inspects it either way.
    payload = std::move(data);
    if (!ok)
        failure.into(why);
    return ok;
}

} // namespace

// Keys of the server's listing are build texts; each is parsed with BuildNumberOrZero and compared
// with the wanted number. For example, a key "1234" matches build 1234.
bool Updater::_valid_build(unsigned int serial, unsigned int build, const char* url, Failure* why) {
    std::map<std::string, std::string> builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, url, why))
        return false;
    for (const auto& entry : builds) {
        if (BuildNumberOrZero(entry.first) == build)
            return true;
    }
    // into stores the reason in why, and its result is what this method returns on the not-offered
    // path.
    return Failure::Format("the server does not offer build %u for %08X", build, serial).into(why);
}

// Returns the build that was written to the store, or 0 on any failure. Steps, in order: parse the
// build text, check the serial, ping the server, open the store, find or add the device, query the
// server's build, validate unless override is set, fetch, decode, verify, write the file, and
// record the settings.
uint32_t Updater::Download_Firmware(unsigned int serial, std::string buildText, bool override,
                                    bool noCal) {
    uint32_t build = 0;
    // An empty build text leaves build at 0, meaning "the server's current build", which is
    // resolved after QueryBuild. For example, "1234" gives 1234.
    if (!buildText.empty() && !ParseBuildNumber(buildText, build)) {
        display.message(kError, "Build number '%s' must be an number", buildText.c_str());
        return 0;
    }
    if (serial == 0) {
        display.message(kError, "Serial Number must be non-zero");
        return 0;
    }
    if (!ServerAnswers(display, serverUrl))
        return 0;
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storageDirectory, "Download_Firmware");
    if (!store)
        return 0;
    UpdaterStoreItem item;
    // A serial with no history gets a new store entry. AddDevice reports failure by throwing,
    // which is caught here and shown as a reason.
    if (!store->FindDevice(serial, &item)) {
        Log::log(DEBUG_APP, "Could not find device in our update history.\n");
        try {
            item = store->AddDevice(serial);
        } catch (const std::exception& e) {
            display.message(kError, "Could not create directory for storing BIRD file");
            display.reason(Failure(e.what()));
            return 0;
        }
    }

    // QueryBuild is needed even when a build was given, because GetBuild also takes the firmware
    // name it returns.
    std::string serverBuild;
    std::string firmwareName;
    Failure why;
    if (!UpdateServerRequest::QueryBuild(serial, serverBuild, firmwareName, serverUrl.c_str(),
                                         &why)) {
        display.message(kError, "No build information for device");
        display.reason(why);
        return 0;
    }
    // If the server's build text does not parse either, build stays 0 and the later steps run with
    // 0.
    if (build == 0)
        build = BuildNumberOrZero(serverBuild);
    display.message(kInfo, "Retrieving build %u", build);
    if (override) {
        display.message(kInfo, "Override specified, skipping validation of build %u", build);
    } else {
        display.message(kInfo, "Validating build %u with server", build);
        if (!_valid_build(serial, build, serverUrl.c_str(), &why)) {
            display.message(kError, "No valid build %u", build);
            display.reason(why);
            return 0;
        }
        display.message(kInfo, "Build %u is valid", build);
    }

    std::string payload;
    // A failed fetch is reported but does not return here. The check below then decides on
    // whatever payload came back, and skips its own reason when why already holds the fetch's.
    if (!FetchBuild(display, serial, firmwareName, std::to_string(build), serverUrl, noCal, payload,
                    &why)) {
        display.message(kError, "Download failed");
        display.reason(why);
    }
    size_t length = 0;
    std::unique_ptr<unsigned char, FreeDeleter> bytes;
    // An empty payload skips decoding and leaves bytes null, which the check below reports as
    // "holds no firmware".
    if (!payload.empty())
        bytes.reset(base64_decode(payload.c_str(), payload.size(), &length));
    // An answer that does not decode, or whose bytes are no BIRD file the store could
    // load again, is no firmware at all: report it and keep whatever the store held.
    if (!bytes || !BirdFile::VerifyBytes(bytes.get(), length)) {
        display.message(kError, "Failed to retrieve a valid BIRD file");
        // One reason per case, in order: nothing received, not base64, or decoded bytes that do
        // not verify as a BIRD file.
        if (!why)
            display.reason(Failure(payload.empty() ? "the server's answer holds no firmware"
                                   : !bytes        ? "the server's firmware is not base64"
                                            : "the server's firmware is no loadable BIRD file"));
        return 0;
    }

    // For example, build 1234 is stored as "1234.bird"; Get_BuildListLocal strips the suffix back
    // to "1234".
    const std::string fileName = std::to_string(build) + ".bird";
    const vErr err = item.WriteFile(fileName.c_str(), bytes.get(), length);
    if (err != vErrNone) {
        // The settings keep naming the last file that really arrived.
        display.message(kError, "Failed to write file with %d", err);
        display.reason(Failure::Format("cannot write %s in %s: %s", fileName.c_str(),
                                       item.path.c_str(), vError_GetErrorText(err)));
        return 0;
    }
    // The settings change only after a successful write. LATEST_DOWNLOAD is what
    // _get_fingerprint_imx reads to pick its loader file.
    item.settings.Add("LATEST_DOWNLOAD", fileName);
    item.settings.Add("LAST_DOWNLOAD_DATE", KeyValueStore::TimeStamp());
    item.settings.Save(nullptr);
    return build;
}

namespace {

// A listing asked of the server (`request(why)`), after checking that it answers; on
// failure "Failed to retrieve <what> for <serial>" and the reason.
template <class Request>
bool ServerListing(UpdaterDisplayInterface& display, const std::string& url, const char* what,
                   unsigned int serial, Request request) {
    // The ping comes first, so an unreachable server is reported with the ping's message rather
    // than as a failed listing.
    if (!ServerAnswers(display, url))
        return false;
    Failure why;
    if (request(&why))
        return true;
    display.message(kError, "Failed to retrieve %s for %08X", what, serial);
    display.reason(why);
    return false;
}

} // namespace

// Cleared first, so the map never carries entries over from an earlier call.
bool Updater::Get_BuildList(unsigned int serial, std::map<std::string, std::string>& builds) {
    builds.clear();
    return ServerListing(display, serverUrl, "builds", serial, [&](Failure* why) {
        return UpdateServerRequest::GetBuildList(serial, builds, serverUrl.c_str(), why);
    });
}

// Cleared first, so no earlier token survives a failed request.
bool Updater::Get_JWT(unsigned int serial, std::string& token) {
    token.clear();
    return ServerListing(display, serverUrl, "jwt", serial, [&](Failure* why) {
        return UpdateServerRequest::GetDeviceJWT(serial, token, serverUrl.c_str(), why);
    });
}

// Maps each local build's text to the version read from its BIRD file, or to an empty string when
// none could be read. If the store cannot be created, the map is empty.
std::map<std::string, std::string> Updater::Get_BuildListLocal(unsigned int serial) {
    std::map<std::string, std::string> builds;
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storageDirectory, "Get_BuildListLocal");
    if (!store)
        return builds;
    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serial, items);
    for (UpdaterStoreItem& item : items) {
        // For example, "1234.bird" gives "1234". A name without ".bird" makes find return npos, so
        // the whole name is kept.
        const std::string key = item.name.substr(0, item.name.find(".bird"));
        std::string version;
        // Items that are not valid are still listed, with an empty version.
        if (item.IsValid()) {
            const std::string path = item.path + "/" + item.name;
            if (BirdFile::VerifyFile(path.c_str())) {
                // A file that passes the header check but does not load is listed
                // without a version rather than ending the listing.
                try {
                    version = BirdFile(path.c_str()).GetVersion();
                } catch (const std::exception&) {
                    version.clear();
                }
                if (!version.empty())
                    Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n",
                             path.c_str());
            } else {
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
            }
        }
        // emplace keeps the first entry when two items give the same key.
        builds.emplace(key, version);
    }
    return builds;
}
