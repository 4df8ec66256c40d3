// Packages: safe extraction of full packages and rebuilding a version from a delta.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>

#include "core/update/delta_package.h"
#include "core/update/package_archive.h"
#include "support/temp_home.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;

// `data` depends on `type`: bytes for 'f', link target for 'l' and 'h', unused for 'd' and 'p'.
// The defaults let a test list stop early, so {"a", 'f', "1"} gets mode 0644.
struct Entry {
    std::string name;
    char type = 'f';   // f: file, d: folder, l: symbolic link, h: hard link, p: fifo
    std::string data;  // content, or the link's target
    unsigned mode = 0644;
};

// Writes the entries in the given order with names and targets unchanged, so a test can build
// archives that a well-behaved packer would not produce, such as duplicates or paths with "..". It
// returns void because ASSERT_EQ needs that.
void write_tar(const fs::path& file, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
    for (const Entry& e : entries) {
        archive_entry* ae = archive_entry_new();
        archive_entry_set_pathname(ae, e.name.c_str());
        archive_entry_set_perm(ae, e.mode);
        switch (e.type) {
            case 'd':
                archive_entry_set_filetype(ae, AE_IFDIR);
                break;
            case 'l':
                archive_entry_set_filetype(ae, AE_IFLNK);
                archive_entry_set_symlink(ae, e.data.c_str());
                break;
            // Tar stores a hard link as a regular entry that names its target; no size is set
            // because no content follows.
            case 'h':
                archive_entry_set_filetype(ae, AE_IFREG);
                archive_entry_set_hardlink(ae, e.data.c_str());
                break;
            case 'p':
                archive_entry_set_filetype(ae, AE_IFIFO);
                break;
            default:
                archive_entry_set_filetype(ae, AE_IFREG);
                // The size goes into the header, which is written before the content, so it must
                // be known here.
                archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        }
        ASSERT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << e.name;
        // Links already carry `data` as their target in the header; only files have a body.
        if (e.type == 'f') archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(ae);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// Opening follows symbolic links, so reading a link's path also proves that it resolves. A missing
// file reads as an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream closes at the end of its statement, so the content is on file before the
// permissions change. Setting them explicitly keeps the umask from affecting the mode. An existing
// file is replaced.
void write(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}

// The members initialize in declaration order: `work` needs `home`, and `dest` needs `work`. SetUp
// creates only `work`, because extraction refuses a `dest` that already exists.
class PackageTest : public ::testing::Test {
  protected:
    testing::TempHome home;
    fs::path work = home.root() / "work";
    fs::path dest = work / "out";  // one level down: a "../x" from here would land in work
    void SetUp() override { fs::create_directories(work); }
};

TEST_F(PackageTest, UnpacksFilesFoldersAndLinksInsideTheFolder) {
    // "./bin/" checks that a leading dot and a trailing slash are accepted. The last link climbs
    // but stays inside: from share/doc, "../../bin/velmora-studio" goes up to `dest` and down into
    // its bin folder.
    write_tar(work / "p.tar", {{"./bin/", 'd', ""},
                               {"bin/velmora-studio", 'f', "program", 0755},
                               {"share/doc/readme", 'f', "hallo"},
                               {"share/current-doc", 'l', "doc/readme"},
                               {"share/doc/up", 'l', "../../bin/velmora-studio"}});
    ASSERT_TRUE(extract_package(work / "p.tar", dest));
    EXPECT_EQ(read(dest / "bin/velmora-studio"), "program");
    EXPECT_TRUE((fs::status(dest / "bin/velmora-studio").permissions() & fs::perms::owner_exec) !=
                fs::perms::none);
    EXPECT_TRUE((fs::status(dest / "share/doc/readme").permissions() & fs::perms::owner_exec) ==
                fs::perms::none);
    EXPECT_EQ(read(dest / "share/current-doc"), "hallo");
    EXPECT_EQ(read(dest / "share/doc/up"), "program");
}

TEST_F(PackageTest, UnpacksTheZstdPackagesTheReleaseToolWrites) {
    write(work / "tree/bin/velmora-studio", "program", fs::perms(0755));
    write(work / "tree/VERSION", "1.0.0\n");
    // The target is relative to the link's own folder, so the link still resolves after unpacking
    // elsewhere.
    fs::create_symlink("velmora-studio", work / "tree/bin/alias");
    ASSERT_TRUE(write_package(work / "tree", work / "p.tar.zst"));
    auto done = extract_package(work / "p.tar.zst", dest);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read(dest / "bin/alias"), "program");
    EXPECT_EQ(read(dest / "VERSION"), "1.0.0\n");
}

TEST_F(PackageTest, RefusesEntriesThatReachOutOfTheFolder) {
    // The relative escapes below aim at this same path, so one check at the end of the loop covers
    // them and the absolute cases.
    const std::string outside = (work / "escaped").string();
    // Several cases look harmless until links are resolved. With "a" pointing to ".", the target
    // "a/../escaped" shortens as text to "escaped" inside `dest`, but the system follows "a" to
    // `dest` first and then steps up, reaching work/escaped. The first case starts with a valid
    // file, so the refusal comes after an acceptable entry.
    struct Case {
        const char* what;
        std::vector<Entry> entries;
    } cases[] = {
        {"parent step", {{"bin/ok", 'f', "x"}, {"../escaped", 'f', "x"}}},
        {"parent step inside", {{"bin/../../escaped", 'f', "x"}}},
        {"absolute path", {{outside, 'f', "x"}}},
        {"absolute link", {{"bin/l", 'l', outside}}},
        {"link upwards", {{"bin/l", 'l', "../../escaped"}}},
        {"link to the parent", {{"l", 'l', ".."}}},
        {"write through a link", {{"bin", 'l', ".."}, {"bin/escaped", 'f', "x"}}},
        {"link through a link to the root", {{"a", 'l', "."}, {"b", 'l', "a/../escaped"}}},
        {"hard link", {{"bin/h", 'h', "/etc/passwd"}}},
        {"fifo", {{"bin/p", 'p', ""}}},
        {"entry twice", {{"bin/x", 'f', "1"}, {"bin/x", 'f', "2"}}},
        {"file over a link", {{"bin/l", 'l', "x"}, {"bin/l", 'f', "2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A leftover folder would itself cause a refusal, and the next case would pass for the
        // wrong reason.
        fs::remove_all(dest);
        write_tar(work / "bad.tar", c.entries);
        auto done = extract_package(work / "bad.tar", dest);
        EXPECT_FALSE(done);
        EXPECT_FALSE(fs::exists(dest)) << "a refused package leaves no folder behind";
        // symlink_status does not follow links, so even a dangling link at this path counts as an
        // escape.
        EXPECT_FALSE(fs::exists(fs::symlink_status(work / "escaped")));
    }
}

TEST_F(PackageTest, RefusesDamagedArchivesAndAnExistingFolder) {
    write(work / "junk.tar", std::string(3000, 'x'));
    EXPECT_FALSE(extract_package(work / "junk.tar", dest));
    EXPECT_FALSE(fs::exists(dest));
    write_tar(work / "p.tar", {{"a", 'f', "1"}});
    // Must come after the junk archive, whose check needs `dest` to be absent.
    fs::create_directories(dest);
    write(dest / "keep", "mine");
    EXPECT_FALSE(extract_package(work / "p.tar", dest));
    EXPECT_EQ(read(dest / "keep"), "mine") << "never unpacks over an existing folder";
}

// Two version trees that cover each kind of change: an edited program, a removed, an unchanged and
// an added file, an empty folder and a new link.
class DeltaTest : public PackageTest {
  protected:
    fs::path old_dir = work / "1.0.0";
    fs::path new_dir = work / "1.1.0";
    void SetUp() override {
        PackageTest::SetUp();
        // The fixed seed gives the same bytes on each run. Random bytes hardly compress, so a
        // small delta can only come from patching against the old program.
        std::mt19937 rng(7);
        std::string program(200000, '\0');
        for (char& c : program) c = static_cast<char>(rng());
        write(old_dir / "bin/velmora-studio", program, fs::perms(0755));
        write(old_dir / "share/gone.txt", "nur alt");
        write(old_dir / "share/same.txt", "gleich");
        // Five bytes replace five, so later offsets stay put; the append then grows the program
        // from 200000 to 200004 bytes.
        program.replace(1000, 5, "NEU!!");
        program += "mehr";
        write(new_dir / "bin/velmora-studio", program, fs::perms(0755));
        write(new_dir / "share/same.txt", "gleich");
        write(new_dir / "share/new.txt", "nur neu");
        // No file path implies this folder, so the delta has to record it separately.
        fs::create_directories(new_dir / "empty");
        fs::create_symlink("same.txt", new_dir / "share/link");
    }
};

TEST_F(DeltaTest, RebuildsTheNewVersionFromTheOldOne) {
    ASSERT_TRUE(write_delta(old_dir, "1.0.0", new_dir, "1.1.0", work / "d.tar"));
    EXPECT_LT(fs::file_size(work / "d.tar"), 20000u) << "a patch, not the whole program";
    auto done = apply_delta(work / "d.tar", old_dir, dest);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read(dest / "bin/velmora-studio"), read(new_dir / "bin/velmora-studio"));
    EXPECT_TRUE((fs::status(dest / "bin/velmora-studio").permissions() & fs::perms::owner_exec) !=
                fs::perms::none);
    EXPECT_EQ(read(dest / "share/new.txt"), "nur neu");
    // Reads through the link to same.txt, so this also checks that the unchanged file was carried
    // over.
    EXPECT_EQ(read(dest / "share/link"), "gleich");
    EXPECT_TRUE(fs::is_directory(dest / "empty"));
    EXPECT_FALSE(fs::exists(dest / "share/gone.txt"));
    EXPECT_EQ(read(old_dir / "share/gone.txt"), "nur alt") << "the installed version stays as it was";
}

TEST_F(DeltaTest, FailsWhenTheInstalledFilesDifferFromThePatchBase) {
    ASSERT_TRUE(write_delta(old_dir, "1.0.0", new_dir, "1.1.0", work / "d.tar"));
    std::string changed = read(old_dir / "bin/velmora-studio");
    // XOR with a nonzero value always changes the byte and keeps the length, so a size comparison
    // alone would miss it. Offset 50000 lies outside the bytes that differ between the versions.
    changed[50000] ^= 0x55;
    write(old_dir / "bin/velmora-studio", changed, fs::perms(0755));
    auto done = apply_delta(work / "d.tar", old_dir, dest);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("bin/velmora-studio"), std::string::npos) << done.error();
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DeltaTest, RefusesADeltaWhosePathsLeaveTheFolder) {
    const std::string sha = std::string(64, '0');
    // Each manifest breaks one path rule: the base file, the output path or the link target. Mode
    // 420 is 0644 in decimal, as JSON has no octal numbers.
    const struct {
        const char* what;
        std::string manifest;
    } cases[] = {
        {"base outside", R"({"entries":[{"path":"x","type":"file","mode":420,"size":1,"sha256":")" + sha +
                             R"(","base":"../../etc/passwd","data":"data/0"}]})"},
        {"path outside", R"({"entries":[{"path":"../x","type":"dir"}]})"},
        {"link outside", R"({"entries":[{"path":"l","type":"symlink","target":"/etc"}]})"},
        {"no manifest", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dest);
        std::vector<Entry> entries = {{"data/0", 'f', "x"}};
        // The manifest goes in ahead of the data. An empty string means the archive gets no
        // delta.json at all, rather than an empty one.
        if (!c.manifest.empty()) entries.insert(entries.begin(), {"delta.json", 'f', c.manifest});
        write_tar(work / "bad.tar", entries);
        EXPECT_FALSE(apply_delta(work / "bad.tar", old_dir, dest));
        EXPECT_FALSE(fs::exists(dest));
    }
}

}  // namespace
}  // namespace velmora::update
