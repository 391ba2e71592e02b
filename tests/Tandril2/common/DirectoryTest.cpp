// Directory helpers: every missing level made (and none left after a failure),
// listings that can stop early, the home directory, and bounded path joining.
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Tandril2/common/vDirectory.h"
#include "TestSupport.h"

namespace {

using tandril::test::TempDir;
namespace fs = std::filesystem;

// The working directory is switched into the temporary directory only around the call, so the
// relative "a/b/c" is made beneath it. It is put back before the check, which uses an absolute
// path and so does not depend on the current directory.
TEST(DirectoryEnsure, MakesEveryMissingLevel) {
    TempDir dir;
    const std::string relative = "a/b/c";
    fs::path saved = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_EQ(vDirectory_Ensure(relative.c_str(), 0755), vErrNone);
    fs::current_path(saved);
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "c"));

    // The cases run in order, so the second entry finds the directories the first one made and
    // must still succeed. The doubled and trailing separators must still yield d1/d2. The expected
    // result for a single 300-character name is vErrPermission, not a separate length error.
    struct Case {
        std::string path;
        vErr result;
    };
    const Case cases[] = {
        {(dir.path() / "x" / "y" / "z").string(), vErrNone},
        {(dir.path() / "x" / "y" / "z").string(), vErrNone}, // already there
        {(dir.path() / "d1//d2/").string(), vErrNone},
        {dir.path().string() + "/" + std::string(300, 'n') + "/deeper", vErrPermission},
    };
    // Streaming the path into the assertion names the failing case in the test output.
    for (const Case& c : cases)
        EXPECT_EQ(vDirectory_Ensure(c.path.c_str(), 0755), c.result) << c.path;
    EXPECT_TRUE(fs::is_directory(dir.path() / "d1" / "d2"));
    // A null path is refused with vErrParam before anything is touched.
    EXPECT_EQ(vDirectory_Ensure(nullptr, 0755), vErrParam);
}

// A regular file blocks creation both when it is the target itself and when it stands as an
// intermediate level. Both cases report vErrPermission.
TEST(DirectoryEnsure, FileInTheWayFailsAndLeavesNothing) {
    TempDir dir;
    // The temporary stream writes one byte and closes at the end of the statement, so the file
    // exists before the calls below.
    std::ofstream(dir.path() / "file") << "x";
    const std::string blocked[] = {(dir.path() / "file").string(),
                                   (dir.path() / "file" / "sub").string()};
    for (const std::string& path : blocked)
        EXPECT_EQ(vDirectory_Ensure(path.c_str(), 0755), vErrPermission) << path;
    // "new" and "mid" are made before the long name fails; both are removed again.
    std::string tooLong = (dir.path() / "new" / "mid" / std::string(300, 'n')).string();
    EXPECT_EQ(vDirectory_Ensure(tooLong.c_str(), 0755), vErrPermission);
    // "new" missing afterwards shows that the levels made earlier in the failing call were removed
    // again, not just the deepest one.
    EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

TEST(DirectoryEnsure, ModeIsApplied) {
    TempDir dir;
    // With umask set to 0, the requested 0700 reaches the directories unmasked. The old mask is
    // restored at once so later tests run under the process's usual mask.
    mode_t old = umask(0);
    std::string path = (dir.path() / "m" / "n").string();
    EXPECT_EQ(vDirectory_Ensure(path.c_str(), 0700), vErrNone);
    umask(old);
    // Both the intermediate "m" and the final "n" carry exactly owner rwx, so the mode is applied
    // to every level created, not only the last.
    EXPECT_EQ(fs::status(dir.path() / "m").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);
}

// Gathers what the listing callback reports. The default stopAfter of 1000 is far above the four
// entries made here, so it never ends a full listing early.
struct Listing {
    std::set<std::string> names;
    std::set<std::string> directories;
    uint32_t fileSize = 0;
    int calls = 0;
    int stopAfter = 1000;
};

// Listing callback. `reference` is the Listing handed to vDirectory_List. Entries carry a full
// path, so filename() reduces it to the bare name. It returns false once `calls` reaches
// stopAfter: with stopAfter 1, ++calls gives 1, and 1 < 1 ends the listing after the first entry.
bool collect(const vDirectoryListData* entry, void* reference) {
    auto* l = static_cast<Listing*>(reference);
    std::string name = fs::path(entry->path).filename().string();
    l->names.insert(name);
    if (entry->isDirectory)
        l->directories.insert(name);
    // Five bytes were written to "file", so its reported size must be 5.
    if (name == "file")
        l->fileSize = entry->size;
    return ++l->calls < l->stopAfter;
}

TEST(DirectoryList, EntriesWithFullPathsAndEarlyStop) {
    TempDir dir;
    fs::create_directory(dir.path() / "sub");
    std::ofstream(dir.path() / "file") << "12345";
    Listing all;
    EXPECT_EQ(vDirectory_List(dir.str().c_str(), collect, &all), vErrNone);
    // "." and ".." are listed like any other entry, and both are flagged as directories.
    EXPECT_EQ(all.names, (std::set<std::string>{".", "..", "sub", "file"}));
    EXPECT_EQ(all.directories, (std::set<std::string>{".", "..", "sub"}));
    EXPECT_EQ(all.fileSize, 5u);

    Listing first;
    first.stopAfter = 1;
    // Ending early is not an error: the call still returns vErrNone after exactly one callback.
    EXPECT_EQ(vDirectory_List(dir.str().c_str(), collect, &first), vErrNone);
    EXPECT_EQ(first.calls, 1);

    // A missing directory gives vErrNotFound and a null path gives vErrParam. Neither call may
    // invoke the callback, so `calls` stays 0.
    Listing none;
    EXPECT_EQ(vDirectory_List((dir.path() / "missing").string().c_str(), collect, &none),
              vErrNotFound);
    EXPECT_EQ(vDirectory_List(nullptr, collect, &none), vErrParam);
    EXPECT_EQ(none.calls, 0);
}

TEST(DirectoryHome, FromTheUserDatabase) {
    char home[2048];
    // ASSERT stops the test here, so the later checks never read an unset buffer.
    ASSERT_EQ(vDirectory_GetHomeDirectory(home, sizeof home), vErrNone);
    struct passwd* pw = getpwuid(getuid());
    // The comparison is made only when the user database has a non-empty home for the current uid.
    if (pw != nullptr && pw->pw_dir[0] != '\0') {
        EXPECT_STREQ(home, pw->pw_dir);
    }
    // A two-byte buffer fits one character plus its terminator. A home of "/" (length 1) therefore
    // succeeds, while "/home/user" (length 10) must give vErrOverrun.
    char tiny[2] = "x";
    EXPECT_EQ(vDirectory_GetHomeDirectory(tiny, sizeof tiny),
              strlen(home) < 2 ? vErrNone : vErrOverrun);
    EXPECT_EQ(vDirectory_GetHomeDirectory(nullptr, 10), vErrParam);
}

// A separator is added only when neither side already has one, so "x/" + "/y" keeps both slashes,
// and an empty first part gives "/y". The result must leave one byte beyond its terminator: "abc"
// needs 4 of 5 bytes and passes, while "abcd" needs 5 of 5 and fails. On overrun, dst becomes
// empty.
TEST(DirectoryBuildPath, JoinsWithOneSeparator) {
    struct Case {
        const char* a;
        const char* b;
        const char* c;
        size_t length;
        vErr result;
        const char* joined;
    };
    const Case cases[] = {
        {"x/", "y", nullptr, 64, vErrNone, "x/y"},
        {"x", "/y", nullptr, 64, vErrNone, "x/y"},
        {"x", "y", nullptr, 64, vErrNone, "x/y"},
        {"x/", "/y", nullptr, 64, vErrNone, "x//y"},
        {"root", "0001ABCD", ".settings", 64, vErrNone, "root/0001ABCD/.settings"},
        {"", "y", nullptr, 64, vErrNone, "/y"},
        {"abc", nullptr, nullptr, 5, vErrNone, "abc"},
        {"abcd", nullptr, nullptr, 5, vErrOverrun, ""}, // one byte always stays spare
        {"ab", "c", nullptr, 6, vErrNone, "ab/c"},
        {"ab", "cd", nullptr, 6, vErrOverrun, ""},
    };
    for (const Case& c : cases) {
        // dst is reseeded with "garbage" each time, so a call that left it untouched would fail
        // the string check.
        char dst[64] = "garbage";
        // The trailing nullptr ends the variadic list. A null `c.b` or `c.c` ends it earlier.
        vErr r = vDirectory_BuildPath(dst, c.length, c.a, c.b, c.c, nullptr);
        EXPECT_EQ(r, c.result) << c.a << "+" << (c.b ? c.b : "");
        EXPECT_STREQ(dst, c.joined) << c.a << "+" << (c.b ? c.b : "");
    }
}

TEST(DirectoryBuildPath, RefusesBadArguments) {
    char dst[256] = "garbage";
    // Ten parts are accepted; an eleventh makes the call fail with vErrParam and leaves dst empty.
    EXPECT_EQ(vDirectory_BuildPath(dst, sizeof dst, "1", "2", "3", "4", "5", "6", "7", "8", "9",
                                   "10", nullptr),
              vErrNone);
    EXPECT_STREQ(dst, "1/2/3/4/5/6/7/8/9/10");
    EXPECT_EQ(vDirectory_BuildPath(dst, sizeof dst, "1", "2", "3", "4", "5", "6", "7", "8", "9",
                                   "10", "11", nullptr),
              vErrParam);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(vDirectory_BuildPath(nullptr, 10, "a", nullptr), vErrParam);
    // dst is passed both as the output and as one of the parts to join, and that call must be
    // refused with vErrParam.
    EXPECT_EQ(vDirectory_BuildPath(dst, sizeof dst, "a", dst, nullptr), vErrParam);
    EXPECT_EQ(vDirectory_JoinPath(dst, sizeof dst, "a", "b"), vErrNone);
    EXPECT_STREQ(dst, "a/b");
}

} // namespace
