#include "private_mounts.hpp"

#include "errno_text.hpp"
#include "owned_fd.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace greetline::systest {

std::string enterPrivateMounts()
{
    if (::unshare(CLONE_NEWNS) != 0) {
        return std::string{"cannot enter a private mount namespace, unshare(CLONE_NEWNS): "}
               + errnoText(errno) + " (needs root or CAP_SYS_ADMIN)";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string{"cannot make mounts private: "} + errnoText(errno);
    }
    return {};
}

ScratchDir::ScratchDir()
{
    std::array<char, 64> name{};
    std::strncpy(name.data(), "/tmp/greetline-systest-XXXXXX", name.size() - 1);
    if (::mkdtemp(name.data()) != nullptr) {
        path_ = name.data();
    }
}

ScratchDir::~ScratchDir()
{
    if (path_.empty()) {
        return;
    }
    // Only files made by writeFile and makeSocketFile live here: one level.
    if (DIR* dir = ::opendir(path_.c_str())) {
        std::vector<std::string> names;
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this function\'s own
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                names.emplace_back(entry->d_name);
            }
        }
        ::closedir(dir);
        for (const std::string& name : names) {
            static_cast<void>(::unlink((path_ + "/" + name).c_str()));
        }
    }
    static_cast<void>(::rmdir(path_.c_str()));
}

std::string ScratchDir::writeFile(std::string_view name, std::string_view contents) const
{
    if (path_.empty()) {
        return {};
    }
    std::string file = path_ + "/" + std::string{name};
    const OwnedFd fd{::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (!fd
        || ::write(fd.get(), contents.data(), contents.size())
               != static_cast<ssize_t>(contents.size())) {
        return {};
    }
    return file;
}

std::string ScratchDir::makeSocketFile(std::string_view name) const
{
    if (path_.empty()) {
        return {};
    }
    std::string file = path_ + "/" + std::string{name};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (file.size() >= sizeof address.sun_path) {
        return {};
    }
    std::memcpy(address.sun_path, file.c_str(), file.size() + 1);
    const OwnedFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return file;  // the inode stays after the socket closes
}

BindMount::BindMount(const std::string& source, std::string target) : target_(std::move(target))
{
    if (source.empty()) {
        error_ = "no source to mount";
        return;
    }
    if (::mount(source.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        error_ = "bind mount " + source + " on " + target_ + ": " + errnoText(errno);
        return;
    }
    mounted_ = true;
}

BindMount::~BindMount()
{
    if (mounted_) {
        static_cast<void>(::umount2(target_.c_str(), MNT_DETACH));
    }
}

}  // namespace greetline::systest
