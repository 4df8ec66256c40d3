// Standard error while it is being written: from construction on, descriptor 2 goes to a temporary
// file, which text() reads as far as it is written; the destructor puts the old descriptor back.
// Unlike a capture that hands its text over only at the end, a test can wait for a line that another
// thread logs some time later.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace velmora::testing {

class StderrRecorder {
  public:
    StderrRecorder() : file_(std::tmpfile()), saved_(::dup(2)) {
        std::fflush(stderr);
        ::dup2(::fileno(file_), 2);
    }
    ~StderrRecorder() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::fclose(file_);
    }
    StderrRecorder(const StderrRecorder&) = delete;
    StderrRecorder& operator=(const StderrRecorder&) = delete;

    std::string text() const {
        std::fflush(stderr);
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::pread(::fileno(file_), buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0)
            out.append(buffer, static_cast<size_t>(n));
        return out;
    }

  private:
    std::FILE* file_;
    int saved_;
};

}  // namespace velmora::testing
