// Firmware from the virtual update server into the store, and the build listings,
// driven through the Updater object with a recording display.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "UpdaterHarness.h"
#include "updater/Updater.h"

namespace tandril::test {
namespace {

namespace fs = std::filesystem;

// The module's serial; the error texts below print it as eight upper-case hex digits, 40F5849A.
constexpr uint32_t kModule = 0x40F5849A;

// Each test gets a virtual server listing builds 12 and 20000 for the module, an empty store and a
// display that records every line, error and spinner frame.
class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        FirmwareSpec older;
        older.serial = kModule;
        older.build = 12;
        older.version = "2.1.0";
        FirmwareSpec newer = older;
        newer.build = 20000;
        newer.version = "2.10.0";
        // Only the newer build gets its own image bytes, so its stored file can be told from the
        // older one's.
        newer.images = {birdtool::patternBytes(2000, 9)};
        // Kept so a test can compare the stored file with what the server served, byte for byte.
        newest = MakeBird(newer);
        catalogue.add(
            {kModule, "TDM-2", {{12, {"2.1.0", MakeBird(older)}}, {20000, {"2.10.0", newest}}}});
        // Started after add(), so both builds are listed from the first request on.
        catalogue.start();
    }

    // Builds a fresh Updater on the same store root and the shared display, so a later Updater
    // sees the files and settings an earlier one left.
    Updater updater(const std::string& url) {
        return Updater(url.c_str(), store.root().string().c_str(), display);
    }
    // Where a download of `build` lands, for example 20000 gives <device dir>/20000.bird, the same
    // name LATEST_DOWNLOAD records.
    fs::path stored(uint32_t build) const {
        return store.device(kModule) / (std::to_string(build) + ".bird");
    }

    ServerCatalogue catalogue;
    StoreDir store;
    RecordingDisplay display;
    Bytes newest;
};

// An empty build text asks for the highest listed build, here 20000.
TEST_F(DownloadTest, LatestBuildIsStoredByteForByteAndRecorded) {
    Updater u = updater(catalogue.url);
    EXPECT_EQ(u.Download_Firmware(kModule, "", false, false), 20000u);

    EXPECT_EQ(ReadText(stored(20000)), std::string(newest.begin(), newest.end()));
    EXPECT_EQ(SettingOf(store.settings(kModule), "LATEST_DOWNLOAD"), "20000.bird");
    // Only the presence of these two settings is checked, not their values.
    EXPECT_NE(SettingOf(store.settings(kModule), "LAST_DOWNLOAD_DATE"), "<absent>");
    EXPECT_NE(SettingOf(store.settings(kModule), "CREATED_TIME"), "<absent>");
    EXPECT_TRUE(display.shows("Retrieving build 20000")) << display.all();
    EXPECT_TRUE(display.shows("Validating build 20000 with server"));
    EXPECT_TRUE(display.shows("Build 20000 is valid"));
    // At least one spinner frame shows that progress was reported while the file arrived.
    EXPECT_GE(display.spinnerFrames, 1u);
    EXPECT_TRUE(display.errors.empty()) << display.all();
}

// Leading spaces are skipped and text after the digits is ignored, so "12x" and " 12" both give
// 12; a leading letter, a minus sign or a number too large for 32 bits gives 0 and one error.
TEST_F(DownloadTest, BuildTextIsReadAsLeadingDigits) {
    struct Case {
        const char* text;
        uint32_t result;
        const char* error; // null: none
    } cases[] = {
        {"12x", 12, nullptr},
        {" 12", 12, nullptr},
        {"x12", 0, "Build number 'x12' must be an number"},
        {"-12", 0, "Build number '-12' must be an number"},
        {"123456789012345678901234", 0,
         "Build number '123456789012345678901234' must be an number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The display is shared by every case, so each case starts from empty lines and errors.
        display.lines.clear();
        display.errors.clear();
        Updater u = updater(catalogue.url);
        EXPECT_EQ(u.Download_Firmware(kModule, c.text, false, false), c.result);
        if (c.error != nullptr) {
            // Exactly one error line: the refusal stops before any server request.
            EXPECT_EQ(display.errors, std::vector<std::string>{c.error});
        } else {
            EXPECT_TRUE(display.errors.empty()) << display.all();
            // A build read from the text is downloaded as usual, so its file exists.
            EXPECT_TRUE(fs::exists(stored(c.result)));
        }
    }
}

TEST_F(DownloadTest, BuildTheServerDoesNotListIsRefusedUnlessOverridden) {
    Updater u = updater(catalogue.url);
    EXPECT_EQ(u.Download_Firmware(kModule, "777", false, false), 0u);
    EXPECT_EQ(display.errors,
              (std::vector<std::string>{"No valid build 777",
                                        "the server does not offer build 777 for 40F5849A"}));
    // No firmware request at all: an unlisted build is refused on the listing alone.
    EXPECT_EQ(catalogue.requestsOf("bird"), 0u);

    display.errors.clear();
    // The third argument set to true skips the check against the listing, so the firmware request
    // is made even for a build the server does not offer.
    EXPECT_EQ(u.Download_Firmware(kModule, "777", true, false), 0u);
    EXPECT_TRUE(display.shows("Override specified, skipping validation of build 777"));
    // The server has no such file, so the request is made and nothing arrives.
    EXPECT_EQ(catalogue.requestsOf("bird"), 1u);
    EXPECT_EQ(display.errors.back(), "Failed to retrieve a valid BIRD file");
    EXPECT_FALSE(fs::exists(stored(777)));
}

// Every failure leaves the store as it was: no file, settings unchanged.
TEST_F(DownloadTest, FailuresStoreNothingAndLeaveTheSettings) {
    // Saved because the last case swaps in an address that nothing answers.
    const std::string url = catalogue.url;
    struct Case {
        const char* fault; // server fault, or null for an unreachable server
        std::vector<std::string> errors;
    } cases[] = {
        {"badbase64@bird",
         {"Failed to retrieve a valid BIRD file", "the server's firmware is not base64"}},
        {"empty@bird",
         {"Download failed", "the server refused the request: nothing",
          "Failed to retrieve a valid BIRD file"}},
        {"truncated@bird",
         {"Download failed", "Transferred a partial file", "Failed to retrieve a valid BIRD file"}},
        {"notok@qu",
         {"No build information for device", "the server refused the request: error: refused"}},
        {"status:500@builds", {"No valid build 20000", "the server answered HTTP status 500"}},
        {nullptr,
         {"Server request failed for " + std::string(kUnreachableUrl),
          "Couldn't connect to server"}},
    };
    // A module that already holds a download keeps naming it.
    {
        // A first good download makes LATEST_DOWNLOAD name 12.bird, so each failure below can be
        // shown not to change it.
        Updater u = updater(url);
        ASSERT_EQ(u.Download_Firmware(kModule, "12", false, false), 12u);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault ? c.fault : "unreachable");
        display.errors.clear();
        // "none" clears the previous case's fault before the next one is set.
        catalogue.fault(c.fault ? c.fault : "none");
        // A case without a fault talks to kUnreachableUrl instead of the catalogue.
        Updater u = updater(c.fault ? url : kUnreachableUrl);
        EXPECT_EQ(u.Download_Firmware(kModule, "", false, false), 0u);
        EXPECT_EQ(display.errors, c.errors);
        // Each case asks for the latest build, 20000; none may leave its file behind.
        EXPECT_FALSE(fs::exists(stored(20000)));
        EXPECT_EQ(SettingOf(store.settings(kModule), "LATEST_DOWNLOAD"), "12.bird");
    }
}

TEST_F(DownloadTest, UnwritableFileIsAFailureAndTheSettingsKeepTheOldName) {
    {
        Updater u = updater(catalogue.url);
        ASSERT_EQ(u.Download_Firmware(kModule, "12", false, false), 12u);
    }
    // A directory in the place of the file makes the write fail.
    fs::create_directory(stored(20000));
    Updater u = updater(catalogue.url);
    EXPECT_EQ(u.Download_Firmware(kModule, "", false, false), 0u);
    ASSERT_EQ(display.errors.size(), 2u);
    // rfind(prefix, 0) == 0 is a starts-with test; the rest of the message names the store path,
    // which differs from run to run.
    EXPECT_EQ(display.errors[0].rfind("Failed to write file with ", 0), 0u) << display.errors[0];
    EXPECT_EQ(display.errors[1].rfind("cannot write 20000.bird in ", 0), 0u) << display.errors[1];
    EXPECT_EQ(SettingOf(store.settings(kModule), "LATEST_DOWNLOAD"), "12.bird");
}

// Serial 0 gives one error and sends no request to the server, not even the build listing.
TEST_F(DownloadTest, SerialZeroIsRefusedBeforeAnyRequest) {
    Updater u = updater(catalogue.url);
    EXPECT_EQ(u.Download_Firmware(0, "", false, false), 0u);
    EXPECT_EQ(display.errors, std::vector<std::string>{"Serial Number must be non-zero"});
    EXPECT_TRUE(catalogue.server->requests().empty());
}

TEST_F(DownloadTest, StoreThatCannotBeMadeFailsWithItsMessage) {
    // A file where the store root should be.
    std::ofstream(store.root()) << "x";
    Updater u = updater(catalogue.url);
    EXPECT_EQ(u.Download_Firmware(kModule, "", false, false), 0u);
    ASSERT_EQ(display.errors.size(), 1u);
    // Only the fixed start is checked; the text after "Exception: " comes from the failure that
    // was caught.
    EXPECT_EQ(display.errors[0].rfind(
                  "Failed to Create UpdaterStore in: Download_Firmware - Exception: ", 0),
              0u)
        << display.errors[0];
}

TEST_F(DownloadTest, ServerListingsAndToken) {
    Updater u = updater(catalogue.url);
    // Keys are build numbers as text and values are version strings, in the form Get_BuildList
    // fills.
    const std::map<std::string, std::string> expected = {{"12", "2.1.0"}, {"20000", "2.10.0"}};
    std::map<std::string, std::string> builds;
    std::string token;
    EXPECT_TRUE(u.Get_BuildList(kModule, builds));
    EXPECT_EQ(builds, expected);
    EXPECT_TRUE(u.Get_JWT(kModule, token));
    // The token the catalogue serves for any device.
    EXPECT_EQ(token, "aa.bb.cc");
    EXPECT_TRUE(display.errors.empty()) << display.all();

    // A refusal fails with what the server said; an unreachable server with curl's text.
    const std::string refused = "the server refused the request: error: refused";
    catalogue.fault("notok@builds");
    EXPECT_FALSE(u.Get_BuildList(kModule, builds));
    // builds still held both entries from the first call; a failed call leaves it empty rather
    // than stale.
    EXPECT_TRUE(builds.empty());
    catalogue.fault("notok@ent_jwt");
    EXPECT_FALSE(u.Get_JWT(kModule, token));
    // Likewise the token from the earlier success is cleared on failure.
    EXPECT_EQ(token, "");
    EXPECT_EQ(display.errors,
              (std::vector<std::string>{"Failed to retrieve builds for 40F5849A", refused,
                                        "Failed to retrieve jwt for 40F5849A", refused}));

    display.errors.clear();
    // A second Updater aimed at an address that nothing answers, for the connect-failure texts.
    Updater offline = updater(kUnreachableUrl);
    EXPECT_FALSE(offline.Get_BuildList(kModule, builds));
    EXPECT_FALSE(offline.Get_JWT(kModule, token));
    const std::string unreachable = "Server request failed for " + std::string(kUnreachableUrl);
    EXPECT_EQ(display.errors,
              (std::vector<std::string>{unreachable, "Couldn't connect to server", unreachable,
                                        "Couldn't connect to server"}));
}

// The local listing reads only the store: .bird files are keyed by their name without the
// extension and carry the version read from the file, while any other file keeps its full name and
// an empty version.
TEST_F(DownloadTest, LocalListingKeysFilesByNameAndReadsTheirVersions) {
    Updater u = updater(catalogue.url);
    // A store with nothing downloaded lists nothing.
    EXPECT_TRUE(u.Get_BuildListLocal(kModule).empty());
    ASSERT_EQ(u.Download_Firmware(kModule, "12", false, false), 12u);
    ASSERT_EQ(u.Download_Firmware(kModule, "20000", false, false), 20000u);
    std::ofstream(store.device(kModule) / "notes.txt") << "not firmware";
    // Passes the header check but does not inflate.
    std::ofstream(store.device(kModule) / "7.bird") << "bird\x01\x01garbage";

    const std::map<std::string, std::string> expected = {
        {"12", "2.1.0"}, {"20000", "2.10.0"}, {"7", ""}, {"notes.txt", ""}};
    EXPECT_EQ(u.Get_BuildListLocal(kModule), expected);
    // Two downloads of four requests each; any request from the listing would raise the count.
    EXPECT_EQ(catalogue.server->requests().size(), 2 * 4u)
        << "the local listing asks the server nothing";
}

// An answer that decodes but whose bytes are no loadable BIRD file is refused like one
// that does not decode: nothing stored, the settings still name the last good file.
TEST(DownloadCheckTest, AnswerThatIsNoBirdFileIsNeverStored) {
    FirmwareSpec spec;
    spec.serial = kModule;
    spec.build = 12;
    // The one good file; every bad case below is derived from it.
    const Bytes good = MakeBird(spec);
    const std::string goodText(good.begin(), good.end());
    const std::string html = "<html>" + goodText + "</html>";
    Bytes badSignature = good;
    // The good file starts with "bird", as the header written at 221 shows, so an upper-case first
    // byte breaks the signature and leaves the rest intact.
    badSignature[0] = 'B';
    struct Case {
        uint32_t build;
        const char* name;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        // The payload is base64 of any bytes, so each is no loadable BIRD file.
        {101, "truncated", Bytes(good.begin(), good.begin() + good.size() / 2)},
        {102, "wrapped", Bytes(html.begin(), html.end())},
        {103, "three bytes", Bytes{'b', 'i', 'r'}},
        {104, "wrong signature", badSignature},
        {105, "header only", Bytes(good.begin(), good.begin() + 6)},
    };
    // Build 12 is the good file; the bad cases are added under builds 101 to 105.
    ServerCatalogue::Device device{kModule, "TDM-2", {{12, {"2.1.0", good}}}};
    for (const Case& c : cases)
        device.builds[c.build] = {"9.9.9", c.bytes};
    ServerCatalogue catalogue;
    catalogue.add(device);
    catalogue.start();
    StoreDir store;
    RecordingDisplay display;
    Updater updater(catalogue.url.c_str(), store.root().string().c_str(), display);
    // A good download first, so there is a stored file and a settings file for each bad case to
    // leave untouched.
    ASSERT_EQ(updater.Download_Firmware(kModule, "12", false, false), 12u);
    // Snapshot of the settings, compared whole after every case.
    const std::string settingsBefore = ReadText(store.settings(kModule));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        display.errors.clear();
        EXPECT_EQ(updater.Download_Firmware(kModule, std::to_string(c.build), false, false), 0u);
        EXPECT_EQ(display.errors,
                  (std::vector<std::string>{"Failed to retrieve a valid BIRD file",
                                            "the server's firmware is no loadable BIRD file"}));
        // The device directory must hold exactly .settings and 12.bird after each case, sorted so
        // the order of the directory listing does not matter.
        EXPECT_EQ(std::vector<std::string>({".settings", "12.bird"}), [&] {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(store.device(kModule)))
                names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
            return names;
        }()) << "no file and no temporary left";
        EXPECT_EQ(ReadText(store.settings(kModule)), settingsBefore);
    }
}

} // namespace
} // namespace tandril::test
