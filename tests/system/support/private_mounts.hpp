#pragma once

#include <string>
#include <string_view>

namespace greetline::systest {

// Moves the calling process into a private mount namespace with every mount
// made private, so bind mounts made afterwards are seen by this process and
// its children only. Empty or why not (for cannotRunHere).
std::string enterPrivateMounts();

// A scratch directory under /tmp, removed with what is left in it.
class ScratchDir {
public:
    ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir();

    [[nodiscard]] const std::string& path() const { return path_; }
    // Writes a file in the directory; returns its path, or empty on failure.
    std::string writeFile(std::string_view name, std::string_view contents) const;
    // Binds a unix socket at name (a path that exists but cannot be opened).
    std::string makeSocketFile(std::string_view name) const;

private:
    std::string path_;
};

// Mounts source over target (bind) for its lifetime; check error().
class BindMount {
public:
    BindMount(const std::string& source, std::string target);
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    ~BindMount();

    [[nodiscard]] const std::string& error() const { return error_; }

private:
    std::string target_;
    std::string error_;
    bool mounted_ = false;
};

}  // namespace greetline::systest
