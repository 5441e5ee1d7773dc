// Fixed-size text buffers: values that do not fit are cut, never overflowed.
#pragma once

#include <cstddef>
#include <cstring>

namespace plat {

// Copies at most len characters of src, and never more than size-1, into dst
// and terminates it.
inline void CopyCutN(char* dst, std::size_t size, const char* src, std::size_t len) {
    if (len > size - 1) {
        len = size - 1;
    }
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

// Copies the text src into dst, cut to size-1 characters; src is read no
// further than that.
inline void CopyCut(char* dst, std::size_t size, const char* src) {
    CopyCutN(dst, size, src, strnlen(src, size - 1));
}

}  // namespace plat
