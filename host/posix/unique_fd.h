/*
 * Move-only holder of one file descriptor, with -1 for empty, so that two holders never close the
 * same number.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace pyxol::host {

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : _fd(fd) {}
    ~UniqueFd() {
        if (_fd >= 0)
            ::close(_fd);
    }
    // The source is left at -1, so its destructor closes nothing.
    UniqueFd(UniqueFd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        // A self-move would otherwise close the descriptor and keep its number.
        if (this != &other) {
            if (_fd >= 0)
                ::close(_fd);
            _fd = std::exchange(other._fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }

private:
    int _fd;
};

}  // namespace pyxol::host
