// Chain presets and the restore file on disk: file names from user names, the written form, listing,
// loading, deleting, and failed writes that must leave the former file whole.
#include "vst3/discovery/preset_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "common/log.h"
#include "support/file_bytes.h"
#include "support/temp_home.h"
#include "vst3/discovery/preset_name.h"

namespace velmora::vst3 {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_all;
using velmora::testing::write_all;

// Outer white space is cut and inner spaces stay; each code point outside the allowed set becomes
// one underscore. In "../../etc/passwd" the six leading dots and slashes give six underscores and
// the later slash one more, so no separator or dot is left.
TEST(SanitizePresetName, KeepsLettersDigitsSpaceDashUnderscoreOnly) {
    struct Case {
        std::string name;
        std::string stem;
    };
    // Some literals are cut in two because a hex escape swallows every hex digit after it: in
    // "\x9Cber" the b would join the escape. The length given for "a\0b" keeps the NUL in the
    // string. The emoji's four bytes yield one underscore, so code points are counted, not bytes;
    // the lone 0xFF, which is not UTF-8, yields one too.
    const Case cases[] = {
        {"Rock/Pop", "Rock_Pop"},
        {"Rock?Pop", "Rock_Pop"},
        {"  Live Set 2  ", "Live Set 2"},
        {"///", "___"},
        {"..", "__"},
        {"../../etc/passwd", "______etc_passwd"},
        {std::string("a\0b", 3), "a_b"},
        {"\xC3\x9C"
         "ber Gr\xC3\xB6\xC3\x9F"
         "e",
         "\xC3\x9C"
         "ber Gr\xC3\xB6\xC3\x9F"
         "e"},                                                                         // Über Größe
        {"Party \xF0\x9F\x8E\x89", "Party _"},                                         // emoji: one "_"
        {"\xE6\x91\x87\xE6\xBB\x9A-mix_1", "\xE6\x91\x87\xE6\xBB\x9A-mix_1"},          // 摇滚
        {"\xEF\xBC\x92 \xE2\x85\xAB \xC2\xBD", "\xEF\xBC\x92 \xE2\x85\xAB \xC2\xBD"},  // Nd, Nl, No
        {"tab\there", "tab_here"},
        {"bad\xFFutf8", "bad_utf8"},
        {"", ""},
        {"   ", ""},
        {" _ ", "_"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_preset_name(c.name), c.stem) << c.name;
}

// White space is meant in the Unicode sense: U+3000 and U+00A0 go as well as tab and newline,
// while U+FEFF stays. A name of white space alone ends up empty.
TEST(TrimPresetName, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string name;
        std::string trimmed;
    };
    const Case cases[] = {
        {" \t\xE3\x80\x80Rock Pop\xC2\xA0\n", "Rock Pop"},  // U+3000 before, U+00A0 after
        {"Rock", "Rock"},
        {"\xE2\x80\xA8", ""},                      // U+2028 alone
        {"\xEF\xBB\xBFRock", "\xEF\xBB\xBFRock"},  // a byte order mark is no white space
        {"Caf\xC3\xA9 ", "Caf\xC3\xA9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_preset_name(c.name), c.trimmed) << c.name;
}

// The braces fill the entry by position: path, class id, name, vendor, bypass, wet, state. Four
// digits and 28 zeros make the 32 hex digits of a 16-byte class id.
ChainSlotPreset slot(std::string name, float wet, bool bypass, std::string state) {
    return {"/plugins/" + name + ".vst3",
            "0AB1" + std::string(28, '0'),
            name,
            "Velmora Tests",
            bypass,
            wet,
            std::move(state)};
}

// The entries at index 1 and 3 are empty, so tests see whether gaps keep their place. The wet
// values 1.0 and 0.75 are exact in binary, which lets a saved and reloaded preset compare equal.
// "AAEC" is valid Base64 for the bytes 0, 1, 2.
ChainPreset sample(std::string name, uint64_t created_at = 1700000000) {
    return {std::move(name),
            created_at,
            {slot("Gain", 1.0f, false, "AAEC"), {}, slot("Echo", 0.75f, true, ""), {}}};
}

// Info lines on for the lifetime of the guard.
class InfoLog {
  public:
    // The variable has to be set before init_from_env reads it. The destructor keeps the same
    // order, unsetting first, so that later tests do not log at info level.
    explicit InfoLog(velmora::testing::TempHome& home) {
        home.set("VELMORA_LOG", std::filesystem::path("info"));
        log::init_from_env();
    }
    ~InfoLog() {
        ::unsetenv("VELMORA_LOG");
        log::init_from_env();
    }
};

class PresetFiles : public ::testing::Test {
  protected:
    // `home` must stay declared before `dir`: members are initialised in order of declaration, and
    // `dir` asks `home` for its path.
    velmora::testing::TempHome home;
    fs::path dir = home.config() / "chain-presets";

    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& s : list_presets()) out.push_back(s.name);
        return out;
    }
};

TEST_F(PresetFiles, WrittenFormIsIndentedInFieldOrder) {
    ASSERT_TRUE(save_preset(sample("Rock/Pop")));
    const std::string text = read_all(dir / "Rock_Pop.json");
    // An empty slot is written with all seven fields at their defaults, wet 0.0 included, rather
    // than as null or left out, so an entry's position in the array stays its slot number.
    const std::string empty =
        "    {\n      \"bundle_path\": \"\",\n      \"cid_hex\": \"\",\n      \"name\": \"\",\n      "
        "\"vendor\": \"\",\n"
        "      \"bypass\": false,\n      \"wet\": 0.0,\n      \"state_base64\": \"\"\n    }";
    EXPECT_EQ(
        text,
        "{\n  \"name\": \"Rock/Pop\",\n  \"created_at\": 1700000000,\n  \"slots\": [\n"
        "    {\n      \"bundle_path\": \"/plugins/Gain.vst3\",\n      \"cid_hex\": \"0AB1" +
            std::string(28, '0') +
            "\",\n      \"name\": \"Gain\",\n      \"vendor\": \"Velmora Tests\",\n"
            "      \"bypass\": false,\n      \"wet\": 1.0,\n      \"state_base64\": \"AAEC\"\n    },\n" +
            empty + ",\n    {\n      \"bundle_path\": \"/plugins/Echo.vst3\",\n      \"cid_hex\": \"0AB1" +
            std::string(28, '0') +
            "\",\n      \"name\": \"Echo\",\n      \"vendor\": \"Velmora Tests\",\n"
            "      \"bypass\": true,\n      \"wet\": 0.75,\n      \"state_base64\": \"\"\n    },\n" +
            empty + "\n  ]\n}");
    EXPECT_EQ(load_preset("Rock/Pop").value(), sample("Rock/Pop"));
}

TEST_F(PresetFiles, NamesMapToFilesInsideThePresetFolder) {
    const std::string hostile[] = {"Rock/Pop",
                                   "../../outside",
                                   "..",
                                   std::string("nul\0byte", 8),
                                   "\xC3\x84rger \xC3\xBC"
                                   "ber \xC3\x9F",
                                   "Party \xF0\x9F\x8E\x89",
                                   "///"};
    for (const auto& name : hostile) ASSERT_TRUE(save_preset(sample(name))) << name;

    // The walk starts at the home's root, not at the preset folder, with paths taken relative to
    // that folder. A file that escaped would show up with a leading "../", and a temporary file
    // left behind would spoil the set as well.
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(home.root()))
        if (!e.is_directory()) files.insert(fs::relative(e.path(), dir).string());
    EXPECT_EQ(files, (std::set<std::string>{"Rock_Pop.json", "______outside.json", "__.json", "nul_byte.json",
                                            "\xC3\x84rger \xC3\xBC"
                                            "ber \xC3\x9F.json",
                                            "Party _.json", "___.json"}));
    for (const auto& name : hostile) {
        auto loaded = load_preset(name);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->name, name) << "the file keeps the name as given";
    }
    // Another name with the same stem replaces the file.
    ASSERT_TRUE(save_preset(sample("Rock?Pop", 1)));
    // Both names give the stem Rock_Pop, so asking for one returns what was last saved under the
    // other. The count below stays at seven because the eighth save replaced a file.
    EXPECT_EQ(load_preset("Rock/Pop")->name, "Rock?Pop");
    EXPECT_EQ(list_presets().size(), 7u);
}

TEST_F(PresetFiles, SaveRefusesEmptyStemsAndLogsItsSize) {
    for (const char* name : {"", "   "}) {
        auto saved = save_preset(sample(name));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), "Preset-Name darf nicht leer sein");
    }
    InfoLog info(home);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save_preset(sample("Live")));
    ASSERT_TRUE(delete_preset("Live"));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The logged size is that of the JSON text, so it is computed here with the same writer
    // instead of being fixed as a number.
    EXPECT_NE(log.find(fmt::format("Preset 'Live' gespeichert ({} bytes)",
                                   json::write_pretty(to_json(sample("Live"))).size())),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Preset 'Live' gelöscht"), std::string::npos) << log;
}

TEST_F(PresetFiles, ListIsNewestFirstAndSkipsWhatIsNoPreset) {
    auto with_slots = [](std::string name, uint64_t at, int filled, int total) {
        ChainPreset p{std::move(name), at, {}};
        for (int i = 0; i < total; ++i)
            p.slots.push_back(i < filled ? slot("G", 1.0f, false, "") : ChainSlotPreset{});
        return json::write_pretty(to_json(p));
    };
    write_all(dir / "old.json", with_slots("Old", 5, 1, 4));
    write_all(dir / "six.json", with_slots("Six", 10, 6, 6));
    write_all(dir / "tie.json", with_slots("Tie", 10, 0, 4));
    write_all(dir / "new.json", with_slots("New", 20, 2, 4));
    // Not presets: other extensions, a bare ".json", broken JSON, an entry without state_base64.
    write_all(dir / "caps.JSON", with_slots("Caps", 30, 0, 4));
    // The files to be skipped carry the time 30, later than the valid ones, so one listed by
    // mistake would stand at the front.
    write_all(dir / "saved.json.bak", with_slots("Bak", 30, 0, 4));
    write_all(dir / ".json", with_slots("Dot", 30, 0, 4));
    write_all(dir / "broken.json", "{\"name\":");
    std::string no_state = with_slots("NoState", 30, 1, 4);
    const std::string state_member = ",\n      \"state_base64\": \"\"";
    // The filled slot has an empty state, so the search text occurs literally, and find hits its
    // first place, in slots[0]. The comma before the member goes with it, which keeps the JSON
    // well-formed: only the missing field is wrong.
    no_state.erase(no_state.find(state_member), state_member.size());
    write_all(dir / "nostate.json", no_state);
    fs::create_directories(dir / "folder.json");

    // Equal times keep the order of the folder listing.
    std::vector<std::string> ties;
    // The order of directory_iterator is unspecified, so the expected order of the two presets
    // with time 10 is taken from the folder itself.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() == "six.json" || e.path().filename() == "tie.json")
            ties.push_back(e.path().stem() == "six" ? "Six" : "Tie");
    ASSERT_EQ(ties.size(), 2u);
    EXPECT_EQ(names(), (std::vector<std::string>{"New", ties[0], ties[1], "Old"}));
    for (const auto& s : list_presets()) {
        if (s.name == "Six") {
            EXPECT_EQ(s.loaded_slots, 6u) << "counted over all entries";
        }
        if (s.name == "New") {
            EXPECT_EQ(s, (PresetSummary{"New", 20, 2}));
        }
    }
    EXPECT_EQ(json::write_compact(to_json(list_presets()).as_array().front()),
              R"({"name":"New","created_at":20,"loaded_slots":2})");

    // What the list drops silently gives its reason when loaded by name. The message quotes the
    // name asked for, not the "NoState" in the file, and names the entry at fault.
    auto defective = load_preset("nostate");
    ASSERT_FALSE(defective);
    EXPECT_EQ(defective.error(), "Preset 'nostate' defekt: slots[0]: missing field `state_base64`");
}

TEST_F(PresetFiles, LoadAndDeleteOfMissingOrDamagedPresets) {
    auto missing = load_preset("Nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Preset 'Nope' nicht gefunden: No such file or directory (os error 2)");
    // Unlike saving, loading has no message of its own for an empty stem; it ends as a file not
    // found.
    auto empty_stem = load_preset("   ");
    ASSERT_FALSE(empty_stem);
    EXPECT_EQ(empty_stem.error(), "Preset '   ' nicht gefunden: No such file or directory (os error 2)");

    write_all(dir / "Broken.json", "{\"name\":\"Broken\",\"created_at\":-1,\"slots\":[]}");
    auto broken = load_preset("Broken");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "Preset 'Broken' defekt: created_at: invalid type: integer `-1`, expected u64");

    ASSERT_TRUE(save_preset(sample("Rock/Pop")));
    ASSERT_TRUE(delete_preset("Rock/Pop"));
    EXPECT_FALSE(fs::exists(dir / "Rock_Pop.json"));
    auto again = delete_preset("Rock/Pop");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Löschen fehlgeschlagen: No such file or directory (os error 2)");
}

// Runs `save` in a child whose files may not grow past 512 bytes, so its write stops part-way; answers
// the child's message.
std::string save_with_small_file_limit(const std::function<Status()>& save) {
    // The limit is set in a child because an unprivileged process cannot raise a lowered hard
    // limit again. SIGXFSZ is ignored there so that the write fails with error 27 instead of
    // killing the process. _exit ends the child without running the rest of the test or the exit
    // handlers a second time.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{512, 512};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto saved = save();
        const std::string message = saved ? "saved" : saved.error();
        (void)!::write(pipe_fds[1], message.data(), message.size());
        _exit(0);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its own write end first; otherwise read would never return 0 and the
    // loop would hang.
    std::string message;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) message.append(buf, size_t(n));
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    return message;
}

TEST_F(PresetFiles, WritesFailingPartWayLeaveTheFormerFilesWhole) {
    ASSERT_TRUE(save_preset(sample("Live")));
    ASSERT_TRUE(write_auto_restore(sample(std::string(kAutoRestoreName))));
    const std::string preset_before = read_all(dir / "Live.json");
    const std::string restore_before = read_all(home.config() / "chain-auto-restore.json");

    ChainPreset big = sample("Live", 1);
    // 4096 bytes become 5464 Base64 characters (1366 groups of four), far past the 512-byte limit,
    // so the write breaks off part-way.
    big.slots[0].state_base64 = encode_state_base64(std::string(4096, 'x'));
    EXPECT_EQ(save_with_small_file_limit([&] { return save_preset(big); }),
              "Schreiben nach " + (dir / "Live.json").string() + ": File too large (os error 27)");
    EXPECT_EQ(read_all(dir / "Live.json"), preset_before);
    EXPECT_EQ(load_preset("Live").value(), sample("Live"));

    big.name = kAutoRestoreName;
    EXPECT_EQ(save_with_small_file_limit([&] { return write_auto_restore(big); }),
              "Auto-Restore-Tmp-Write: File too large (os error 27)");
    EXPECT_EQ(read_all(home.config() / "chain-auto-restore.json"), restore_before);
}

TEST_F(PresetFiles, AutoRestoreFile) {
    const fs::path file = home.config() / "chain-auto-restore.json";
    auto none = read_auto_restore();
    // There are two levels: the outer result says the read went well, and the inner optional is
    // empty because there is no file. A missing file is thus no error.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    const ChainPreset saved = sample(std::string(kAutoRestoreName));
    ASSERT_TRUE(write_auto_restore(saved));
    EXPECT_EQ(read_all(file), json::write_pretty(to_json(saved)));
    EXPECT_FALSE(fs::exists(home.config() / "chain-auto-restore.json.tmp"));
    EXPECT_EQ(read_auto_restore().value(), std::optional<ChainPreset>(saved));

    write_all(file, "{\"name\":\"__auto_restore__\",\"created_at\":1}");
    auto damaged = read_auto_restore();
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error(), "Auto-Restore-JSON-Parse: missing field `slots`");

    fs::remove(file);
    // A folder in the file's place makes both directions fail with error 21: reading it, and
    // renaming over it. The temporary file can still be written beside it, so the save gets as far
    // as the rename.
    fs::create_directories(file / "x");
    auto unreadable = read_auto_restore();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Auto-Restore-Read: Is a directory (os error 21)");
    auto rename = write_auto_restore(saved);
    ASSERT_FALSE(rename);
    EXPECT_EQ(rename.error(), "Auto-Restore-Rename: Is a directory (os error 21)");

    fs::remove_all(file);
    EXPECT_EQ(velmora::testing::temp_files_of(file), std::vector<std::string>{})
        << "a failed save removes its temporary file";
}

TEST_F(PresetFiles, TemporaryFilesOfCutOffSavesAreRemovedWhenTheListIsRead) {
    ASSERT_TRUE(save_preset(sample("Abend")));
    // These are the bare ".tmp" ending, one with six more characters, and a leftover without a
    // finished Neu.json beside it. The file notes.tmp lacks the ".json" before ".tmp" and has to
    // stay.
    const std::vector<fs::path> stale = {dir / "Abend.json.tmp", dir / "Abend.json.tmp.p0Q9r8",
                                         dir / "Neu.json.tmp.AAAAAA"};
    for (const auto& p : stale) write_all(p, "{\"name\": \"Ab");
    write_all(dir / "notes.tmp", "not a save's");
    // Reading the list does the removal, so this call must come before the checks on the files.
    EXPECT_EQ(names(), std::vector<std::string>{"Abend"});
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(dir / "notes.tmp"));
    EXPECT_TRUE(fs::exists(dir / "Abend.json"));
}

TEST(StateBase64, EmptyCanonicalAndRefused) {
    ChainSlotPreset s;
    EXPECT_EQ(decode_state_base64(s).value(), "");
    s.state_base64 = encode_state_base64(std::string("\0\x01\xFF state", 9));
    EXPECT_EQ(decode_state_base64(s).value(), std::string("\0\x01\xFF state", 9));
    // Refused in turn: missing padding, a newline after the end, leftover bits that are not zero,
    // padding in the middle, and the URL alphabet. In "AAF=" the F is 5, binary 000101, and its
    // last two bits belong to no byte; "AAE=" has 00 there and is the canonical form.
    for (const char* bad : {"AAE", "AAE=\n", "AAF=", "A=AA", "AA-_"}) {
        s.state_base64 = bad;
        auto decoded = decode_state_base64(s);
        ASSERT_FALSE(decoded) << bad;
        EXPECT_EQ(decoded.error().rfind("Base64-Decode-Fehler: ", 0), 0u) << bad;
    }
}

}  // namespace
}  // namespace velmora::vst3
