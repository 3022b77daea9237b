// JSON lists of the draw rows (the draws list, the SigMF annotations): one
// object per row of the scene's first pass, its text written here in a fixed
// buffer and handed to cJSON as a raw item.  Counts and doubles are printed
// exactly (integers in full, doubles in their shortest round-trip form);
// cJSON's own number printing keeps integers only up to 2^53 and doubles
// only to within a relative DBL_EPSILON.
#pragma once

#include <cjson/cJSON.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "draws.h"

// One object's text, built in place.  Every write is bounded: a text that
// would not fit marks the writer failed and is refused, never cut.
template <size_t N>
struct json_row {
    char buf[N];
    char* p = buf;
    char* const end = buf + N - 1;  // room for the terminator
    bool ok = true;

    void lit(const char* s)
    {
        const size_t n = std::strlen(s);
        if (static_cast<size_t>(end - p) < n) {
            ok = false;
            return;
        }
        std::memcpy(p, s, n);
        p += n;
    }
    // An integer in full, or a finite double in its shortest round-trip form.
    template <class V>
    void num(const char* key, V v)
    {
        lit(key);
        if (!ok) return;
        const auto r = std::to_chars(p, end, v);
        if (r.ec != std::errc()) ok = false;
        else p = r.ptr;
    }
    // A double as num() writes it; null for what JSON cannot hold (as cJSON
    // writes it).
    void value(const char* key, double v)
    {
        if (std::isfinite(v)) {
            num(key, v);
        } else {
            lit(key);
            lit("null");
        }
    }
    void word(const char* key, const char* w)
    {
        lit(key);
        lit("\"");
        lit(w);
        lit("\"");
    }
    const char* text()
    {
        *p = '\0';
        return buf;
    }
};

// The array of one raw item per draw row of pass 0, each written by
// write(json_row<N>&, const draw_record_t&); nothing when the rows cannot be
// counted or held (draw_rows_make) or anything cannot be allocated.
template <size_t N, class Write>
cJSON* draw_rows_array(const tessel_segment_t* segments, uint64_t n, Write write)
{
    // Each row becomes one array item holding its text: a cJSON node, the
    // text, and the text again in the printed document.
    constexpr uint64_t kPerRow = sizeof(cJSON) + 2 * N;
    draw_record_t* rows;
    uint64_t count;
    if (draw_rows_make(segments, n, kPerRow, &rows, &count) != 0) return nullptr;
    cJSON* arr = cJSON_CreateArray();
    bool ok = arr != nullptr;
    for (uint64_t i = 0; ok && i < count; ++i) {
        json_row<N> w;
        write(w, rows[i]);
        cJSON* item = w.ok ? cJSON_CreateRaw(w.text()) : nullptr;
        ok = item && cJSON_AddItemToArray(arr, item);
        if (item && !ok) cJSON_Delete(item);
    }
    std::free(rows);
    if (!ok) {
        cJSON_Delete(arr);
        return nullptr;
    }
    return arr;
}
