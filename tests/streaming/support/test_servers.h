// What the server tests stand on: the icecast2 started by tests/support/with-icecast.sh, scripted
// servers (tests/fixtures/servers/scripted_server.py), an ffmpeg listener and a tone detector.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "wait_for.h"

namespace velmora::test {

// The running icecast2; a missing variable fails the test (these tests run only under the wrapper).
struct Icecast {
    uint16_t port = 0;      // plain; port + 1 is the Shoutcast v1 source port (mount /sc1)
    uint16_t tls_port = 0;  // certificate for "localhost", signed by the test CA
    std::string source_password;
    std::string admin_password;
    std::string dir;

    static Icecast from_env();
    std::string http_url() const;   // http://127.0.0.1:port
    std::string https_url() const;  // https://localhost:tls_port
    void stop() const;
    void start() const;
    // The server's statistics of one mount (admin/stats XML), empty when the request failed.
    std::string mount_stats(const std::string& mount) const;
};

std::string extract_xml(const std::string& xml, const std::string& tag);

// A scripted server process; its arguments as its script takes them: scripted_server.py (raw TCP or
// TLS), native_server.py (the native WebSocket protocol), or another script that prints its port on its
// first line.
enum class ServerScript { Scripted, Native };

class ScriptedServer {
  public:
    explicit ScriptedServer(std::vector<std::string> args, ServerScript script = ServerScript::Scripted);
    ScriptedServer(const std::string& script, std::vector<std::string> args);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    uint16_t port() const { return port_; }

  private:
    ScriptedServer(const char* python, const std::string& script, std::vector<std::string> args);
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

using velmora::testing::wait_for;

// The bytes of a file a scripted server records, once it has written them (when the client has gone
// or its recording time is up; up to 10 s); the file is removed.
std::string take_file(const std::string& path);
std::string temp_path(const std::string& name);

// Decodes `seconds` of the stream at `url` with ffmpeg into 8000 Hz mono samples.
std::vector<float> listen(const std::string& url, double seconds);

// Power of one frequency (Goertzel), relative to the signal's total power.
double tone_share(const std::vector<float>& samples, double frequency, double rate = 8000);

// tone_share in windows of a quarter second, the median over them. A stream fed on a busy machine may
// lose a moment (a chunk dropped on the way leaves a hole or a step in the phase), which spoils the
// window it falls in, where one share over the whole would read the tone low as a whole.
double median_tone_share(const std::vector<float>& samples, double frequency, double rate = 8000);

}  // namespace velmora::test
