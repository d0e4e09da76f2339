// Invariant checks of the harnesses: a broken one prints what and where, and
// aborts, which libFuzzer reports as a crash and keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define CHECK(cond, what)                                                                  \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "invariant broken (%s:%d): %s\n  %s\n", __FILE__, __LINE__, \
                         #cond, std::string(what).c_str());                                \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

// PYTAVIK_FUZZ_SHOW=1 makes the harnesses tell what each input did, to see
// what a seed or a finding plays: ./build/fuzz/transaction_fuzz FILE.
inline bool showing() {
    static const bool show = std::getenv("PYTAVIK_FUZZ_SHOW") != nullptr;
    return show;
}

#define SHOW(...)                              \
    do {                                       \
        if (showing())                         \
            std::fprintf(stderr, __VA_ARGS__); \
    } while (0)

// Bytes as the trace writes them: two lower-case hex digits and a space each.
inline std::string hex(const unsigned char* data, std::size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
        out += ' ';
    }
    return out;
}

inline std::string hex(const std::vector<unsigned char>& bytes) {
    return hex(bytes.data(), bytes.size());
}
