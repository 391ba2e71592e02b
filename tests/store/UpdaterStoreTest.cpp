/*
 * Tests the updater store, a root directory holding one directory per module serial, named by
 * eight uppercase hex digits, each with a .settings file beside its firmware files. The fixture
 * gives each test a fresh temporary directory whose "updater" subdirectory serves as the store
 * root, and its helpers build paths inside it. The tests cover creating the root and module
 * directories, lookup by serial text, listing local builds, writing and reading bird files,
 * removing temporaries left by dead writers, permission bits, and warnings about directories that
 * others may write. Store failures are compared exactly, either as std::runtime_error messages or
 * as vErr codes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "StoreTestSupport.h"
#include "store/AtomicFile.h"
#include "store/UpdaterStore.h"

using namespace tandril::test;
using namespace tandril::birdtool;
namespace fs = std::filesystem;

namespace {

// Returns the message of a std::runtime_error thrown by `action`, so a test can compare the whole
// text; any other exception type propagates and fails the test, and a marker string stands in when
// nothing is thrown so a mismatch reads clearly.
std::string whatOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// Builds a bird file in memory with one loader block, one firmware block and info fields; only the
// version string varies, so two builds with different versions differ byte for byte.
Bytes sampleBird(const std::string& version) {
    return BirdWriter()
        .loader(0x10000000, patternBytes(64, 1))
        .firmware(0x1000, patternBytes(512, 2))
        .info("12345", version, "0001ABCD", "Tandril 8I8O")
        .file();
}

class UpdaterStoreTest : public ::testing::Test {
protected:
    // The fixture never creates the root itself; the UpdaterStore constructor in each test does
    // that.
    std::string root() const { return (dir.path() / "updater").string(); }
    std::string in(const std::string& relative) const { return root() + "/" + relative; }
    // create_directories also makes a missing root, so a test can lay out entries before any store
    // exists, as the warning test does.
    void makeDir(const std::string& relative) const { fs::create_directories(in(relative)); }

    TempDir dir;
};

// The constructor must create missing parents, accept a root that already exists, and throw when
// the path is a file or lies beneath one.
TEST_F(UpdaterStoreTest, RootIsCreatedWithMissingParentsOrRefused) {
    std::string nested = (dir.path() / "a" / "b" / "updater").string();
    UpdaterStore created(nested.c_str());
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_STREQ(created.BasePath(), nested.c_str());
    // A second store on the now existing root must not throw.
    UpdaterStore again(nested.c_str());

    std::string file = (dir.path() / "plain").string();
    writeText(file, "x");
    EXPECT_EQ(whatOf([&] { UpdaterStore store(file.c_str()); }),
              "UpdaterStore: " + file + " exists and is a file");
    std::string underFile = file + "/updater";
    // The message ends with an error text from the operating system, so only its prefix is
    // compared: rfind at position 0 returns 0 exactly when the message starts with it.
    EXPECT_EQ(whatOf([&] {
                  UpdaterStore store(underFile.c_str());
              }).rfind("UpdaterStore: Could not create directory " + underFile + " error ", 0),
              0u);
}

TEST_F(UpdaterStoreTest, AddDeviceMakesAnEightDigitDirectoryWithSettings) {
    UpdaterStore store(root().c_str());
    // The serial is formatted as eight uppercase hex digits, so 0x1ABCD gives "0001ABCD" and 0x1
    // gives "00000001"; item.path is the root and item.name is the module's entry in it.
    UpdaterStoreItem item = store.AddDevice(0x1ABCD);
    EXPECT_EQ(item.path, root());
    EXPECT_EQ(item.name, "0001ABCD");
    EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(item.IsValid());
    EXPECT_EQ(entriesOf(in("0001ABCD")), std::vector<std::string>{".settings"});
    // A freshly added module's settings hold exactly the two timestamps.
    EXPECT_EQ(item.settings.Values().size(), 2u);
    EXPECT_NE(item.settings["CREATED_TIME"], nullptr);
    EXPECT_NE(item.settings["UPDATED_TIME"], nullptr);

    EXPECT_EQ(store.AddDevice(0x1).name, "00000001");
    EXPECT_TRUE(fs::is_directory(in("00000001")));

    // Adding a known module keeps what its settings hold.
    item.settings.Add("LATEST_DOWNLOAD", "100.bird");
    // After this save, the next AddDevice for the same serial must read LATEST_DOWNLOAD back
    // rather than start over.
    item.settings.Save(nullptr);
    EXPECT_STREQ(store.AddDevice(0x1ABCD).settings["LATEST_DOWNLOAD"], "100.bird");

    // The text overload must reject an empty name, "." and "..", and any name containing a slash;
    // the listing afterwards shows that none of them created anything.
    for (const char* bad : {"", ".", "..", "a/b", "../0001ABCD"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(store.AddDevice(bad), std::runtime_error);
    }
    EXPECT_EQ(entriesOf(root()), (std::vector<std::string>{"00000001", "0001ABCD"}));
}

TEST_F(UpdaterStoreTest, ItemsWithoutPathOrNameNameNothingAndTouchNothing) {
    UpdaterStoreItem item;
    EXPECT_FALSE(item.IsValid());
    EXPECT_EQ(item.kind, STORE_ITEM_NONE);
    EXPECT_TRUE(item.settings.Values().empty());

    // Joined, these would name "/.settings" and "/x/.settings".
    ASSERT_FALSE(fs::exists("/.settings")) << "left by an earlier failing run: remove it";
    // Items whose path is empty must neither report valid nor load settings; the root-level file
    // is checked before and after, so a leftover from an earlier run is not mistaken for a new
    // one.
    for (auto [path, name] : {std::pair{"", ""}, std::pair{"", "x"}}) {
        UpdaterStoreItem empty(path, name, STORE_ITEM_DIRECTORY);
        EXPECT_FALSE(empty.IsValid());
        EXPECT_TRUE(empty.settings.Values().empty());
    }
    EXPECT_FALSE(fs::exists("/.settings"));
}

// FindDevice matches any root entry whose name contains the given text, files included, and
// reports the root as the path and the entry as the name.
TEST_F(UpdaterStoreTest, FindDeviceMatchesTheEntryNameAnywhere) {
    UpdaterStore store(root().c_str());
    makeDir("0001ABCD");
    makeDir("X0002BEEFY");
    writeText(in("00030000.txt"), "note");
    writeText(in("0001ABCD/.settings"), "LATEST_DOWNLOAD=100.bird\n");

    struct Case {
        const char* text;
        bool found;
        const char* name;
        store_item_t kind;
    };
    // "." matches "00030000.txt" because that name contains a dot, while ".." matches nothing
    // since no entry name holds two dots in a row.
    const std::vector<Case> cases = {
        {"0001ABCD", true, "0001ABCD", STORE_ITEM_DIRECTORY},
        {"0002BEEF", true, "X0002BEEFY", STORE_ITEM_DIRECTORY},
        {"00030000", true, "00030000.txt", STORE_ITEM_FILE},
        {"00000004", false, "", STORE_ITEM_NONE},
        {".", true, "00030000.txt", STORE_ITEM_FILE}, // never "." itself
        {"..", false, "", STORE_ITEM_NONE},
        {"updater", false, "", STORE_ITEM_NONE}, // the root's own name is no match
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        UpdaterStoreItem item;
        // A found item carries the root as its path and an unfound one keeps an empty path; a null
        // item pointer must give the same answer.
        EXPECT_EQ(store.FindDevice(c.text, &item), c.found);
        EXPECT_EQ(item.name, c.name);
        EXPECT_EQ(item.kind, c.kind);
        EXPECT_EQ(item.path, c.found ? root() : "");
        EXPECT_EQ(store.FindDevice(c.text, nullptr), c.found);
    }

    UpdaterStoreItem item;
    // The numeric overload first formats eight hex digits, so 0x2BEEF finds "X0002BEEFY" by
    // substring; that directory has no .settings, so its settings come back empty.
    ASSERT_TRUE(store.FindDevice(0x1ABCD, &item));
    EXPECT_STREQ(item.settings["LATEST_DOWNLOAD"], "100.bird");
    EXPECT_TRUE(store.FindDevice(0x2BEEF, &item));
    EXPECT_EQ(item.name, "X0002BEEFY");
    EXPECT_EQ(item.settings["LATEST_DOWNLOAD"], nullptr);
}

// The root's own path contains "0000DEAD", so matching against the full path instead of the entry
// name would report that serial found before it is added.
TEST_F(UpdaterStoreTest, SerialDigitsInTheRootPathDoNotMatchOtherModules) {
    std::string benchRoot = (dir.path() / "0000DEAD-bench" / "updater").string();
    UpdaterStore store(benchRoot.c_str());
    store.AddDevice(0x1);
    store.AddDevice(0x2);

    UpdaterStoreItem item;
    EXPECT_FALSE(store.FindDevice(0xDEAD, &item));
    EXPECT_FALSE(item.IsValid());

    store.AddDevice(0xDEAD);
    ASSERT_TRUE(store.FindDevice(0xDEAD, &item));
    EXPECT_EQ(item.name, "0000DEAD");
    EXPECT_EQ(item.path, benchRoot);
}

// A removed root is no error for listing: FindLocalBuilds still returns true and appends nothing,
// while FindDevice returns false.
TEST_F(UpdaterStoreTest, FindDeviceInAMissingRootFindsNothing) {
    UpdaterStore store(root().c_str());
    fs::remove(root());
    UpdaterStoreItem item;
    EXPECT_FALSE(store.FindDevice(0x1ABCD, &item));
    std::vector<UpdaterStoreItem> items;
    EXPECT_TRUE(store.FindLocalBuilds(0x1ABCD, items));
    EXPECT_TRUE(items.empty());
}

// FindLocalBuilds appends one item for each entry in the module directory whose name does not
// start with a dot, files and directories alike, each with the module directory as its path.
TEST_F(UpdaterStoreTest, LocalBuildsAreTheVisibleEntriesOfEachModule) {
    UpdaterStore store(root().c_str());
    UpdaterStoreItem first = store.AddDevice(0x1ABCD);
    UpdaterStoreItem second = store.AddDevice(0x2BEEF);
    ASSERT_EQ(first.WriteFile("100.bird", sampleBird("1.0").data(), sampleBird("1.0").size()),
              vErrNone);
    ASSERT_EQ(first.WriteFile("99.bird", sampleBird("0.9").data(), sampleBird("0.9").size()),
              vErrNone);
    writeText(in("0001ABCD/.hidden"), "x");
    makeDir("0001ABCD/notes");
    ASSERT_EQ(second.WriteFile("200.bird", sampleBird("2.0").data(), sampleBird("2.0").size()),
              vErrNone);

    struct Case {
        unsigned serial;
        std::set<std::pair<std::string, store_item_t>> entries;
        std::string dir;
    };
    const std::vector<Case> cases = {
        {0x1ABCD,
         {{"100.bird", STORE_ITEM_FILE},
          {"99.bird", STORE_ITEM_FILE},
          {"notes", STORE_ITEM_DIRECTORY}},
         in("0001ABCD")},
        {0x2BEEF, {{"200.bird", STORE_ITEM_FILE}}, in("0002BEEF")},
        {0x3, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        // One item placed in advance shows that the call appends rather than replaces, which is
        // why the loop starts at index 1; serial 0x3 has no directory, yet the call returns true
        // and appends nothing.
        std::vector<UpdaterStoreItem> items(1); // what was there stays
        EXPECT_TRUE(store.FindLocalBuilds(c.serial, items));
        std::set<std::pair<std::string, store_item_t>> found;
        for (size_t i = 1; i < items.size(); ++i) {
            found.insert({items[i].name, items[i].kind});
            EXPECT_EQ(items[i].path, c.dir);
        }
        EXPECT_EQ(items.size(), 1 + c.entries.size());
        EXPECT_EQ(found, c.entries);
    }
    // Loading a file item's settings creates nothing beside or inside it.
    EXPECT_EQ(entriesOf(in("0001ABCD")),
              (std::vector<std::string>{".hidden", ".settings", "100.bird", "99.bird", "notes"}));
}

// Writing an existing name replaces its whole content and leaves only the final file beside
// .settings; ReadBirdFile then parses it and records the full path.
TEST_F(UpdaterStoreTest, WrittenFilesReadBackAsBirdFiles) {
    UpdaterStore store(root().c_str());
    UpdaterStoreItem item = store.AddDevice(0x1ABCD);
    Bytes older = sampleBird("1.0"), newer = sampleBird("1.1");
    ASSERT_EQ(item.WriteFile("12345.bird", older.data(), older.size()), vErrNone);
    ASSERT_EQ(item.WriteFile("12345.bird", newer.data(), newer.size()), vErrNone);
    EXPECT_EQ(readBytes(in("0001ABCD/12345.bird")), newer);
    EXPECT_EQ(entriesOf(in("0001ABCD")), (std::vector<std::string>{".settings", "12345.bird"}));

    BirdFile bird = item.ReadBirdFile("12345.bird");
    EXPECT_EQ(bird.GetVersion(), "1.1");
    EXPECT_EQ(bird.path, in("0001ABCD/12345.bird"));
    EXPECT_EQ(bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).size(), 1u);
}

// The absent file and header.bird must fail with a message naming the path, while body.bird gets
// past that check and fails only when its data is loaded.
TEST_F(UpdaterStoreTest, ReadBirdFileRefusesBadFiles) {
    UpdaterStore store(root().c_str());
    UpdaterStoreItem item = store.AddDevice(0x1ABCD);
    writeText(in("0001ABCD/header.bird"), "BIRD\x01\x01 wrong signature");
    writeText(in("0001ABCD/body.bird"), "bird\x01\x01 not deflated");
    struct Case {
        const char* file;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"absent.bird", "Invalid bird " + in("0001ABCD/absent.bird")},
        {"header.bird", "Invalid bird " + in("0001ABCD/header.bird")},
        {"body.bird", "Failed to load bird data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(whatOf([&] { item.ReadBirdFile(c.file); }), c.message);
    }
}

// Null data with a nonzero size gives vErrNotFound, and each bad name gives vErrParam without
// creating anything anywhere under the root.
TEST_F(UpdaterStoreTest, WriteFileStaysInsideTheItemAndNeverLeavesHalfAFile) {
    UpdaterStore store(root().c_str());
    UpdaterStoreItem item = store.AddDevice(0x1ABCD);
    Bytes bytes = sampleBird("1.0");
    ASSERT_EQ(item.WriteFile("1.bird", bytes.data(), bytes.size()), vErrNone);

    EXPECT_EQ(item.WriteFile("2.bird", nullptr, 10), vErrNotFound);
    for (const char* bad : {"", ".", "..", "../escape.bird", "sub/2.bird"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(item.WriteFile(bad, bytes.data(), bytes.size()), vErrParam);
    }
    EXPECT_EQ(entriesOf(root()), std::vector<std::string>{"0001ABCD"});

    Bytes big = patternBytes(64 * 1024);
    {
        // Under a 16 KiB file-size limit a 64 KiB write must fail with vErrIO, leaving the earlier
        // 1.bird whole and no partial file behind; the scope lifts the limit before the read-back
        // checks.
        FileSizeLimit full(16 * 1024);
        EXPECT_EQ(item.WriteFile("1.bird", big.data(), big.size()), vErrIO);
    }
    EXPECT_EQ(readBytes(in("0001ABCD/1.bird")), bytes);
    EXPECT_EQ(entriesOf(in("0001ABCD")), (std::vector<std::string>{".settings", "1.bird"}));

    // Once the module directory is gone, WriteFile returns vErrNotFound instead of recreating it.
    fs::remove_all(in("0001ABCD"));
    EXPECT_EQ(item.WriteFile("1.bird", bytes.data(), bytes.size()), vErrNotFound);
}

// A process id that was just in use and now names no process.
pid_t deadPid() {
    // The child exits at once and waitpid reaps it, so no zombie holds the id, which then names no
    // running process.
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    // lstat inspects a link itself rather than its target; the mask keeps the permission, setuid,
    // setgid and sticky bits and drops the file type.
    return st.st_mode & 07777;
}

// Sets the process umask while it lives.
class Umask {
public:
    // umask returns the previous mask, which the destructor puts back.
    explicit Umask(mode_t mask) : saved_(umask(mask)) {}
    ~Umask() { umask(saved_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t saved_;
};

// Temporary files a killed writer left go when the directory is next written; nothing
// else does.
TEST_F(UpdaterStoreTest, LeftoverTemporariesOfDeadWritersGoOnTheNextWrite) {
    UpdaterStore store(root().c_str());
    UpdaterStoreItem item = store.AddDevice(0x1ABCD);
    // Temporary names follow the pattern "." + file name + ".tmp." + process id + "." + counter;
    // the cases show that removal needs all of these parts and a regular file whose process id
    // belongs to no living process other than this one.
    const std::string dead = std::to_string(deadPid());
    const std::string self = std::to_string(getpid());
    struct Case {
        std::string name;
        bool removed;
        bool directory = false;
    };
    const std::vector<Case> cases = {
        {".20000.bird.tmp." + dead + ".0", true},
        {"..settings.tmp." + dead + ".17", true},
        {".20000.bird.tmp." + self + ".3", false},  // a writer of this process
        {".20000.bird.tmp.1.0", false},             // init is alive
        {"20000.bird.tmp." + dead + ".0", false},   // not hidden
        {".tmp." + dead + ".0", false},             // no file name
        {".20000.bird.tmp." + dead, false},         // no counter
        {".20000.bird.tmp.x" + dead + ".0", false}, // not a process id
        {".20000.bird.tmp.0.0", false},
        {".20000.bird.tmp." + dead + ".1", false, true}, // not a file
        {"20000.bird", false},
    };
    for (const Case& c : cases) {
        if (c.directory)
            makeDir("0001ABCD/" + c.name);
        else
            writeText(in("0001ABCD/" + c.name), "left over");
    }
    // A link with the pattern is never followed nor removed: its target is not ours.
    const std::string target = (dir.path() / "elsewhere").string();
    writeText(target, "keep");
    const std::string link = ".x.tmp." + dead + ".2";
    fs::create_symlink(target, in("0001ABCD/" + link));

    // Saving the settings writes into the module directory, and that write is what triggers the
    // tidying checked below.
    item.settings.Add("LATEST_DOWNLOAD", "20000.bird");
    item.settings.Save(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // symlink_status tests each entry itself, so a directory or link counts as present without
        // anything being followed.
        EXPECT_EQ(fs::exists(fs::symlink_status(in("0001ABCD/" + c.name))), !c.removed);
    }
    EXPECT_TRUE(fs::is_symlink(in("0001ABCD/" + link)));
    EXPECT_EQ(readText(target), "keep");

    // A firmware write tidies the same way.
    writeText(in("0001ABCD/.1.bird.tmp." + dead + ".9"), "left over");
    Bytes bytes = sampleBird("1.0");
    ASSERT_EQ(item.WriteFile("1.bird", bytes.data(), bytes.size()), vErrNone);
    EXPECT_FALSE(fs::exists(in("0001ABCD/.1.bird.tmp." + dead + ".9")));
}

// Whatever the umask, nothing the store makes can be changed by group or others; a
// file that could be loses that on its next write.
TEST_F(UpdaterStoreTest, NewFilesAndDirectoriesAreWritableOnlyByTheOwner) {
    // With umask 0 nothing is masked, so the expected 0644 and 0755 show that the store applies
    // its own limit; the chmod to 0666 checks that a rewrite takes group and other write access
    // away again.
    Umask open(0);
    UpdaterStore store(root().c_str());
    UpdaterStoreItem item = store.AddDevice(0x1ABCD);
    Bytes bytes = sampleBird("1.0");
    ASSERT_EQ(item.WriteFile("1.bird", bytes.data(), bytes.size()), vErrNone);
    item.settings.Add("LATEST_DOWNLOAD", "1.bird");
    item.settings.Save(nullptr);
    chmod(in("0001ABCD/1.bird").c_str(), 0666);
    ASSERT_EQ(item.WriteFile("1.bird", bytes.data(), bytes.size()), vErrNone);
    for (const char* path : {"", "0001ABCD", "0001ABCD/.settings", "0001ABCD/1.bird"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(modeOf(in(path)) & 022, 0u) << std::oct << modeOf(in(path));
    }
    EXPECT_EQ(modeOf(in("0001ABCD/1.bird")), 0644u);
    EXPECT_EQ(modeOf(in("0001ABCD")), 0755u);

    // A stricter umask still takes bits away.
    Umask strict(077);
    ASSERT_EQ(item.WriteFile("2.bird", bytes.data(), bytes.size()), vErrNone);
    EXPECT_EQ(modeOf(in("0001ABCD/2.bird")), 0600u);
}

// A store directory that others may write is still used, after a warning that shows
// whatever the log mask.
TEST_F(UpdaterStoreTest, DirectoriesOthersMayWriteAreUsedAfterAWarning) {
    // The directories exist before any store does: the root and 0001ABCD are writable by others,
    // while 00000002 is writable only by its group.
    makeDir("0001ABCD");
    makeDir("00000002");
    chmod(root().c_str(), 0777);
    chmod(in("0001ABCD").c_str(), 0777);
    chmod(in("00000002").c_str(), 0775);
    // With no package activated, the warnings must still reach the captured log.
    LogCapture log(0);
    UpdaterStore store(root().c_str());
    UpdaterStoreItem item;
    EXPECT_TRUE(store.FindDevice(0x1ABCD, &item));
    EXPECT_TRUE(store.FindDevice(2, &item));
    // The expected text holds the root warning just once, although the root is opened by two
    // stores.
    UpdaterStore again(root().c_str());
    const std::string text = log.text();
    const std::string rootWarning =
        "UpdaterStore: Warning - [" + root() + "] is writable by other users.\n";
    EXPECT_EQ(text, rootWarning + "UpdaterStore: Warning - [" + in("0001ABCD") +
                        "] is writable by other users.\n")
        << "once per directory, and not for one only its group may write";
}

} // namespace
