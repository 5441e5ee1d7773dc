// What every benchmark of bench/ shares: a figure is the median of its
// interleaved rounds, printed with the rounds' minimum and maximum, and
// temporary directories are made under TMPDIR.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
};

// The median (the mean of the middle two for an even count), minimum and
// maximum of the rounds' values.
inline Spread SpreadOf(std::vector<double> v) {
    Spread s;
    if (v.empty()) {
        return s;
    }
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    s.median = n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.min = v.front();
    s.max = v.back();
    return s;
}

// "median [min..max]" with the given printf format for each value, e.g.
// Show("%.3f", s) gives "1.234 [1.200..1.300]".
inline std::string Show(const char* format, const Spread& s) {
    char buf[160];
    const std::string f = std::string(format) + " [" + format + ".." + format + "]";
    std::snprintf(buf, sizeof buf, f.c_str(), s.median, s.min, s.max);
    return buf;
}

// A fresh directory NAME.XXXXXX under TMPDIR (/tmp when it is not set); empty
// when it cannot be made.
inline std::string MakeTempDir(const char* name) {
    const char* tmp = getenv("TMPDIR");
    std::string t =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + ".XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
}

}  // namespace bench
