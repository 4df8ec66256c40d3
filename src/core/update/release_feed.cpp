/*
 * Translates the release feed between JSON and its structs, and answers which release is newer,
 * which delta fits and where a package lies. parse_release_feed walks the document downwards
 * through read_release and read_package, each of which checks a member before storing it and
 * returns the first error. to_json builds the same shape back. Versions are checked by
 * is_valid_version on the way in, which compare_versions relies on later when newest_release_after
 * and delta_from pick an entry. The code keeps no state between calls.
 */
#include "core/update/release_feed.h"

#include <charconv>

namespace velmora::update {

namespace {

using json::Object;
using json::Value;

// A missing member and one of another type give the same error, with where naming the place in the
// feed. An empty string passes.
Result<std::string> string_member(const Value& obj, std::string_view key, std::string_view where) {
    const Value* v = obj.get(key);
    if (!v || !v->is_string())
        return err(std::string(where) + ": \"" + std::string(key) + "\" fehlt oder ist kein Text");
    return v->as_string();
}

// Accepts 64 lowercase hex digits; uppercase digits are refused, so a digest has just one
// spelling.
bool is_sha256_hex(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Serves both the "full" object and a delta, and takes a null v so that callers can pass the
// result of get directly.
Result<PackageRef> read_package(const Value* v, std::string_view where) {
    if (!v || !v->is_object()) return err(std::string(where) + ": Paketangabe fehlt");
    PackageRef p;
    auto url = string_member(*v, "url", where);
    if (!url) return Error{url.error()};
    p.url = *url;
    const Value* size = v->get("size");
    // The kind check refuses negative numbers, fractions and numbers written as text before
    // as_uint reads the value. Zero is refused too, as a package cannot be empty.
    if (!size || size->kind() != json::Kind::UInt || size->as_uint() == 0)
        return err(std::string(where) + ": \"size\" muss eine positive ganze Zahl sein");
    p.size = size->as_uint();
    auto sha = string_member(*v, "sha256", where);
    if (!sha) return Error{sha.error()};
    if (!is_sha256_hex(*sha)) return err(std::string(where) + ": \"sha256\" ist kein SHA-256-Wert");
    p.sha256 = *sha;
    return p;
}

Result<Release> read_release(const Value& v, size_t index) {
    // Counted from 1 for the reader of the message: index 0 is reported as "Release 1".
    const std::string where = "Release " + std::to_string(index + 1);
    if (!v.is_object()) return err(where + ": kein Objekt");
    Release r;
    auto version = string_member(v, "version", where);
    if (!version) return Error{version.error()};
    if (!is_valid_version(*version)) return err(where + ": ungültige Versionsnummer");
    r.version = *version;
    const Value* notes = v.get("notes");
    // Notes are optional: missing or null leaves the empty string, but any other type is an error.
    if (notes && !notes->is_null()) {
        if (!notes->is_string()) return err(where + ": \"notes\" ist kein Text");
        r.notes = notes->as_string();
    }
    auto full = read_package(v.get("full"), where);
    if (!full) return Error{full.error()};
    r.full = std::move(*full);
    // As with the notes, missing or null means no deltas, while one malformed delta fails the
    // whole release.
    if (const Value* deltas = v.get("deltas"); deltas && !deltas->is_null()) {
        if (!deltas->is_array()) return err(where + ": \"deltas\" ist keine Liste");
        for (const Value& d : deltas->as_array()) {
            // string_member is called only once d is known to be an object; otherwise an error
            // takes its place, so both cases share the check below.
            auto from = d.is_object() ? string_member(d, "from", where)
                                      : Result<std::string>(err(where + ": Delta ist kein Objekt"));
            if (!from) return Error{from.error()};
            if (!is_valid_version(*from)) return err(where + ": Delta mit ungültiger Ausgangsversion");
            // A delta keeps its package members next to "from" in one object, so the same d is
            // read again as a package.
            auto package = read_package(&d, where + " (Delta)");
            if (!package) return Error{package.error()};
            r.deltas.push_back({*from, std::move(*package)});
        }
    }
    return r;
}

Value package_json(const PackageRef& p) {
    return Object().set("url", p.url).set("size", p.size).set("sha256", p.sha256);
}

// Splits "1.2.10" into 1, 2 and 10. It does not validate: a part without leading digits counts as
// 0, and an empty text gives a single 0.
std::vector<uint64_t> version_parts(std::string_view v) {
    std::vector<uint64_t> parts;
    size_t pos = 0;
    while (pos <= v.size()) {
        size_t dot = v.find('.', pos);
        if (dot == std::string_view::npos) dot = v.size();
        uint64_t n = 0;
        // The result code is not looked at, because is_valid_version limits a part to nine digits,
        // which fit easily into 64 bits.
        std::from_chars(v.data() + pos, v.data() + dot, n);
        parts.push_back(n);
        pos = dot + 1;
    }
    return parts;
}

}  // namespace

// Requires one or more dot-separated parts of one to nine digits, 64 characters at most. "1..2",
// "1.2." and "v1.2" fail. Since no slash can pass and no part is empty, a valid version is also a
// single plain folder name. Leading zeros are allowed, so "1.02" and "1.2" are both valid and
// compare as equal.
bool is_valid_version(std::string_view v) {
    if (v.empty() || v.size() > 64) return false;
    size_t pos = 0;
    while (true) {
        size_t dot = v.find('.', pos);
        std::string_view part =
            v.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (part.empty() || part.size() > 9) return false;
        for (char c : part)
            if (c < '0' || c > '9') return false;
        if (dot == std::string_view::npos) return true;
        pos = dot + 1;
    }
}

int compare_versions(std::string_view a, std::string_view b) {
    auto pa = version_parts(a), pb = version_parts(b);
    const size_t n = std::max(pa.size(), pb.size());
    // The shorter version is padded with zeros, so "1.2" equals "1.2.0" and is older than "1.2.1".
    pa.resize(n, 0);
    pb.resize(n, 0);
    // The first differing part decides, compared as a number: for "1.2.10" and "1.2.9" that is 10
    // against 9, giving 1, where a text comparison would say the opposite.
    for (size_t i = 0; i < n; ++i)
        if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
    return 0;
}

Result<ReleaseFeed> parse_release_feed(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed.value) return err("Release-Feed ist kein gültiges JSON: " + parsed.error);
    const Value& root = *parsed.value;
    const Value* releases = root.get("releases");
    if (!releases || !releases->is_array()) return err("Release-Feed ohne Liste \"releases\"");
    ReleaseFeed feed;
    // One faulty release rejects the whole feed; no partial list is returned.
    for (size_t i = 0; i < releases->as_array().size(); ++i) {
        auto r = read_release(releases->as_array()[i], i);
        if (!r) return err("Release-Feed fehlerhaft: " + r.error());
        feed.releases.push_back(std::move(*r));
    }
    return feed;
}

// Notes and deltas are written even when empty, which parse_release_feed accepts, so its output
// can be parsed again.
json::Value to_json(const ReleaseFeed& feed) {
    json::Array releases;
    for (const Release& r : feed.releases) {
        json::Array deltas;
        for (const DeltaRef& d : r.deltas) {
            Value p = package_json(d.package);
            Object o = Object().set("from", d.from);
            // Copies the package members up beside "from", the flat form read_release expects;
            // nesting the package object would make its "url" impossible to find there.
            for (auto& [k, v] : p.as_object().members()) o.set(k, v);
            deltas.push_back(std::move(o));
        }
        releases.push_back(Object()
                               .set("version", r.version)
                               .set("notes", r.notes)
                               .set("full", package_json(r.full))
                               .set("deltas", std::move(deltas)));
    }
    return Object().set("releases", std::move(releases));
}

// The order of the feed does not matter: with 1.1.0 installed and 1.3.0, 1.0.0 and 1.2.0 listed,
// the result is 1.3.0. Of equal versions the first listed wins. The release is returned as a copy,
// so it may outlive the feed.
std::optional<Release> newest_release_after(const ReleaseFeed& feed, std::string_view installed) {
    const Release* best = nullptr;
    for (const Release& r : feed.releases)
        if (compare_versions(r.version, installed) > 0 &&
            (!best || compare_versions(r.version, best->version) > 0))
            best = &r;
    if (!best) return std::nullopt;
    return *best;
}

// The pointer leads into release.deltas and holds only while that release exists and its list is
// unchanged. Versions are compared by number, so a delta from "1.1" also fits an installed
// "1.1.0".
const DeltaRef* delta_from(const Release& release, std::string_view installed) {
    for (const DeltaRef& d : release.deltas)
        if (compare_versions(d.from, installed) == 0) return &d;
    return nullptr;
}

std::string resolve_package_url(std::string_view feed_folder, std::string_view url) {
    // An address with its own scheme is complete and returned unchanged.
    if (url.find("://") != std::string_view::npos) return std::string(url);
    if (!url.empty() && url.front() == '/') {
        // Absolute path on the feed's server.
        const size_t scheme = feed_folder.find("://");
        // The search starts behind "://", so the slash found is the one that ends the server name.
        // Everything before it is kept and the path appended. Without such a slash path is npos
        // and substr keeps the whole text.
        const size_t path = scheme == std::string_view::npos ? 0 : feed_folder.find('/', scheme + 3);
        return std::string(feed_folder.substr(0, path)) + std::string(url);
    }
    // Plain joining, so feed_folder must end in "/", which UpdateService::open demands of the
    // source address.
    return std::string(feed_folder) + std::string(url);
}

}  // namespace velmora::update
