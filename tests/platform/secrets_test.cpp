/*
 * Runs secrets::protect and secrets::unprotect against a real key file in a temporary home and
 * checks both the returned text and what is left on disk. Protecting seals a text under the key,
 * making the key first where that is allowed, and unprotecting reverses it with the same key. The
 * key file is the state the calls share, so the order of calls within a test decides whether a key
 * is found, made or refused.
 */
#include "platform/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/secret_key.h"
#include "support/temp_home.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// EXPECT rather than ASSERT, because ASSERT needs a function returning void. If stat fails, the
// zeroed struct yields mode 0, so the caller's comparison fails too. The mask drops the file type
// bits and keeps the permission bits, so a key file compares as plain 0600.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class Secrets : public ::testing::Test {
  protected:
    testing::TempHome home;
    // Built from home, so it has to be declared after it: members are initialised in order of
    // declaration. GoogleTest constructs a new fixture for each test, so no key is carried from
    // one to the next.
    fs::path key = home.data() / "secret.key";
};

TEST_F(Secrets, ProtectCreatesPrivateKeyAndRoundTrips) {
    for (std::string plain : {std::string("hackme"), std::string(), std::string("pässwörd \"with\" quotes\n"),
                              std::string(5000, 'x')}) {
        auto sealed = secrets::protect(plain);
        ASSERT_TRUE(sealed) << sealed.error();
        EXPECT_TRUE(sealed->starts_with(secrets::kMarker));
        // Searching for an empty string succeeds at position 0, so the check for leaked plain text
        // would fail for the empty case.
        if (!plain.empty()) {
            EXPECT_EQ(sealed->find(plain), std::string::npos);
        }
        auto opened = secrets::unprotect(*sealed);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(*opened, plain);
    }
    // Every sealing draws a fresh nonce: equal passwords do not show as equal texts in the file.
    EXPECT_NE(*secrets::protect("same"), *secrets::protect("same"));

    EXPECT_EQ(mode_of(home.data()), 0700u);
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_EQ(secrets::key_path(), key);
}

TEST_F(Secrets, PlainValuesPassThroughUnchanged) {
    // The last two are near misses: a bare word, and marker-like text behind a space. Both have to
    // come back as plain values instead of failing as broken sealed ones.
    for (std::string plain : {"", "hackme", "velmora-secret", " velmora-secret:v1:"}) {
        auto opened = secrets::unprotect(plain);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(*opened, plain);
    }
    EXPECT_FALSE(fs::exists(key)) << "reading plain values needs no key";
}

TEST_F(Secrets, ValuesThatCannotBeOpenedFail) {
    auto sealed = *secrets::protect("hackme");
    std::string flipped = sealed;
    flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
    const std::pair<const char*, std::string> cases[] = {
        {"tampered ciphertext", flipped},
        {"not base64", std::string(secrets::kMarker) + "***"},
        {"unpadded base64", sealed.substr(0, sealed.size() - 1)},
        {"too short for nonce and tag", std::string(secrets::kMarker) + "AAAA"},
    };
    for (const auto& [label, text] : cases) {
        auto opened = secrets::unprotect(text);
        EXPECT_FALSE(opened) << label;
    }

    // Another key (another account, or a lost key file) cannot open the value.
    fs::remove(key);
    auto without_key = secrets::unprotect(sealed);
    ASSERT_FALSE(without_key);
    EXPECT_FALSE(fs::exists(key)) << "opening never creates a key";
    ASSERT_TRUE(secrets::protect("other"));
    auto other_key = secrets::unprotect(sealed);
    ASSERT_FALSE(other_key);
    EXPECT_EQ(other_key.error().find("hackme"), std::string::npos);
}

TEST_F(Secrets, MissingKeyIsMadeOnlyWhenAllowedAndEmptyValuesNeedNone) {
    // Has to run before any key exists. Sealing the empty text then creates the key, which is why
    // the same call with create_key=false succeeds further down.
    auto refused = secrets::protect("x", /*create_key=*/false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(secrets::key_missing());
    EXPECT_FALSE(fs::exists(key));
    auto empty = secrets::protect("", /*create_key=*/true);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(secrets::key_missing());
    EXPECT_TRUE(secrets::protect("x", /*create_key=*/false));

    EXPECT_TRUE(secrets::seals_empty_value(*empty));
    EXPECT_FALSE(secrets::seals_empty_value(*secrets::protect("x")));
    EXPECT_FALSE(secrets::seals_empty_value(""));
    EXPECT_FALSE(secrets::seals_empty_value(empty->substr(0, empty->size() - 1)));
}

TEST_F(Secrets, UnsafeKeyFileIsRefusedNotUsed) {
    ASSERT_TRUE(secrets::protect("x"));

    fs::permissions(key, fs::perms(0644));
    auto too_open = secrets::protect("x");
    ASSERT_FALSE(too_open);
    EXPECT_NE(too_open.error().find("0644"), std::string::npos) << too_open.error();
    EXPECT_FALSE(secrets::unprotect(std::string(secrets::kMarker) + std::string(60, 'A')));
    fs::permissions(key, fs::perms(0600));

    fs::remove(key);
    fs::create_symlink("/dev/null", key);
    EXPECT_FALSE(secrets::protect("x")) << "a link in place of the key is refused";
    fs::remove(key);

    // The temporary stream closes at the end of this statement, so the five bytes are on disk
    // before the next calls. Mode 0600 is set so that only the size is wrong.
    std::ofstream(key, std::ios::binary) << "short";
    fs::permissions(key, fs::perms(0600));
    EXPECT_FALSE(secrets::protect("x")) << "a key of the wrong size is refused";
    EXPECT_EQ(read_all(key), "short") << "a damaged key is never replaced silently";
}

TEST_F(Secrets, KeyFolderOfAnotherOwnerIsRefusedAndOwnFolderIsNarrowed) {
    fs::create_directories(home.data());
    fs::permissions(home.data(), fs::perms(0755));
    ASSERT_TRUE(secrets::protect("x"));
    EXPECT_EQ(mode_of(home.data()), 0700u);

    if (::geteuid() != 0) GTEST_SKIP() << "handing files to another user needs root";
    ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(secrets::protect("x")) << "key file of another user";
    // Ownership of the key goes back to root first, so the refusal below can only come from the
    // folder.
    ASSERT_EQ(::chown(key.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(home.data().c_str(), 65534, 65534), 0);
    auto foreign_dir = secrets::protect("x");
    ASSERT_FALSE(foreign_dir);
    EXPECT_NE(foreign_dir.error().find("gehört nicht"), std::string::npos) << foreign_dir.error();
}

}  // namespace
}  // namespace velmora
