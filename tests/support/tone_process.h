// Runs the test tone player (velmora-tone) in the background for the length of a test.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::testing {

class ToneProcess {
  public:
    // `tool` is the path of velmora-tone; `args` its options ("--sink", "velmora_f32", ...).
    ToneProcess(const std::string& tool, std::vector<std::string> args) {
        args.insert(args.begin(), tool);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + tool);
        // Give the stream time to connect and the sink time to render.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~ToneProcess() {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
    ToneProcess(const ToneProcess&) = delete;
    ToneProcess& operator=(const ToneProcess&) = delete;

  private:
    pid_t pid_ = -1;
};

}  // namespace velmora::testing
