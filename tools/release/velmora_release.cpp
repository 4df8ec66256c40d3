// velmora-release: makes a release that installed programs can update to.
//
//   velmora-release keygen --secret FILE
//       Makes a new Ed25519 key pair: writes the secret key to FILE (mode 0600; never into the
//       repository) and prints the public key, the value of the build setting VELMORA_UPDATE_PUBLIC_KEY.
//   velmora-release publish (--build BUILD_DIR | --stage DIR) --version V --releases DIR --key FILE
//                   [--notes FILE] [--delta-from OLD_VERSION]...
//       Packs the release (from a build: bin/velmora-studio, bin/velmora-update-helper and the plug-in
//       scanner's bin/velmora-vst3-probe, without their debug information, and only when the build is
//       version V; or a folder laid out as the version folder, as it is) into
//       DIR/V/velmora-studio-V.tar.zst, makes a delta from each
//       named earlier release found in DIR, adds the release to DIR/feed.json and signs the feed into
//       DIR/feed.json.sig. DIR is what the release server serves as its "/releases/" folder. A publish
//       that fails writes nothing into DIR.
//   velmora-release sign --key FILE FEED
//       Signs the exact bytes of FEED into FEED.sig.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/update/delta_package.h"
#include "core/update/digest.h"
#include "core/update/package_archive.h"
#include "core/update/release_feed.h"
#include "release/built_program.h"

using namespace velmora;
using namespace velmora::update;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& text) {
    std::cerr << "velmora-release: " << text << "\n";
    std::exit(1);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("nicht lesbar: " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) die("nicht schreibbar: " + path.string());
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "velmora-release-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) die("kein Arbeitsordner");
        path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

PackageRef package_ref(const fs::path& file, const fs::path& releases) {
    auto sha = sha256_file_hex(file);
    if (!sha) die(sha.error());
    return {file.lexically_relative(releases).generic_string(), fs::file_size(file), *sha};
}

// The content of the signature file for a feed's exact bytes.
std::string signature_text(const std::string& feed_bytes, const fs::path& key_file) {
    auto sig = sign_bytes(feed_bytes, read_text(key_file));
    if (!sig) die(sig.error());
    return *sig + "\n";
}

void sign_file(const fs::path& feed, const fs::path& key_file) {
    write_text(feed.string() + ".sig", signature_text(read_text(feed), key_file));
}

int keygen(const std::map<std::string, std::vector<std::string>>& opts) {
    if (!opts.count("--secret")) die("keygen braucht --secret FILE");
    const std::string file = opts.at("--secret").back();
    const KeyPairHex pair = generate_key_pair();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) die("geheimer Schlüssel nicht anlegbar (besteht die Datei schon?): " + file);
    const std::string text = pair.seed + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) die("geheimer Schlüssel nicht schreibbar: " + file);
    std::cout << pair.public_key << "\n";
    return 0;
}

// Copies the files a publish made in its work folder into the releases folder, keeping their relative
// names.
void copy_into(const fs::path& from, const fs::path& releases, const std::vector<fs::path>& files) {
    for (const fs::path& file : files) {
        const fs::path target = releases / file.lexically_relative(from);
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        fs::copy_file(file, target, fs::copy_options::overwrite_existing, ec);
        if (ec) die("nicht schreibbar: " + target.string() + ": " + ec.message());
    }
}

// Lays out the version folder from a build: its programs without debug information. The build must
// be the version it is published as.
void stage_build(const fs::path& build, const std::string& version, const fs::path& tree) {
    const fs::path bin = build / "bin";
    fs::create_directories(tree / "bin");
    for (const char* name : {"velmora-studio", "velmora-update-helper", "velmora-vst3-probe"})
        if (auto copied = release::copy_stripped(bin / name, tree / "bin" / name); !copied)
            die(copied.error());
    auto built = release::built_version(tree / "bin/velmora-studio");
    if (!built) die(built.error());
    if (*built != version)
        die("der Build in " + build.string() + " ist Version " + *built + ", nicht " + version +
            "; nichts veröffentlicht");
}

// Everything is made in a work folder first; the releases folder is written only once all of it
// succeeded, so a refused publish leaves it as it was.
int publish(const std::map<std::string, std::vector<std::string>>& opts) {
    for (const char* need : {"--version", "--releases", "--key"})
        if (!opts.count(need)) die(std::string("publish braucht ") + need);
    const std::string version = opts.at("--version").back();
    if (!is_valid_version(version)) die("ungültige Versionsnummer: " + version);
    const fs::path releases = opts.at("--releases").back();
    const fs::path key = opts.at("--key").back();

    ReleaseFeed feed;
    const fs::path feed_file = releases / std::string(kFeedFile);
    if (fs::exists(feed_file)) {
        auto old = parse_release_feed(read_text(feed_file));
        if (!old) die(old.error());
        for (Release& r : old->releases)
            if (r.version != version) feed.releases.push_back(std::move(r));
    }

    TempDir work;
    const fs::path tree = work.path / "new";
    if (opts.count("--build")) {
        stage_build(opts.at("--build").back(), version, tree);
    } else if (opts.count("--stage")) {
        fs::copy(opts.at("--stage").back(), tree,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    } else {
        die("publish braucht --build BUILD_DIR oder --stage DIR");
    }
    write_text(tree / "VERSION", version + "\n");

    Release release;
    release.version = version;
    if (opts.count("--notes")) release.notes = read_text(opts.at("--notes").back());
    const fs::path out = work.path / "out";
    fs::create_directories(out / version);
    const fs::path full = out / version / ("velmora-studio-" + version + ".tar.zst");
    if (auto written = write_package(tree, full); !written) die(written.error());
    release.full = package_ref(full, out);
    std::vector<fs::path> made = {full};

    if (opts.count("--delta-from")) {
        for (const std::string& from : opts.at("--delta-from")) {
            const fs::path old_tree = work.path / ("old-" + from);
            auto extracted =
                extract_package(releases / from / ("velmora-studio-" + from + ".tar.zst"), old_tree);
            if (!extracted) die("Release " + from + ": " + extracted.error());
            const fs::path delta =
                out / version / ("velmora-studio-" + from + "-to-" + version + ".delta.tar");
            if (auto written = write_delta(old_tree, from, tree, version, delta); !written)
                die(written.error());
            release.deltas.push_back({from, package_ref(delta, out)});
            made.push_back(delta);
        }
    }

    feed.releases.push_back(std::move(release));
    const std::string feed_text = json::write_pretty(to_json(feed)) + "\n";
    const std::string signature = signature_text(feed_text, key);

    copy_into(out, releases, made);
    write_text(feed_file, feed_text);
    write_text(feed_file.string() + ".sig", signature);
    std::cout << "Release " << version << " in " << releases.string() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("Aufruf: velmora-release keygen|publish|sign ...");
    const std::string command = argv[1];
    std::map<std::string, std::vector<std::string>> opts;
    std::vector<std::string> positional;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc) die(arg + " braucht einen Wert");
            opts[arg].push_back(argv[++i]);
        } else {
            positional.push_back(arg);
        }
    }
    if (command == "keygen") return keygen(opts);
    if (command == "publish") return publish(opts);
    if (command == "sign") {
        if (!opts.count("--key") || positional.size() != 1)
            die("Aufruf: velmora-release sign --key FILE FEED");
        sign_file(positional[0], opts.at("--key").back());
        return 0;
    }
    die("unbekannter Befehl: " + command);
}
