// velmora-release: makes a release that installed programs can update to.
//
//   velmora-release keygen --secret FILE
//       Makes a new Ed25519 key pair: writes the secret key to FILE (mode 0600; never into the
//       repository) and prints the public key, the value of the build setting VELMORA_UPDATE_PUBLIC_KEY.
//   velmora-release publish (--build BUILD_DIR | --stage DIR) --version V --releases DIR --key FILE
//                   [--notes FILE] [--delta-from OLD_VERSION]...
//       Packs the release (from a build: bin/velmora-studio, bin/velmora-update-helper and the plug-in
//       scanner's bin/velmora-vst3-probe, without their debug information, and only when the build is
//       version V and made for shipping, i.e. configured with -DVELMORA_TESTS=OFF; or a folder laid out
//       as the version folder, as it is) into
//       DIR/V/velmora-studio-V.tar.zst, makes a delta from each
//       named earlier release found in DIR, adds the release to DIR/feed.json and signs the feed into
//       DIR/feed.json.sig. DIR is what the release server serves as its "/releases/" folder. A publish
//       that fails, or is ended by SIGINT, SIGTERM or SIGHUP, leaves DIR as it was. Publishes into one
//       DIR run one after the other: one that finds another running says so and waits for it (at most
//       five minutes, or VELMORA_RELEASE_WAIT_SECONDS), then adds its release to the feed that one
//       wrote. A publish finishes or undoes first what a killed one left in DIR and in TMPDIR.
//   velmora-release sign --key FILE FEED
//       Signs the exact bytes of FEED into FEED.sig.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/sys_error.h"
#include "core/update/delta_package.h"
#include "core/update/digest.h"
#include "core/update/package_archive.h"
#include "core/update/release_feed.h"
#include "release/built_program.h"
#include "release/publish_work_folder.h"
#include "release/release_commit.h"
#include "release/release_error.h"
#include "release/release_recovery.h"
#include "release/releases_lock.h"
#include "release/stop_signals.h"
#include "release/synced_file.h"

using namespace velmora;
using namespace velmora::update;
using velmora::release::fail;
using velmora::release::read_file;
namespace fs = std::filesystem;

namespace {

// How long a publish waits for another one into the same releases folder; VELMORA_RELEASE_WAIT_SECONDS
// sets another limit.
std::chrono::seconds lock_wait_limit() {
    const char* text = std::getenv("VELMORA_RELEASE_WAIT_SECONDS");
    if (!text || !*text) return std::chrono::minutes(5);
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (*end != '\0' || seconds < 0) fail(std::string("VELMORA_RELEASE_WAIT_SECONDS ungültig: ") + text);
    return std::chrono::seconds(seconds);
}

PackageRef package_ref(const fs::path& file, const fs::path& releases) {
    auto sha = sha256_file_hex(file);
    if (!sha) fail(sha.error());
    return {file.lexically_relative(releases).generic_string(), fs::file_size(file), *sha};
}

// The content of the signature file for a feed's exact bytes.
std::string signature_text(const std::string& feed_bytes, const fs::path& key_file) {
    auto sig = sign_bytes(feed_bytes, read_file(key_file));
    if (!sig) fail(sig.error());
    return *sig + "\n";
}

void sign_file(const fs::path& feed, const fs::path& key_file) {
    const fs::path sig = feed.string() + ".sig";
    if (auto written = replace_file(sig, signature_text(read_file(feed), key_file)); !written)
        fail("nicht schreibbar: " + sig.string() + ": " + written.error());
}

int keygen(const std::map<std::string, std::vector<std::string>>& opts) {
    if (!opts.count("--secret")) fail("keygen braucht --secret FILE");
    const std::string file = opts.at("--secret").back();
    const KeyPairHex pair = generate_key_pair();
    release::write_new_file(file, pair.seed + "\n", 0600);
    std::cout << pair.public_key << "\n" << std::flush;
    if (!std::cout) fail("öffentlicher Schlüssel nicht ausgebbar; er gehört zu " + file);
    return 0;
}

// Lays out the version folder from a build: its programs without debug information. The build must
// be the version it is published as.
void stage_build(const fs::path& build, const std::string& version, const fs::path& tree) {
    const fs::path bin = build / "bin";
    fs::create_directories(tree / "bin");
    for (const char* name : {"velmora-studio", "velmora-update-helper", "velmora-vst3-probe"})
        if (auto copied = release::copy_stripped(bin / name, tree / "bin" / name); !copied)
            fail(copied.error());
    auto kind = release::built_kind(tree / "bin/velmora-studio");
    if (!kind) fail(kind.error());
    if (*kind != "shipping")
        fail("der Build in " + build.string() +
             " ist ein Test-Build (mit Test-Zugängen wie --test-bridge); veröffentlicht wird nur ein Build "
             "für die Auslieferung, eingerichtet mit -DVELMORA_TESTS=OFF; nichts veröffentlicht");
    auto built = release::built_version(tree / "bin/velmora-studio");
    if (!built) fail(built.error());
    if (*built != version)
        fail("der Build in " + build.string() + " ist Version " + *built + ", nicht " + version +
             "; nichts veröffentlicht");
}

// Everything is made in a work folder first; the releases folder is written only once all of it
// succeeded, and all or nothing, so a refused or failed publish leaves it as it was. What depends on
// the releases folder (the feed, the releases deltas start from) is read only under its lock, after
// what a killed publish left there is finished or undone.
int publish(const std::map<std::string, std::vector<std::string>>& opts) {
    for (const char* need : {"--version", "--releases", "--key"})
        if (!opts.count(need)) fail(std::string("publish braucht ") + need);
    const std::string version = opts.at("--version").back();
    if (!is_valid_version(version)) fail("ungültige Versionsnummer: " + version);
    const fs::path releases = fs::absolute(opts.at("--releases").back());
    const fs::path key = opts.at("--key").back();
    const std::chrono::seconds wait_limit = lock_wait_limit();

    release::remove_abandoned_work_folders(fs::temp_directory_path());
    const release::PublishWorkFolder work;
    const fs::path tree = work.path() / "new";
    if (opts.count("--build")) {
        stage_build(opts.at("--build").back(), version, tree);
    } else if (opts.count("--stage")) {
        release::copy_tree(opts.at("--stage").back(), tree);
    } else {
        fail("publish braucht --build BUILD_DIR oder --stage DIR");
    }
    if (auto written = replace_file(tree / "VERSION", version + "\n"); !written)
        fail("nicht schreibbar: " + (tree / "VERSION").string() + ": " + written.error());

    Release release;
    release.version = version;
    if (opts.count("--notes")) release.notes = read_file(opts.at("--notes").back());
    const fs::path out = work.path() / "out";
    fs::create_directories(out / version);
    const fs::path full = out / version / ("velmora-studio-" + version + ".tar.zst");
    if (auto written = write_package(tree, full); !written) fail(written.error());
    release.full = package_ref(full, out);
    std::vector<fs::path> made = {full};
    release::stop_if_asked();

    release::ReleasesLock lock(releases, wait_limit);
    release::recover_releases_folder(releases);
    ReleaseFeed feed;
    const fs::path feed_file = releases / std::string(kFeedFile);
    if (fs::exists(feed_file)) {
        auto old = parse_release_feed(read_file(feed_file));
        if (!old) fail(old.error());
        for (Release& r : old->releases)
            if (r.version != version) feed.releases.push_back(std::move(r));
    }
    if (opts.count("--delta-from")) {
        for (const std::string& from : opts.at("--delta-from")) {
            release::stop_if_asked();
            const fs::path old_tree = work.path() / ("old-" + from);
            auto extracted =
                extract_package(releases / from / ("velmora-studio-" + from + ".tar.zst"), old_tree);
            if (!extracted) fail("Release " + from + ": " + extracted.error());
            const fs::path delta =
                out / version / ("velmora-studio-" + from + "-to-" + version + ".delta.tar");
            if (auto written = write_delta(old_tree, from, tree, version, delta); !written)
                fail(written.error());
            release.deltas.push_back({from, package_ref(delta, out)});
            made.push_back(delta);
        }
    }

    feed.releases.push_back(std::move(release));
    const std::string feed_text = json::write_pretty(to_json(feed)) + "\n";
    const std::string signature = signature_text(feed_text, key);

    release::ReleaseCommit commit(releases);
    for (const fs::path& file : made) commit.add_copy(file.lexically_relative(out), file);
    commit.add(kFeedFile, feed_text);
    commit.add(std::string(kFeedFile) + ".sig", signature);
    commit.commit();
    lock.keep_folders();
    std::cout << "Release " << version << " in " << opts.at("--releases").back() << "\n";
    return 0;
}

}  // namespace

int run(int argc, char** argv) {
    if (argc < 2) fail("Aufruf: velmora-release keygen|publish|sign ...");
    const std::string command = argv[1];
    std::map<std::string, std::vector<std::string>> opts;
    std::vector<std::string> positional;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc) fail(arg + " braucht einen Wert");
            opts[arg].push_back(argv[++i]);
        } else {
            positional.push_back(arg);
        }
    }
    if (command == "keygen") return keygen(opts);
    if (command == "publish") return publish(opts);
    if (command == "sign") {
        if (!opts.count("--key") || positional.size() != 1)
            fail("Aufruf: velmora-release sign --key FILE FEED");
        sign_file(positional[0], opts.at("--key").back());
        return 0;
    }
    fail("unbekannter Befehl: " + command);
}

int main(int argc, char** argv) {
    // Every failure comes here as an exception, so that the work folder and the unplaced files of a
    // publish are removed on the way. A stop signal ends the publish the same way, at the next point
    // where nothing is half done.
    release::watch_stop_signals();
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "velmora-release: " << e.what() << "\n";
        return 1;
    }
}
