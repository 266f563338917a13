#pragma once

#include <sys/resource.h>

// Makes writes past `bytes` fail with EFBIG, as on a full disk; root ignores
// permissions, not this limit.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();

private:
    rlimit m_old {};
    void (*m_oldHandler)(int) = nullptr;
};
