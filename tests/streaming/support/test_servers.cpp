/*
 * Runs the servers the streaming tests talk to and measures what comes out of them. The settings
 * of an icecast2 are read from the environment, while a scripted server is a child process that
 * announces its port on its first line of output and ends with its object. A recording such a
 * server leaves behind is collected by take_file under a name from temp_path. For a live stream,
 * listen decodes the sound through an ffmpeg child, and the two tone functions turn its samples
 * into one share that a test can compare with a limit.
 */
#include "support/test_servers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/net/base64.h"
#include "platform/net/bounded_reader.h"
#include "platform/net/socket.h"

extern char** environ;

namespace velmora::test {

namespace {
// Throws on an unset variable, because a std::string cannot be built from a null pointer.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (!v)
        throw std::runtime_error(fmt::format("{} is not set: run under tests/support/with-icecast.sh", name));
    return v;
}
}  // namespace

Icecast Icecast::from_env() {
    Icecast i;
    // std::stoi throws when the text does not begin with a number, so a garbled port stops the
    // test here as well.
    i.port = uint16_t(std::stoi(env("VELMORA_ICECAST_PORT")));
    i.tls_port = uint16_t(std::stoi(env("VELMORA_ICECAST_TLS_PORT")));
    i.source_password = env("VELMORA_ICECAST_SOURCE_PASSWORD");
    i.admin_password = env("VELMORA_ICECAST_ADMIN_PASSWORD");
    i.dir = env("VELMORA_ICECAST_DIR");
    return i;
}

std::string Icecast::http_url() const { return fmt::format("http://127.0.0.1:{}", port); }
std::string Icecast::https_url() const { return fmt::format("https://localhost:{}", tls_port); }
// ASSERT_EQ returns from this function only: after a failed command the caller runs on unless it
// checks for a fatal failure itself.
void Icecast::stop() const { ASSERT_EQ(std::system(env("VELMORA_ICECAST_STOP").c_str()), 0); }
void Icecast::start() const { ASSERT_EQ(std::system(env("VELMORA_ICECAST_START").c_str()), 0); }

std::string Icecast::mount_stats(const std::string& mount) const {
    auto address = net::resolve("127.0.0.1", port);
    if (!address || address->empty()) return {};
    auto socket = net::TcpSocket::connect(address->front(), std::chrono::seconds(2));
    if (!socket) return {};
    socket->configure(std::chrono::seconds(5), std::chrono::seconds(5), true);
    // An HTTP/1.0 request without keep-alive has the server close the connection after its answer,
    // which gives read_to_end an end to find.
    std::string request = fmt::format("GET /admin/stats?mount={} HTTP/1.0\r\nAuthorization: Basic {}\r\n\r\n",
                                      mount, net::base64_encode("admin:" + admin_password));
    if (!socket->write_all(request)) return {};
    net::BoundedReader reader(*socket, 1 << 20);
    auto answer = reader.read_to_end(net::BoundedReader::Clock::now() + std::chrono::seconds(5));
    return answer ? *answer : std::string();
}

// Matches only an opening tag without attributes, and the first one. For the tag "title" the text
// begins 7 characters further on, 5 for the name and 2 for the brackets. Without a closing tag the
// rest of the string is returned, as substr cuts a length that is too large.
std::string extract_xml(const std::string& xml, const std::string& tag) {
    auto start = xml.find("<" + tag + ">");
    if (start == std::string::npos) return {};
    start += tag.size() + 2;
    return xml.substr(start, xml.find("</" + tag + ">", start) - start);
}

namespace {
// The native server needs python3-websockets, which Debian installs for its own interpreter only.
const char* interpreter_for(ServerScript script) {
    return script == ServerScript::Native ? "/usr/bin/python3" : "python3";
}
const char* path_of(ServerScript script) {
    return script == ServerScript::Native ? VELMORA_NATIVE_SERVER : VELMORA_SCRIPTED_SERVER;
}
}  // namespace

ScriptedServer::ScriptedServer(std::vector<std::string> args, ServerScript script)
    : ScriptedServer(interpreter_for(script), path_of(script), std::move(args)) {}

ScriptedServer::ScriptedServer(const std::string& script, std::vector<std::string> args)
    : ScriptedServer("python3", script, std::move(args)) {}

ScriptedServer::ScriptedServer(const char* python, const std::string& script, std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    // This has to precede the filling of argv, which points into these strings: inserting later
    // would move them. From here on args[1] is the script, which the error messages name.
    args.insert(args.begin(), {python, script});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    int rc = posix_spawnp(&pid_, python, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its write end, or the read below would wait forever on a child that died
    // without printing a line.
    close(out[1]);
    if (rc != 0) throw std::runtime_error(fmt::format("cannot start {}", args[1]));
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.empty()) throw std::runtime_error(fmt::format("{} did not start", args[1]));
    port_ = uint16_t(std::stoi(line));
}

ScriptedServer::~ScriptedServer() {
    // A pid of -1 passed to kill would signal every process the user may signal. Waiting
    // afterwards reaps the child, so it is gone when the destructor returns.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string take_file(const std::string& path) {
    wait_for(
        [&] {
            // On an error file_size returns the largest value, which is above 0, so ec decides
            // while the file does not exist yet.
            std::error_code ec;
            return std::filesystem::file_size(path, ec) > 0 && !ec;
        },
        std::chrono::seconds(10));
    std::stringstream s;
    {
        // The inner block closes the file before it is removed. After a timeout this reads
        // whatever is there, and a missing file gives an empty string.
        std::ifstream f(path, std::ios::binary);
        s << f.rdbuf();
    }
    std::remove(path.c_str());
    return s.str();
}

std::string temp_path(const std::string& name) {
    std::string dir = ::testing::TempDir();
    std::string path = fmt::format("{}/velmora-{}-{}", dir, getpid(), name);
    // A leftover of the same name would satisfy take_file at once and pass for the new recording.
    std::remove(path.c_str());
    return path;
}

std::vector<float> listen(const std::string& url, double seconds) {
    std::string command = fmt::format(
        "ffmpeg -nostdin -v error -rw_timeout 10000000 -i '{}' -t {} -f s16le -ac 1 -ar 8000 - 2>/dev/null",
        url, seconds);
    // A failing ffmpeg shows only as few or no samples: its messages are discarded and its exit
    // status is not looked at.
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    std::vector<float> samples;
    int16_t buffer[4096];
    size_t n;
    while ((n = fread(buffer, sizeof(int16_t), 4096, pipe)) > 0)
        for (size_t i = 0; i < n; ++i) samples.push_back(buffer[i] / 32768.0f);
    pclose(pipe);
    return samples;
}

// The result is about 1 for a pure tone at the frequency and 0 for silence. Two equally loud tones
// give each about 0.5, since the total doubles while the power at one frequency stays the same.
double tone_share(const std::vector<float>& samples, double frequency, double rate) {
    if (samples.empty()) return 0;
    double coeff = 2 * std::cos(2 * M_PI * frequency / rate);
    double s1 = 0, s2 = 0, total = 0;
    for (float x : samples) {
        double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
        total += double(x) * x;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // A pure sine of N samples gives power N^2 A^2 / 4 and total N A^2 / 2.
    return total > 0 ? power / (total * samples.size() / 2) : 0;
}

double median_tone_share(const std::vector<float>& samples, double frequency, double rate) {
    const size_t window = size_t(rate / 4);
    std::vector<double> shares;
    // Only whole windows count. At 8000 Hz a window has 2000 samples, so 7000 samples give three
    // and the last 1000 are left out; under 2000 samples the result is 0.
    for (size_t start = 0; start + window <= samples.size(); start += window)
        shares.push_back(tone_share(
            std::vector<float>(samples.begin() + long(start), samples.begin() + long(start + window)),
            frequency, rate));
    if (shares.empty()) return 0;
    // Only the middle element has to be in its sorted place. With four windows that is index 2,
    // the upper of the two middle ones.
    std::nth_element(shares.begin(), shares.begin() + long(shares.size() / 2), shares.end());
    return shares[shares.size() / 2];
}

}  // namespace velmora::test
