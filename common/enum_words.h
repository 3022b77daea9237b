// Enumeration words.  Every enumeration that has words (the waveform types,
// SNR modes, register forms, ...) keeps them in one constexpr table beside
// its declaration, the word of value k at index k, and every reader and
// writer of the words (bindings, scene JSON, SigMF) goes through that table.
// A binding's error message that lists the words keeps its own literal text
// (the texts differ between the binding families) and is checked against the
// table at compile time with lists_words.  Header-only, no Python.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zk {

using word_table = std::span<const char* const>;

// Index of w in t (an exact, case-sensitive match, first match wins), or
// -1, also for no w.
constexpr int word_index(const char* w, word_table t)
{
    if (!w) return -1;
    const std::string_view s(w);
    for (size_t i = 0; i < t.size(); ++i)
        if (s == t[i]) return static_cast<int>(i);
    return -1;
}

// True when `text` holds the words of t in order, joined by `sep`, between
// `open` and `close` (the first `open` counts), e.g. "(choices: a, b, c)".
constexpr bool lists_words(std::string_view text, word_table t, std::string_view open = "(choices: ",
                           std::string_view sep = ", ", std::string_view close = ")")
{
    const size_t at = text.find(open);
    if (at == std::string_view::npos) return false;
    std::string_view rest = text.substr(at + open.size());
    for (size_t i = 0; i < t.size(); ++i) {
        if (i != 0) {
            if (!rest.starts_with(sep)) return false;
            rest.remove_prefix(sep.size());
        }
        const std::string_view w(t[i]);
        if (!rest.starts_with(w)) return false;
        rest.remove_prefix(w.size());
    }
    return rest.starts_with(close);
}

}  // namespace zk
