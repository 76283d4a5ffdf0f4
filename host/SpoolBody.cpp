#include "SpoolBody.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace KxHost {

bool SpoolBody::Append(const char* data, size_t n, std::string& error) {
    if (n == 0) return true;
    if (fd_ < 0 && memory_.size() + n > threshold_) {
        if (!ToFile(error)) return false;
    }
    if (fd_ < 0) {
        memory_.append(data, n);
    } else if (!WriteAll(data, n)) {
        error = "cannot write the temporary file " + path_ + ": " + std::strerror(errno);
        return false;
    }
    size_ += n;
    return true;
}

void SpoolBody::Replace(std::string bytes) {
    Clear();
    memory_ = std::move(bytes);
    size_ = memory_.size();
}

bool SpoolBody::Read(uint64_t offset, size_t n, std::string& out) const {
    if (offset > size_) return false;
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    if (fd_ < 0) {
        out.assign(memory_, static_cast<size_t>(offset), n);
        return true;
    }
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r =
            ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

std::string SpoolBody::TakeFileForBlock() {
    if (fd_ < 0 || handed_) return {};
    handed_ = true;
    return path_;
}

bool SpoolBody::ToFile(std::string& error) {
    std::string name = folder_ + prefix_ + "XXXXXX";
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);  // created 0600
    if (fd_ < 0) {
        error = "cannot make a temporary file in " + folder_ + ": " + std::strerror(errno);
        return false;
    }
    path_ = name;
    if (!WriteAll(memory_.data(), memory_.size())) {
        error = "cannot write the temporary file " + path_ + ": " + std::strerror(errno);
        return false;
    }
    std::string().swap(memory_);
    return true;
}

bool SpoolBody::WriteAll(const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd_, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void SpoolBody::Clear() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        if (!handed_) ::unlink(path_.c_str());
    }
    path_.clear();
    handed_ = false;
    std::string().swap(memory_);
    size_ = 0;
}

}  // namespace KxHost
