// The system calls the engine makes on files, each wrapped once: the result is a Result whose
// error reads "<call> <path>: <system text>" ("write /x: No space left on device").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace zorv {

// "lstat x: No such file or directory" for the error number err.
Error SysError(std::string_view op, std::string_view path, int err);

namespace sys {

Result<Fd> Open(const std::string& path, int flags, mode_t mode = 0);
// Closes fd, which holds nothing afterwards, and reports the close's own error.
Result<> Close(Fd& fd, std::string_view path);
// All of data at offset, retried when interrupted; a write that takes nothing counts as a full
// disk. written (when given) tells how much went before a failure.
Result<> PwriteAll(const Fd& fd, std::span<const uint8_t> data, off_t offset, std::string_view path,
                   size_t* written = nullptr);

}  // namespace sys
}  // namespace zorv
