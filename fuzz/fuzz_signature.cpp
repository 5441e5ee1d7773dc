// The signature field of the package head. Input: the head bytes as read.
// Beyond not crashing: a field is only found inside the head text, after
// the fourth field, and a field read as present formats back to the same
// text; the four fields an older reader keeps do not change with it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "package/package.h"
#include "package/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input, so reads past it are caught.
    std::vector<unsigned char> head(data, data + size);
    sig::Field f = sig::ParseField(head.data(), head.size());
    const std::size_t seen = size < kHeadSize ? size : kHeadSize;
    const std::size_t text =
        seen == 0 ? 0 : strnlen(reinterpret_cast<const char*>(head.data()), seen);
    if (f.State == sig::FieldState::Unsigned) {
        return 0;
    }
    if (f.End != text || f.Start >= f.End || head[f.Start] != '$' ||
        std::memcmp(head.data() + f.Start + 1, sig::kFieldTag, sig::kTagLength) != 0) {
        std::abort();
    }
    if (f.State != sig::FieldState::Present) {
        return 0;
    }
    if (f.End - f.Start != sig::kFieldLength + 1) {
        std::abort();
    }
    unsigned char key[sig::kKeySize] = {};
    std::memcpy(key, f.KeyId, sig::kKeyIdSize);
    char again[sig::kFieldLength + 1];
    sig::FormatField(key, f.Signature, again);
    if (std::memcmp(again, head.data() + f.Start + 1, sig::kFieldLength) != 0) {
        std::abort();
    }
    // Removing the field leaves the fields an older reader keeps as they were.
    std::vector<char> withField(head.begin(), head.begin() + static_cast<long>(text));
    std::vector<char> without(head.begin(), head.begin() + static_cast<long>(f.Start));
    withField.push_back('\0');
    without.push_back('\0');
    PackageHead a, b;
    PKG_ParseHead(withField.data(), &a);
    PKG_ParseHead(without.data(), &b);
    if (a.FieldCount != 4 || b.FieldCount != 4 ||
        std::strcmp(a.InnerVersion, b.InnerVersion) != 0 || std::strcmp(a.Field1, b.Field1) != 0 ||
        std::strcmp(a.PubVersion, b.PubVersion) != 0 || std::strcmp(a.CrcSum, b.CrcSum) != 0) {
        std::abort();
    }
    return 0;
}
