#pragma once

// Temporary folders, environment and time-zone guards for the platform tests.
// Nothing here touches the real home folder.

#include "support/TempDir.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace ravix::test {

// Sets (or, with nullopt, unsets) an environment variable for the guard's lifetime.
class TEnvGuard {
public:
    TEnvGuard(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) {
            old_ = old;
        }
        Apply(value);
    }
    TEnvGuard(const TEnvGuard&) = delete;
    TEnvGuard& operator=(const TEnvGuard&) = delete;
    ~TEnvGuard() { Apply(old_); }

private:
    void Apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

// TZ for the guard's lifetime, with tzset() on both ends.
class TTimeZoneGuard {
public:
    explicit TTimeZoneGuard(const std::string& tz) {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        ::setenv("TZ", tz.c_str(), 1);
        ::tzset();
    }
    TTimeZoneGuard(const TTimeZoneGuard&) = delete;
    TTimeZoneGuard& operator=(const TTimeZoneGuard&) = delete;
    ~TTimeZoneGuard() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

inline std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline unsigned ModeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 07777U;
}

// A stand-in for a helper program: a shell script that records its arguments,
// NUL-separated, in "<script>.args" (made to appear at once) and exits with `exitCode`.
inline std::filesystem::path MakeRecorder(const std::filesystem::path& script, int exitCode) {
    WriteBytes(script, "#!/bin/sh\n"
                       "out=\"$0.args\"\n"
                       ": > \"$out.part\"\n"
                       "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out.part\"; done\n"
                       "mv \"$out.part\" \"$out\"\n"
                       "exit " +
                           std::to_string(exitCode) + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
}

// The arguments a recorder got; nothing when it has not run.
inline std::optional<std::vector<std::string>> RecordedArgs(const std::filesystem::path& script) {
    const std::filesystem::path file = script.string() + ".args";
    if (!std::filesystem::exists(file)) {
        return std::nullopt;
    }
    std::vector<std::string> args;
    const std::string bytes = ReadBytes(file);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t end = bytes.find('\0', pos);
        args.push_back(bytes.substr(pos, end - pos));
        pos = end == std::string::npos ? bytes.size() : end + 1;
    }
    return args;
}

// For programs started without waiting: waits until the file exists (generously; no timing is checked).
inline bool WaitForFile(const std::filesystem::path& file) {
    for (int i = 0; i < 2000; ++i) {
        if (std::filesystem::exists(file)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace ravix::test
